// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The recording run, seen from outside: the real binary on pipes, FIFOs, a pseudo-terminal
// and closed descriptors. A log file that fails (/dev/full among others), a stalled console
// and a slow one are tables in real_faults_test.cpp; the injected faults are in
// fault_matrix_test.cpp. Then the message that a stuck standard error owes: sent with the input
// still flowing once standard error drains (after a wait of a second), sent in the last wait
// before the exit once dualsink has closed the log, and waited for once however many messages
// follow; these time dualsink's waits, the others are untimed.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/pseudo_terminal.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"
#include "support/time_bounds.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t chunk_size = 65536;

const std::string console_broken_pipe_message = console_failed_message("Broken pipe");
const std::string console_closed_message = console_failed_message("Bad file descriptor");
const std::string input_closed_message = read_failed_message("Bad file descriptor");

class RunRecording : public ::testing::Test {
protected:
    std::string canonical_file(const std::string& name) const { return dir_.canonical_file(name); }

    scratch_dir dir_;
};

TEST_F(RunRecording, CopiesInputExactlyToBothSinks)
{
    struct copy_case {
        const char* name;
        std::size_t size;
        std::size_t max_piece;
    };
    const copy_case cases[] = {
        {"a few bytes in pieces of one or two", 9, 2},
        {"one byte short of a chunk", chunk_size - 1, 5000},
        {"one byte over a chunk, in one piece", chunk_size + 1, chunk_size + 1},
        {"pieces larger than a chunk", 600000, 3 * chunk_size},
        {"several MiB in odd pieces", 6 * 1024 * 1024 + 123, 100000},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++seed;
        run_plan plan;
        plan.args = {dir_.file("log")};
        plan.input = random_bytes(c.size, seed);
        plan.seed = seed;
        plan.max_piece = c.max_piece;
        const recorded_run run = run_dualsink(plan);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.input_accepted);
        EXPECT_TRUE(same_bytes(run.out, plan.input));
        EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    }
}

// Under `ulimit -s 64` (a stack of 64 KiB, set by prlimit, which then execs dualsink), a
// recording of a few hundred KiB goes through exactly and ends with status 0: the buffer of a
// chunk is no part of the stack, which such a limit would overflow at the first read.
TEST_F(RunRecording, SmallStackLimitRecordsExactly)
{
    const std::string prlimit = find_on_path("prlimit");
    ASSERT_NE(prlimit, "") << "prlimit (util-linux) is not on PATH";
    run_plan plan;
    plan.args = {dir_.file("log")};
    plan.wrapper = {prlimit, "--stack=65536"};
    plan.input = random_bytes(300000, 64);
    plan.max_piece = 20000;
    pid_t started = -1;
    plan.on_start = [&](pid_t pid) { started = pid; };
    // Once the console has its first bytes, the process is dualsink, under the limit.
    std::string stack_limit;
    plan.drain = [&](unique_fd& out, unique_fd& err, recorded_run& run) {
        const std::string first = read_within(out.get(), 1, output_wait_ms);
        const std::string limits = proc_file("/proc/" + std::to_string(started) + "/limits");
        const std::size_t line = limits.find("Max stack size");
        if (line != std::string::npos) {
            std::istringstream fields(limits.substr(line + std::strlen("Max stack size")));
            fields >> stack_limit;
        }
        drain_to_end(out, err, run);
        run.out = first + run.out;
    };
    const recorded_run run = run_dualsink(plan);
    EXPECT_EQ(stack_limit, "65536") << "dualsink did not run under the limit";
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    EXPECT_TRUE(exited_with(run.wait_status, 0));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
}

