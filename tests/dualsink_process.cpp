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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

const char* dualsink_path()
{
    return DUALSINK_PATH;
}

namespace {

// A dualsink that exits early must show up in the test as a short write to its input, not
// kill the test process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The exit status of a reaped child, or 128 + the signal that killed it.
int exit_status_of(int wait_status)
{
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<const char*>& argv, const char* program,
                             const int (&wanted)[3])
{
    // Lift the wanted descriptors out of the 0..2 range first so that dup2 cannot clobber
    // one with another.
    int lifted[3];
    for (int i = 0; i < 3; ++i)
        lifted[i] = wanted[i] < 0 ? -1 : fcntl(wanted[i], F_DUPFD, 10);
    for (int i = 0; i < 3; ++i) {
        if (lifted[i] < 0)
            close(i);
        else
            dup2(lifted[i], i);
    }
    close_range(3, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, const_cast<char* const*>(argv.data()));
    _exit(127);
}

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
        if (n > 0)
            data.append(buffer, std::min(static_cast<std::size_t>(n), limit - data.size()));
        else if (n == 0 || errno != EINTR)
            return data;
    }
}

bool write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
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
    close(in[0]);
    close(out[1]);
    close(err[1]);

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

child_watch::child_watch(pid_t pid, int timeout_ms)
{
    // The waiter is the only one to reap the child, so the kill can never reach a recycled pid.
    waiter_ = std::thread([this, pid, timeout_ms] {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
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
    if (waiter_.joinable())
        waiter_.join();
}

int child_watch::status()
{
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
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `fd` to become readable (or hung up) before `deadline`.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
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
