// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: runs the real dualsink executable as a child process on chosen descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // As file(), with every symbolic link on the way resolved: strace matches descriptors by
    // the path the kernel reports, so the paths it is given must have none.
    std::string canonical_file(const std::string& name) const;

private:
    std::string path_;
};

// Path of the dualsink executable under test.
const char* dualsink_path();

// Starts `dualsink args...` (or `wrapper... dualsink args...`) with the given descriptors as
// its standard input, output and error; -1 leaves that standard descriptor closed in the
// child. All other descriptors of the test are closed in the child. Returns the child's pid.
// `argv0` replaces the program name the child sees; nullptr passes an empty argument list.
pid_t start_dualsink(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                     const std::vector<std::string>& wrapper = {});
pid_t start_dualsink_with_argv0(const char* argv0, const std::vector<std::string>& args,
                                int in_fd, int out_fd, int err_fd);

// As start_dualsink, with the child leading a process group of its own, so that a wrapper
// and the dualsink it runs can be killed together.
pid_t start_dualsink_in_own_group(const std::vector<std::string>& args, int in_fd, int out_fd,
                                  int err_fd, const std::vector<std::string>& wrapper = {});

// Waits for `pid`. Returns its exit status, or 128 + the signal that killed it.
int wait_exit_status(pid_t pid);
// The exit status in a wait status, or 128 + the signal that killed the child, as a shell
// reports it.
int exit_status_of(int wait_status);

// In a child between fork and exec (only async-signal-safe calls): makes `wanted[i]` its
// descriptor i, or leaves i closed where `wanted[i]` is -1, and closes every other descriptor.
void set_standard_descriptors(const int (&wanted)[3]);

// Reads `fd` to end of file and returns the first `limit` bytes of what was read.
std::string read_all(int fd, std::size_t limit = std::string::npos);

// Writes all of `data` to `fd`; false (with errno) on failure.
bool write_all(int fd, const std::string& data);

// Contents of the file at `path`, or "<missing>" if it cannot be opened.
std::string file_contents(const std::string& path);
bool file_exists(const std::string& path);

// Seeded pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

struct run_result {
    int status = -1;
    std::string out;  // everything dualsink wrote to its standard output
    std::string err;  // everything it wrote to its standard error
};

// Runs dualsink to completion with `input` fed through a pipe on standard input and both
// output streams captured through pipes.
run_result run_dualsink(const std::vector<std::string>& args, const std::string& input = {});

// Waits for `pid` on a thread of its own while the test goes on feeding and draining the
// child. A child still running after `timeout_ms` is killed, with its process group if it
// leads one, so that a run that hangs fails the test instead of hanging it.
class child_watch {
public:
    child_watch(pid_t pid, int timeout_ms);
    ~child_watch();
    child_watch(const child_watch&) = delete;
    child_watch& operator=(const child_watch&) = delete;

    // The exit status as wait_exit_status gives it (128 + SIGKILL after a timeout).
    int status();
    // True when the child had to be killed.
    bool timed_out();

private:
    std::thread waiter_;
    int status_ = -1;
    bool timed_out_ = false;
};

// Reads from `fd` until `count` bytes have arrived, end of file, an error, or `timeout_ms`
// has passed, and returns what was read.
std::string read_within(int fd, std::size_t count, int timeout_ms);

// Reads from `fd` until what was read contains `wanted`, end of file, an error, or
// `timeout_ms` has passed, and returns everything read (which may go beyond `wanted`).
std::string read_until_within(int fd, const std::string& wanted, int timeout_ms);

// Full path of the strace executable found on PATH, or "" when there is none.
std::string strace_path();

// Owns one descriptor and closes it on destruction.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};

// A close-on-exec pipe; aborts the test program if none can be made.
pipe_ends make_pipe();
// Makes a FIFO at `path` and opens both of its ends, blocking, without waiting for a partner.
pipe_ends make_fifo(const std::string& path);
// Opens both ends of the existing FIFO at `path`, as make_fifo does.
pipe_ends open_fifo(const std::string& path);
void set_nonblocking(int fd);

// The diagnostics of the recorder, exactly as it prints them; `error` is the strerror text.
std::string open_failed_message(const std::string& log_path, const std::string& error);
std::string read_failed_message(const std::string& error);
std::string log_write_message(const std::string& log_path, const std::string& error);
std::string console_failed_message(const std::string& error);
std::string close_failed_message(const std::string& log_path, const std::string& error);

// Reads the error stream to its end but keeps only its start: a run that repeats a message
// endlessly must fail with a readable report, not eat the memory.
std::string read_all_capped(int fd);

// Compares without dumping megabytes into the failure message.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
// `part` is the start of `whole` and shorter than it.
::testing::AssertionResult is_strict_prefix(const std::string& part, const std::string& whole);

// Writes `data` in pieces of seeded random sizes from 1 to `max_piece` bytes, pausing before
// each piece, so that the reads on the other side meet odd boundaries and, with a pause, an
// empty pipe. False when a write failed.
bool write_in_pieces(int fd, const std::string& data, unsigned seed, std::size_t max_piece,
                     std::chrono::milliseconds pause);

// A run still going after this long has hung; it is killed and the test fails.
constexpr int run_timeout_ms = 20000;
// Every wait for output is bounded by this, far beyond what a working run needs.
constexpr int output_wait_ms = 10000;

struct recorded_run {
    int status = -1;
    std::string out;
    std::string err;
    bool input_accepted = false;  // every write of the producer succeeded
};

// Reads the console and the error stream as the case needs; `out` and `err` are the test's
// read ends, which it may close early.
using drain_function = std::function<void(unique_fd& out, unique_fd& err, recorded_run& run)>;

// Reads the console and the error stream to their ends.
void drain_to_end(unique_fd& out, unique_fd& err, recorded_run& run);

struct run_plan {
    std::vector<std::string> args;
    std::vector<std::string> wrapper;
    std::string input;  // written after the start, in random pieces
    unsigned seed = 1;
    std::size_t max_piece = 65536;
    std::chrono::milliseconds pause{0};  // before each piece
    std::string fifo;  // input through the FIFO at this path instead of an anonymous pipe
    std::size_t input_capacity = 0;  // enlarge the input pipe to this many bytes
    std::string before_start;  // already waiting in the input when dualsink starts
    bool input_closed = false;
    bool console_closed = false;
    bool nonblocking_input = false;
    bool nonblocking_console = false;
    int console_fd = -1;  // given as standard output instead of a pipe (stays the test's)
    // Called with the child's pid as soon as it runs, before anything can reap it.
    std::function<void(pid_t)> on_start;
    drain_function drain = drain_to_end;
};

// Runs dualsink as `plan` says, with a producer thread feeding the input, and fails the test
// (killing the child) if the run hangs.
recorded_run run_recording(const run_plan& plan);