TEST_F(RunRecording, ForwardsEachPieceBeforeTheNextArrives)
{
    const std::string pieces[] = {
        "first line\n", "x", std::string("\0\r\n\xff", 4), random_bytes(3000, 7), "last\n",
    };
    const std::string log = dir_.file("log");
    pipe_ends input = make_pipe();
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    const pid_t pid =
        start_dualsink_in_own_group({log}, input.read.get(), out.write.get(), err.write.get());
    input.read.reset();
    out.write.reset();
    err.write.reset();
    child_watch watch(pid, run_timeout_ms);

    std::string so_far;
    for (const auto& piece : pieces) {
        SCOPED_TRACE("piece " + std::to_string(&piece - pieces));
        ASSERT_TRUE(write_all(input.write.get(), piece));
        so_far += piece;
        // The input stays open: only a copy that does not wait for a full buffer gets here.
        EXPECT_TRUE(same_bytes(read_within(out.read.get(), piece.size(), output_wait_ms), piece));
        // The log is written before the console, so it already holds the piece.
        EXPECT_TRUE(same_bytes(file_contents(log), so_far));
    }
    input.write.reset();
    EXPECT_EQ(read_to_end(out.read.get()), "");
    EXPECT_EQ(read_to_end_capped(err.read.get()), "");
    EXPECT_EQ(watch.status(), 0);
    EXPECT_FALSE(watch.timed_out());
}

TEST_F(RunRecording, EmptyInputLeavesAnEmptyLogFile)
{
    struct empty_case {
        const char* name;
        mode_t umask_value;
        const char* existing_content;  // nullptr: no log file beforehand
        mode_t expected_mode;
    };
    const empty_case cases[] = {
        {"new log under umask 022", 022, nullptr, 0644},
        {"new log under umask 000", 0, nullptr, 0644},
        {"new log under umask 077", 077, nullptr, 0600},
        {"existing log with content is truncated", 022, "old content\n", 0644},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir_.file("log" + std::to_string(index++));
        if (c.existing_content != nullptr) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(write_all(fd, c.existing_content));
            close(fd);
        }
        // The child inherits the umask at fork time.
        const mode_t saved_umask = umask(c.umask_value);
        const recorded_run run = run_dualsink({.args = {log}});
        umask(saved_umask);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        struct stat info {};
        ASSERT_EQ(stat(log.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.expected_mode);
        EXPECT_EQ(info.st_size, 0);
    }
}

TEST_F(RunRecording, QuietModeWritesOnlyTheLogFile)
{
    for (const char* option : {"-q", "--quiet"}) {
        SCOPED_TRACE(option);
        run_plan plan;
        plan.args = {option, dir_.file("log")};
        plan.input = random_bytes(300000, 11);
        plan.max_piece = 20000;
        const recorded_run run = run_dualsink(plan);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.size(), 0u);
        EXPECT_TRUE(run.input_accepted);
        EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    }
}

TEST_F(RunRecording, LogThatCannotBeOpenedLeavesTheConsoleCopy)
{
    struct open_case {
        const char* name;
        std::string path;
        const char* error;
        bool quiet;
    };
    const open_case cases[] = {
        {"a directory", dir_.path(), "Is a directory", false},
        {"a missing directory on the way", dir_.file("missing/log"), "No such file or directory",
         false},
        {"a directory, quietly: the input is still drained", dir_.path(), "Is a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_plan plan;
        plan.args = c.quiet ? std::vector<std::string>{"-q", c.path}
                            : std::vector<std::string>{c.path};
        plan.input = random_bytes(500000, 12);
        plan.max_piece = 30000;
        const recorded_run run = run_dualsink(plan);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  "dualsink: cannot open log file \"" + c.path + "\": " + c.error + "\n");
        EXPECT_TRUE(run.input_accepted);
        EXPECT_TRUE(same_bytes(run.out, c.quiet ? "" : plan.input));
    }
    EXPECT_FALSE(file_exists(dir_.file("missing")));
}

TEST_F(RunRecording, ConsoleReaderQuittingEarlyLeavesTheLogWhole)
{
    run_plan plan;
    plan.args = {dir_.file("log")};
    // Many chunks follow the failure, so a message repeated per chunk would show.
    plan.input = random_bytes(8 * 1024 * 1024, 13);
    plan.max_piece = 50000;
    std::string seen;
    plan.drain = [&](unique_fd& out, unique_fd& err, recorded_run& run) {
        std::thread error_reader([&] { run.err = read_to_end_capped(err.get()); });
        seen = read_within(out.get(), 10, output_wait_ms);
        out.reset();  // the pager is closed
        error_reader.join();
    };
    const recorded_run run = run_dualsink(plan);
    EXPECT_EQ(seen, plan.input.substr(0, 10));
    EXPECT_EQ(run.err, console_broken_pipe_message);
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    EXPECT_EQ(run.status, 0);
}

