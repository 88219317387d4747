// Test support: runs the real dualsink executable as a child process on chosen descriptors.
#pragma once

#include <string>
#include <sys/types.h>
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

// Waits for `pid`. Returns its exit status, or 128 + the signal that killed it.
int wait_exit_status(pid_t pid);

// Reads `fd` to end of file and returns everything read.
std::string read_all(int fd);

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
