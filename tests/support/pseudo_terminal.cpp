// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "pseudo_terminal.h"

#include "child_process.h"
#include "time_bounds.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// `step` and the text of the current errno.
std::string failed(const std::string& step)
{
    // Call this straight after the failed step, before anything else can change errno.
    return step + ": " + std::strerror(errno);
}

// False, with errno, when the mode could not be set.
bool set_mode(int slave, terminal_mode mode)
{
    // Starting from the current settings keeps every field that the mode does not touch.
    termios settings{};
    if (tcgetattr(slave, &settings) != 0)
        return false;
    switch (mode) {
    case terminal_mode::raw:
        cfmakeraw(&settings);
        break;
    case terminal_mode::interactive:
        // ECHOCTL shows a control byte as ^ and the character 0x40 above it: 0x03 becomes ^C, and
        // 0x1c becomes ^\.
        settings.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
        settings.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_cc[VINTR] = '\x03';
        settings.c_cc[VQUIT] = '\x1c';
        settings.c_cc[VEOF] = '\x04';
        break;
    }
    return tcsetattr(slave, TCSANOW, &settings) == 0;
}

}  // namespace

pseudo_terminal open_pseudo_terminal(terminal_mode mode, int slave_flags)
{
    pseudo_terminal terminal;
    terminal.master = unique_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.master.get() < 0) {
        terminal.failure = failed("posix_openpt");
        return terminal;
    }
    // The slave side can be opened only after both of these calls have succeeded on the master.
    if (grantpt(terminal.master.get()) != 0 || unlockpt(terminal.master.get()) != 0) {
        terminal.failure = failed("grantpt or unlockpt");
        return terminal;
    }
    char slave_name[128];
    if (ptsname_r(terminal.master.get(), slave_name, sizeof slave_name) != 0) {
        terminal.failure = failed("ptsname_r");
        return terminal;
    }
    terminal.slave =
        unique_fd(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC | slave_flags));
    if (terminal.slave.get() < 0) {
        terminal.failure = failed(slave_name);
        return terminal;
    }
    // The message is built before the slave is closed, because close may change errno. Callers can
    // then test the slave alone to learn whether the whole setup worked.
    if (!set_mode(terminal.slave.get(), mode)) {
        terminal.failure = failed(std::string("setting the mode of ") + slave_name);
        terminal.slave.reset();
    }
    return terminal;
}

