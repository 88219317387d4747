// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include "diagnostics.h"
#include "job_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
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
        report_message(messages, diagnostic::open_failed, log_path, errno);
    bool console_on = console_wanted;

    char chunk_buffer[chunk_size];
    for (;;) {
        const ssize_t count = read_input(chunk_buffer, sizeof chunk_buffer);
        if (count == 0)
            break;
        if (count < 0) {
            report_message(messages, diagnostic::read_failed, nullptr, errno);
            log_ok = false;
            break;
        }
        // A message that standard error held back goes out as soon as it takes it; one
        // reported while this chunk is written has just been tried and waits for the next.
        if (messages.count > 0)
            send_messages(messages, false);
        const auto size = static_cast<std::size_t>(count);
        if (log_ok && !write_fully(log_fd, chunk_buffer, size)) {
            report_message(messages, diagnostic::log_write_failed, log_path, errno);
            log_ok = false;
        }
        if (console_on && !write_fully(STDOUT_FILENO, chunk_buffer, size)) {
            report_message(messages, diagnostic::console_failed, nullptr, errno);
            console_on = false;
        }
        // Whatever the sinks did, the input is read on so that the logged command never stalls.
    }

    if (log_fd >= 0 && close(log_fd) != 0) {
        report_message(messages, diagnostic::close_failed, log_path, errno);
        log_ok = false;
    }
    // Last call for what standard error still owes, under the stall rule like every wait.
    send_messages(messages, true);
    if (signals_deferred)
        end_by_deferred_signal(inherited_mask);
    return log_ok ? 0 : 1;
}
