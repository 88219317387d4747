// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: a shared object for LD_PRELOAD that makes every read() of standard input, and
// every ppoll() that waits for it, wait 50 ms before it starts, as a scheduler that runs the
// process late does between its last look at what came and the call that then blocks. A signal that comes in those 50 ms is
// handled at once (the sleep resumes after the handler), and the read starts only when the
// 50 ms are over, so that the signal came after any look the process took before the read.
// The read itself is the system call, made directly: the shim needs nothing of the next
// library in line. <unistd.h> stays out, as a fortified build defines read() in it.
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <sys/types.h>

extern "C" long syscall(long number, ...) noexcept;

// The kernel's poll entry. <poll.h> stays out too: its ppoll() is declared to write the
// array, which the shim reads first.
struct pollfd {
    int fd;
    short events;
    short revents;
};
using nfds_t = unsigned long;

namespace {

constexpr long delay_ns = 50'000'000;
constexpr long second_ns = 1'000'000'000;

void wait_before_reading()
{
    timespec until{};
    if (clock_gettime(CLOCK_MONOTONIC, &until) != 0)
        return;
    until.tv_nsec += delay_ns;
    if (until.tv_nsec >= second_ns) {
        until.tv_nsec -= second_ns;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count)
{
    if (fd == 0) {
        const int saved_errno = errno;
        wait_before_reading();
        errno = saved_errno;
    }
    return syscall(SYS_read, fd, buffer, count);
}

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    if (count > 0 && fds[0].fd == 0) {
        const int saved_errno = errno;
        wait_before_reading();
        errno = saved_errno;
    }
    // The kernel's call takes the size of the mask, as the C library passes it.
    return static_cast<int>(
        syscall(SYS_ppoll, fds, count, timeout, mask, mask == nullptr ? 0 : _NSIG / 8));
}

// What a fortified build calls for ppoll() when it knows the size of the array.
extern "C" int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout,
                           const sigset_t* mask, std::size_t /*fds_size*/)
{
    return ppoll(fds, count, timeout, mask);
}
