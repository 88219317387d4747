// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// A stalled non-blocking sink is given up after this long without becoming writable.
constexpr int stall_timeout_ms = 1000;

}  // namespace

bool write_fully(int fd, const void* bytes, std::size_t byte_count)
{
    const char* position = static_cast<const char*>(bytes);
    std::size_t remaining = byte_count;
    while (remaining > 0) {
        const ssize_t written = write(fd, position, remaining);
        if (written > 0) {
            position += written;
            remaining -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) {
            // No progress and no error: retrying could spin forever, so the sink counts as failed.
            errno = EIO;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;

        // Kept so that a stall outlasting the second reports the write's would-block error,
        // whatever poll left in errno.
        const int write_errno = errno;
        pollfd sink = {fd, POLLOUT, 0};
        const int ready = poll(&sink, 1, stall_timeout_ms);
        if (ready == 0) {
            errno = write_errno;
            return false;
        }
        if (ready < 0 && errno != EINTR)
            return false;
        // Writable, interrupted or erroneous: the next write tells which.
    }
    return true;
}
