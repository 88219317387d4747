// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Seeded random recordings through the real executable: random data, producer pieces and
// pauses, consumer reads and pauses, and random non-blocking modes on the console and the
// input. Whatever the case, the log holds the whole input; the console holds it too unless a
// non-blocking console was deliberately left stalled for longer than the second dualsink
// waits, and then it holds a strict prefix and the one stalled-console message is printed.
//
// DUALSINK_PROPERTY_SEED=N runs the case of seed N alone; DUALSINK_PROPERTY_CASES=M runs the
// seeds 1 to M instead of the default set. A run that covers the default set fails, too, when
// its cases missed a branch of the generator that leads down a path of its own (a console
// stalled for good, one that kept moving, a non-blocking input, an empty input, an input of
// more than one chunk).
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned default_case_count = 300;
// The console pipe's size, set explicitly so that a stalled case can be sure to overfill it.
constexpr std::size_t console_capacity = 65536;
// Every pause of a producer or a consumer that keeps moving stays far below dualsink's
// one-second wait for a stalled sink, even on a loaded machine; the pauses of one side add up
// to no more than the budget, which keeps the whole program quick.
constexpr int longest_short_pause_ms = 8;
constexpr int pause_budget_ms = 40;
// Pieces and reads are at least this fraction of the input, so that a case makes a bounded
// number of calls.
constexpr std::size_t most_pieces = 2000;
// A case still running after this long has hung; it is killed and fails.
const int case_timeout_ms = time_bound_ms(30000);

const std::string console_stalled_message =
    console_failed_message("Resource temporarily unavailable");

struct case_plan {
    unsigned seed = 0;
    std::string input;
    std::size_t producer_max_piece = 1;
    std::size_t consumer_max_read = 1;
    unsigned pause_one_in = 0;  // producer and consumer pause before one piece in this many
    bool nonblocking_console = false;
    bool nonblocking_input = false;
    // The consumer reads this many bytes and then nothing until dualsink has ended; only with
    // a non-blocking console and an input that overfills the console pipe behind that point.
    bool stall = false;
    std::size_t stall_after = 0;
};

// One line that tells the case and how to rerun it alone.
std::string describe(const case_plan& plan)
{
    std::ostringstream text;
    text << "seed " << plan.seed << " (rerun alone with DUALSINK_PROPERTY_SEED=" << plan.seed
         << "): " << plan.input.size() << " input bytes, producer pieces up to "
         << plan.producer_max_piece << ", consumer reads up to " << plan.consumer_max_read
         << ", pause before 1 in " << plan.pause_one_in
         << (plan.nonblocking_console ? ", non-blocking console" : "")
         << (plan.nonblocking_input ? ", non-blocking input" : "");
    if (plan.stall)
        text << ", console stalled after " << plan.stall_after << " bytes";
    return text.str();
}

// Draws a size from a spread of scales, so that tiny, page-sized and multi-chunk values all
// come up often.
std::size_t random_scale(std::mt19937& generator, std::size_t smallest, std::size_t largest)
{
    std::uniform_int_distribution<int> scale(0, 3);
    const std::size_t limits[] = {16, 4096, 65536 + 4096, 400000};
    const std::size_t limit = std::clamp(limits[scale(generator)], smallest, largest);
    return std::uniform_int_distribution<std::size_t>(smallest, limit)(generator);
}

// The case of `seed`: the same seed gives the same data, sizes, pauses and modes.
case_plan make_plan(unsigned seed)
{
    std::mt19937 generator(seed);
    auto chance = [&generator](unsigned one_in) {
        return std::uniform_int_distribution<unsigned>(1, one_in)(generator) == 1;
    };
    case_plan plan;
    plan.seed = seed;
    plan.nonblocking_console = chance(2);
    plan.nonblocking_input = chance(2);
    plan.stall = plan.nonblocking_console && chance(12);
    plan.pause_one_in = std::uniform_int_distribution<unsigned>(2, 50)(generator);

    std::size_t size = chance(20) ? 0 : random_scale(generator, 1, 1000000);
    if (plan.stall) {
        plan.stall_after = random_scale(generator, 0, 200000);
        // Beyond what the consumer takes, more than the console pipe holds: dualsink must
        // meet a full pipe and give the console up.
        size = std::max(size, plan.stall_after + console_capacity + 1 +
                                  random_scale(generator, 1, 200000));
    }
    const std::size_t smallest_limit = size / most_pieces + 1;
    plan.producer_max_piece = std::max(random_scale(generator, 1, 300000), smallest_limit);
    plan.consumer_max_read = std::max(random_scale(generator, 1, 300000), smallest_limit);
    plan.input = random_bytes(size, seed);
    return plan;
}

