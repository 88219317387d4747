// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Faults that really happen, made real rather than injected, one table per behaviour: a log
// file that fails (a full device, a file system that fills up in the middle of a recording, a
// file size limit), a non-blocking console whose reader stops (never read, or read for a
// while) on every kind of descriptor, and slow readers of every kind, kept while they read;
// then a terminal input whose other side hangs up, a recorder that is stopped and continued
// again and again, and consoles that share a stalled descriptor with standard error. (A pager
// that quits and a raw terminal console are in run_recording_test.cpp; the injected faults in
// fault_matrix_test.cpp.)
//
// The windows of wall-clock time here are the suite's most sensitive to a loaded machine: a
// lower bound stays as the rule makes it, an upper bound goes through time_bound(). A failing
// log: one message, status 1, the console whole and the log the prefix that fitted (the tmpfs
// is mounted only by root that may mount; skipped otherwise). A console given up: one message,
// the console a prefix, the log whole, 1.0 to 1.2 s after its reader stopped. A console
// shared with standard error: the stalled-console message once, behind the console's bytes,
// when the stall ends; a stall that never ends still ends the run within 5 s.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/pseudo_terminal.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"
#include "support/time_bounds.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// An upper bound of wall-clock time, scaled for the machine, in seconds.
double seconds_within(std::chrono::milliseconds bound)
{
    return std::chrono::duration<double>(time_bound(bound)).count();
}

// A size-limited tmpfs mounted for one test and unmounted when it ends.
class small_file_system {
public:
    // Mounts it at `path` (an existing empty directory); `error` tells why when that fails.
    small_file_system(const std::string& path, const std::string& size) : path_(path)
    {
        const std::string options = "size=" + size + ",mode=0755";
        if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = errno;
    }
    ~small_file_system()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }

    // What file data it can hold, in bytes.
    std::size_t capacity() const
    {
        struct statvfs info {};
        if (statvfs(path_.c_str(), &info) != 0)
            return 0;
        return static_cast<std::size_t>(info.f_blocks) * info.f_frsize;
    }

private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

// What makes the log file fail in a case of the table below.
enum class log_fault {
    full_device,       // the log file is /dev/full, where every write fails
    full_file_system,  // a 64 KiB tmpfs that fills up in the middle of the recording (root)
    file_size_limit,   // ulimit -f: the write that reaches the limit fails
};

struct failing_log_case {
    const char* name;
    log_fault fault;
    // For the file size limit: at the limit the kernel sends SIGXFSZ, whose default action
    // would end dualsink and break the logged command's pipe; whatever disposition it
    // inherits, the write must fail with EFBIG instead.
    const char* xfsz_trap;
    bool console_gone;  // the console's reader is gone from the start too: both sinks fail
    unsigned seed;
};

void PrintTo(const failing_log_case& c, std::ostream* os)
{
    *os << c.name;
}

class FailingLog : public ::testing::TestWithParam<failing_log_case> {};

