// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "diagnostics.h"

#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// A diagnostic's fixed pieces around its path (for those that name it) and its error text:
// lead, path, before_error, error text, tail.
struct diagnostic_text {
    const char* lead;
    bool names_path;
    const char* before_error;
    const char* tail;
};

// In the order of the enumeration.
constexpr diagnostic_text texts[diagnostic_count] = {
    {"dualsink: cannot open log file \"", true, "\": ", "\n"},
    {"dualsink: error reading the input: ", false, "", "\n"},
    {"dualsink: error writing the log file \"", true, "\": ",
     ". The log is not updated anymore, but the logged command is not interrupted.\n"},
    {"dualsink: the console copy failed (", false, "",
     "). The live console copy is disabled, the log file goes on.\n"},
    {"dualsink: error closing the log file \"", true, "\": ", "\n"},
};

// A message goes out in slices of this size: one write for any ordinary message, which a pipe
// then takes whole or not at all; a message with a very long path takes several.
constexpr std::size_t slice_size = PIPE_BUF;

// Copies the bytes of `message` from offset `from` on into `out`, at most `capacity` of them.
// Returns how many it copied: 0 once `from` is at or past the message's end. The message is
// put together anew from its pieces for each slice, so that no copy of it has to be kept,
// however long its path.
std::size_t message_slice(const pending_message& message, std::size_t from, char* out,
                          std::size_t capacity)
{
    const diagnostic_text& text = texts[static_cast<std::size_t>(message.kind)];
    const char* const pieces[] = {text.lead, text.names_path ? message.path : "",
                                  text.before_error, std::strerror(message.error), text.tail};
    std::size_t copied = 0;
    for (const char* piece : pieces) {
        const std::size_t length = std::strlen(piece);
        if (from >= length) {
            from -= length;
            continue;
        }
        const std::size_t count = std::min(length - from, capacity - copied);
        std::memcpy(out + copied, piece + from, count);
        copied += count;
        from = 0;
        if (copied == capacity)
            break;
    }
    return copied;
}

// Sends the rest of `message`, waiting for standard error as `wait` says; a blocking write that
// a signal of the run cuts short ends the call, unless the wait is bounded anyway. Returns true
// when all of it is out, false when standard error refused the rest (errno says why).
bool send_message(pending_message& message, sink_wait wait)
{
    char slice[slice_size];
    for (;;) {
        const std::size_t length = message_slice(message, message.sent, slice, sizeof slice);
        if (length == 0)
            return true;
        if (!write_resumable(STDERR_FILENO, slice, length, wait, message.sent,
                             wait != sink_wait::bounded))
            return false;
    }
}

}  // namespace

bool send_messages(message_queue& queue, sink_wait wait)
{
    bool whole = true;
    std::size_t done = 0;
    while (done < queue.count) {
        if (!send_message(queue.waiting[done], wait)) {
            if (errno == EINTR) {
                // A signal came: the run looks at it, and the rest waits for the next try.
                whole = false;
                break;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Standard error is there but full: keep the rest for a later try.
                if (wait != sink_wait::none)
                    queue.stalled = true;
                break;
            }
            // Gone for good, and nowhere to report it: this message is dropped.
        }
        ++done;
    }
    for (std::size_t i = done; i < queue.count; ++i)
        queue.waiting[i - done] = queue.waiting[i];
    queue.count -= done;
    if (queue.count == 0)
        queue.stalled = false;
    if (!whole)
        errno = EINTR;
    return whole;
}

void report_message(message_queue& queue, diagnostic kind, const char* path, int error)
{
    if (queue.count < diagnostic_count)
        queue.waiting[queue.count++] = {kind, path, error, 0};
    // Once standard error has held a message back for a second, the recording does not wait
    // on it again: the message waits for the next try, at the latest the one before exit.
    (void)send_messages(queue, queue.stalled ? sink_wait::none : sink_wait::stall_rule);
}
