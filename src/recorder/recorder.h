// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The recorder: copies standard input into a log file and, live, onto standard output.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes all `byte_count` bytes at `bytes` to `fd`, in order and each once: short writes are
// continued, interrupted calls repeated, and a non-blocking `fd` that cannot take data is
// waited for while it makes progress (a write took bytes, or its queue went down) at least once
// a second. Returns true when every byte was written. Returns false when the write failed, a
// second passed without progress (errno is then the would-block error) or `write` took nothing
// (errno EIO); errno holds the cause and a prefix of the buffer may have been written.
bool write_fully(int fd, const void* bytes, std::size_t byte_count);

// As write_fully, and adds every byte that went out to `written`, so that a caller can go on
// where a failed call stopped. With `may_wait` false a non-blocking `fd` that cannot take data
// is not waited for: the call fails at once with the would-block error.
bool write_resumable(int fd, const void* bytes, std::size_t byte_count, bool may_wait,
                     std::size_t& written);

// A diagnostic that standard error has not taken whole yet. `format` holds no conversion but
// %s: the first takes `path` when the message names one, the other the text of `error`.
struct pending_message {
    const char* format;
    const char* path;  // nullptr when the message names no path
    int error;         // the errno value whose strerror text it gives
    std::size_t sent;  // how many of its bytes standard error already took
};

// No diagnostic appears twice in a run, and there are five of them.
constexpr std::size_t diagnostic_kinds = 5;

// The diagnostics that standard error still owes, oldest first. A non-blocking standard error
// (a terminal held with Ctrl-S, shared with a stalled console) can refuse a message for a while;
// it is then kept here instead of being lost, and sent as soon as standard error takes it.
struct message_queue {
    pending_message waiting[diagnostic_kinds];
    std::size_t count;
    bool stalled;  // standard error has held a message back for a whole second
};

constexpr message_queue empty_message_queue = {{}, 0, false};

// Writes a diagnostic to standard error after those still owed, each whole and once. The
// message is `format` filled in as pending_message says. Standard error is waited for under
// the stall rule of write_fully, unless it already stalled and still owes an earlier message:
// then the message only joins the queue. A message that standard error refuses for any other
// reason (closed, a reader gone, a full device) is dropped, as there is nowhere to report it.
// errno may be changed.
void report_message(message_queue& queue, const char* format, const char* path, int error);

// Sends what `queue` still owes standard error, in order, as far as standard error takes it.
// With `may_wait`, a non-blocking standard error is waited for under the stall rule of
// write_fully; without, only what it takes at once is sent. errno may be changed.
void send_messages(message_queue& queue, bool may_wait);

// Records standard input into the file at `log_path` (created or truncated, mode 0644) and,
// when `console_wanted`, onto standard output, reading the input to its end whichever sink
// fails; each failure is reported once on standard error. When the input comes from another
// process, an interrupt or hang-up from the terminal is left to that process. Returns the exit
// status: 0 when the log file was opened, written whole and closed and the input was read to
// its end, otherwise 1.
int run_recording(const char* log_path, bool console_wanted);
