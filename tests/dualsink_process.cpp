// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "dualsink_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// An empty TMPDIR counts as unset, so the directory then goes under /tmp. mkdtemp writes the
// unique name over the X's in place, which is why it gets the string's own buffer and path_ is
// assigned only afterwards.
scratch_dir::scratch_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/dualsink-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // FTW_DEPTH visits the contents before their directory, since remove fails on a directory that
    // still holds something. FTW_PHYS keeps the walk from following symbolic links, so a link is
    // removed and its target stays. A failed remove returns non-zero, which ends the walk.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Only the directory is resolved and the name is appended as it stands, so the file need not exist
// yet. If realpath fails, the unresolved path is used.
std::string scratch_dir::canonical_file(const std::string& name) const
{
    char* resolved = realpath(path_.c_str(), nullptr);
    const std::string directory = resolved != nullptr ? resolved : path_;
    std::free(resolved);
    return directory + "/" + name;
}

const char* dualsink_path()
{
    return DUALSINK_PATH;
}

// A child killed by SIGKILL, signal 9, gives 137; one that exits with 3 gives 3.
int exit_status_of(int wait_status)
{
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

void set_standard_descriptors(const int (&wanted)[3])
{
    // Lift the wanted descriptors out of the 0..2 range first so that dup2 cannot clobber
    // one with another.
    int lifted[3];
    // With wanted = {4, 0, 1}, copying 4 straight onto 0 would destroy the old descriptor 0 before
    // it could become 1. Copies numbered 10 or higher are out of reach of the dup2 calls below.
    for (int i = 0; i < 3; ++i)
        lifted[i] = wanted[i] < 0 ? -1 : fcntl(wanted[i], F_DUPFD, 10);
    for (int i = 0; i < 3; ++i) {
        if (lifted[i] < 0)
            close(i);
        else
            dup2(lifted[i], i);
    }
    // This closes the lifted copies as well as everything inherited from the test. A pipe end left
    // open here would keep its reader from ever seeing end of file.
    close_range(3, ~0U, 0);
}

namespace {

// A dualsink that exits early must show up in the test as a short write to its input, not
// kill the test process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<const char*>& argv, const char* program,
                             const int (&wanted)[3])
{
    set_standard_descriptors(wanted);
    // An ignored signal stays ignored across exec, and so does the signal mask. Both are put back,
    // so that the program starts with the default SIGPIPE and nothing blocked, whatever the test
    // process uses.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, const_cast<char* const*>(argv.data()));
    // Reached only when execv failed; 127 is what a shell reports for a command it cannot find.
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

// Takes argv by value to append the null that execv needs. That happens before the fork, because
// allocating memory in the child is not async-signal-safe. A failed fork comes back to the caller
// as -1. execv does not search PATH, so program has to be a path.
pid_t start(std::vector<const char*> argv, const char* program, int in_fd, int out_fd,
            int err_fd, bool own_group = false)
{
    argv.push_back(nullptr);
    const int wanted[3] = {in_fd, out_fd, err_fd};
    const pid_t pid = fork();
    if (pid == 0) {
        if (own_group)
            setpgid(0, 0);
        exec_child(argv, program, wanted);
    }
    // Set on both sides, so that the group exists before the parent can signal it.
    if (pid > 0 && own_group)
        setpgid(pid, pid);
    return pid;
}

// The result points into the strings of args and wrapper, so both must outlive its use. Its first
// word is the program to execute: the wrapper's if there is one, otherwise dualsink itself.
std::vector<const char*> command_words(const std::vector<std::string>& args,
                                       const std::vector<std::string>& wrapper)
{
    std::vector<const char*> argv;
    for (const auto& word : wrapper)
        argv.push_back(word.c_str());
    argv.push_back(dualsink_path());
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
    return argv;
}

}  // namespace

pid_t start_dualsink(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                     const std::vector<std::string>& wrapper)
{
    const std::vector<const char*> argv = command_words(args, wrapper);
    return start(argv, argv[0], in_fd, out_fd, err_fd);
}

pid_t start_dualsink_with_argv0(const char* argv0, const std::vector<std::string>& args,
                                int in_fd, int out_fd, int err_fd)
{
    std::vector<const char*> argv;
    // Without an argv0 the arguments are dropped too: the child gets a list that holds nothing but
    // the closing null.
    if (argv0 != nullptr) {
        argv.push_back(argv0);
        for (const auto& arg : args)
            argv.push_back(arg.c_str());
    }
    return start(argv, dualsink_path(), in_fd, out_fd, err_fd);
}

pid_t start_dualsink_in_own_group(const std::vector<std::string>& args, int in_fd, int out_fd,
                                  int err_fd, const std::vector<std::string>& wrapper)
{
    const std::vector<const char*> argv = command_words(args, wrapper);
    return start(argv, argv[0], in_fd, out_fd, err_fd, true);
}

int wait_exit_status(pid_t pid)
{
    int status = 0;
    // A signal that interrupts the wait is no result, so the wait starts again. Any other failure,
    // such as a pid that was already reaped, gives -1, which no real exit status can be.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return exit_status_of(status);
}

std::string read_all(int fd, std::size_t limit)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Once limit bytes are kept, the minimum is 0 and further data is read and thrown away.
        // Reading on matters: a writer whose pipe is no longer emptied would block.
        if (n > 0)
            data.append(buffer, std::min(static_cast<std::size_t>(n), limit - data.size()));
        else if (n == 0 || errno != EINTR)
            return data;
    }
}

