// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job (SIGINT, SIGHUP, SIGTERM), sent to the real executable alone,
// without a terminal: which kinds of input defer them and which do not, what a deferred signal
// does to the end of the run, the grace of a SIGTERM, and storms of them during a large
// recording through slow and stalling consoles. The same at a real terminal, with the whole
// job signalled, is job_signals_test.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The grace that a SIGTERM to the recorder alone leaves the recording, as documented.
constexpr auto term_grace = 3s;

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
        EXPECT_EQ(watch.status(), 128 + c.signal_number);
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
    EXPECT_EQ(watch.status(), 128 + c.signal_number);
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

// Starts dualsink on a pipe with `ignored` set to ignored, as `trap '' TERM` or nohup leave it.
pid_t start_with_ignored(const std::vector<int>& ignored, const std::string& log, int in_fd,
                         int out_fd)
{
    std::vector<struct sigaction> kept(ignored.size());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < ignored.size(); ++i)
        sigaction(ignored[i], &ignore, &kept[i]);
    const pid_t pid = start_dualsink({log}, in_fd, out_fd, STDERR_FILENO);
    for (std::size_t i = 0; i < ignored.size(); ++i)
        sigaction(ignored[i], &kept[i], nullptr);
    return pid;
}

// Signals inherited as ignored stay ignored and leave no trace: not at the end of the run, and
// not after a SIGTERM's grace would have run out.
TEST_F(DeferredSignals, InheritedIgnoredSignalsLeaveNoTrace)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    const pid_t pid =
        start_with_ignored({SIGINT, SIGHUP, SIGTERM}, log, input.read.get(), console.write.get());
    child_watch watch(pid, run_timeout_ms);
    input.read.reset();
    console.write.reset();
    ASSERT_TRUE(write_all(input.write.get(), "one\n"));
    ASSERT_EQ(read_within(console.read.get(), 4, output_wait_ms), "one\n");
    for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
        ASSERT_EQ(kill(pid, signal_number), 0);
    std::this_thread::sleep_for(term_grace + 500ms);
    ASSERT_TRUE(write_all(input.write.get(), "two\n"));
    input.write.reset();
    EXPECT_EQ(read_to_end(console.read.get()), "two\n");
    EXPECT_EQ(watch.status(), 0);
    EXPECT_EQ(file_contents(log), "one\ntwo\n");
}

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
    EXPECT_LT(steady::now() - sent, term_grace / 2);
    EXPECT_EQ(watch.status(), 128 + SIGTERM);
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

// Thousands of SIGINT and SIGHUP while 8 MiB go through: both copies stay exact (a stall of
// less than a second is never given up, one that lasts is given up once, with one message),
// and the run ends by one of the signals once its input has ended.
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
    std::thread storm([&] {
        while (storming && !started)
            std::this_thread::sleep_for(1ms);
        while (storming) {
            for (const int signal_number : {SIGINT, SIGHUP}) {
                if (kill(pid, signal_number) != 0)
                    return;
                ++sent;
            }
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
    EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGHUP) << "status " << status;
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

}  // namespace
