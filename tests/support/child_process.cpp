// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a child on chosen descriptors and collects how it ended, with helpers that read its state
// from /proc. Each starter builds an argument vector and goes through start, which forks; the
// child arranges descriptors and signals in exec_child before execv. run_dualsink ties it
// together: it makes the pipes, starts the child, drops its own copies of the child's ends, then
// feeds input on one thread while the plan's drain reads output on the calling one. Meanwhile a
// child_watch thread reaps the child or kills it at the deadline, and its results are read only
// after joining that thread.
const char* dualsink_path()
{
    const char* chosen = std::getenv("DUALSINK_TEST_EXECUTABLE");
    return chosen != nullptr && *chosen != '\0' ? chosen : DUALSINK_PATH;
}

std::string find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string directories = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = directories.find(':', start);
        // On the last entry end is npos, so the length is huge and substr clamps it to the rest of
        // the string. "/a::/b" yields "/a", "" and "/b", and the empty one becomes "./name".
        const std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

int exit_status_of(int wait_status)
{
    // A child killed by SIGKILL (9) gives 137, the same number as a plain exit with 137; killed_by
    // and exited_with take the raw status to tell the two apart.
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

::testing::AssertionResult killed_by(int wait_status, int signal_number)
{
    // -1 stands for a wait that failed, not for a status, so it is ruled out before the macros
    // decode anything.
    if (wait_status != -1 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "expected death by signal " << signal_number;
    if (wait_status == -1)
        return failure << ", but no wait status was taken";
    if (WIFSIGNALED(wait_status))
        return failure << ", got death by signal " << WTERMSIG(wait_status);
    return failure << ", got exit status " << WEXITSTATUS(wait_status);
}

::testing::AssertionResult exited_with(int wait_status, int code)
{
    if (wait_status != -1 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "expected exit status " << code;
    if (wait_status == -1)
        return failure << ", but no wait status was taken";
    if (WIFSIGNALED(wait_status))
        return failure << ", got death by signal " << WTERMSIG(wait_status);
    return failure << ", got exit status " << WEXITSTATUS(wait_status);
}

// With wanted {1, 0, 2}, a direct dup2(1, 0) would overwrite descriptor 0 before it could be
// copied to 1. Copies numbered 10 or higher keep both sources intact.
void set_standard_descriptors(const int (&wanted)[3])
{
    // Lift the wanted descriptors out of the 0..2 range first so that dup2 cannot clobber
    // one with another.
    int lifted[3];
    for (int i = 0; i < 3; ++i)
        lifted[i] = wanted[i] < 0 ? -1 : fcntl(wanted[i], F_DUPFD, 10);
    // A lifted value of -1 leads to the close. dup2 clears close-on-exec on its copy, so
    // descriptors 0 to 2 survive the exec even when the test opened the originals with that flag.
    for (int i = 0; i < 3; ++i) {
        if (lifted[i] < 0)
            close(i);
        else
            dup2(lifted[i], i);
    }
    // This also drops the lifted copies and the pipe ends inherited from the test. A child still
    // holding the writing end of its own input would never see end of file.
    close_range(3, ~0U, 0);
}

namespace {

// A dualsink that exits early must show up in the test as a short write to its input, not
// kill the test process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<const char*>& argv, const char* program,
                             const int (&wanted)[3], const inherited_signals* inherited)
{
    set_standard_descriptors(wanted);
    // An ignored signal stays ignored across exec, so the SIG_IGN set for the test process has to
    // be undone here. It comes before the inherited settings so that a case may still ask for
    // SIGPIPE to be ignored.
    signal(SIGPIPE, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    if (inherited != nullptr) {
        // Whatever the test itself inherited, only the case's own settings differ from the
        // defaults.
        for (const int signal_number : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGALRM})
            signal(signal_number, SIG_DFL);
        for (const int signal_number : inherited->ignored)
            signal(signal_number, SIG_IGN);
        for (const int signal_number : inherited->blocked)
            sigaddset(&mask, signal_number);
    }
    // The mask must be in place before the pending signals are sent: an unblocked one at its
    // default action could end the child before the exec. Without inherited settings the mask is
    // empty and unblocks everything.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (inherited != nullptr) {
        for (const int signal_number : inherited->pending)
            kill(getpid(), signal_number);
        if (inherited->alarm_seconds > 0)
            alarm(inherited->alarm_seconds);
    }
    // execv returns only on failure. _exit then ends the child with 127, as a shell does for a
    // command it cannot find, without running the exit handlers or flushing the stdio buffers
    // copied from the test process.
    execv(program, const_cast<char* const*>(argv.data()));
    _exit(127);
}

// Takes argv by value because it appends the terminator, while the words themselves stay borrowed
// from the caller. Returns -1 when fork fails.
pid_t start(std::vector<const char*> argv, const char* program, int in_fd, int out_fd,
            int err_fd, bool own_group = false, const inherited_signals* inherited = nullptr)
{
    // execv needs the closing null pointer. It is added before the fork because push_back may
    // allocate, which is not async-signal-safe.
    argv.push_back(nullptr);
    const int wanted[3] = {in_fd, out_fd, err_fd};
    const pid_t pid = fork();
    if (pid == 0) {
        if (own_group)
            setpgid(0, 0);
        exec_child(argv, program, wanted, inherited);
    }
    // Set on both sides, so that the group exists before the parent can signal it.
    if (pid > 0 && own_group)
        setpgid(pid, pid);
    return pid;
}

// The result points into args, wrapper and the string from dualsink_path, so all of them must
// outlive the start. Wrapper {"/usr/bin/env"} with args {"log"} gives the wrapper, the dualsink
// path, then "log".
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
    // argv[0] is the wrapper's first word, or dualsink itself without a wrapper. execv does not
    // search PATH, so a wrapper must be named by its path, such as find_on_path returns.
    return start(argv, argv[0], in_fd, out_fd, err_fd);
}

pid_t start_dualsink_with_argv0(const char* argv0, const std::vector<std::string>& args,
                                int in_fd, int out_fd, int err_fd)
{
    std::vector<const char*> argv;
    // With a null argv0 the args are not passed either, since the vector then holds only the
    // terminator that start adds. The program to run is given separately from the name the child
    // sees.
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

pid_t start_dualsink_with_signals(const std::vector<std::string>& args, int in_fd, int out_fd,
                                  int err_fd, const inherited_signals& inherited,
                                  const std::vector<std::string>& wrapper, bool own_group)
{
    const std::vector<const char*> argv = command_words(args, wrapper);
    return start(argv, argv[0], in_fd, out_fd, err_fd, own_group, &inherited);
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr)
        return children;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        // The kernel lists children per thread, so each thread's file is read in turn. A thread
        // that ended since the listing yields "" and adds nothing.
        std::istringstream file(proc_file(tasks + "/" + entry->d_name + "/children"));
        pid_t child = 0;
        while (file >> child)
            children.push_back(child);
    }
    closedir(directory);
    return children;
}

