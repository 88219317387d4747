// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "clock.h"

#include <cerrno>

long long monotonic_ns()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<long long>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

timespec timespec_of(long long ns)
{
    return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

void sleep_until(long long deadline)
{
    const timespec until = timespec_of(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