bool write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    // write may take only part of the data, so each round continues behind what was accepted. On a
    // non-blocking descriptor a full pipe counts as a failure, because only EINTR is retried.
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string file_contents(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    std::string data = read_all(fd);
    close(fd);
    return data;
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    // The distribution is over int because the standard does not allow character types there; each
    // value from 0 to 255 is then narrowed to a byte.
    std::uniform_int_distribution<int> byte(0, UCHAR_MAX);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(byte(generator));
    return data;
}

run_result run_dualsink(const std::vector<std::string>& args, const std::string& input)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        std::abort();
    const pid_t pid = start_dualsink(args, in[0], out[1], err[1]);
    // The child has its own copies now. Were out[1] or err[1] kept open here, the reads below
    // would never reach end of file; were in[0] kept, writing to a child that has exited could
    // block instead of failing with EPIPE.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Input, output and errors move at the same time, two on threads and one here. Done one after
    // another, a full pipe in one direction could block the child while this side waits on
    // another.
    std::thread feeder([&] {
        write_all(in[1], input);
        close(in[1]);
    });
    run_result result;
    std::thread error_reader([&] { result.err = read_all(err[0]); });
    result.out = read_all(out[0]);
    error_reader.join();
    feeder.join();
    close(out[0]);
    close(err[0]);
    result.status = wait_exit_status(pid);
    return result;
}

