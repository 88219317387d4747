#include "dualsink_process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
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
            int err_fd)
{
    argv.push_back(nullptr);
    const int wanted[3] = {in_fd, out_fd, err_fd};
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, program, wanted);
    return pid;
}

}  // namespace

pid_t start_dualsink(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                     const std::vector<std::string>& wrapper)
{
    std::vector<const char*> argv;
    for (const auto& word : wrapper)
        argv.push_back(word.c_str());
    argv.push_back(dualsink_path());
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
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

int wait_exit_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::string read_all(int fd)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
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