TEST_F(RunRecording, StandardDescriptorClosedAtStart)
{
    const std::string strace = find_on_path("strace");
    const std::string input = random_bytes(1024 * 1024, 16);
    const std::string log = canonical_file("log");
    const std::string trace = canonical_file("trace");

    struct closed_case {
        const char* name;
        bool input_closed;
        bool console_closed;
        bool probed;  // any read of the log file fails with ENXIO under strace
        std::string err;
        std::string log;
        int status;
    };
    const closed_case cases[] = {
        {"standard input", true, false, false, input_closed_message, "", 1},
        // If the log file took descriptor 0, the read would reach it and change the error.
        {"standard input, reads of the log file probed", true, false, true, input_closed_message,
         "", 1},
        // If the log file took descriptor 1, it would hold the console copy too.
        {"standard output", false, true, false, console_closed_message, input, 0},
        {"both", true, true, false, input_closed_message, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_plan plan;
        plan.args = {log};
        plan.input = input;
        plan.input_closed = c.input_closed;
        plan.console_closed = c.console_closed;
        if (c.probed && strace.empty()) {
            ADD_FAILURE() << "strace must be installed to probe the reads (CI installs it)";
            continue;
        }
        if (c.probed)
            plan.wrapper = {strace, "-f", "-o", trace, "-P", log, "-e", "trace=read",
                            "-e", "inject=read:error=ENXIO"};
        const recorded_run run = run_dualsink(plan);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(file_exists(log));
        EXPECT_TRUE(same_bytes(file_contents(log), c.log));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, c.status);
        if (!c.input_closed) {
            EXPECT_TRUE(run.input_accepted);
        }
        if (c.probed) {
            EXPECT_EQ(file_contents(trace).find("(INJECTED)"), std::string::npos);
        }
    }
}

TEST_F(RunRecording, TerminalConsoleReceivesBytesUnchanged)
{
    const pseudo_terminal terminal = open_pseudo_terminal(terminal_mode::raw);
    ASSERT_GE(terminal.slave.get(), 0) << terminal.failure;

    run_plan plan;
    plan.args = {dir_.file("log")};
    // Line ends, carriage returns and the bytes a cooked terminal would act on.
    plan.input = std::string("one\ntwo\r\nthree\rfour\n\0\x03\x04\x11\x13\x1a\x1b[31m\x7f\xff",
                             30) +
                 random_bytes(200000, 17);
    plan.max_piece = 9000;
    plan.console_fd = terminal.slave.get();
    plan.drain = [&](unique_fd&, unique_fd& err, recorded_run& run) {
        std::thread error_reader([&] { run.err = read_to_end_capped(err.get()); });
        run.out = read_within(terminal.master.get(), plan.input.size(), output_wait_ms);
        error_reader.join();
    };
    const recorded_run run = run_dualsink(plan);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    // Nothing beyond the input, such as a translated line end, is still waiting.
    EXPECT_EQ(read_within(terminal.master.get(), 1, time_bound_ms(100)), "");
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
}

TEST_F(RunRecording, NonBlockingInputWithPausesIsReadToTheEnd)
{
    run_plan plan;
    plan.args = {dir_.file("log")};
    plan.input = random_bytes(12000, 20);
    plan.max_piece = 4000;
    plan.pause = std::chrono::milliseconds(200);  // the input runs dry before every piece
    plan.nonblocking_input = true;
    const recorded_run run = run_dualsink(plan);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    EXPECT_EQ(run.status, 0);
}


// Standard error as a stuck terminal can leave it: non-blocking, a one-page pipe, already full.
// The test holds the reading end and lets it drain when the case says.
struct full_standard_error {
    pipe_ends pipe;
    std::string held;  // what filled it, which arrives first once it drains
};

full_standard_error make_full_standard_error()
{
    full_standard_error err{make_pipe(), {}};
    (void)fcntl(err.pipe.write.get(), F_SETPIPE_SZ, 4096);
    set_nonblocking(err.pipe.write.get());
    err.held = fill_pipe(err.pipe.write.get());
    return err;
}

// True when the pipe behind `fd` (either end) is empty: its reader took everything.
bool pipe_is_empty(int fd)
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