// The thread starts in the constructor's body, when status_ and timed_out_ already have their
// initial values. It alone writes them afterwards, and the accessors join it before reading, so no
// lock is needed.
child_watch::child_watch(pid_t pid, int timeout_ms)
{
    // The waiter is the only one to reap the child, so the kill can never reach a recycled pid.
    waiter_ = std::thread([this, pid, timeout_ms] {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            // With WNOHANG a child still running gives 0, which falls through to the deadline
            // check and a 5 ms sleep. If waitpid fails for another reason than a signal, status_
            // stays -1.
            const pid_t reaped = waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                status_ = exit_status_of(status);
                return;
            }
            if (reaped < 0 && errno != EINTR)
                return;
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out_ = true;
                // The unreaped child keeps its pid, so a group of that number can only be its
                // own; without one this call fails harmlessly.
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                status_ = wait_exit_status(pid);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

child_watch::~child_watch()
{
    // Destroying a thread that is still joinable would terminate the test program. The wait is
    // bounded, because the waiter kills the child at its deadline.
    if (waiter_.joinable())
        waiter_.join();
}

int child_watch::status()
{
    // Blocks until the child has ended or been killed. The joinable check lets status and
    // timed_out be called repeatedly and in either order.
    if (waiter_.joinable())
        waiter_.join();
    return status_;
}

bool child_watch::timed_out()
{
    if (waiter_.joinable())
        waiter_.join();
    return timed_out_;
}

namespace {

// Milliseconds left until `deadline`, never negative.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a deadline that has passed becomes 0,
    // which only looks. Less than a whole millisecond left is also rounded down to 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `fd` to become readable (or hung up) before `deadline`.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // An interrupted poll is repeated with the time that remains until the same deadline, so
        // signals cannot stretch the wait. A hang-up or error also counts as ready, and the
        // caller's read then tells which it is.
        pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

std::string read_within(int fd, std::size_t count, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buffer[65536];
    while (data.size() < count && wait_readable(fd, deadline)) {
        // Asking for no more than is missing leaves later data in the pipe for the next call. For
        // a count of 70000 the first read takes at most 65536 bytes, and if it gets them all, the
        // next at most 4464.
        const std::size_t wanted = std::min(sizeof buffer, count - data.size());
        const ssize_t n = read(fd, buffer, wanted);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return data;
}

std::string read_until_within(int fd, const std::string& wanted, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buffer[4096];
    // The search covers everything read so far, so a text split between two reads is still found.
    // An empty `wanted` matches at once and nothing is read.
    while (data.find(wanted) == std::string::npos && wait_readable(fd, deadline)) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return data;
}

std::string strace_path()
{
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        // For the last directory no colon is found, end is npos, and substr stops at the end of
        // the string. In "/usr/bin::/bin" the second search starts at 9 and finds the colon at 9,
        // so that entry is empty.
        const std::size_t end = directories.find(':', start);
        // An empty entry stands for the working directory.
        const std::string candidate =
            (end == start ? std::string(".") : directories.substr(start, end - start)) +
            "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    // Without this check, moving an object onto itself would close its descriptor. The source is
    // left at -1, so only one object ever closes the number.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void unique_fd::reset()
{
    if (fd_ >= 0)
        close(fd_);
    // Setting -1 makes a second reset, or the destructor after it, do nothing, so a number that
    // has since been reused is not closed. It is also the value that start_dualsink takes as a
    // closed descriptor.
    fd_ = -1;
}

pipe_ends make_pipe()
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

pipe_ends open_fifo(const std::string& path)
{
    // The read end opened without blocking lets the write end open at once.
    unique_fd read_end(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unique_fd write_end(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Clearing O_NONBLOCK gives the child a read end that blocks, as one from make_pipe does.
    if (read_end.get() < 0 || write_end.get() < 0 ||
        fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        std::abort();
    return {std::move(read_end), std::move(write_end)};
}

pipe_ends make_fifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        std::abort();
    return open_fifo(path);
}

void set_nonblocking(int fd)
{
    // The flag belongs to the open file description, which the child's duplicate shares, so
    // setting it here before the start also makes the child's standard descriptor non-blocking.
    // The other flags are read first and kept.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        std::abort();
}

// The wording of this and the four messages below also stands as printf formats in
// diagnostics_test.cpp, so a changed text has to be changed in both places.
std::string open_failed_message(const std::string& log_path, const std::string& error)
{
    return "dualsink: cannot open log file \"" + log_path + "\": " + error + "\n";
}

std::string read_failed_message(const std::string& error)
{
    return "dualsink: error reading the input: " + error + "\n";
}

std::string log_write_message(const std::string& log_path, const std::string& error)
{
    return "dualsink: error writing the log file \"" + log_path + "\": " + error +
           ". The log is not updated anymore, but the logged command is not interrupted.\n";
}

std::string console_failed_message(const std::string& error)
{
    return "dualsink: the console copy failed (" + error +
           "). The live console copy is disabled, the log file goes on.\n";
}

std::string close_failed_message(const std::string& log_path, const std::string& error)
{
    return "dualsink: error closing the log file \"" + log_path + "\": " + error + "\n";
}

std::string read_all_capped(int fd)
{
    return read_all(fd, 65536);
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Given both ends, mismatch stops at the shorter string. For "abc" against "abcd" the reported
    // offset is 3, the length they share.
    const auto [at, unused] = std::mismatch(actual.begin(), actual.end(), expected.begin(),
                                           expected.end());
    return ::testing::AssertionFailure()
           << "got " << actual.size() << " bytes, expected " << expected.size()
           << ", first difference at offset " << (at - actual.begin());
}

::testing::AssertionResult is_strict_prefix(const std::string& part, const std::string& whole)
{
    // The size check comes first so that equal strings fail. An empty part passes for any whole
    // that is not empty.
    if (part.size() < whole.size() && whole.compare(0, part.size(), part) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << part.size() << " bytes are not a strict prefix of the " << whole.size()
           << "-byte input";
}

bool write_in_pieces(int fd, const std::string& data, unsigned seed, std::size_t max_piece,
                     std::chrono::milliseconds pause)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::size_t> piece_size(1, max_piece);
    std::size_t done = 0;
    while (done < data.size()) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        // The last piece is cut to what is left: with 10 bytes to go, a drawn size of 300 becomes
        // 10. max_piece must be at least 1, or the distribution has no valid range.
        const std::size_t size = std::min(piece_size(generator), data.size() - done);
        if (!write_all(fd, data.substr(done, size)))
            return false;
        done += size;
    }
    return true;
}

void drain_to_end(unique_fd& out, unique_fd& err, recorded_run& run)
{
    // Both streams are read at once, so that the child cannot block on one while the other is
    // being drained. Each thread fills a different member of run, and the join makes run.err
    // complete before the return.
    std::thread error_reader([&] { run.err = read_all_capped(err.get()); });
    run.out = read_all(out.get());
    error_reader.join();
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
        // Nothing reads the pipe yet and its write end blocks, so before_start has to fit into the
        // pipe's capacity. That is why input_capacity is applied first.
        if (!write_all(input.write.get(), plan.before_start))
            std::abort();
    }
    pipe_ends out;
    // With the console closed or supplied by the test, both ends of out stay at -1. Reading the
    // console then fails at once and yields an empty string.
    if (!plan.console_closed && plan.console_fd < 0) {
        out = make_pipe();
        if (plan.nonblocking_console)
            set_nonblocking(out.write.get());
    }
    pipe_ends err = make_pipe();

    // A given console_fd takes precedence over console_closed. Otherwise this is the new pipe or,
    // for a closed console, -1, which leaves descriptor 1 closed in the child.
    const int console = plan.console_fd >= 0 ? plan.console_fd : out.write.get();
    const pid_t pid = start_dualsink_in_own_group(plan.args, input.read.get(), console,
                                                  err.write.get(), plan.wrapper);
    // Only the child may hold these ends, or end of file and broken pipes would never come.
    input.read.reset();
    out.write.reset();
    err.write.reset();
    if (plan.on_start)
        plan.on_start(pid);
    child_watch watch(pid, run_timeout_ms);

    recorded_run run;
    std::thread producer([&] {
        if (input.write.get() < 0)
            return;
        run.input_accepted =
            write_in_pieces(input.write.get(), plan.input, plan.seed, plan.max_piece, plan.pause);
        // Closing the write end is what gives dualsink its end of input, and it happens even when
        // a write failed. With input_closed the thread returns before this and input_accepted
        // stays false.
        input.write.reset();
    });
    plan.drain(out.read, err.read, run);
    // A hung child cannot block this join or the drain for good: the watch kills its process
    // group, which closes the child's pipe ends, so reads meet end of file and a blocked write
    // fails.
    producer.join();
    run.status = watch.status();
    EXPECT_FALSE(watch.timed_out()) << "dualsink hung and was killed";
    return run;
}
