// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// A message goes out in slices of this size: one write for any ordinary message, which a pipe
// then takes whole or not at all; a message with a very long path takes several.
constexpr std::size_t slice_size = PIPE_BUF;

// Copies the bytes of `message` from offset `from` on into `out`, at most `capacity` of them.
// Returns how many it copied: 0 once `from` is at or past the message's end. The message is
// made anew for each slice, so that no copy of it has to be kept, however long its path.
std::size_t message_slice(const pending_message& message, std::size_t from, char* out,
                          std::size_t capacity)
{
    const char* error_text = std::strerror(message.error);
    const char* arguments[] = {message.path != nullptr ? message.path : error_text, error_text};
    std::size_t next_argument = 0;
    std::size_t offset = 0;  // where in the whole message the next byte stands
    std::size_t copied = 0;
    const char* format = message.format;
    // Each byte is looked at once, in order: the format's own bytes, and in place of each %s
    // the bytes of its argument.
    const char* argument = nullptr;
    while (copied < capacity) {
        char byte = '\0';
        if (argument != nullptr && *argument != '\0') {
            byte = *argument++;
        } else if (format[0] == '%' && format[1] == 's' && next_argument < 2) {
            argument = arguments[next_argument++];
            format += 2;
            continue;
        } else if (*format != '\0') {
            byte = *format++;
        } else {
            break;
        }
        if (offset++ >= from)
            out[copied++] = byte;
    }
    return copied;
}

// Sends the rest of `message`. Returns true when all of it is out, false when standard error
// refused the rest (errno says why).
bool send_message(pending_message& message, bool may_wait)
{
    char slice[slice_size];
    for (;;) {
        const std::size_t length = message_slice(message, message.sent, slice, sizeof slice);
        if (length == 0)
            return true;
        if (!write_resumable(STDERR_FILENO, slice, length, may_wait, message.sent))
            return false;
    }
}

}  // namespace

void send_messages(message_queue& queue, bool may_wait)
{
    std::size_t done = 0;
    while (done < queue.count) {
        if (!send_message(queue.waiting[done], may_wait)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Standard error is there but full: keep the rest for a later try.
                if (may_wait)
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
}

void report_message(message_queue& queue, const char* format, const char* path, int error)
{
    if (queue.count < diagnostic_kinds)
        queue.waiting[queue.count++] = {format, path, error, 0};
    // Once standard error has held a message back for a second, the recording does not wait
    // on it again: the message waits for the next try, at the latest the one before exit.
    send_messages(queue, !queue.stalled);
}
