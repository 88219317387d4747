// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include "diagnostics.h"
#include "job_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read of the input; both sinks take it whole before the next read.
constexpr std::size_t chunk_size = 65536;

// The log's permissions before the umask: read and write for the owner, read for the others.
constexpr mode_t log_mode = 0644;

// Takes the log file open on `fd` for this run and empties it. A regular file is locked first
// (an open file description lock, which goes with the descriptor): another run that still
// writes it, such as one left recording a job's clean-up, keeps its log whole, and this run
// does not write into it. A file system without locks is used as it is; devices and FIFOs are
// never locked nor emptied. Returns false with errno EBUSY when another run holds the log, or
// with errno from fstat or ftruncate.
bool take_log(int fd)
{
    struct stat log {};
    if (fstat(fd, &log) != 0)
        return false;
    if (!S_ISREG(log.st_mode))
        return true;
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole_file) != 0 && (errno == EAGAIN || errno == EACCES)) {
        errno = EBUSY;
        return false;
    }
    return ftruncate(fd, 0) == 0;
}

// Opens the log file for writing, created if missing, mode 0644 before the umask, on a
// descriptor of 3 or more so that it can never be standard input, output or error, and takes
// it (take_log). Returns the descriptor, or -1 with errno from the open, from moving the
// descriptor or from take_log.
int open_log(const char* log_path)
{
    // Not truncated by the open: the file may still be another run's.
    int fd = open(log_path, O_WRONLY | O_CREAT, log_mode);
    if (fd < 0)
        return fd;
    if (fd <= STDERR_FILENO) {
        // A standard descriptor was closed when we started; the log must not stand in for it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        if (moved < 0)
            return moved;
        fd = moved;
    }
    if (!take_log(fd)) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return -1;
    }
    return fd;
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

    // The log is opened before the job's signals are held, so that an interrupt still ends a
    // wait in the open (a FIFO that nobody reads).
    message_queue messages = empty_message_queue;
    const int log_fd = open_log(log_path);
    const int open_errno = errno;
    const job_signals signals = hold_job_signals();
    bool log_ok = log_fd >= 0;
    if (!log_ok)
        report_message(messages, diagnostic::open_failed, log_path, open_errno);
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
    return end_job_signals(signals, log_ok ? 0 : 1);
}
