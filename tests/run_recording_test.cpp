// The recording run, seen from outside: the real binary on pipes, FIFOs, a pseudo-terminal,
// /dev/full and closed descriptors, with strace injecting the faults no device gives on demand.
#include "dualsink_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// A run still going after this long has hung; it is killed and the test fails.
constexpr int run_timeout_ms = 20000;
// Every wait for output is bounded by this, far beyond what a working run needs.
constexpr int output_wait_ms = 10000;

constexpr std::size_t chunk_size = 65536;

const std::string console_broken_pipe_message =
    "dualsink: the console copy failed (Broken pipe). The live console copy is disabled, the "
    "log file goes on.\n";
const std::string console_closed_message =
    "dualsink: the console copy failed (Bad file descriptor). The live console copy is "
    "disabled, the log file goes on.\n";
const std::string console_stalled_message =
    "dualsink: the console copy failed (Resource temporarily unavailable). The live console "
    "copy is disabled, the log file goes on.\n";
const std::string input_closed_message = "dualsink: error reading the input: Bad file descriptor\n";

std::string log_write_message(const std::string& path, const std::string& error)
{
    return "dualsink: error writing the log file \"" + path + "\": " + error +
           ". The log is not updated anymore, but the logged command is not interrupted.\n";
}

class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};

pipe_ends make_pipe()
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

void set_nonblocking(int fd)
{
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        std::abort();
}

// Writes `data` in pieces of seeded random sizes from 1 to `max_piece` bytes, pausing before
// each piece, so that the reads on the other side meet odd boundaries and, with a pause, an
// empty pipe. False when a write failed.
bool write_in_pieces(int fd, const std::string& data, unsigned seed, std::size_t max_piece,
                     std::chrono::milliseconds pause)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::size_t> piece_size(1, max_piece);
    std::size_t done = 0;
    while (done < data.size()) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        const std::size_t size = std::min(piece_size(generator), data.size() - done);
        if (!write_all(fd, data.substr(done, size)))
            return false;
        done += size;
    }
    return true;
}

// Compares without dumping megabytes into the failure message.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    const auto [at, unused] = std::mismatch(actual.begin(), actual.end(), expected.begin(),
                                           expected.end());
    return ::testing::AssertionFailure()
           << "got " << actual.size() << " bytes, expected " << expected.size()
           << ", first difference at offset " << (at - actual.begin());
}