std::string proc_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string contents;
    char piece[4096];
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n > 0) {
            contents.append(piece, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A failed read discards the pieces already taken, so callers get whole contents or
            // "", never a truncated file. An interrupted read just goes round again.
            if (n < 0)
                contents.clear();
            break;
        }
    }
    close(fd);
    return contents;
}

bool running(pid_t pid)
{
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the end. In "42 (a) b) S 1" the last ")" is followed by a space and then the state
    // letter S. An empty text, from a process that is gone, gives false.
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() &&
           stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so a state that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string command_line_of(pid_t pid)
{
    // Every argument in this file ends with a null byte, the last one included, so
    // "dualsink\0log\0" becomes "dualsink log " with a space at the end.
    std::string words = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : words) {
        if (c == '\0')
            c = ' ';
    }
    return words;
}

int wait_status_of(pid_t pid)
{
    int status = 0;
    // Blocks until the child ends and reaps it, so a pid can be waited for only once; a second
    // wait fails and gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int wait_exit_status(pid_t pid)
{
    const int status = wait_status_of(pid);
    return status == -1 ? -1 : exit_status_of(status);
}

child_watch::child_watch(pid_t pid, int timeout_ms)
{
    // The waiter is the only one to reap the child, so the kill can never reach a recycled pid.
    waiter_ = std::thread([this, pid, timeout_ms] {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            // WNOHANG returns 0 while the child still runs, which lets the loop look at the
            // deadline between polls.
            const pid_t reaped = waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                ended_at_ = std::chrono::steady_clock::now();
                wait_status_ = status;
                status_ = exit_status_of(status);
                return;
            }
            // When the child cannot be waited for, the results keep their initial values: both
            // statuses -1 and timed_out_ false.
            if (reaped < 0 && errno != EINTR)
                return;
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out_ = true;
                // The unreaped child keeps its pid, so a group of that number can only be its
                // own; without one this call fails harmlessly.
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                // After SIGKILL a blocking wait is enough to collect the child; the exit status
                // then normally reads 128 + 9 = 137.
                wait_status_ = wait_status_of(pid);
                ended_at_ = std::chrono::steady_clock::now();
                status_ = wait_status_ == -1 ? -1 : exit_status_of(wait_status_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

child_watch::~child_watch()
{
    // Destroying a joinable std::thread terminates the program, so a test that leaves early waits
    // here until the child ends or is killed.
    if (waiter_.joinable())
        waiter_.join();
}

int child_watch::status()
{
    // The join is what makes the waiter's plain fields readable without a lock, and later calls
    // skip it. The accessors are for one thread at a time, after the output is drained: a child
    // blocked on a full pipe would otherwise sit until the timeout.
    if (waiter_.joinable())
        waiter_.join();
    return status_;
}

int child_watch::wait_status()
{
    if (waiter_.joinable())
        waiter_.join();
    return wait_status_;
}

bool child_watch::timed_out()
{
    if (waiter_.joinable())
        waiter_.join();
    return timed_out_;
}

std::chrono::steady_clock::time_point child_watch::ended_at()
{
    if (waiter_.joinable())
        waiter_.join();
    return ended_at_;
}

void drain_to_end(unique_fd& out, unique_fd& err, recorded_run& run)
{
    // Both streams are read at once. If only the console were read, a child blocked on a full
    // error pipe would never close its console and neither side would move. The two threads fill
    // different members of run.
    std::thread error_reader([&] { run.err = read_to_end_capped(err.get()); });
    run.out = read_to_end(out.get());
    error_reader.join();
}

recorded_run run_dualsink(const run_plan& plan)
{
    pipe_ends input;
    if (!plan.input_closed) {
        input = plan.fifo.empty() ? make_pipe() : open_fifo(plan.fifo);
        // The pipe is enlarged before before_start is written. Nothing reads the input yet, so
        // that text has to fit the capacity or the write would block.
        if (plan.input_capacity > 0 &&
            fcntl(input.write.get(), F_SETPIPE_SZ, static_cast<int>(plan.input_capacity)) < 0)
            std::abort();
        // The non-blocking flag belongs to the open file description, which the child's copy
        // shares, so setting it here on the test's descriptor reaches dualsink.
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

    // A descriptor given in the plan wins even over console_closed. Without one and without a
    // pipe, out.write holds no descriptor, and the child starts with its output closed.
    const int console = plan.console_fd >= 0 ? plan.console_fd : out.write.get();
    const pid_t pid = start_dualsink_in_own_group(plan.args, input.read.get(), console,
                                                  err.write.get(), plan.wrapper);
    // Only the child may hold these ends, or end of file and broken pipes would never come.
    input.read.reset();
    out.write.reset();
    err.write.reset();
    // Runs on the calling thread before the watch exists, so its time does not count towards the
    // timeout.
    if (plan.on_start)
        plan.on_start(pid);
    child_watch watch(pid, run_timeout_ms);

    recorded_run run;
    // Feeding needs its own thread: dualsink stops reading once its output pipe is full, so
    // writing all the input before draining would deadlock on a large one.
    std::thread producer([&] {
        // With the input closed there is nothing to write, and input_accepted stays false.
        if (input.write.get() < 0)
            return;
        run.input_accepted =
            write_in_pieces(input.write.get(), plan.input, plan.seed, plan.max_piece, plan.pause);
        // Closing the last writing end is what gives dualsink its end of file.
        input.write.reset();
    });
    plan.drain(out.read, err.read, run);
    // The join comes before run is returned because the producer writes input_accepted. If
    // dualsink has ended, the pending write fails instead of blocking, as no reader is left.
    producer.join();
    run.status = watch.status();
    run.wait_status = watch.wait_status();
    EXPECT_FALSE(watch.timed_out()) << "dualsink hung and was killed";
    return run;
}

bool has_closed(pid_t pid, const std::string& path)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(fd_dir.c_str());
    if (listing == nullptr)
        return true;
    bool open = false;
    while (const dirent* entry = readdir(listing)) {
        char target[4096];
        const std::string link = fd_dir + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminator, so the string is built from the length. It fails on "." and
        // "..", which the length test skips. The match is on the exact link text, so path must be
        // absolute and free of symbolic links.
        open |= length > 0 && std::string(target, static_cast<std::size_t>(length)) == path;
    }
    (void)closedir(listing);
    return !open;
}