// The message that a stuck standard error owes goes out as soon as it drains, with the input
// still flowing, not only when dualsink ends: its log failure, met on the first piece, is told
// while the logged command still runs.
TEST_F(RunRecording, OwedMessageGoesOutWhileTheInputStillFlows)
{
    full_standard_error err = make_full_standard_error();
    ASSERT_GT(err.held.size(), 0u);
    pipe_ends input = make_pipe();
    const std::string log_path = "/dev/full";
    const pid_t pid =
        start_dualsink({"-q", log_path}, input.read.get(), -1, err.pipe.write.get());
    child_watch watch(pid, run_timeout_ms);
    input.read.reset();
    err.pipe.write.reset();
    const auto first_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(write_all(input.write.get(), "first piece\n"));
    ASSERT_TRUE(wait_until([&] { return pipe_is_empty(input.write.get()); },
                           std::chrono::milliseconds(output_wait_ms)))
        << "the first piece was not read";
    // Once dualsink reads a second piece, sent after it read the first, the message's wait of a
    // second is over and the message kept: only then does the terminal drain.
    ASSERT_TRUE(write_all(input.write.get(), "second piece\n"));
    ASSERT_TRUE(wait_until([&] { return pipe_is_empty(input.write.get()); },
                           std::chrono::milliseconds(output_wait_ms)))
        << "the second piece was not read";
    EXPECT_GE(std::chrono::steady_clock::now() - first_sent, std::chrono::seconds(1))
        << "the message was not waited for";
    const std::string expected =
        err.held + log_write_message(log_path, "No space left on device");
    ASSERT_EQ(read_within(err.pipe.read.get(), err.held.size(), output_wait_ms), err.held);
    std::string arrived = err.held;
    for (int piece = 0; piece < 20 && arrived.size() < expected.size(); ++piece) {
        ASSERT_TRUE(write_all(input.write.get(), "another piece\n"));
        arrived += read_within(err.pipe.read.get(), expected.size() - arrived.size(),
                               time_bound_ms(100));
    }
    EXPECT_EQ(arrived, expected) << "owed message not sent while the input flowed";
    input.write.reset();
    EXPECT_EQ(watch.status(), 1);
    EXPECT_EQ(read_to_end(err.pipe.read.get()), "") << "a message sent twice";
}

// A standard error that drains during the last wait before exit still gets what it owes; a
// later message does not wait for it again once it has stalled, so the input, and with it the
// logged command, is held back by one wait of a second, not one per message. Here the console
// (a pipe without a reader) fails on the first chunk and the log (under a file size limit) on
// the second, both while standard error is stuck.
TEST_F(RunRecording, OwedMessagesWaitOnceAndGetTheLastWait)
{
    full_standard_error err = make_full_standard_error();
    ASSERT_GT(err.held.size(), 0u);
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    console.read.reset();
    const std::string log_path = dir_.file("log");
    constexpr std::size_t limit = 196 * 512;  // ulimit -f counts blocks of 512 bytes
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid =
        start_dualsink({log_path}, input.read.get(), console.write.get(), err.pipe.write.get(),
                       {"/bin/sh", "-c", "ulimit -f 196 && exec \"$0\" \"$@\""});
    child_watch watch(pid, run_timeout_ms);
    input.read.reset();
    console.write.reset();
    err.pipe.write.reset();

    const std::string data = random_bytes(8 * chunk_size, 21);
    ASSERT_TRUE(write_all(input.write.get(), data));
    input.write.reset();
    const double accepted_after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The first message's wait, then the last wait before exit, which begins when the log file
    // is closed: drain in that one.
    const std::string log_file = canonical_file("log");
    ASSERT_TRUE(wait_until([&] { return has_closed(pid, log_file); },
                           std::chrono::milliseconds(output_wait_ms)))
        << "the log file was not closed";
    const std::string all = read_to_end(err.pipe.read.get());
    EXPECT_EQ(watch.status(), 1);
    EXPECT_EQ(all, err.held + console_failed_message("Broken pipe") +
                       log_write_message(log_path, "File too large"));
    EXPECT_LT(accepted_after,
              std::chrono::duration<double>(time_bound(std::chrono::milliseconds(1700))).count())
        << "the input was held back by more than one wait";
    EXPECT_EQ(file_contents(log_path), data.substr(0, limit));
}

}  // namespace
