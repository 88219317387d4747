// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read of the input; both sinks take it whole before the next read.
constexpr std::size_t chunk_size = 65536;

// Opens the log file for writing, created or truncated, mode 0644 before the umask, on a
// descriptor of 3 or more so that it can never be standard input, output or error. Returns
// the descriptor, or -1 with errno from the open or from moving the descriptor.
int open_log(const char* log_path)
{
    const int fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // A standard descriptor was closed when we started; the log must not stand in for it.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return moved;
}

// Reads the next piece of standard input into `buffer`, repeating interrupted reads and
// waiting for data when the input is non-blocking. Returns the number of bytes read, 0 at
// end of input, or -1 with errno from the failed read or wait.
ssize_t read_input(char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, size);
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // A pause of the logged command is not the end of its output: wait for more.
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        while (poll(&input, 1, -1) < 0) {
            if (errno != EINTR)
                return -1;
        }
    }
}

// How long a recording goes on after a SIGTERM, for the logged command to clean up when the
// whole job was told to stop; after that the recording ends by SIGTERM whatever its input does.
constexpr unsigned term_grace_seconds = 3;

// SIGALRM's handler once a SIGTERM has come: the grace is over. SIGTERM is at its default by
// now (its handler was reset as it ran), so this ends the process by it.
void end_by_term(int)
{
    (void)raise(SIGTERM);
}

// SIGTERM's handler while it is deferred. It runs once: the kernel resets SIGTERM to its
// default on the way in, which is also how the end of the run learns that it came, and makes a
// second SIGTERM end the recording at once. Only async-signal-safe calls.
void start_term_grace(int)
{
    const int saved_errno = errno;
    struct sigaction on_alarm {};
    on_alarm.sa_handler = end_by_term;
    (void)sigemptyset(&on_alarm.sa_mask);
    (void)sigaction(SIGALRM, &on_alarm, nullptr);
    (void)alarm(term_grace_seconds);
    errno = saved_errno;
}

// The signals that stop a job: an interrupt or a hang-up from the terminal, a SIGTERM to the
// job's process group. When the input comes from another process, that process gets the same
// signal and decides how to end; were we to die first, its last words (make deleting a
// half-written target) would meet a broken pipe and kill it. So they are held until the input
// ends, and the run then ends by them, as the job was told to (a shell stops its script only
// when the job died of the interrupt). SIGINT and SIGHUP are blocked, which costs nothing per
// chunk; SIGTERM is caught, so that a SIGTERM to us alone ends the recording within its grace.
// With input from a terminal, file or device, and for every other signal, the inherited
// disposition stands: Ctrl-C ends the recording at once there, and Ctrl-\ always does.
// Returns true when the signals are deferred; `inherited_mask` then holds the signal mask to
// give back at the end (end_by_deferred_signal).
bool defer_job_signals(sigset_t& inherited_mask)
{
    // fstatat with an empty path of our own, not fstat: the C library's fstat passes one from
    // its read-only data, and touching that maps another 64 KiB into every run.
    struct stat input {};
    if (fstatat(STDIN_FILENO, "", &input, AT_EMPTY_PATH) != 0 ||
        !(S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode)))
        return false;
    // A blocked signal stays pending until it is unblocked, and one that is ignored is then
    // discarded: an inherited ignore leaves no trace.
    sigset_t held;
    (void)sigemptyset(&held);
    (void)sigaddset(&held, SIGINT);
    (void)sigaddset(&held, SIGHUP);
    (void)sigprocmask(SIG_BLOCK, &held, &inherited_mask);
    struct sigaction on_term {};
    on_term.sa_handler = start_term_grace;
    (void)sigemptyset(&on_term.sa_mask);
    on_term.sa_flags = SA_RESETHAND | SA_RESTART;
    struct sigaction inherited_term {};
    if (sigaction(SIGTERM, &on_term, &inherited_term) == 0 && inherited_term.sa_handler == SIG_IGN)
        (void)sigaction(SIGTERM, &inherited_term, nullptr);
    return true;
}

// Ends the process by the first deferred signal that came during the run, if any; otherwise
// gives back the inherited disposition and mask and returns. A SIGTERM that comes while this
// runs is not lost: it is held and delivered with the others.
void end_by_deferred_signal(const sigset_t& inherited_mask)
{
    sigset_t term_only;
    (void)sigemptyset(&term_only);
    (void)sigaddset(&term_only, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &term_only, nullptr);
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction was {};
    if (sigaction(SIGTERM, &by_default, &was) == 0) {
        if (was.sa_handler == SIG_IGN)
            (void)sigaction(SIGTERM, &was, nullptr);
        else if (was.sa_handler == SIG_DFL)
            (void)raise(SIGTERM);  // it came: held until the mask is given back
    }
    // Whatever is pending now and not ignored ends the process here.
    (void)sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
}

}  // namespace

int run_recording(const char* log_path, bool console_wanted)
{
    // A reader that goes away must fail the write to its sink, not end the recording. signal
    // fails only for an invalid signal number, which SIGPIPE is not.
    (void)signal(SIGPIPE, SIG_IGN);
    // Likewise a log that reaches the file size limit must fail its write with EFBIG, not end
    // the process and with it the console copy and the draining of the input.
    (void)signal(SIGXFSZ, SIG_IGN);
    sigset_t inherited_mask{};
    const bool signals_deferred = defer_job_signals(inherited_mask);

    message_queue messages = empty_message_queue;
    const int log_fd = open_log(log_path);
    bool log_ok = log_fd >= 0;
    if (!log_ok)
        report_message(messages, "dualsink: cannot open log file \"%s\": %s\n", log_path, errno);
    bool console_on = console_wanted;

    char chunk_buffer[chunk_size];
    for (;;) {
        const ssize_t count = read_input(chunk_buffer, sizeof chunk_buffer);
        if (count == 0)
            break;
        if (count < 0) {
            report_message(messages, "dualsink: error reading the input: %s\n", nullptr, errno);
            log_ok = false;
            break;
        }
        // A message that standard error held back goes out as soon as it takes it; one
        // reported while this chunk is written has just been tried and waits for the next.
        if (messages.count > 0)
            send_messages(messages, false);
        const auto size = static_cast<std::size_t>(count);
        if (log_ok && !write_fully(log_fd, chunk_buffer, size)) {
            report_message(messages,
                           "dualsink: error writing the log file \"%s\": %s. The log is not "
                           "updated anymore, but the logged command is not interrupted.\n",
                           log_path, errno);
            log_ok = false;
        }
        if (console_on && !write_fully(STDOUT_FILENO, chunk_buffer, size)) {
            report_message(messages,
                           "dualsink: the console copy failed (%s). The live console copy is "
                           "disabled, the log file goes on.\n",
                           nullptr, errno);
            console_on = false;
        }
        // Whatever the sinks did, the input is read on so that the logged command never stalls.
    }

    if (log_fd >= 0 && close(log_fd) != 0) {
        report_message(messages, "dualsink: error closing the log file \"%s\": %s\n", log_path,
                       errno);
        log_ok = false;
    }
    // Last call for what standard error still owes, under the stall rule like every wait.
    send_messages(messages, true);
    if (signals_deferred)
        end_by_deferred_signal(inherited_mask);
    return log_ok ? 0 : 1;
}
