// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include "diagnostics.h"
#include "job_signals.h"
#include "log_file.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// One read of the input; both sinks take it whole before the next read.
constexpr std::size_t chunk_size = 65536;

// Reads the next piece of standard input into `buffer`, waiting for data when the input is
// non-blocking, and before every read where the signals need it (job_signals.h). Returns the
// number of bytes read, 0 at end of input, or -1 with errno from the failed read or wait: EINTR
// when a signal came or a look is due, for the caller to look.
ssize_t read_input(const job_signals& signals, char* buffer, std::size_t size)
{
    for (;;) {
        if (signals.wait_before_reads && !wait_for_input(signals))
            return -1;
        const ssize_t count = read(STDIN_FILENO, buffer, size);
        if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return count;
        // A pause of the logged command is not the end of its output: wait for more.
        if (!signals.wait_before_reads && !wait_for_input(signals))
            return -1;
    }
}

// Writes `size` bytes of `chunk` whole to the sink `fd`, looking at the run's signals whenever
// one interrupted a write. Returns true when all of it is out; false when the sink failed (errno
// says why) or when the recording ends now (the phase is then `ending`).
bool feed_sink(job_signals& signals, int fd, const char* chunk, std::size_t size)
{
    std::size_t written = 0;
    for (;;) {
        if (write_resumable(fd, chunk + written, size - written, sink_wait::stall_rule, written,
                            true))
            return true;
        if (errno != EINTR || look_at_signals(signals))
            return false;
    }
}

// Copies standard input chunk by chunk to the log on `log_fd` (when it is not negative) and,
// when `console_wanted`, to standard output, until the input ends, reading fails or a signal
// ends the recording. A sink that fails is switched off with its message. Returns whether the
// log is still whole: opened, every write good, the input read without error.
bool record(job_signals& signals, message_queue& messages, int log_fd, const char* log_path,
            bool console_wanted)
{
    bool log_ok = log_fd >= 0;
    bool console_on = console_wanted;
    // Not on the stack, which may be smaller than a chunk (ulimit -s 64).
    static char chunk_buffer[chunk_size];
    while (!look_at_signals(signals)) {
        const ssize_t count = read_input(signals, chunk_buffer, sizeof chunk_buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            report_message(messages, diagnostic::read_failed, nullptr, errno);
            return false;
        }
        // A message that standard error held back goes out as soon as it takes it; one
        // reported while this chunk is written has just been tried and waits for the next.
        if (messages.count > 0)
            (void)send_messages(messages, sink_wait::none);
        const auto size = static_cast<std::size_t>(count);
        if (log_ok && !feed_sink(signals, log_fd, chunk_buffer, size)) {
            if (signals.machine.phase == run_phase::ending)
                break;
            report_message(messages, diagnostic::log_write_failed, log_path, errno);
            log_ok = false;
        }
        if (console_on && !feed_sink(signals, STDOUT_FILENO, chunk_buffer, size)) {
            if (signals.machine.phase == run_phase::ending)
                break;
            report_message(messages, diagnostic::console_failed, nullptr, errno);
            console_on = false;
        }
        // Whatever the sinks did, the input is read on so that the logged command never stalls.
    }
    return log_ok;
}

// Sends what standard error still owes before the run ends: under the stall rule, and a
// blocking standard error for as long as it takes, unless the recording ends at once meanwhile
// (a second SIGTERM, say): what it does not take within a second then is given up.
void send_owed(job_signals& signals, message_queue& messages)
{
    while (messages.count > 0) {
        if (signals.machine.phase == run_phase::ending) {
            (void)send_messages(messages, sink_wait::bounded);
            return;
        }
        if (send_messages(messages, sink_wait::stall_rule))
            return;
        (void)look_at_signals(signals);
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

    // Open: the job's signals are caught first, so that one of them ends a wait for a FIFO's
    // reader, by that signal, also as a PID namespace's init whom the default actions spare.
    // A SIGCONT (job control) only interrupts it.
    job_signals signals = catch_job_signals();
    int log_fd = open_log(log_path);
    while (log_fd < 0 && errno == EINTR)
        log_fd = open_log(log_path);
    const int open_errno = errno;

    // Hold, then take: a Ctrl-C while an old log is emptied is held like any other, and the
    // command's last words still reach the log.
    hold_job_signals(signals);
    if (signals.machine.phase == run_phase::ending) {
        // Nothing is taken yet: the log stays as it was.
        if (log_fd >= 0)
            (void)close_log(log_fd);
        return end_job_signals(signals, 1);
    }
    message_queue messages = empty_message_queue;
    if (log_fd < 0) {
        report_message(messages, diagnostic::open_failed, log_path, open_errno);
    } else if (!take_log(log_fd)) {
        report_message(messages, diagnostic::open_failed, log_path, errno);
        (void)close_log(log_fd);
        log_fd = -1;
    }

    bool log_ok = record(signals, messages, log_fd, log_path, console_wanted);

    // Close, then what standard error still owes (under the stall rule like every wait), and
    // only then the end, by a signal if one is held.
    if (log_fd >= 0 && !close_log(log_fd)) {
        report_message(messages, diagnostic::close_failed, log_path, errno);
        log_ok = false;
    }
    send_owed(signals, messages);
    return end_job_signals(signals, log_ok ? 0 : 1);
}
