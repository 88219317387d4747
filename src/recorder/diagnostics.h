// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The recorder's diagnostics and their way to standard error (diagnostics.cpp). A non-blocking
// standard error (a terminal held with Ctrl-S, or shared with a stalled console) can refuse a
// message for a while; it is then kept in a queue instead of being lost, and sent later.
#pragma once

#include "recorder.h"

#include <cstddef>

// The recorder's diagnostics, one line each on standard error. The texts are in diagnostics.cpp.
enum class diagnostic {
    open_failed,       // the log file cannot be opened: path, error
    read_failed,       // reading the input failed: error
    log_write_failed,  // a write to the log file failed: path, error
    console_failed,    // a write to the console copy failed: error
    close_failed,      // closing the log file failed: path, error
};

// No diagnostic appears twice in a run, so the queue holds one of each at most.
constexpr std::size_t diagnostic_count = static_cast<std::size_t>(diagnostic::close_failed) + 1;

// A diagnostic that standard error has not taken whole yet.
struct pending_message {
    diagnostic kind;
    const char* path;  // the log file's path, for the diagnostics that name it; else unused
    int error;         // the errno value whose strerror text it gives
    std::size_t sent;  // how many of its bytes standard error already took
};

// The diagnostics that standard error still owes, oldest first.
struct message_queue {
    pending_message waiting[diagnostic_count];
    std::size_t count;
    bool stalled;  // standard error has held a message back for a whole second
};

constexpr message_queue empty_message_queue = {{}, 0, false};

// Writes the diagnostic `kind` for `path` and `error` to standard error after those still
// owed, each whole and once. Standard error is waited for under the stall rule of write_fully,
// unless it already stalled and still owes an earlier message: then the message only joins the
// queue. A blocking write that a signal of the run cuts short leaves the rest owed, for the run
// to look at what came. A message that standard error refuses for any other reason (closed, a
// reader gone, a full device) is dropped, as there is nowhere to report it. errno may be
// changed.
void report_message(message_queue& queue, diagnostic kind, const char* path, int error);

// Sends what `queue` still owes standard error, in order, as far as standard error takes it,
// waiting for it as `wait` says (recorder.h). Returns false with errno EINTR when a signal of
// the run cut a blocking write short (never with `sink_wait::bounded`): the rest stays owed.
// Otherwise true, whatever was sent; errno may be changed.
bool send_messages(message_queue& queue, sink_wait wait);
