// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: a simulated monotonic clock for the timed units (the full write's stall rule
// and the diagnostics that wait under it), so that a wait of a second is checked exactly and
// takes no real time. A test program linked with
// -Wl,--wrap=poll,--wrap=__poll_chk,--wrap=clock_gettime,--wrap=clock_nanosleep hands the
// calls of the code under test to virtual_poll, virtual_clock_gettime and
// virtual_clock_nanosleep below: while the clock runs, they advance it instead of sleeping.
//
// What happens on the other side of a descriptor during a wait (a reader that takes a
// pipeful, goes away, or a signal that arrives) is an event scheduled at a virtual time. The
// clock reaches it inside the wait that spans it and runs it there, on the waiting thread, so
// every outcome is decided by the real kernel on real descriptors, only without the sleeping.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <poll.h>

// Starts the clock at zero for the calling thread, which alone sees it until it is stopped;
// no event is scheduled yet.
void virtual_clock_start();

// Stops the clock and drops the events it did not reach; the wrapped calls pass through again.
void virtual_clock_stop();

// True while the clock runs and the calling thread is the one that started it.
bool virtual_clock_in_use();

// How much virtual time has passed since the clock started.
std::chrono::nanoseconds virtual_clock_now();

// Runs `event` when the clock reaches `at`; events due at the same time run in the order in
// which they were scheduled. An event may schedule another.
void virtual_clock_schedule(std::chrono::nanoseconds at, std::function<void()> event);

// Moves the clock forward to `until` (never back), running every event due on the way.
void virtual_clock_advance_to(std::chrono::nanoseconds until);

// The wrapped calls. Each passes straight through unless virtual_clock_in_use().
//
// CLOCK_MONOTONIC reads the virtual time (from an offset far from zero, as a real clock is);
// every other clock reads the real one.
int virtual_clock_gettime(clockid_t clock, timespec* now);
// Advances the clock to the end of the pause, absolute or relative, and returns 0 at once.
int virtual_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                            timespec* remaining);
// Looks at the descriptors with a real poll that does not wait, letting any signal that is
// pending on the thread be delivered as during a real wait (the call then fails with EINTR).
// While nothing is ready it advances the clock from event to event up to the timeout, and
// returns 0 at the timeout. An endless wait with no event left to change anything would hang
// a real program: it fails with EDEADLK instead.
int virtual_poll(pollfd* fds, nfds_t nfds, int timeout_ms);