::testing::AssertionResult is_strict_prefix(const std::string& part, const std::string& whole)
{
    if (part.size() < whole.size() && whole.compare(0, part.size(), part) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << part.size() << " bytes are not a strict prefix of the " << whole.size()
           << "-byte input";
}

struct recorded_run {
    int status = -1;
    std::string out;
    std::string err;
    bool input_accepted = false;  // every write of the producer succeeded
};

// Reads the console and the error stream as the case needs; `out` and `err` are the test's
// read ends, which it may close early.
using drain_function = std::function<void(unique_fd& out, unique_fd& err, recorded_run& run)>;

// Reads the error stream to its end but keeps only its start: a run that repeats a message
// endlessly must fail with a readable report, not eat the memory.
std::string read_all_capped(int fd)
{
    return read_all(fd, 65536);
}

void drain_to_end(unique_fd& out, unique_fd& err, recorded_run& run)
{
    std::thread error_reader([&] { run.err = read_all_capped(err.get()); });
    run.out = read_all(out.get());
    error_reader.join();
}

struct run_plan {
    std::vector<std::string> args;
    std::vector<std::string> wrapper;
    std::string input;  // written after the start, in random pieces
    unsigned seed = 1;
    std::size_t max_piece = chunk_size;
    std::chrono::milliseconds pause{0};  // before each piece
    std::string fifo;  // input through the FIFO at this path instead of an anonymous pipe
    std::size_t input_capacity = 0;  // enlarge the input pipe to this many bytes
    std::string before_start;  // already waiting in the input when dualsink starts
    bool input_closed = false;
    bool console_closed = false;
    bool nonblocking_input = false;
    bool nonblocking_console = false;
    int console_fd = -1;  // given as standard output instead of a pipe (stays the test's)
    drain_function drain = drain_to_end;
};

// Opens both ends of the FIFO at `path` without waiting for a partner.
pipe_ends open_fifo(const std::string& path)
{
    unique_fd read_end(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unique_fd write_end(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (read_end.get() < 0 || write_end.get() < 0 ||
        fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        std::abort();
    return {std::move(read_end), std::move(write_end)};
}

recorded_run run_recording(const run_plan& plan)
{
    pipe_ends input;
    if (!plan.input_closed) {
        input = plan.fifo.empty() ? make_pipe() : open_fifo(plan.fifo);
        if (plan.input_capacity > 0 &&
            fcntl(input.write.get(), F_SETPIPE_SZ, static_cast<int>(plan.input_capacity)) < 0)
            std::abort();
        if (plan.nonblocking_input)
            set_nonblocking(input.read.get());
        if (!write_all(input.write.get(), plan.before_start))
            std::abort();
    }
    pipe_ends out;
    if (!plan.console_closed && plan.console_fd < 0) {
        out = make_pipe();
        if (plan.nonblocking_console)
            set_nonblocking(out.write.get());
    }
    pipe_ends err = make_pipe();

    const int console = plan.console_fd >= 0 ? plan.console_fd : out.write.get();
    const pid_t pid = start_dualsink_in_own_group(plan.args, input.read.get(), console,
                                                  err.write.get(), plan.wrapper);
    // Only the child may hold these ends, or end of file and broken pipes would never come.
    input.read.reset();
    out.write.reset();
    err.write.reset();
    child_watch watch(pid, run_timeout_ms);

    recorded_run run;
    std::thread producer([&] {
        if (input.write.get() < 0)
            return;
        run.input_accepted =
            write_in_pieces(input.write.get(), plan.input, plan.seed, plan.max_piece, plan.pause);
        input.write.reset();
    });
    plan.drain(out.read, err.read, run);
    producer.join();
    run.status = watch.status();
    EXPECT_FALSE(watch.timed_out()) << "dualsink hung and was killed";
    return run;
}

class RunRecording : public ::testing::Test {
protected:
    // strace matches descriptors by the path the kernel reports, so the paths it is given
    // must have no symbolic link in them.
    std::string canonical_file(const std::string& name) const
    {
        char* resolved = realpath(dir_.path().c_str(), nullptr);
        std::string path = resolved != nullptr ? resolved : dir_.path();
        std::free(resolved);
        return path + "/" + name;
    }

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
        const recorded_run run = run_recording(plan);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.input_accepted);
        EXPECT_TRUE(same_bytes(run.out, plan.input));
        EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    }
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
    EXPECT_EQ(read_all(out.read.get()), "");
    EXPECT_EQ(read_all_capped(err.read.get()), "");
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
        const run_result run = run_dualsink({log}, "");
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
        const recorded_run run = run_recording(plan);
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
        const recorded_run run = run_recording(plan);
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
        std::thread error_reader([&] { run.err = read_all_capped(err.get()); });
        seen = read_within(out.get(), 10, output_wait_ms);
        out.reset();  // the pager is closed
        error_reader.join();
    };
    const recorded_run run = run_recording(plan);
    EXPECT_EQ(seen, plan.input.substr(0, 10));
    EXPECT_EQ(run.err, console_broken_pipe_message);
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    EXPECT_EQ(run.status, 0);
}

TEST_F(RunRecording, FullLogDeviceStopsOnlyTheLog)
{
    run_plan plan;
    plan.args = {"/dev/full"};
    plan.input = random_bytes(4 * 1024 * 1024, 14);
    plan.max_piece = 70000;
    const recorded_run run = run_recording(plan);
    EXPECT_EQ(run.err, log_write_message("/dev/full", "No space left on device"));
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    EXPECT_EQ(run.status, 1);
}

TEST_F(RunRecording, BothSinksFailingStillDrainsTheInput)
{
    run_plan plan;
    plan.args = {"/dev/full"};
    plan.input = random_bytes(4 * 1024 * 1024, 15);
    plan.max_piece = 70000;
    plan.drain = [](unique_fd& out, unique_fd& err, recorded_run& run) {
        out.reset();
        run.err = read_all_capped(err.get());
    };
    const recorded_run run = run_recording(plan);
    // Within a chunk the log comes first, so its failure is reported first.
    EXPECT_EQ(run.err, log_write_message("/dev/full", "No space left on device") +
                           console_broken_pipe_message);
    EXPECT_TRUE(run.input_accepted);
    EXPECT_EQ(run.status, 1);
}

TEST_F(RunRecording, StandardDescriptorClosedAtStart)
{
    const std::string strace = strace_path();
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
        const recorded_run run = run_recording(plan);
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
    unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const char* slave_name = ptsname(master.get());
    ASSERT_NE(slave_name, nullptr);
    unique_fd slave(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(slave.get(), 0);
    termios mode {};
    ASSERT_EQ(tcgetattr(slave.get(), &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &mode), 0);

    run_plan plan;
    plan.args = {dir_.file("log")};
    // Line ends, carriage returns and the bytes a cooked terminal would act on.
    plan.input = std::string("one\ntwo\r\nthree\rfour\n\0\x03\x04\x11\x13\x1a\x1b[31m\x7f\xff",
                             30) +
                 random_bytes(200000, 17);
    plan.max_piece = 9000;
    plan.console_fd = slave.get();
    plan.drain = [&](unique_fd&, unique_fd& err, recorded_run& run) {
        std::thread error_reader([&] { run.err = read_all_capped(err.get()); });
        run.out = read_within(master.get(), plan.input.size(), output_wait_ms);
        error_reader.join();
    };
    const recorded_run run = run_recording(plan);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    // Nothing beyond the input, such as a translated line end, is still waiting.
    EXPECT_EQ(read_within(master.get(), 1, 100), "");
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
}

TEST_F(RunRecording, StalledNonBlockingConsoleIsGivenUp)
{
    run_plan plan;
    plan.args = {dir_.file("log")};
    plan.input = random_bytes(1024 * 1024, 18);  // far more than the console pipe holds
    plan.max_piece = 40000;
    plan.nonblocking_console = true;
    plan.drain = [](unique_fd& out, unique_fd& err, recorded_run& run) {
        // The console is not read at all until dualsink has given it up.
        run.err = read_until_within(err.get(), console_stalled_message, output_wait_ms);
        run.out = read_all(out.get());
        run.err += read_all_capped(err.get());
    };
    const recorded_run run = run_recording(plan);
    EXPECT_EQ(run.err, console_stalled_message);
    EXPECT_TRUE(is_strict_prefix(run.out, plan.input));
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    EXPECT_EQ(run.status, 0);
}

TEST_F(RunRecording, SlowNonBlockingConsoleKeepsUp)
{
    run_plan plan;
    plan.args = {dir_.file("log")};
    // Enough for several stalls, which together last far more than one second.
    plan.input = random_bytes(640 * 1024, 19);
    plan.max_piece = 50000;
    plan.nonblocking_console = true;
    plan.drain = [](unique_fd& out, unique_fd& err, recorded_run& run) {
        std::thread error_reader([&] { run.err = read_all_capped(err.get()); });
        char buffer[chunk_size];
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const ssize_t n = read(out.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            run.out.append(buffer, static_cast<std::size_t>(n));
        }
        error_reader.join();
    };
    const recorded_run run = run_recording(plan);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    EXPECT_EQ(run.status, 0);
}

TEST_F(RunRecording, NonBlockingInputWithPausesIsReadToTheEnd)
{
    run_plan plan;
    plan.args = {dir_.file("log")};
    plan.input = random_bytes(12000, 20);
    plan.max_piece = 4000;
    plan.pause = std::chrono::milliseconds(200);  // the input runs dry before every piece
    plan.nonblocking_input = true;
    const recorded_run run = run_recording(plan);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.input_accepted);
    EXPECT_TRUE(same_bytes(run.out, plan.input));
    EXPECT_TRUE(same_bytes(file_contents(dir_.file("log")), plan.input));
    EXPECT_EQ(run.status, 0);
}

TEST_F(RunRecording, InjectedSystemCallFaults)
{
    const std::string strace = strace_path();
    ASSERT_FALSE(strace.empty()) << "strace must be installed to inject faults (CI installs it)";
    const std::string log = canonical_file("log");
    const std::string fifo = canonical_file("input");
    const std::string trace = canonical_file("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string input = random_bytes(300000, 21);
    const std::string waiting = random_bytes(3 * chunk_size, 22);

    struct fault_case {
        const char* name;
        std::string path;  // whose descriptors strace acts on
        std::string syscall;
        std::string injection;
        std::string before_start;
        std::string input;
        std::string err;
        std::string copied;  // what both the log and the console hold afterwards
        int status;
    };
    const fault_case cases[] = {
        {"closing the log fails", log, "close", "error=EIO", "", input,
         "dualsink: error closing the log file \"" + log + "\": Input/output error\n", input, 1},
        // Three chunks wait in the input: the first read takes one whole, the second fails,
        // and nothing after it is read.
        {"the second read of the input fails", fifo, "read", "error=EIO:when=2", waiting, "",
         "dualsink: error reading the input: Input/output error\n", waiting.substr(0, chunk_size),
         1},
        {"every other read of the input is interrupted", fifo, "read", "error=EINTR:when=1+2", "",
         input, "", input, 0},
        {"every other write of the log is interrupted", log, "write", "error=EINTR:when=1+2", "",
         input, "", input, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_plan plan;
        plan.args = {log};
        plan.wrapper = {strace, "-f", "-o", trace, "-P", c.path, "-e", "trace=" + c.syscall,
                        "-e", "inject=" + c.syscall + ":" + c.injection};
        plan.fifo = fifo;
        plan.input_capacity = 1024 * 1024;
        plan.before_start = c.before_start;
        plan.input = c.input;
        plan.max_piece = 30000;
        const recorded_run run = run_recording(plan);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(same_bytes(run.out, c.copied));
        EXPECT_TRUE(same_bytes(file_contents(log), c.copied));
        EXPECT_EQ(run.status, c.status);
        if (!c.input.empty()) {
            EXPECT_TRUE(run.input_accepted);
        }
        // Without this a fault that never happened would pass the error-free cases.
        EXPECT_NE(file_contents(trace).find("(INJECTED)"), std::string::npos)
            << file_contents(trace);
    }
}

}  // namespace