// Sleeps, once in `one_in` calls, for a random few milliseconds taken from `budget_ms`.
void short_pause(std::mt19937& generator, unsigned one_in, int& budget_ms)
{
    if (budget_ms <= 0 || std::uniform_int_distribution<unsigned>(1, one_in)(generator) != 1)
        return;
    const int ms = std::min(
        std::uniform_int_distribution<int>(0, longest_short_pause_ms)(generator), budget_ms);
    budget_ms -= std::max(ms, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads from `fd` up to `count` bytes (to end of file when `count` is npos) in reads of random
// sizes with random short pauses, and appends them to `data`.
void consume(int fd, std::size_t count, const case_plan& plan, std::mt19937& generator,
             int& pause_budget, std::string& data)
{
    std::uniform_int_distribution<std::size_t> read_size(1, plan.consumer_max_read);
    std::string buffer(plan.consumer_max_read, '\0');
    std::size_t taken = 0;
    while (taken < count) {
        short_pause(generator, plan.pause_one_in, pause_budget);
        const std::size_t wanted = std::min(read_size(generator), count - taken);
        const ssize_t n = read(fd, buffer.data(), wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.append(buffer.data(), static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
    }
}

struct case_outcome {
    int status = -1;
    bool timed_out = false;
    bool input_accepted = false;
    std::string log;
    std::string console;
    std::string err;
};

// Runs dualsink once as `plan` says, feeding and draining it, and collects what it left.
case_outcome run_case(const case_plan& plan)
{
    scratch_dir dir;
    const std::string log_path = dir.file("log");
    pipe_ends in = make_pipe();
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    if (fcntl(out.write.get(), F_SETPIPE_SZ, static_cast<int>(console_capacity)) < 0 ||
        fcntl(out.write.get(), F_GETPIPE_SZ) != static_cast<int>(console_capacity))
        std::abort();
    // The two ends of a pipe are separate open files, so the flag reaches only dualsink's end.
    if (plan.nonblocking_console)
        set_nonblocking(out.write.get());
    if (plan.nonblocking_input)
        set_nonblocking(in.read.get());

    const pid_t pid = start_dualsink({log_path}, in.read.get(), out.write.get(), err.write.get());
    in.read.reset();
    out.write.reset();
    err.write.reset();
    child_watch watch(pid, case_timeout_ms);

    case_outcome outcome;
    std::thread producer([&] {
        std::mt19937 generator(plan.seed ^ 0x5eedU);
        std::uniform_int_distribution<std::size_t> piece_size(1, plan.producer_max_piece);
        int pause_budget = pause_budget_ms;
        std::size_t done = 0;
        outcome.input_accepted = true;
        while (done < plan.input.size() && outcome.input_accepted) {
            short_pause(generator, plan.pause_one_in, pause_budget);
            const std::size_t size = std::min(piece_size(generator), plan.input.size() - done);
            outcome.input_accepted = write_all(in.write.get(), plan.input.substr(done, size));
            done += size;
        }
        in.write.reset();
    });
    std::thread error_reader([&] { outcome.err = read_to_end_capped(err.read.get()); });

    std::mt19937 generator(plan.seed ^ 0xc0deU);
    int pause_budget = pause_budget_ms;
    if (plan.stall) {
        consume(out.read.get(), plan.stall_after, plan, generator, pause_budget, outcome.console);
        // Nothing more is read until dualsink has ended, so it must meet a full pipe.
        outcome.status = watch.status();
    }
    consume(out.read.get(), std::string::npos, plan, generator, pause_budget, outcome.console);
    producer.join();
    error_reader.join();
    out.read.reset();
    err.read.reset();
    outcome.status = watch.status();
    outcome.timed_out = watch.timed_out();
    outcome.log = file_contents(log_path);
    return outcome;
}

// Runs the case of `plan` and checks what the log, the console and the messages hold.
void check_case(const case_plan& plan)
{
    SCOPED_TRACE(describe(plan));
    const case_outcome outcome = run_case(plan);
    ASSERT_FALSE(outcome.timed_out) << "dualsink hung and was killed";
    EXPECT_EQ(outcome.status, 0) << "standard error: " << outcome.err;
    EXPECT_TRUE(outcome.input_accepted) << "dualsink stopped reading its input";
    EXPECT_TRUE(same_bytes(outcome.log, plan.input)) << "log file";
    if (outcome.err.empty()) {
        EXPECT_FALSE(plan.stall) << "the stalled console was not given up";
        EXPECT_TRUE(same_bytes(outcome.console, plan.input)) << "console copy";
    } else {
        // Only a console left stalled for over a second may fail, and only this way.
        EXPECT_TRUE(plan.stall) << "a console that kept moving was given up";
        EXPECT_EQ(outcome.err, console_stalled_message);
        EXPECT_TRUE(is_strict_prefix(outcome.console, plan.input)) << "console copy";
    }
}

struct seed_set {
    std::vector<unsigned> seeds;
    bool covers_default_set = false;  // the seeds 1 to default_case_count are all there
};

// The seeds to run: the one named by DUALSINK_PROPERTY_SEED, or 1 to DUALSINK_PROPERTY_CASES
// (default_case_count when unset).
seed_set seeds_to_run()
{
    if (const char* seed = std::getenv("DUALSINK_PROPERTY_SEED"); seed != nullptr && *seed)
        return {{static_cast<unsigned>(std::strtoul(seed, nullptr, 10))}, false};
    unsigned count = default_case_count;
    if (const char* cases = std::getenv("DUALSINK_PROPERTY_CASES"); cases != nullptr && *cases)
        count = static_cast<unsigned>(std::strtoul(cases, nullptr, 10));
    seed_set set;
    for (unsigned seed = 1; seed <= count; ++seed)
        set.seeds.push_back(seed);
    set.covers_default_set = count >= default_case_count;
    return set;
}

// dualsink reads and writes up to this many bytes at a time.
constexpr std::size_t chunk_size = 65536;

// How many of the cases that ran took each branch of the generator that leads the recording
// down a path of its own.
struct drawn_branches {
    unsigned stalled_console = 0;             // given up, ending in a strict prefix
    unsigned moving_nonblocking_console = 0;  // waited for, never given up
    unsigned nonblocking_input = 0;           // an input that runs dry waited for
    unsigned empty_input = 0;                 // nothing to copy at all
    unsigned input_over_a_chunk = 0;          // more than one read fills
};

void count_branches(const case_plan& plan, drawn_branches& drawn)
{
    drawn.stalled_console += plan.stall ? 1 : 0;
    drawn.moving_nonblocking_console += plan.nonblocking_console && !plan.stall ? 1 : 0;
    drawn.nonblocking_input += plan.nonblocking_input ? 1 : 0;
    drawn.empty_input += plan.input.empty() ? 1 : 0;
    drawn.input_over_a_chunk += plan.input.size() > chunk_size ? 1 : 0;
}

TEST(Property, RandomRecordingsKeepTheLogWholeAndTheConsoleWholeOrAStrictPrefix)
{
    const seed_set run = seeds_to_run();
    ASSERT_FALSE(run.seeds.empty());
    drawn_branches drawn;
    for (const unsigned seed : run.seeds) {
        const case_plan plan = make_plan(seed);
        check_case(plan);
        // One failing case tells the story; its seed reruns it alone.
        if (HasFailure())
            return;
        count_branches(plan, drawn);
    }
    std::printf("%zu cases: %u with a console stalled for good, %u with a non-blocking console "
                "that kept moving, %u with a non-blocking input, %u with an empty input, %u "
                "with more than one chunk of input\n",
                run.seeds.size(), drawn.stalled_console, drawn.moving_nonblocking_console,
                drawn.nonblocking_input, drawn.empty_input, drawn.input_over_a_chunk);
    // The default seeds always draw the same cases. Were a change of the generator to stop
    // drawing one of these branches, its path would go untested without a word; a shorter or
    // single-seed run may miss one by chance.
    if (!run.covers_default_set)
        return;
    EXPECT_GT(drawn.stalled_console, 0u) << "no case with a console stalled for good";
    EXPECT_GT(drawn.moving_nonblocking_console, 0u)
        << "no case with a non-blocking console that kept moving";
    EXPECT_GT(drawn.nonblocking_input, 0u) << "no case with a non-blocking input";
    EXPECT_GT(drawn.empty_input, 0u) << "no case with an empty input";
    EXPECT_GT(drawn.input_over_a_chunk, 0u) << "no case with more than one chunk of input";
}

}  // namespace