namespace {

// The environment of the shell: nothing of the test's own but PATH, so that no MAKEFLAGS of an
// outer make, no locale and no prompt settings reach the case.
std::vector<std::string> shell_environment(const std::string& directory,
                                           const std::string& path_first)
{
    // An unset or empty PATH falls back to the standard directories: with `path_first` /tmp/b the
    // shell gets /tmp/b:/usr/bin:/bin.
    const char* path = std::getenv("PATH");
    return {"PATH=" + path_first + ":" + (path != nullptr && *path != '\0' ? path : "/usr/bin:/bin"),
            "HOME=" + directory,
            "LC_ALL=C",
            "TERM=dumb",
            "HISTFILE=/dev/null",
            "PS1=" + shell_prompt,
            "PS2="};
}

// Waits up to `limit` for `pid`; its raw wait status, or -1.
int reap_within(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // waitpid has no timeout, so this polls every 5 ms. The status is checked before the
        // deadline, so even a limit of 0 tries once. A timeout and a waitpid error both give -1.
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return status;
        if (reaped < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

interactive_shell::interactive_shell(const std::string& directory, const std::string& path_first)
{
    pseudo_terminal terminal = open_pseudo_terminal(terminal_mode::interactive);
    // Returning here leaves pid_ at -1 and no reader thread, so the destructor has nothing to end.
    if (terminal.slave.get() < 0) {
        failure_ = "no pseudo-terminal: " + terminal.failure;
        return;
    }
    master_ = std::move(terminal.master);
    // A byte written to this pipe wakes the reader thread from a poll that has no timeout.
    pipe_ends stop = make_pipe();
    stop_read_ = std::move(stop.read);
    stop_write_ = std::move(stop.write);

    // Everything the child needs, made before the fork: it makes only async-signal-safe calls.
    std::vector<std::string> environment = shell_environment(directory, path_first);
    // These pointers refer into the strings of `environment`, which must stay unchanged until the
    // child has called execve.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* const argv[] = {"bash", "--norc", "--noprofile", "--noediting", "-i", nullptr};
    const std::string bash = "/bin/bash";
    const int slave = terminal.slave.get();

    pid_ = fork();
    if (pid_ == 0) {
        // A session of its own with the slave side as its controlling terminal, as a login
        // gives a shell.
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || chdir(directory.c_str()) != 0)
            _exit(126);
        const int wanted[3] = {slave, slave, slave};
        // The copies made by dup2 lack the close-on-exec flag, so they survive execve as the
        // shell's standard streams.
        for (int i = 0; i < 3; ++i)
            dup2(wanted[i], i);
        close_range(3, ~0U, 0);
        // A SIGQUIT must not leave a core file behind.
        const rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // Whatever the test inherited (a harness ignores SIGPIPE, a background start ignores
        // SIGINT and SIGQUIT), the shell starts as a terminal's shell does.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (signal_number != SIGKILL && signal_number != SIGSTOP)
                signal(signal_number, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(bash.c_str(), const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    // While the parent held the slave open, the master would not report the end once the shell's
    // processes had gone.
    terminal.slave.reset();
    if (pid_ < 0) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    reader_ = std::thread([this] { read_screen(); });
    if (!wait_for_prompt(std::chrono::milliseconds(time_bound_ms(10000))))
        failure_ = "the shell showed no prompt; the terminal showed: " + screen();
}

interactive_shell::~interactive_shell()
{
    // wait_status_ leaves -1 only when the shell has been reaped; after that its pid may belong to
    // another process and must not be waited for or killed.
    if (pid_ > 0 && wait_status_ == -1) {
        (void)hang_up(std::chrono::milliseconds(time_bound_ms(2000)));
        if (wait_status_ == -1) {
            // The shell is not yet reaped here, so its pid still names this session and no new
            // process can have taken it.
            kill_session(pid_);
            wait_status_ = reap_within(pid_, std::chrono::milliseconds(time_bound_ms(10000)));
        }
    }
    if (reader_.joinable()) {
        (void)!write(stop_write_.get(), "x", 1);
        reader_.join();
    }
}

void interactive_shell::read_screen()
{
    char buffer[4096];
    for (;;) {
        pollfd entries[2] = {{master_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The stop pipe is looked at first, so a stop request wins even while output is waiting;
        // that output does not reach screen_.
        if (entries[1].revents != 0)
            break;
        const ssize_t n = read(master_.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;  // end of file, or EIO once no process holds the slave side any more
        // The lock is taken only after the read, so waiting tests can inspect the screen while the
        // terminal is silent.
        std::lock_guard lock(mutex_);
        screen_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    // Setting ended_ under the lock and notifying lets waiters give up at once instead of sitting
    // out their full limit.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// The caller must hold mutex_. The whole screen is searched on each call, so a prompt split
// between two reads is still counted. Program output that contains the prompt text counts as well.
std::size_t interactive_shell::prompts_shown() const
{
    std::size_t count = 0;
    for (std::size_t at = screen_.find(shell_prompt); at != std::string::npos;
         at = screen_.find(shell_prompt, at + shell_prompt.size()))
        ++count;
    return count;
}

bool interactive_shell::type(const std::string& keys)
{
    return master_.get() >= 0 && write_all(master_.get(), keys);
}

bool interactive_shell::wait_for_prompt(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    const bool shown = changed_.wait_for(
        lock, limit, [&] { return prompts_shown() > prompts_counted_ || ended_; });
    // The count is tested again because ended_ alone also ends the wait; a prompt that arrived
    // before the end still succeeds. Only one prompt is consumed per call: with 3 shown and 1
    // counted, two calls return at once and the third waits.
    if (!shown || prompts_shown() <= prompts_counted_)
        return false;
    ++prompts_counted_;
    return true;
}

bool interactive_shell::prompt_pending() const
{
    std::lock_guard lock(mutex_);
    return prompts_shown() > prompts_counted_;
}

void interactive_shell::count_prompts_shown()
{
    std::lock_guard lock(mutex_);
    // This may skip several prompts at once; the next wait_for_prompt then needs one shown later.
    prompts_counted_ = prompts_shown();
}

pid_t interactive_shell::foreground_group() const
{
    return master_.get() >= 0 ? tcgetpgrp(master_.get()) : -1;
}

std::optional<std::string> interactive_shell::run(const std::string& line,
                                                  std::chrono::milliseconds limit)
{
    // The offset is taken before typing, so the echo of the line falls inside the result. Call
    // this with no uncounted prompt pending, as the wait would otherwise accept that older prompt
    // at once.
    std::size_t from = 0;
    {
        std::lock_guard lock(mutex_);
        from = screen_.size();
    }
    if (!type(line + "\n") || !wait_for_prompt(limit))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // If the screen holds 8 characters and `echo hi` adds its echo, the output hi and a prompt,
    // the 13 characters from offset 8 up to the prompt at 21 are returned. A last prompt that lies
    // before `from` gives an empty string.
    const std::size_t end = screen_.rfind(shell_prompt);
    return end != std::string::npos && end >= from ? screen_.substr(from, end - from)
                                                   : std::string();
}

bool interactive_shell::wait_for_text(const std::string& text, std::chrono::milliseconds limit,
                                      std::size_t from) const
{
    std::unique_lock lock(mutex_);
    const auto seen = [&] { return screen_.size() >= from && screen_.find(text, from) != std::string::npos; };
    // The wait also ends when the reader stops, so the text is checked once more before success is
    // reported.
    return changed_.wait_for(lock, limit, [&] { return seen() || ended_; }) && seen();
}

std::string interactive_shell::screen() const
{
    std::lock_guard lock(mutex_);
    return screen_;
}

int interactive_shell::hang_up(std::chrono::milliseconds limit)
{
    // The reader must be joined before the master is closed, because it polls and reads that
    // descriptor without a lock and the number could be reused. Closing the master then makes the
    // kernel hang up the session.
    if (reader_.joinable()) {
        (void)!write(stop_write_.get(), "x", 1);
        reader_.join();
    }
    master_.reset();
    // A repeated call returns the stored status, or waits again if the earlier one timed out.
    if (pid_ > 0 && wait_status_ == -1)
        wait_status_ = reap_within(pid_, limit);
    return wait_status_;
}

std::vector<pid_t> interactive_shell::children() const
{
    return children_of(pid_);
}

void kill_session(pid_t session)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are entirely a positive number are processes; an entry such as `self`
        // stops the parse at its first letter.
        if (*end != '\0' || pid <= 0)
            continue;
        const std::string stat = proc_file(std::string("/proc/") + entry->d_name + "/stat");
        // The fields after the command name, which may hold spaces and parentheses itself:
        // state, parent, group, session.
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        // For `42 (a) b) S 1 42 40`, the last parenthesis ends the name, and the fields read are
        // state S, parent 1, group 42 and session 40. Comparing the session also catches jobs that
        // the shell put in process groups of their own.
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        long parent = 0;
        long group = 0;
        long sid = 0;
        if (fields >> state >> parent >> group >> sid && sid == session)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(proc);
}