// A log file that fails stops the log alone: one message, status 1, the console copy whole
// and the input read to its end; the log keeps every byte that fitted, the part of the last
// chunk included. With the console's reader gone too, the input is still read to its end.
TEST_P(FailingLog, StopsOnlyTheLog)
{
    const failing_log_case& c = GetParam();
    scratch_dir dir;
    std::unique_ptr<small_file_system> file_system;
    run_plan plan;
    std::string log = dir.file("log");
    std::size_t kept = 0;  // the log file holds the first this many bytes of the input
    std::string error = "No space left on device";
    switch (c.fault) {
    case log_fault::full_device:
        log = "/dev/full";
        plan.input = random_bytes(4 * 1024 * 1024, c.seed);
        plan.max_piece = 70000;
        break;
    case log_fault::full_file_system: {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting the small tmpfs that fills up needs root; run the tests as "
                            "root to cover a log file system that fills up";
        const std::string mount_point = dir.file("small");
        ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
        file_system = std::make_unique<small_file_system>(mount_point, "64k");
        if (!file_system->mounted() && file_system->error() == EPERM)
            GTEST_SKIP() << "this root may not mount (no CAP_SYS_ADMIN); a log file system that "
                            "fills up is not covered";
        ASSERT_TRUE(file_system->mounted())
            << "mounting a tmpfs: " << std::strerror(file_system->error());
        kept = file_system->capacity();
        ASSERT_GT(kept, 0u);
        log = mount_point + "/log";
        plan.input = random_bytes(4 * kept, c.seed);
        // Small pieces with pauses make small reads, so the file system fills up in the
        // middle of a chunk, long after the first ones went in whole.
        plan.max_piece = 20000;
        plan.pause = std::chrono::milliseconds(2);
        break;
    }
    case log_fault::file_size_limit:
        kept = 128 * 512;  // ulimit -f counts blocks of 512 bytes
        error = "File too large";
        plan.wrapper = {"/bin/sh", "-c",
                        std::string(c.xfsz_trap) + " && ulimit -f 128 && exec \"$0\" \"$@\""};
        plan.input = random_bytes(4 * kept, c.seed);
        plan.max_piece = 20000;
        plan.pause = std::chrono::milliseconds(2);
        break;
    }
    plan.args = {log};
    if (c.console_gone) {
        plan.drain = [](unique_fd& out, unique_fd& err, recorded_run& run) {
            out.reset();
            run.err = read_to_end_capped(err.get());
        };
    }
    const recorded_run run = run_dualsink(plan);

    // Within a chunk the log comes first, so its failure is reported first.
    EXPECT_EQ(run.err, log_write_message(log, error) +
                           (c.console_gone ? console_failed_message("Broken pipe") : ""));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.input_accepted);
    if (!c.console_gone) {
        EXPECT_TRUE(same_bytes(run.out, plan.input));
    }
    if (c.fault != log_fault::full_device) {
        EXPECT_TRUE(same_bytes(file_contents(log), plan.input.substr(0, kept)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FailingLog,
    ::testing::Values(
        failing_log_case{"FullDevice", log_fault::full_device, "", false, 14},
        failing_log_case{"FullDeviceAndConsoleReaderGone", log_fault::full_device, "", true, 15},
        failing_log_case{"FileSystemFillsUpInTheMiddle", log_fault::full_file_system, "", false,
                         31},
        failing_log_case{"FileSizeLimitXfszDefault", log_fault::file_size_limit,
                         "trap - XFSZ", false, 32},
        failing_log_case{"FileSizeLimitXfszIgnored", log_fault::file_size_limit,
                         "trap '' XFSZ", false, 33}),
    [](const ::testing::TestParamInfo<failing_log_case>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(RealFaults, TerminalInputHangingUpIsAReadError)
{
    // The logged command ran on a terminal whose master side is dualsink's input: when the
    // command's side closes, reading the master fails with EIO after the last byte.
    pseudo_terminal terminal = open_pseudo_terminal(terminal_mode::raw);
    ASSERT_GE(terminal.slave.get(), 0) << "no pseudo-terminal: " << terminal.failure;
    const std::string input = random_bytes(3000, 35);

    scratch_dir dir;
    const std::string log = dir.file("log");
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    const pid_t pid = start_dualsink_in_own_group({log}, terminal.master.get(), out.write.get(),
                                                  err.write.get());
    terminal.master.reset();
    out.write.reset();
    err.write.reset();
    child_watch watch(pid, run_timeout_ms);

    std::string errors;
    std::thread error_reader([&] { errors = read_to_end_capped(err.read.get()); });
    EXPECT_TRUE(write_all(terminal.slave.get(), input));
    // Everything is through before the hang-up, so none of it can be lost with it.
    EXPECT_TRUE(same_bytes(read_within(out.read.get(), input.size(), output_wait_ms), input));
    terminal.slave.reset();
    const std::string rest = read_to_end(out.read.get());
    error_reader.join();

    EXPECT_EQ(rest, "");
    EXPECT_EQ(errors, read_failed_message("Input/output error"));
    EXPECT_TRUE(same_bytes(file_contents(log), input));
    EXPECT_EQ(watch.status(), 1);
    EXPECT_FALSE(watch.timed_out());
}

// Sends signals to a process through a descriptor of its own, so that a signal can never
// reach another process that got the same pid after it was reaped.
class process_handle {
public:
    void attach(pid_t pid) { fd_ = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }
    bool valid() const { return fd_.get() >= 0; }
    bool send(int signal_number) const
    {
        return syscall(SYS_pidfd_send_signal, fd_.get(), signal_number, nullptr, 0) == 0;
    }

private:
    unique_fd fd_;
};

TEST(RealFaults, StoppedAndContinuedAgainAndAgain)
{
    struct stop_case {
        const char* name;
        bool nonblocking;  // input and console: the waits for both are stopped too
    };
    for (const stop_case c : {stop_case{"blocking pipes", false},
                              stop_case{"non-blocking input and console", true}}) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        process_handle recorder;
        run_plan plan;
        plan.args = {dir.file("log")};
        plan.input = random_bytes(8 * 1024 * 1024, 36);
        plan.max_piece = 50000;
        // Paced, so that the recording lasts long enough for many stops.
        plan.pause = std::chrono::milliseconds(1);
        plan.nonblocking_input = c.nonblocking;
        plan.nonblocking_console = c.nonblocking;
        plan.on_start = [&](pid_t pid) { recorder.attach(pid); };
        int stops = 0;
        plan.drain = [&](unique_fd& out, unique_fd& err, recorded_run& run) {
            std::atomic<bool> done{false};
            std::thread stopper([&] {
                while (!done) {
                    if (!recorder.send(SIGSTOP))
                        return;
                    ++stops;
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    recorder.send(SIGCONT);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
            std::thread error_reader([&] { run.err = read_to_end_capped(err.get()); });
            run.out = read_to_end(out.get());
            done = true;
            stopper.join();
            error_reader.join();
        };
        const recorded_run run = run_dualsink(plan);

        ASSERT_TRUE(recorder.valid()) << "pidfd_open: " << std::strerror(errno);
        EXPECT_GE(stops, 20) << "too few stops to prove anything";
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.input_accepted);
        EXPECT_TRUE(same_bytes(run.out, plan.input));
        EXPECT_TRUE(same_bytes(file_contents(dir.file("log")), plan.input));
    }
}

// The kinds of non-blocking console that a slow reader may sit behind.
enum class sink_kind { pipe, default_pipe, fifo, socket, terminal };

// How a kind is shown in messages, and how it stands in the names of gtest's cases.
struct sink_names {
    const char* shown;
    const char* in_test_name;
};

sink_names names_of(sink_kind kind)
{
    switch (kind) {
    case sink_kind::pipe:
        return {"pipe", "Pipe"};
    case sink_kind::default_pipe:
        return {"pipe of the default size", "DefaultSizePipe"};
    case sink_kind::fifo:
        return {"FIFO", "Fifo"};
    case sink_kind::socket:
        return {"Unix stream socket", "Socket"};
    case sink_kind::terminal:
        return {"pseudo-terminal", "Terminal"};
    }
    return {"?", "Unknown"};
}

// A console of `kind` whose writing side dualsink gets, non-blocking, and whose reading side
// the test reads, non-blocking too. Pipes and FIFOs hold one page and the socket has its
// smallest send buffer, so that a few kilobytes make a stall; a terminal, and a pipe of the
// default size, as a shell makes it, hold what they hold.
struct slow_console {
    unique_fd writer;
    unique_fd reader;
};

slow_console open_slow_console(sink_kind kind, const scratch_dir& dir)
{
    slow_console console;
    switch (kind) {
    case sink_kind::pipe:
    case sink_kind::default_pipe:
    case sink_kind::fifo: {
        pipe_ends ends = kind == sink_kind::fifo ? make_fifo(dir.file("console")) : make_pipe();
        if (kind != sink_kind::default_pipe && fcntl(ends.write.get(), F_SETPIPE_SZ, 4096) < 0)
            return console;
        console.writer = std::move(ends.write);
        console.reader = std::move(ends.read);
        break;
    }
    case sink_kind::socket: {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return console;
        console.writer = unique_fd(fds[0]);
        console.reader = unique_fd(fds[1]);
        const int smallest = 1;  // the kernel raises it to its minimum
        if (setsockopt(console.writer.get(), SOL_SOCKET, SO_SNDBUF, &smallest,
                       sizeof smallest) != 0)
            console.writer.reset();
        break;
    }
    case sink_kind::terminal: {
        pseudo_terminal terminal = open_pseudo_terminal(terminal_mode::raw);
        console.writer = std::move(terminal.slave);
        console.reader = std::move(terminal.master);
        break;
    }
    }
    if (console.writer.get() >= 0 && console.reader.get() >= 0) {
        set_nonblocking(console.writer.get());
        set_nonblocking(console.reader.get());
    }
    return console;
}

// Reads at most `piece` bytes from the non-blocking `fd`. Returns how many it read, 0 when
// there were none, -1 when the reading side is gone.
long read_piece(int fd, std::size_t piece, std::string& received)
{
    char buffer[65536];
    const ssize_t n = read(fd, buffer, std::min(piece, sizeof buffer));
    if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        return n;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

// Reads whatever `fd` holds now, but no more than `limit` bytes: a writer may keep up with a
// reader that never pauses.
void read_what_is_there(int fd, std::string& received, std::size_t limit = SIZE_MAX)
{
    const std::size_t start = received.size();
    while (received.size() - start < limit && read_piece(fd, 65536, received) > 0) {
    }
}

struct steady_reader {
    sink_kind kind;
    std::size_t piece;  // bytes per read
    int every_ms;
    std::size_t input_size;  // several seconds of reading beyond what the console holds
};

void PrintTo(const steady_reader& r, std::ostream* os)
{
    *os << names_of(r.kind).shown << ", " << r.piece << " bytes every " << r.every_ms << " ms";
}

class SteadySlowReader : public ::testing::TestWithParam<steady_reader> {};

// A reader that keeps reading is kept however slowly it reads: every piece it takes shows as
// progress, either as room poll reports or as a queue that went down.
TEST_P(SteadySlowReader, IsKeptAndGetsEverything)
{
    const steady_reader& r = GetParam();
    scratch_dir dir;
    slow_console console = open_slow_console(r.kind, dir);
    ASSERT_GE(console.writer.get(), 0) << "no " << names_of(r.kind).shown;
    ASSERT_GE(console.reader.get(), 0) << "no " << names_of(r.kind).shown;

    run_plan plan;
    plan.args = {dir.file("log")};
    plan.input = random_bytes(r.input_size, 37);
    plan.max_piece = 4096;
    plan.console_fd = console.writer.get();
    std::string received;
    plan.drain = [&](unique_fd&, unique_fd& err, recorded_run& run) {
        std::thread error_reader([&] { run.err = read_to_end_capped(err.get()); });
        while (received.size() < plan.input.size() &&
               read_piece(console.reader.get(), r.piece, received) >= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(r.every_ms));
        error_reader.join();
        // Whatever a recorder that failed had still written.
        read_what_is_there(console.reader.get(), received);
    };
    const recorded_run run = run_dualsink(plan);

    std::printf("[ reader   ] %s, %zu bytes every %d ms: received %zu of %zu bytes, %s\n",
                names_of(r.kind).shown, r.piece, r.every_ms, received.size(), plan.input.size(),
                run.err.empty() ? "kept" : "given up");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_bytes(received, plan.input));
    EXPECT_TRUE(same_bytes(file_contents(dir.file("log")), plan.input));
    EXPECT_TRUE(run.input_accepted);
    EXPECT_EQ(run.status, 0);
}

// The terminal's kernel reports no queue from the writing side, so only the room it reports
// shows progress, and that comes once its reader has emptied the 4 KiB line buffer: its rate
// stays above the measured floor of about 3.6 KiB a second. A Unix stream socket counts its
// queue in the pieces written into it, here about 2 KiB at most.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SteadySlowReader,
    ::testing::Values(steady_reader{sink_kind::default_pipe, 65536, 300, 640 * 1024},
                      steady_reader{sink_kind::pipe, 1024, 250, 16384},
                      steady_reader{sink_kind::pipe, 100, 100, 7000},
                      steady_reader{sink_kind::fifo, 1024, 250, 16384},
                      steady_reader{sink_kind::fifo, 100, 100, 7000},
                      steady_reader{sink_kind::socket, 1024, 250, 16384},
                      steady_reader{sink_kind::terminal, 1024, 200, 40000}),
    [](const ::testing::TestParamInfo<steady_reader>& param_info) {
        const steady_reader& r = param_info.param;
        return std::string(names_of(r.kind).in_test_name) + "_" + std::to_string(r.piece) +
               "BytesEvery" + std::to_string(r.every_ms) + "ms";
    });

struct stalled_console_case {
    sink_kind kind;
    // The reader first reads for a while and then stops for good; otherwise it never reads.
    bool reads_first;
};

void PrintTo(const stalled_console_case& c, std::ostream* os)
{
    *os << names_of(c.kind).shown << (c.reads_first ? ", reads and stops" : ", never read");
}

class StalledConsole : public ::testing::TestWithParam<stalled_console_case> {};

// A non-blocking console whose reader stops is given up one second after it last took
// anything, with one message, while the log file gets everything; what the console took is a
// prefix of the input. A reader that reads first takes all there is in its last reads, each
// emptying what the kernel holds for it, so that the progress shows on every kind, whatever
// its kernel reports, and the console's last write comes after them: the give-up follows the
// reader's stop by a second, not less. A console never read is given up a second or more
// after the start, once, not after a wait per chunk.
TEST_P(StalledConsole, IsGivenUpOneSecondAfterItsLastProgress)
{
    const stalled_console_case& c = GetParam();
    scratch_dir dir;
    slow_console console = open_slow_console(c.kind, dir);
    ASSERT_GE(console.writer.get(), 0) << "no " << names_of(c.kind).shown;
    ASSERT_GE(console.reader.get(), 0) << "no " << names_of(c.kind).shown;

    run_plan plan;
    plan.args = {dir.file("log")};
    plan.input = random_bytes(1024 * 1024, 38);  // far more than any of the consoles holds
    plan.max_piece = 40000;
    plan.console_fd = console.writer.get();
    const std::string stalled = console_failed_message("Resource temporarily unavailable");
    std::string received;
    double given_up_after = 0;
    plan.drain = [&](unique_fd&, unique_fd& err, recorded_run& run) {
        std::chrono::steady_clock::time_point given_up;
        auto last_progress = std::chrono::steady_clock::now();
        std::thread error_reader([&] {
            run.err = read_until_within(err.get(), stalled, output_wait_ms);
            given_up = std::chrono::steady_clock::now();
            run.err += read_to_end_capped(err.get());
        });
        if (c.reads_first) {
            for (int turn = 0; turn < 10; ++turn) {
                read_piece(console.reader.get(), 1024, received);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            read_what_is_there(console.reader.get(), received, 256 * 1024);
            last_progress = std::chrono::steady_clock::now();
        }
        error_reader.join();
        given_up_after = std::chrono::duration<double>(given_up - last_progress).count();
        // Whatever the console still holds, or a terminal still passes on.
        received += read_within(console.reader.get(), plan.input.size(), time_bound_ms(200));
    };
    const recorded_run run = run_dualsink(plan);

    std::printf("[ given up ] %s: %.3f s after the %s, %zu bytes received\n",
                names_of(c.kind).shown, given_up_after,
                c.reads_first ? "reader stopped" : "start", received.size());
    EXPECT_EQ(run.err, stalled);
    // Nothing is given up before its second has passed, however slow the machine; how much
    // later it may come is scaled for a loaded one.
    EXPECT_GE(given_up_after, 1.0);
    const std::chrono::milliseconds latest = c.reads_first ? std::chrono::milliseconds(1200)
                                                           : std::chrono::milliseconds(5000);
    EXPECT_LT(given_up_after, seconds_within(latest));
    EXPECT_GT(received.size(), 0u);
    EXPECT_TRUE(is_strict_prefix(received, plan.input));
    EXPECT_TRUE(same_bytes(file_contents(dir.file("log")), plan.input));
    EXPECT_TRUE(run.input_accepted);
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StalledConsole,
    ::testing::Values(stalled_console_case{sink_kind::default_pipe, false},
                      stalled_console_case{sink_kind::terminal, false},
                      stalled_console_case{sink_kind::pipe, true},
                      stalled_console_case{sink_kind::fifo, true},
                      stalled_console_case{sink_kind::socket, true},
                      stalled_console_case{sink_kind::terminal, true}),
    [](const ::testing::TestParamInfo<stalled_console_case>& param_info) {
        return std::string(names_of(param_info.param.kind).in_test_name) +
               (param_info.param.reads_first ? "StopsReading" : "NeverRead");
    });

// How the console that standard error shares stalls in a case of the table below.
enum class stall_kind {
    pipe_reader_pauses,      // a pipe whose reader stops reading
    terminal_reader_pauses,  // a pseudo-terminal whose reader stops reading
    terminal_held,           // a pseudo-terminal whose reader reads on, held with Ctrl-S
};

struct shared_console_case {
    const char* name;
    stall_kind stall;
    bool reads_on;  // the stall ends 1.5 s after the start; otherwise it never ends
};

void PrintTo(const shared_console_case& c, std::ostream* os)
{
    *os << c.name;
}

// Reads the log file, a FIFO, to its end on a thread of its own, noting the longest time
// between two arrivals: how long the log was held back at most.
struct log_reader {
    unique_fd fifo;
    std::string received;
    double longest_gap_s = 0;
    std::atomic<bool> copying{false};  // the first bytes arrived: dualsink runs and copies
    std::thread thread;

    explicit log_reader(const std::string& path)
        : fifo(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    void start()
    {
        thread = std::thread([this] {
            auto last = std::chrono::steady_clock::time_point{};
            char buffer[65536];
            for (;;) {
                pollfd readable = {fifo.get(), POLLIN, 0};
                if (poll(&readable, 1, output_wait_ms) <= 0)
                    return;
                const ssize_t n = read(fifo.get(), buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return;
                if (n < 0)
                    continue;
                const auto now = std::chrono::steady_clock::now();
                if (!received.empty())
                    longest_gap_s = std::max(
                        longest_gap_s, std::chrono::duration<double>(now - last).count());
                last = now;
                received.append(buffer, static_cast<std::size_t>(n));
                copying = true;
            }
        });
    }
};

class ConsoleSharedWithStandardError : public ::testing::TestWithParam<shared_console_case> {};

// The console and standard error are one non-blocking file description, as at a terminal that
// a shell left non-blocking. When the console stalls it is given up, and the message that says
// so meets the same stall: it is not lost but arrives once, whole, as soon as the stall ends,
// behind the console bytes that came through. When the stall never ends, dualsink still ends
// within a few seconds. The log is whole either way, and held back by no more than the two
// waits of the stall rule, the console's and standard error's.
TEST_P(ConsoleSharedWithStandardError, MessageArrivesOnceAndTheLogIsWhole)
{
    const shared_console_case& c = GetParam();
    scratch_dir dir;
    slow_console console = open_slow_console(
        c.stall == stall_kind::pipe_reader_pauses ? sink_kind::pipe : sink_kind::terminal, dir);
    ASSERT_GE(console.writer.get(), 0) << "no console";
    ASSERT_GE(console.reader.get(), 0) << "no console";
    if (c.stall == stall_kind::terminal_held) {
        // Raw, but with the flow control keys a terminal has by default; then the key.
        termios mode{};
        ASSERT_EQ(tcgetattr(console.writer.get(), &mode), 0);
        mode.c_iflag |= IXON;
        ASSERT_EQ(tcsetattr(console.writer.get(), TCSANOW, &mode), 0);
        ASSERT_TRUE(write_all(console.reader.get(), "\x13"));
        // The key is taken by the line discipline on a worker of the kernel's: wait until the
        // terminal stopped its output, which a probe written on this side then shows.
        const auto deadline =
            std::chrono::steady_clock::now() + time_bound(std::chrono::milliseconds(5000));
        std::size_t probes_through = 0;
        bool stopped = false;
        while (!stopped && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopped = write(console.writer.get(), "p", 1) < 0 && errno == EAGAIN;
            probes_through += stopped ? 0 : 1;
        }
        ASSERT_TRUE(stopped) << "Ctrl-S did not stop the terminal";
        ASSERT_EQ(read_within(console.reader.get(), probes_through, output_wait_ms),
                  std::string(probes_through, 'p'));
    }

    const std::string log_path = dir.file("log");
    ASSERT_EQ(mkfifo(log_path.c_str(), 0600), 0);
    log_reader log(log_path);
    ASSERT_GE(log.fifo.get(), 0);
    const std::string input = random_bytes(1024 * 1024, 39);
    pipe_ends in = make_pipe();
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid =
        start_dualsink({log_path}, in.read.get(), console.writer.get(), console.writer.get());
    child_watch watch(pid, run_timeout_ms);
    in.read.reset();
    console.writer.reset();
    log.start();
    bool input_accepted = false;
    std::thread producer([&] {
        input_accepted = write_all(in.write.get(), input);
        in.write.reset();
    });

    // The stall lasts 1.5 s from the first bytes that dualsink copies, not from its start,
    // which a slow or emulated machine can take half a second over.
    const auto copying_by =
        std::chrono::steady_clock::now() + time_bound(std::chrono::milliseconds(5000));
    while (!log.copying && std::chrono::steady_clock::now() < copying_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(log.copying) << "dualsink copied nothing into the log";
    std::string shown;
    const auto stall_ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    if (c.stall == stall_kind::terminal_held) {
        while (std::chrono::steady_clock::now() < stall_ends) {
            read_what_is_there(console.reader.get(), shown);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c.reads_on) {
            ASSERT_TRUE(write_all(console.reader.get(), "\x11"));
        }
    } else {
        std::this_thread::sleep_for(stall_ends - std::chrono::steady_clock::now());
    }
    if (c.reads_on || c.stall == stall_kind::terminal_held) {
        // Reads until the writing side is gone, as a terminal emulator or a pager does.
        while (read_piece(console.reader.get(), 65536, shown) >= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int status = watch.status();
    const double ran_for =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    producer.join();
    log.thread.join();
    read_what_is_there(console.reader.get(), shown);

    std::printf("[ stuck    ] %s: ran %.2f s, log held back at most %.3f s, %zu console bytes\n",
                c.name, ran_for, log.longest_gap_s, shown.size());
    const std::string message = console_failed_message("Resource temporarily unavailable");
    EXPECT_FALSE(watch.timed_out());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(input_accepted);
    EXPECT_TRUE(same_bytes(log.received, input));
    EXPECT_LT(log.longest_gap_s, seconds_within(std::chrono::milliseconds(2500)));
    if (c.reads_on) {
        ASSERT_GE(shown.size(), message.size());
        const std::size_t console_bytes = shown.size() - message.size();
        EXPECT_EQ(shown.substr(console_bytes), message);
        EXPECT_TRUE(is_strict_prefix(shown.substr(0, console_bytes), input));
    } else {
        EXPECT_TRUE(is_strict_prefix(shown, input));
        EXPECT_LT(ran_for, seconds_within(std::chrono::milliseconds(5000)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, ConsoleSharedWithStandardError,
    ::testing::Values(
        shared_console_case{"PipeReaderPauses", stall_kind::pipe_reader_pauses, true},
        shared_console_case{"PipeReaderStops", stall_kind::pipe_reader_pauses, false},
        shared_console_case{"TerminalReaderPauses", stall_kind::terminal_reader_pauses, true},
        shared_console_case{"TerminalReaderStops", stall_kind::terminal_reader_pauses, false},
        shared_console_case{"TerminalHeldWithCtrlS", stall_kind::terminal_held, true},
        shared_console_case{"TerminalHeldForGood", stall_kind::terminal_held, false}),
    [](const ::testing::TestParamInfo<shared_console_case>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
