// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job (SIGINT, SIGHUP, SIGTERM), sent to the real executable alone,
// without a terminal: which kinds of input defer them and which do not, what a deferred signal
// does to the end of the run (a death by it, never an exit with 128 + its number, after the log
// is closed and standard error has had what it was owed, and for SIGINT after a short settle),
// which of several ends the run, a second SIGINT a second or more after the first and a second
// SIGTERM that end the recording at once, the grace of a SIGTERM, inherited ignores and masks,
// a log that belongs to one run, dualsink as a PID namespace's init, and storms of signals
// during a large recording through slow and stalling consoles. The same at a real terminal,
// with the whole job signalled, is job_signals_test.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The grace that a SIGTERM to the recorder alone leaves the recording, as documented.
constexpr auto term_grace = 30s;
// How long a run that SIGINT stopped lives on after its input ended, at the least, as
// documented (250 ms), less what a coarse clock may take off.
constexpr auto least_settle = 200ms;
// A signal that ends the recording "at once" does so within this, and a death that is due
// comes within this of its time.
const auto at_once = time_bound(1500ms);

// Every case starts dualsink with the job signals at their default and none blocked, as a
// terminal's job has them, whatever the test itself inherited; a case that wants one ignored
// sets that up around the start.
class DeferredSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
            ASSERT_NE(signal(signal_number, SIG_DFL), SIG_ERR);
        sigset_t none;
        sigemptyset(&none);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &none, nullptr), 0);
    }
};

// Where dualsink's standard input comes from.
enum class input_kind { pipe, socket, fifo, file, device };

struct input_case {
    const char* name;
    input_kind kind;
    int signal_number;
    bool deferred;  // the recording outlives the signal and ends by it with its input
};

void PrintTo(const input_case& c, std::ostream* os)
{
    *os << c.name;
}

class InputDecides : public DeferredSignals, public ::testing::WithParamInterface<input_case> {};

// Input from another process (a pipe, a FIFO, a socket as a service manager passes one) defers
// the signal: what comes after it is recorded, and the run then ends by it, the log whole.
// Input that no process writes (a file, a device) does not: the signal ends the run at once,
// here while the console holds it up.
TEST_P(InputDecides, DeferredOnlyWhenAnotherProcessWrites)
{
    const input_case& c = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    pipe_ends console = make_pipe();
    unique_fd input_read;
    unique_fd input_write;
    std::string before = "before the signal\n";
    switch (c.kind) {
    case input_kind::pipe: {
        pipe_ends p = make_pipe();
        input_read = std::move(p.read);
        input_write = std::move(p.write);
        break;
    }
    case input_kind::socket: {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0)
            << std::strerror(errno);
        input_read = unique_fd(pair[0]);
        input_write = unique_fd(pair[1]);
        break;
    }
    case input_kind::fifo: {
        pipe_ends p = make_fifo(dir.file("fifo"));
        input_read = std::move(p.read);
        input_write = std::move(p.write);
        break;
    }
    case input_kind::file: {
        // Far more than the console pipe holds, so that dualsink is still writing when the
        // signal comes.
        before = random_bytes(4 << 20, 7);
        const std::string path = dir.file("input");
        unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(file.get(), 0);
        ASSERT_TRUE(write_all(file.get(), before));
        input_read = unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        break;
    }
    case input_kind::device:
        input_read = unique_fd(open("/dev/zero", O_RDONLY | O_CLOEXEC));
        // More zeros than the log can hold before the console holds dualsink up.
        before = std::string(1 << 20, '\0');
        break;
    }
    ASSERT_GE(input_read.get(), 0) << std::strerror(errno);

    const pid_t pid = start_dualsink({log}, input_read.get(), console.write.get(), STDERR_FILENO);
    child_watch watch(pid, run_timeout_ms);
    input_read.reset();
    console.write.reset();
    if (input_write.get() >= 0) {
        ASSERT_TRUE(write_all(input_write.get(), before));
    }
    // What reaches the console shows that dualsink runs, its dispositions set.
    const std::string first =
        c.deferred ? read_until_within(console.read.get(), before, output_wait_ms)
                   : read_within(console.read.get(), 4096, output_wait_ms);
    ASSERT_EQ(first, before.substr(0, first.size()));
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(kill(pid, c.signal_number), 0);

    if (!c.deferred) {
        EXPECT_TRUE(killed_by(watch.wait_status(), c.signal_number));
        EXPECT_FALSE(watch.timed_out());
        // Whatever it wrote before is an exact start of the input.
        const std::string logged = file_contents(log);
        EXPECT_TRUE(logged.size() <= before.size() && before.compare(0, logged.size(), logged) == 0);
        return;
    }
    const std::string after = "after the signal\n";
    ASSERT_TRUE(write_all(input_write.get(), after));
    input_write.reset();
    const std::string rest = read_to_end(console.read.get());
    EXPECT_TRUE(killed_by(watch.wait_status(), c.signal_number));
    EXPECT_EQ(first + rest, before + after);
    EXPECT_EQ(file_contents(log), before + after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputDecides,
    ::testing::Values(input_case{"PipeDefersInterrupt", input_kind::pipe, SIGINT, true},
                      input_case{"PipeDefersHangUp", input_kind::pipe, SIGHUP, true},
                      input_case{"PipeDefersTerm", input_kind::pipe, SIGTERM, true},
                      input_case{"SocketDefersInterrupt", input_kind::socket, SIGINT, true},
                      input_case{"SocketDefersTerm", input_kind::socket, SIGTERM, true},
                      input_case{"FifoDefersInterrupt", input_kind::fifo, SIGINT, true},
                      input_case{"FileEndsAtInterrupt", input_kind::file, SIGINT, false},
                      input_case{"FileEndsAtTerm", input_kind::file, SIGTERM, false},
                      input_case{"DeviceEndsAtInterrupt", input_kind::device, SIGINT, false},
                      input_case{"DeviceEndsAtHangUp", input_kind::device, SIGHUP, false}),
    [](const ::testing::TestParamInfo<input_case>& param_info) { return std::string(param_info.param.name); });

