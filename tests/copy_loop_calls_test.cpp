// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The system calls of the copy loop, from strace's trace of the real executable. The input is
// a pipe that already holds several whole 64 KiB pieces when dualsink starts, so that every
// read can be served whole: each chunk must then be exactly one read of 65,536 bytes, one
// write of it to the log file and one to the console, and nothing else may happen between the
// first read and the read that meets the end of the input. A smaller chunk, or one more call
// per chunk, fails here.
#include "support/child_process.h"
#include "support/scratch_files.h"
#include "support/strace_trace.h"
#include "support/test_data.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::size_t chunk_size = 65536;
constexpr std::size_t chunk_count = 8;

struct expected_call {
    const char* name;
    int fd;  // the standard descriptor, or -1 for the log file's, whichever number it has
};

constexpr int log_fd = -1;

std::string describe(const expected_call& call)
{
    const std::string fd = call.fd == log_fd ? "<the log file>" : std::to_string(call.fd);
    return std::string(call.name) + "(" + fd + ", 65536) = 65536";
}

struct loop_case {
    const char* name;
    bool quiet;
    std::vector<expected_call> per_chunk;
};

void PrintTo(const loop_case& c, std::ostream* os)
{
    *os << c.name;
}

class CopyLoopCalls : public ::testing::TestWithParam<loop_case> {};

TEST_P(CopyLoopCalls, EachChunkIsOneReadAndOneWholeWritePerSink)
{
    const loop_case& c = GetParam();
    const std::string strace = find_on_path("strace");
    ASSERT_FALSE(strace.empty()) << "strace must be installed (tests/check_all.sh installs it)";

    scratch_dir dir;
    const std::string log = dir.canonical_file("log");
    const std::string trace_file = dir.canonical_file("trace");
    const std::string input = random_bytes(chunk_size * chunk_count, 7);

    run_plan plan;
    plan.args = {log};
    if (c.quiet)
        plan.args.insert(plan.args.begin(), "-q");
    plan.wrapper = {strace, "-y", "-s", "0", "-o", trace_file};
    plan.input_capacity = input.size();
    plan.before_start = input;
    const recorded_run run = run_dualsink(plan);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_bytes(file_contents(log), input)) << "the log file";
    EXPECT_TRUE(same_bytes(run.out, c.quiet ? std::string() : input)) << "the console";

    const std::string trace_text = file_contents(trace_file);
    SCOPED_TRACE("strace's trace:\n" + trace_text);
    // Every line counts, those that are no call (a signal, the exit) too: they are something
    // else happening.
    const std::vector<traced_call> calls = parse_strace_trace(trace_text).lines;

    // The loop starts at the first read of standard input; the loader reads its libraries
    // on other descriptors.
    std::size_t at = 0;
    while (at < calls.size() && !(calls[at].name == "read" && calls[at].fd == 0))
        ++at;
    ASSERT_LT(at, calls.size()) << "no read of standard input";

    for (std::size_t chunk = 1; chunk <= chunk_count; ++chunk) {
        for (const expected_call& wanted : c.per_chunk) {
            ASSERT_LT(at, calls.size()) << "the trace ends in chunk " << chunk;
            const traced_call& call = calls[at++];
            const bool right_fd = wanted.fd == log_fd
                                      ? call.fd > 2 && call.fd_target == log
                                      : call.fd == wanted.fd;
            const bool matches = call.name == wanted.name && right_fd &&
                                 call.size == static_cast<long>(chunk_size) &&
                                 call.result == static_cast<long>(chunk_size);
            ASSERT_TRUE(matches) << "chunk " << chunk << ": expected " << describe(wanted)
                                 << ", got\n  " << call.line;
        }
    }
    ASSERT_LT(at, calls.size()) << "the trace ends before the end of the input";
    const traced_call& last = calls[at];
    EXPECT_TRUE(last.name == "read" && last.fd == 0 && last.result == 0)
        << "after " << chunk_count << " chunks, expected the read that meets the end of the "
        << "input, got\n  " << last.line;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CopyLoopCalls,
    ::testing::Values(
        loop_case{"WithConsole", false, {{"read", 0}, {"write", log_fd}, {"write", 1}}},
        loop_case{"Quiet", true, {{"read", 0}, {"write", log_fd}}}),
    [](const ::testing::TestParamInfo<loop_case>& run_info) {
        return std::string(run_info.param.name);
    });

}  // namespace
