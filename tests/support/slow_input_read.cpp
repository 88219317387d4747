// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: a shared object for LD_PRELOAD that makes every read() of standard input wait
// 50 ms before it starts, as a scheduler that runs the process late does between its last
// look at what came and the read that then blocks. A signal that comes in those 50 ms is
// handled at once (the sleep resumes after the handler), and the read starts only when the
// 50 ms are over, so that the signal came after any look the process took before the read.
// The read itself is the system call, made directly: the shim needs nothing of the next
// library in line. <unistd.h> stays out, as a fortified build defines read() in it.
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <sys/syscall.h>
#include <sys/types.h>

extern "C" long syscall(long number, ...) noexcept;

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