// A second SIGTERM does not wait for the grace of the first: it ends the recording at once.
TEST_F(DeferredSignals, SecondTermEndsTheRecordingAtOnce)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    const pid_t pid = start_dualsink({log}, input.read.get(), console.write.get(), STDERR_FILENO);
    child_watch watch(pid, run_timeout_ms);
    input.read.reset();
    console.write.reset();
    ASSERT_TRUE(write_all(input.write.get(), "one\n"));
    ASSERT_EQ(read_within(console.read.get(), 4, output_wait_ms), "one\n");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The first one has been taken once what follows it is recorded.
    ASSERT_TRUE(write_all(input.write.get(), "two\n"));
    ASSERT_EQ(read_within(console.read.get(), 4, output_wait_ms), "two\n");
    const auto sent = steady::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The console's end of file comes with the end of dualsink; the producer is still there.
    EXPECT_EQ(read_to_end(console.read.get()), "");
    EXPECT_LT(steady::now() - sent, at_once);
    EXPECT_TRUE(killed_by(watch.wait_status(), SIGTERM));
    EXPECT_EQ(file_contents(log), "one\ntwo\n");
}

// How the console of a storm case reads.
enum class console_kind {
    slow_blocking,         // a blocking pipe whose reader takes small pieces with pauses
    pausing_nonblocking,   // a non-blocking pipe whose reader stops for 0.6 s now and then
    stalled_nonblocking,   // a non-blocking pipe whose reader stops for good halfway
};

struct storm_case {
    const char* name;
    console_kind console;
};

void PrintTo(const storm_case& c, std::ostream* os)
{
    *os << c.name;
}

class SignalStorm : public DeferredSignals, public ::testing::WithParamInterface<storm_case> {};

