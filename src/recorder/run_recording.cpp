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

// Leaves an interrupt or a hang-up from the terminal to the logged command when the input
// comes from it: it gets the same signal, and whatever it does then (print its last lines,
// delete a half-written file, or nothing) goes on being recorded until the input ends. Were
// we to die first, its last words would meet a broken pipe and kill it. With input from a
// terminal, file or device, and for every other signal, the inherited disposition stands:
// Ctrl-\ and kill still end the recording.
void leave_interrupts_to_logged_command()
{
    // fstatat with an empty path of our own, not fstat: the C library's fstat passes one from
    // its read-only data, and touching that maps another 64 KiB into every run.
    struct stat input {};
    if (fstatat(STDIN_FILENO, "", &input, AT_EMPTY_PATH) != 0 ||
        !(S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode)))
        return;
    // A new program inherits each signal either at its default or ignored (exec resets
    // handlers), so ignoring it keeps an inherited ignore as it was and changes only a default.
    (void)signal(SIGINT, SIG_IGN);
    (void)signal(SIGHUP, SIG_IGN);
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
    leave_interrupts_to_logged_command();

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
    return log_ok ? 0 : 1;
}
