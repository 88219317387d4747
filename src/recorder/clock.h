// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The recorder's one clock (clock.cpp): the monotonic clock in nanoseconds, which every wait
// and deadline of the run is measured on, the stall rule's and the signal rules' alike.
#pragma once

#include <ctime>

constexpr long long ns_per_ms = 1000LL * 1000;
constexpr long long ns_per_s = 1000 * ns_per_ms;

// Returns the monotonic clock in nanoseconds; -1 when it cannot be read (errno says why).
long long monotonic_ns();

// Returns `ns` on the monotonic clock as a timespec, for the calls that take one.
timespec timespec_of(long long ns);

// Sleeps until `deadline` on the monotonic clock, however many signals come meanwhile.
void sleep_until(long long deadline);
