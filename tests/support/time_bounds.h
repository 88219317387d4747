// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: every wall-clock bound of the suite, scaled by one factor for a slow or
// emulated machine. DUALSINK_TEST_TIME_SCALE in the environment sets it (a number, at least 1;
// 1 when unset); a bound is never widened by hand in a single test.
#pragma once

#include <chrono>

// The factor from DUALSINK_TEST_TIME_SCALE: 1 when it is unset, empty, not a number or below 1.
double time_scale();

// `bound` times the factor, rounded up to a whole millisecond.
std::chrono::milliseconds time_bound(std::chrono::milliseconds bound);

// The same in plain milliseconds, for the calls that take an int.
int time_bound_ms(int bound_ms);
