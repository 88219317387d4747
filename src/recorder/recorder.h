// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The recorder: copies standard input into a log file and, live, onto standard output.
//
// Its units, each with the file that owns it:
// - the full write, write_fully and write_resumable below: write_fully.cpp;
// - the recording run, run_recording below: run_recording.cpp;
// - the diagnostics and their way to standard error: diagnostics.h, diagnostics.cpp;
// - the log file, opened, taken for the run and closed: log_file.h, log_file.cpp;
// - the one clock that every wait and deadline is measured on: clock.h, clock.cpp;
// - the signals that stop a job, held back while the input comes from another process: their
//   rules as one pure state machine, signal_machine.h and .cpp; the handler, what it shares and
//   the wake, signal_inbox.h and .cpp; the job's processes and its terminal, job_processes.h
//   and .cpp; and the run's side, which ties them together, job_signals.h and .cpp.
#pragma once

#include <cstddef>

// Writes all `byte_count` bytes at `bytes` to `fd`, in order and each once: short writes are
// continued, interrupted calls repeated, and a non-blocking `fd` that cannot take data is
// waited for while it makes progress (a write took bytes, or its queue went down) at least once
// a second. Returns true when every byte was written. Returns false when the write failed, a
// second passed without progress (errno is then the would-block error) or `write` took nothing
// (errno EIO); errno holds the cause and a prefix of the buffer may have been written.
bool write_fully(int fd, const void* bytes, std::size_t byte_count);

// How a write waits for a sink that cannot take data.
enum class sink_wait {
    none,        // no sink is waited for: without room the write fails with the would-block error
    stall_rule,  // a non-blocking sink is waited for under the stall rule, a blocking one in write
    bounded,     // both are waited for under the stall rule, so that no write blocks past it: the
                 // sink's room is polled before each write (a pipe with room takes PIPE_BUF bytes)
};

// As write_fully, and adds every byte that went out to `written`, so that a caller can go on
// where a failed call stopped; `wait` says how a sink without room is waited for. With
// `stop_at_interrupt`, a write that a signal interrupted before it took anything ends the call:
// false with errno EINTR, for the caller to look at what came and go on. A write that a signal
// cut short is simply continued: the next one is interrupted in turn if the signal still wants
// a look. The waits of a stall are never cut short, so that a stall keeps its second.
bool write_resumable(int fd, const void* bytes, std::size_t byte_count, sink_wait wait,
                     std::size_t& written, bool stop_at_interrupt);

// Records standard input into the file at `log_path` (created if missing, taken from any other
// run, then emptied and appended to; mode 0644) and, when `console_wanted`, onto standard
// output, reading the input to its end whichever sink fails; each failure is reported once on
// standard error. When the input comes from another process, SIGINT, SIGHUP and SIGTERM are left
// to that process: the recording goes on until the input ends (after a SIGTERM, for at most its
// grace; after a second SIGINT or SIGTERM a second or more after the first, or a Ctrl-C whose
// terminal went back to the shell, no longer), the log is closed, standard error gets what it
// is owed, and the process then ends by the signal instead of returning (job_signals.h). Returns the exit status: 0 when the log file was opened, written
// whole and closed and the input was read to its end, otherwise 1; or 128 + the signal's number
// as a PID namespace's init, which a signal cannot end.
int run_recording(const char* log_path, bool console_wanted);