// Thousands of SIGHUP while 8 MiB go through, after a burst of 200 SIGINT among the first of
// them (one press, as far as dualsink can tell: a SIGINT a second or more after the first
// would end the recording at once; the burst is a count sent without pauses, not a time, so
// that a loaded machine still sends them all within the second): both copies stay exact (a stall of less than a second is
// never given up, one that lasts is given up once, with one message), and the run ends by the
// lowest-numbered of the signals, SIGHUP, once its input has ended.
TEST_P(SignalStorm, CopiesStayExact)
{
    const storm_case& c = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    const std::string data = random_bytes(8 << 20, 11);
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    pipe_ends errors = make_pipe();
    if (c.console != console_kind::slow_blocking)
        set_nonblocking(console.write.get());
    const pid_t pid = start_dualsink({log}, input.read.get(), console.write.get(),
                                     errors.write.get());
    child_watch watch(pid, 60000);
    input.read.reset();
    console.write.reset();
    errors.write.reset();

    // The storm starts once the console has had its first bytes, dualsink's dispositions set.
    std::atomic<bool> started{false};
    std::atomic<bool> storming{true};
    std::atomic<long> sent{0};
    std::atomic<long> interrupts{0};
    constexpr long presses = 200;
    steady::duration press_span{};
    std::thread storm([&] {
        while (storming && !started)
            std::this_thread::sleep_for(1ms);
        const auto first = steady::now();
        while (storming) {
            const bool press = interrupts < presses;
            for (const int signal_number : {SIGINT, SIGHUP}) {
                if (signal_number == SIGINT && !press)
                    continue;
                if (kill(pid, signal_number) != 0)
                    return;
                ++(signal_number == SIGINT ? interrupts : sent);
            }
            if (press)
                press_span = steady::now() - first;
            else
                std::this_thread::sleep_for(200us);
        }
    });
    // The storm ends before the input does, while dualsink surely still runs, so that no
    // signal can reach a process that took its number after it.
    std::thread producer([&] {
        (void)write_in_pieces(input.write.get(), data, 3, 65536, 0ms);
        storming = false;
        storm.join();
        input.write.reset();
    });

    std::string copy;
    char buffer[65536];
    std::size_t pieces = 0;
    for (;;) {
        const std::size_t want = c.console == console_kind::slow_blocking ? 4096 : sizeof buffer;
        const ssize_t n = read(console.read.get(), buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        copy.append(buffer, static_cast<std::size_t>(n));
        started = true;
        ++pieces;
        if (c.console == console_kind::slow_blocking)
            std::this_thread::sleep_for(100us);
        if (c.console == console_kind::pausing_nonblocking && pieces % 40 == 0)
            std::this_thread::sleep_for(600ms);
        if (c.console == console_kind::stalled_nonblocking && copy.size() >= data.size() / 2)
            break;  // and reads no more until dualsink has ended
    }
    producer.join();
    const int status = watch.status();
    copy += read_to_end(console.read.get());
    const std::string err = read_to_end_capped(errors.read.get());

    EXPECT_GT(sent.load(), 1000);
    EXPECT_EQ(interrupts.load(), presses);
    EXPECT_LT(press_span, 1s) << "the burst of SIGINT was more than one press";
    EXPECT_TRUE(killed_by(watch.wait_status(), SIGHUP)) << "status " << status;
    EXPECT_TRUE(same_bytes(file_contents(log), data));
    if (c.console == console_kind::stalled_nonblocking) {
        EXPECT_TRUE(is_strict_prefix(copy, data));
        EXPECT_EQ(err, console_failed_message(std::strerror(EAGAIN)));
    } else {
        EXPECT_TRUE(same_bytes(copy, data));
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalStorm,
    ::testing::Values(storm_case{"SlowBlockingConsole", console_kind::slow_blocking},
                      storm_case{"PausingNonBlockingConsole", console_kind::pausing_nonblocking},
                      storm_case{"StalledNonBlockingConsole", console_kind::stalled_nonblocking}),
    [](const ::testing::TestParamInfo<storm_case>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Running recordings that a case signals as it goes.

// dualsink recording `log` from a pipe that the case writes, its console and its standard
// error pipes that the case reads, started with the signals as `inherited` says (under
// `wrapper` when one is given), in a process group of its own, watched for `timeout_ms`.
class live_run {
public:
    explicit live_run(const std::string& log, const inherited_signals& inherited = {},
                      const std::vector<std::string>& wrapper = {},
                      int timeout_ms = run_timeout_ms)
        : input_(make_pipe()), console_(make_pipe()), errors_(make_pipe()), wrapped_(!wrapper.empty())
    {
        pid_ = start_dualsink_with_signals({log}, input_.read.get(), console_.write.get(),
                                           errors_.write.get(), inherited, wrapper, true);
        input_.read.reset();
        console_.write.reset();
        errors_.write.reset();
        watch_ = std::make_unique<child_watch>(pid_, timeout_ms);
        error_reader_ = std::thread([this] { errors_text_ = read_to_end_capped(errors_.read.get()); });
    }
    ~live_run()
    {
        input_.write.reset();
        console_.read.reset();
        watch_.reset();
        if (error_reader_.joinable())
            error_reader_.join();
    }
    live_run(const live_run&) = delete;
    live_run& operator=(const live_run&) = delete;

    // The process the signals go to: dualsink itself, or the child of its wrapper once it
    // runs (found once, so that it stays the same after its end).
    pid_t target()
    {
        if (!wrapped_ || target_ > 0)
            return wrapped_ ? target_ : pid_;
        (void)wait_until(
            [&] {
                const std::vector<pid_t> children = children_of(pid_);
                target_ = children.empty() ? -1 : children.front();
                return target_ > 0;
            },
            std::chrono::milliseconds(output_wait_ms));
        return target_;
    }
    bool signal(int signal_number) { return kill(target(), signal_number) == 0; }
    // Writes `text` into the input and waits until the console carried it: dualsink runs, its
    // signals set, and records.
    bool feed(const std::string& text)
    {
        return write_all(input_.write.get(), text) &&
               read_within(console_.read.get(), text.size(), output_wait_ms) == text;
    }
    int input() const { return input_.write.get(); }
    int console() const { return console_.read.get(); }
    // Closes the input; returns when.
    steady::time_point end_input()
    {
        input_.write.reset();
        return steady::now();
    }
    std::string console_rest() { return read_to_end(console_.read.get()); }
    int wait_status() { return watch_->wait_status(); }
    steady::time_point ended_at() { return watch_->ended_at(); }
    std::string errors()
    {
        (void)watch_->wait_status();
        if (error_reader_.joinable())
            error_reader_.join();
        return errors_text_;
    }

private:
    pipe_ends input_;
    pipe_ends console_;
    pipe_ends errors_;
    bool wrapped_;
    pid_t pid_ = -1;
    pid_t target_ = -1;
    std::unique_ptr<child_watch> watch_;
    std::thread error_reader_;
    std::string errors_text_;
};

// One signal of a sequence, sent `after` the one before it (or the start of the sequence).
struct sent_signal {
    int number;
    std::chrono::milliseconds after;
};

// Sends `signals` to `run` in order, with their delays; false when a kill failed.
bool send_all(live_run& run, const std::vector<sent_signal>& signals)
{
    for (const sent_signal& s : signals) {
        std::this_thread::sleep_for(s.after);
        if (!run.signal(s.number))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Which signal ends the run, and when.

struct ending_case {
    const char* name;
    std::vector<sent_signal> signals;
    bool at_once;  // the last one ends the recording while its input is still open
    int ending;    // the signal the run dies of
};

void PrintTo(const ending_case& c, std::ostream* os)
{
    *os << c.name;
}

class RunEnding : public DeferredSignals, public ::testing::WithParamInterface<ending_case> {};

// dualsink on a pipe, signalled alone: the held signals let the recording go on to the end of
// its input, and the run then dies of the lowest-numbered one that came; a SIGINT a second or
// more after the first, or any SIGINT after one that came during a SIGTERM's grace, ends it at
// once. A death, never an exit with 128 + N: a shell stops a script only for the death.
TEST_P(RunEnding, DiesOfTheRightSignalAtTheRightTime)
{
    const ending_case& c = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(log);
    ASSERT_TRUE(run.feed("before\n"));
    ASSERT_TRUE(send_all(run, c.signals));
    const auto last_sent = steady::now();
    if (c.at_once) {
        const bool ended = wait_until([&] { return !running(run.target()); }, at_once);
        run.end_input();
        EXPECT_TRUE(ended) << "the recording did not end at once";
        EXPECT_LT(run.ended_at() - last_sent, at_once);
        EXPECT_EQ(run.console_rest(), "");
        EXPECT_EQ(file_contents(log), "before\n");
    } else {
        // Still recording: what follows the signals is in the log.
        EXPECT_TRUE(run.feed("after\n"));
        const auto ended_input = run.end_input();
        EXPECT_EQ(run.console_rest(), "");
        EXPECT_LT(run.ended_at() - ended_input, at_once);
        EXPECT_EQ(file_contents(log), "before\nafter\n");
    }
    EXPECT_TRUE(killed_by(run.wait_status(), c.ending));
    EXPECT_EQ(run.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnding,
    ::testing::Values(
        ending_case{"InterruptHeldToTheEnd", {{SIGINT, 0ms}}, false, SIGINT},
        ending_case{"HangUpHeldToTheEnd", {{SIGHUP, 0ms}}, false, SIGHUP},
        ending_case{"TermHeldToTheEndOfTheInput", {{SIGTERM, 0ms}}, false, SIGTERM},
        ending_case{"QuickSecondInterruptIsTheSamePress", {{SIGINT, 0ms}, {SIGINT, 200ms}},
                    false, SIGINT},
        ending_case{"LateSecondInterruptEndsAtOnce", {{SIGINT, 0ms}, {SIGINT, 1300ms}}, true,
                    SIGINT},
        ending_case{"InterruptDuringTheGraceIsHeld", {{SIGTERM, 0ms}, {SIGINT, 200ms}}, false,
                    SIGINT},
        ending_case{"AnyLaterInterruptDuringTheGraceEndsAtOnce",
                    {{SIGTERM, 0ms}, {SIGINT, 200ms}, {SIGINT, 200ms}}, true, SIGINT},
        ending_case{"LowestNumberedEndsTheRun",
                    {{SIGTERM, 0ms}, {SIGINT, 100ms}, {SIGHUP, 100ms}}, false, SIGHUP}),
    [](const ::testing::TestParamInfo<ending_case>& param_info) {
        return std::string(param_info.param.name);
    });

// After its input ends with a SIGINT held, dualsink lives on for its settle time (250 ms)
// before it dies of the signal, so that the shell has reaped the logged command first and a
// script stops whatever the command did with the interrupt.
TEST_F(DeferredSignals, InterruptedRunSettlesBeforeItsEnd)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(log);
    ASSERT_TRUE(run.feed("before\n"));
    ASSERT_TRUE(run.signal(SIGINT));
    ASSERT_TRUE(run.feed("after\n"));
    const auto ended_input = run.end_input();
    EXPECT_EQ(run.console_rest(), "");
    EXPECT_TRUE(killed_by(run.wait_status(), SIGINT));
    EXPECT_GE(run.ended_at() - ended_input, least_settle);
    EXPECT_LT(run.ended_at() - ended_input, at_once);
    EXPECT_EQ(file_contents(log), "before\nafter\n");
}

// The end of an interrupted run keeps its order: the log closed, then what standard error was
// owed, then the signal. The console fails at once (its reader is gone), and its message finds
// standard error, a non-blocking pipe, full: it is held back for the run. The case drains
// standard error only once the input has ended, and the message must come, whole, before the
// death by the signal (the end of the pipe); a run that died first would lose it.
TEST_F(DeferredSignals, OwedMessageGoesOutBeforeTheSignal)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    pipe_ends errors = make_pipe();
    console.read.reset();
    set_nonblocking(errors.write.get());
    const std::string filled = fill_pipe(errors.write.get());
    const pid_t pid = start_dualsink({log}, input.read.get(), console.write.get(),
                                     errors.write.get());
    child_watch watch(pid, run_timeout_ms);
    input.read.reset();
    console.write.reset();
    errors.write.reset();
    ASSERT_TRUE(write_all(input.write.get(), "one\n"));
    ASSERT_TRUE(wait_until([&] { return file_contents(log) == "one\n"; },
                           std::chrono::milliseconds(output_wait_ms)));
    // Past the second that the message waits for standard error during the run.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    input.write.reset();
    // All of it: the filling alone is as large as read_to_end_capped keeps.
    const std::string err = read_to_end(errors.read.get());
    EXPECT_TRUE(killed_by(watch.wait_status(), SIGINT));
    ASSERT_GE(err.size(), filled.size());
    EXPECT_TRUE(same_bytes(err.substr(0, filled.size()), filled));
    EXPECT_EQ(err.substr(filled.size()), console_failed_message(std::strerror(EPIPE)));
    EXPECT_EQ(file_contents(log), "one\n");
}

// A log path naming a FIFO that nobody reads: the open waits, as shell redirection does, and
// a job signal ends that wait at once by the signal, the log being opened before any signal
// is held.
class SignalDuringTheOpen : public DeferredSignals, public ::testing::WithParamInterface<int> {};

TEST_P(SignalDuringTheOpen, EndsTheWaitForAFifosReader)
{
    const int signal_number = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0) << std::strerror(errno);
    live_run run(log);
    // Asleep in the open of the FIFO (openat, 257 on x86-64 and 56 on arm64, or open, 2),
    // where /proc shows it; elsewhere, a while after the start.
    const auto in_open = [&] {
        std::istringstream file(proc_file("/proc/" + std::to_string(run.target()) + "/syscall"));
        std::string number;
        file >> number;
        return running(run.target()) && (number == "257" || number == "56" || number == "2") &&
               command_line_of(run.target()).find(log) != std::string::npos;
    };
    if (!wait_until(in_open, std::chrono::milliseconds(output_wait_ms)))
        std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(run.signal(signal_number));
    const auto sent = steady::now();
    EXPECT_TRUE(wait_until([&] { return !running(run.target()); }, at_once));
    run.end_input();
    EXPECT_TRUE(killed_by(run.wait_status(), signal_number));
    EXPECT_LT(run.ended_at() - sent, at_once);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheOpen, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return std::string(param_info.param == SIGINT ? "Interrupt" : "Term");
                         });

// ---------------------------------------------------------------------------------------------
// Inherited masks and ignores.

class BlockedByTheParent : public DeferredSignals, public ::testing::WithParamInterface<int> {};

// A job signal that the parent left blocked is held like any other: the recording goes on to
// the end of its input and the run dies of it, the parent's mask notwithstanding.
TEST_P(BlockedByTheParent, IsHeldAndEndsTheRun)
{
    const int signal_number = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(log, inherited_signals{.blocked = {signal_number}});
    ASSERT_TRUE(run.feed("before\n"));
    ASSERT_TRUE(run.signal(signal_number));
    EXPECT_TRUE(run.feed("after\n"));
    const auto ended_input = run.end_input();
    EXPECT_EQ(run.console_rest(), "");
    EXPECT_TRUE(killed_by(run.wait_status(), signal_number));
    EXPECT_LT(run.ended_at() - ended_input, at_once);
    EXPECT_EQ(file_contents(log), "before\nafter\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, BlockedByTheParent, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             switch (param_info.param) {
                             case SIGINT: return std::string("Interrupt");
                             case SIGHUP: return std::string("HangUp");
                             default: return std::string("Term");
                             }
                         });

// The one wait for a whole grace, shared by the runs that need it, side by side: a SIGTERM to
// dualsink alone ends the recording by SIGTERM when its 30 seconds are over, whether the
// producer is silent or keeps writing, also when the parent left SIGALRM (which times the
// grace) blocked; and signals inherited ignored stay ignored and leave no trace, even past the
// grace: that run records on and ends with status 0.
TEST_F(DeferredSignals, TermGraceEndsTheRecordingAfterThirtySeconds)
{
    scratch_dir dir;
    const int grace_timeout_ms = time_bound_ms(60000);
    live_run silent(dir.file("silent.log"), {}, {}, grace_timeout_ms);
    live_run writing(dir.file("writing.log"), inherited_signals{.blocked = {SIGALRM}}, {},
                     grace_timeout_ms);
    live_run ignoring(dir.file("ignoring.log"),
                      inherited_signals{.ignored = {SIGINT, SIGHUP, SIGTERM}}, {},
                      grace_timeout_ms);
    ASSERT_TRUE(silent.feed("one\n"));
    ASSERT_TRUE(writing.feed("start\n"));
    ASSERT_TRUE(ignoring.feed("one\n"));
    ASSERT_TRUE(silent.signal(SIGTERM));
    const auto silent_sent = steady::now();
    ASSERT_TRUE(writing.signal(SIGTERM));
    const auto writing_sent = steady::now();
    for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
        ASSERT_TRUE(ignoring.signal(signal_number));
    // A tick every 50 ms until the write fails, the recorder gone.
    std::atomic<int> ticks{0};
    std::thread producer([&] {
        while (write_all(writing.input(), "tick\n")) {
            ++ticks;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::string writing_console = "start\n";
    std::thread console_reader([&] { writing_console += writing.console_rest(); });

    EXPECT_TRUE(killed_by(silent.wait_status(), SIGTERM)) << "silent producer";
    EXPECT_TRUE(killed_by(writing.wait_status(), SIGTERM)) << "writing producer";
    producer.join();
    console_reader.join();
    // The alarm counts whole seconds.
    EXPECT_GE(silent.ended_at() - silent_sent, term_grace - 1s);
    EXPECT_LT(silent.ended_at() - silent_sent, term_grace + at_once);
    EXPECT_GE(writing.ended_at() - writing_sent, term_grace - 1s);
    EXPECT_LT(writing.ended_at() - writing_sent, term_grace + at_once);
    EXPECT_EQ(silent.console_rest(), "");
    EXPECT_EQ(file_contents(dir.file("silent.log")), "one\n");
    // Nothing of the recorder is left reading: the silent producer's next line, written with
    // SIGPIPE at its default as a shell's command has it, kills it by a broken pipe.
    const pid_t late_producer = fork();
    ASSERT_GE(late_producer, 0);
    if (late_producer == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        const ssize_t written = write(silent.input(), "two\n", 4);
        _exit(written == 4 ? 0 : 1);
    }
    EXPECT_TRUE(killed_by(wait_status_of(late_producer), SIGPIPE)) << "the silent producer";
    // Every tick that went in before the end is in the log, as on the console.
    const std::string writing_log = file_contents(dir.file("writing.log"));
    EXPECT_GT(ticks.load(), 100);
    EXPECT_EQ(writing_log, writing_console);
    std::string expected = "start\n";
    while (expected.size() < writing_log.size())
        expected += "tick\n";
    EXPECT_EQ(writing_log, expected);

    // The ignoring run outlived the grace and records on.
    EXPECT_TRUE(ignoring.feed("two\n"));
    ignoring.end_input();
    EXPECT_EQ(ignoring.console_rest(), "");
    EXPECT_TRUE(exited_with(ignoring.wait_status(), 0));
    EXPECT_EQ(file_contents(dir.file("ignoring.log")), "one\ntwo\n");
    for (live_run* run : {&silent, &writing, &ignoring})
        EXPECT_EQ(run->errors(), "");
}

// ---------------------------------------------------------------------------------------------
// A log belongs to one run.

// A second run on a log that a running dualsink holds fails to open it (EBUSY, status 1),
// while its console copy goes on, and leaves the first run's log alone; once the first run has
// ended, a run takes the log normally.
TEST_F(DeferredSignals, HeldLogFailsASecondRun)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run first(log);
    ASSERT_TRUE(first.feed("first\n"));
    const recorded_run second = run_dualsink({.args = {log}, .input = "second\n"});
    EXPECT_TRUE(exited_with(second.wait_status, 1));
    EXPECT_EQ(second.err, open_failed_message(log, std::strerror(EBUSY)));
    EXPECT_EQ(second.out, "second\n");
    EXPECT_EQ(file_contents(log), "first\n");
    EXPECT_TRUE(first.feed("more\n"));
    first.end_input();
    EXPECT_EQ(first.console_rest(), "");
    EXPECT_TRUE(exited_with(first.wait_status(), 0));
    EXPECT_EQ(file_contents(log), "first\nmore\n");
    EXPECT_EQ(first.errors(), "");

    const recorded_run third = run_dualsink({.args = {log}, .input = "third\n"});
    EXPECT_TRUE(exited_with(third.wait_status, 0));
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(file_contents(log), "third\n");
}

// Devices and FIFOs are never locked: two runs at once on /dev/null, or on one FIFO with one
// reader, both work.
TEST_F(DeferredSignals, DevicesAndFifosAreNeverLocked)
{
    scratch_dir dir;
    const std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // The reader is there before either run opens the FIFO, so neither open waits.
    unique_fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    for (const std::string& log : {std::string("/dev/null"), fifo}) {
        SCOPED_TRACE(log);
        live_run first(log);
        ASSERT_TRUE(first.feed("first\n"));
        const recorded_run second = run_dualsink({.args = {log}, .input = "second\n"});
        EXPECT_TRUE(exited_with(second.wait_status, 0));
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.out, "second\n");
        first.end_input();
        EXPECT_TRUE(exited_with(first.wait_status(), 0));
        EXPECT_EQ(first.errors(), "");
    }
    EXPECT_EQ(read_within(reader.get(), 13, output_wait_ms), "first\nsecond\n");
}

// `timeout 2 sh -c './job.sh | dualsink -q t.log'` returns 124 at once, while dualsink goes on
// recording the job's clean-up of about 3 seconds; `echo retry | dualsink -q t.log` right after
// fails with the busy message and status 1, and t.log ends up exactly the first run's output
// (no "retry", no NUL bytes). The leftover recorder, orphaned when timeout's shell died, comes
// to the test, which sees it die of the SIGTERM at the end of its input. The job's shell may
// report its own children killed by timeout's SIGTERM ("Terminated"): that goes nowhere, so that
// standard error holds dualsink's words alone.
TEST_F(DeferredSignals, LeftoverRecorderKeepsItsLogFromARetry)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    ASSERT_NE(find_on_path("timeout"), "");
    scratch_dir dir;
    {
        unique_fd job(open(dir.file("job.sh").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_GE(job.get(), 0);
        ASSERT_TRUE(write_all(
            job.get(), "#!/bin/sh\n"
                       "trap 'i=1; while [ $i -le 30 ]; do echo \"cleanup $i\"; i=$((i+1)); "
                       "sleep 0.1; done; echo \"cleanup done\"; exit 0' TERM\n"
                       "i=0\n"
                       "while :; do i=$((i+1)); echo \"working $i\"; sleep 0.1 & wait $!; done\n"));
    }
    const std::string script =
        "timeout 2 sh -c './job.sh 2>/dev/null | \"$DUALSINK\" -q t.log'; echo \"timeout=$?\"\n"
        "echo retry | \"$DUALSINK\" -q t.log; echo \"retry=$?\"\n";
    // The test's environment and DUALSINK, made before the fork.
    std::string dualsink_variable = std::string("DUALSINK=") + dualsink_path();
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.push_back(*entry);
    environment.push_back(dualsink_variable.data());
    environment.push_back(nullptr);
    const char* const argv[] = {"bash", "-c", script.c_str(), nullptr};
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        const int wanted[3] = {-1, out.write.get(), err.write.get()};
        set_standard_descriptors(wanted);
        ::signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        execve("/bin/bash", const_cast<char* const*>(argv), environment.data());
        _exit(127);
    }
    out.write.reset();
    err.write.reset();
    const int shell_status = wait_status_of(shell);
    const auto shell_ended = steady::now();
    EXPECT_TRUE(exited_with(shell_status, 0));
    // Still there, as the shell's orphans: the recorder and the job.
    std::map<pid_t, std::string> orphans;
    for (const pid_t pid : children_of(getpid()))
        orphans[pid] = command_line_of(pid);
    pid_t recorder = -1;
    for (const auto& [pid, command] : orphans) {
        if (command.find(dualsink_path()) != std::string::npos)
            recorder = pid;
    }
    EXPECT_GT(recorder, 0) << "the first run's recorder had ended when the retry ran";
    const std::string shown = read_until_within(out.read.get(), "retry=1\n", output_wait_ms);
    EXPECT_EQ(shown, "timeout=124\nretry=1\n");
    for (const auto& [pid, command] : orphans) {
        const int status = wait_status_of(pid);
        if (pid == recorder) {
            EXPECT_TRUE(killed_by(status, SIGTERM)) << command;
        }
    }
    EXPECT_LT(steady::now() - shell_ended, time_bound(10000ms));
    EXPECT_EQ(read_to_end(err.read.get()), open_failed_message("t.log", std::strerror(EBUSY)));
    const std::string log = file_contents(dir.file("t.log"));
    std::string expected;
    for (int i = 1; expected.size() < log.size(); ++i) {
        const std::string line = "working " + std::to_string(i) + "\n";
        if (log.compare(expected.size(), line.size(), line) != 0)
            break;
        expected += line;
    }
    EXPECT_GE(expected.size(), 10U) << log;
    for (int i = 1; i <= 30; ++i)
        expected += "cleanup " + std::to_string(i) + "\n";
    expected += "cleanup done\n";
    EXPECT_EQ(log, expected);
}

// ---------------------------------------------------------------------------------------------
// dualsink as a PID namespace's init, where the kernel lets no default action end it.

// The wrapper that makes dualsink the first process of a new PID namespace, or "" with the
// reason why there is none here.
struct namespace_wrapper {
    std::vector<std::string> words;
    std::string unavailable;
};

const namespace_wrapper& pid_namespace()
{
    static const namespace_wrapper found = [] {
        namespace_wrapper wrapper;
        if (find_on_path("unshare").empty()) {
            wrapper.unavailable = "unshare (util-linux) is not on PATH";
            return wrapper;
        }
        wrapper.words = {find_on_path("unshare")};
        if (geteuid() != 0)
            wrapper.words.insert(wrapper.words.end(), {"--user", "--map-root-user"});
        wrapper.words.insert(wrapper.words.end(), {"--pid", "--fork", "--kill-child"});
        std::vector<const char*> argv;
        for (const auto& word : wrapper.words)
            argv.push_back(word.c_str());
        argv.push_back("/bin/true");
        argv.push_back(nullptr);
        const std::string& unshare = wrapper.words.front();
        const pid_t pid = fork();
        if (pid == 0) {
            const int none[3] = {-1, -1, -1};
            set_standard_descriptors(none);
            execv(unshare.c_str(), const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        if (pid < 0 || !exited_with(wait_status_of(pid), 0)) {
            wrapper.unavailable = "this system lets no new PID namespace be made here (`unshare "
                                  "--pid --fork` failed: not root, or no user namespaces)";
            wrapper.words.clear();
        }
        return wrapper;
    }();
    return found;
}

struct init_case {
    const char* name;
    input_kind input;  // pipe or device
    std::vector<sent_signal> signals;
    bool at_once;  // the last signal ends the run while its input is open
    int status;    // 128 + the signal's number
};

void PrintTo(const init_case& c, std::ostream* os)
{
    *os << c.name;
}

class NamespaceInit : public DeferredSignals, public ::testing::WithParamInterface<init_case> {
protected:
    void SetUp() override
    {
        if (!pid_namespace().unavailable.empty())
            GTEST_SKIP() << pid_namespace().unavailable;
    }
};

// As init, every way out ends the run with the status a shell shows for that signal, as an
// exit (the wait status of unshare, which exits with its child's status).
TEST_P(NamespaceInit, EveryWayOutExitsWith128PlusTheSignal)
{
    const init_case& c = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    const std::vector<std::string>& wrapper = pid_namespace().words;
    if (c.input == input_kind::pipe) {
        live_run run(log, {}, wrapper);
        ASSERT_TRUE(run.feed("before\n"));
        ASSERT_TRUE(send_all(run, c.signals));
        const auto last_sent = steady::now();
        if (c.at_once) {
            const bool ended = wait_until([&] { return !running(run.target()); }, at_once);
            run.end_input();
            EXPECT_TRUE(ended) << "the recording did not end at once";
            EXPECT_LT(run.ended_at() - last_sent, at_once);
            EXPECT_EQ(file_contents(log), "before\n");
        } else {
            EXPECT_TRUE(run.feed("after\n"));
            run.end_input();
            EXPECT_EQ(file_contents(log), "before\nafter\n");
        }
        EXPECT_TRUE(exited_with(run.wait_status(), c.status));
        EXPECT_EQ(run.errors(), "");
        return;
    }
    // Input from a device: dualsink stops at a console that nobody reads, until the signal.
    unique_fd zeros(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(zeros.get(), 0);
    pipe_ends console = make_pipe();
    const pid_t pid = start_dualsink_with_signals({log}, zeros.get(), console.write.get(),
                                                  STDERR_FILENO, {}, wrapper, true);
    child_watch watch(pid, run_timeout_ms);
    zeros.reset();
    console.write.reset();
    ASSERT_EQ(read_within(console.read.get(), 4096, output_wait_ms).size(), 4096U);
    pid_t init = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<pid_t> children = children_of(pid);
            init = children.empty() ? -1 : children.front();
            return init > 0;
        },
        std::chrono::milliseconds(output_wait_ms)));
    for (const sent_signal& s : c.signals) {
        std::this_thread::sleep_for(s.after);
        ASSERT_EQ(kill(init, s.number), 0);
    }
    const auto sent = steady::now();
    EXPECT_TRUE(exited_with(watch.wait_status(), c.status));
    EXPECT_LT(watch.ended_at() - sent, at_once);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceInit,
    ::testing::Values(
        init_case{"HeldInterruptAtTheEndOfTheInput", input_kind::pipe, {{SIGINT, 0ms}}, false,
                  128 + SIGINT},
        init_case{"HeldHangUpAtTheEndOfTheInput", input_kind::pipe, {{SIGHUP, 0ms}}, false,
                  128 + SIGHUP},
        init_case{"HeldTermAtTheEndOfTheInput", input_kind::pipe, {{SIGTERM, 0ms}}, false,
                  128 + SIGTERM},
        init_case{"SecondTermAtOnce", input_kind::pipe, {{SIGTERM, 0ms}, {SIGTERM, 200ms}},
                  true, 128 + SIGTERM},
        init_case{"LateInterruptAtOnce", input_kind::pipe, {{SIGINT, 0ms}, {SIGINT, 1300ms}},
                  true, 128 + SIGINT},
        init_case{"QuitAtOnce", input_kind::pipe, {{SIGQUIT, 0ms}}, true, 128 + SIGQUIT},
        init_case{"DeviceInputInterruptAtOnce", input_kind::device, {{SIGINT, 0ms}}, true,
                  128 + SIGINT},
        init_case{"DeviceInputHangUpAtOnce", input_kind::device, {{SIGHUP, 0ms}}, true,
                  128 + SIGHUP},
        init_case{"DeviceInputTermAtOnce", input_kind::device, {{SIGTERM, 0ms}}, true,
                  128 + SIGTERM}),
    [](const ::testing::TestParamInfo<init_case>& param_info) {
        return std::string(param_info.param.name);
    });

class NamespaceInitGrace : public DeferredSignals {
protected:
    void SetUp() override
    {
        if (!pid_namespace().unavailable.empty())
            GTEST_SKIP() << pid_namespace().unavailable;
    }
};

// As init, the end of a SIGTERM's grace (30 s) exits with 143.
TEST_F(NamespaceInitGrace, GraceEndExitsWith143)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(log, {}, pid_namespace().words, time_bound_ms(60000));
    ASSERT_TRUE(run.feed("before\n"));
    ASSERT_TRUE(run.signal(SIGTERM));
    const auto sent = steady::now();
    EXPECT_TRUE(exited_with(run.wait_status(), 128 + SIGTERM));
    EXPECT_GE(run.ended_at() - sent, term_grace - 1s);
    EXPECT_LT(run.ended_at() - sent, term_grace + at_once);
    EXPECT_EQ(file_contents(log), "before\n");
    EXPECT_EQ(run.errors(), "");
}

}  // namespace
