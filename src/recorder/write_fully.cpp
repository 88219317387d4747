// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include "clock.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A stalled non-blocking sink is given up after this long without progress.
constexpr long long stall_limit_ns = 1000 * ns_per_ms;

// A stalled sink's queue is looked at this often. A reader frees room in whole buffer units
// (a page, on a pipe), so a slow one may take bytes for a long time before poll reports the
// sink writable; only the queue shows that it still reads. Progress is therefore seen at most
// this late, and a sink is given up 1.0 to 1.05 s after it last took anything.
constexpr long long look_interval_ns = 50 * ns_per_ms;

// Returns how many bytes written to `fd` its reader has not taken yet; -1 where the kernel does
// not tell. errno may be changed either way.
long long queued_bytes(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return -1;
    // FIONREAD counts a pipe's contents from either end; on a socket or a terminal it counts
    // the other direction, and TIOCOUTQ (for sockets the same request as SIOCOUTQ) counts ours.
    unsigned long request = 0;
    if (S_ISFIFO(info.st_mode))
        request = FIONREAD;
    else if (S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode))
        request = TIOCOUTQ;
    else
        return -1;
    int queued = 0;
    if (ioctl(fd, request, &queued) != 0)
        return -1;
    return queued;
}

// What carries a stall of one sink from one wait to the next; -1 means none yet. Times are on
// the monotonic clock, in nanoseconds.
struct stall_state {
    long long start;         // when the stall began
    long long queued;        // the sink's queue at the last look
    long long interval_end;  // when the current look interval ends
};

constexpr stall_state no_stall = {-1, -1, -1};

// Waits once for the stalled non-blocking `fd` to take data. Returns 1 when the write is to be
// tried again, 0 when a second has passed without progress, -1 when the clock or poll failed
// (errno says why).
int wait_for_room(stall_state& stall, int fd)
{
    const long long now = monotonic_ns();
    if (now < 0)
        return -1;
    if (stall.start < 0)
        stall.start = now;
    const long long left = stall.start + stall_limit_ns - now;
    if (left <= 0)
        return 0;

    if (now < stall.interval_end) {
        // The last wait ended early, reported writable or interrupted, and the write still found
        // no room: polling again could return at once, again and again, so pause for the rest of
        // the interval. An interrupted pause simply ends early.
        const timespec until = timespec_of(stall.interval_end);
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    } else {
        const long long wait_ns = left < look_interval_ns ? left : look_interval_ns;
        stall.interval_end = now + wait_ns;
        pollfd sink = {fd, POLLOUT, 0};
        const int ready = poll(&sink, 1, static_cast<int>((wait_ns + ns_per_ms - 1) / ns_per_ms));
        // Writable or erroneous: the next write tells which.
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return -1;
    }

    // The wait ended without the sink reported writable. A queue that went down means the reader
    // took bytes: a new stall starts. The first look starts one too, because what the reader
    // took before it cannot be seen.
    const long long now_queued = queued_bytes(fd);
    if (now_queued >= 0 && (stall.queued < 0 || now_queued < stall.queued)) {
        stall.start = -1;
        stall.interval_end = -1;
    }
    stall.queued = now_queued;
    return 1;
}

// Whether a write to `fd` may block: its descriptor is in blocking mode. A non-blocking one
// refuses a write it has no room for by itself. An error shows itself in the write.
bool may_block(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Whether `fd` has room for a write now. A pipe that reports room takes a write of up to
// PIPE_BUF bytes without blocking. An error shows itself in the write.
bool has_room(int fd)
{
    pollfd sink = {fd, POLLOUT, 0};
    return poll(&sink, 1, 0) != 0;
}

// Waits for room in `fd`, which had none, as `wait` says. Returns true when the write is to be
// tried again; false when the sink may not be waited for or a second passed without progress
// (errno is then the would-block error), or when the wait itself failed (errno from it).
bool wait_again(stall_state& stall, int fd, sink_wait wait)
{
    if (wait == sink_wait::none) {
        errno = EAGAIN;
        return false;
    }
    const int waited = wait_for_room(stall, fd);
    if (waited == 0)
        errno = EAGAIN;
    return waited > 0;
}

}  // namespace

bool write_resumable(int fd, const void* bytes, std::size_t byte_count, sink_wait wait,
                     std::size_t& written, bool stop_at_interrupt)
{
    const char* position = static_cast<const char*>(bytes);
    std::size_t remaining = byte_count;
    stall_state stall = no_stall;
    // A blocking sink is asked for room before each write where no write may wait on it.
    const bool ask_first = wait != sink_wait::stall_rule && byte_count > 0 && may_block(fd);
    while (remaining > 0) {
        if (ask_first && !has_room(fd)) {
            if (!wait_again(stall, fd, wait))
                return false;
            continue;
        }
        const ssize_t count = write(fd, position, remaining);
        if (count > 0) {
            position += count;
            remaining -= static_cast<std::size_t>(count);
            written += static_cast<std::size_t>(count);
            stall = no_stall;
            continue;
        }
        if (count == 0) {
            // No progress and no error: retrying could spin forever, so the sink counts as failed.
            errno = EIO;
            return false;
        }
        if (errno == EINTR) {
            if (stop_at_interrupt)
                return false;
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_again(stall, fd, wait))
            return false;
    }
    return true;
}

bool write_fully(int fd, const void* bytes, std::size_t byte_count)
{
    std::size_t written = 0;
    return write_resumable(fd, bytes, byte_count, sink_wait::stall_rule, written, false);
}
