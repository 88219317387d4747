// Test support: runs the real dualsink executable as a child process on chosen descriptors.
#pragma once

#include <string>
#include <sys/types.h>
#include <thread>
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
