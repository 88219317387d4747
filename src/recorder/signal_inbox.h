// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// What came: the run's signal handler and all that it shares (signal_inbox.cpp), the only
// global state of the tool. The handler counts its signal (and whether the terminal sent it)
// and starts the wake; the run takes the counts into its signal machine (signal_machine.h).
//
// The wake is what keeps a signal from being missed. A signal that comes after the run's last
// look and before a blocking call, however late the scheduler lets the run get there, does not
// cut that call short; so the handler starts a timer that fires every 10 ms from then on, and
// cuts short whatever the run is blocked in, until the run has looked and set the timer again
// (set_wake): to its next deadline, so that no blocking write outlasts that either, or off. The
// timer's signal is the run's own real-time signal: SIGALRM and alarm() are never touched.
#pragma once

#include "signal_machine.h"

// The wake's signal: the first real-time signal the C library leaves free.
int wake_signal();

// Catches `signal_number` (one of job_signal_list, or the wake's) with the run's handler from
// now on, without SA_RESTART, so that a call it interrupts returns and the run looks at what
// came. Returns false with errno from sigaction.
bool catch_signal(int signal_number);

// While `at_once` (the log being opened, before anything is taken), a caught signal of
// job_signal_list but SIGCONT ends the process by itself, from the handler: no blocking open
// can miss it, and nothing of the run needs to be finished yet.
void set_end_at_once(bool at_once);

// Whether the handler has run since take_inbox last cleared the news.
bool inbox_has_news();

// The counts of each signal of job_signal_list already taken.
struct inbox_taken {
    int counts[job_signal_count];
};

// Takes into `machine`, at `now`, the signals that came since `taken`, in the list's order;
// brings `taken` up to date and clears the news. Returns whether a signal came: news that the
// wake alone brought is none.
bool take_inbox(inbox_taken& taken, signal_machine& machine, long long now);

// Makes the wake, which the handler starts from then on. Returns false with errno from
// timer_create when the system refused a timer (a limit of 0 pending signals, say).
bool make_wake();

// Sets the wake to fire at `at` on the monotonic clock (ns), or not at all when -1. Does
// nothing when no wake was made.
void set_wake(long long at);

// Ends the process by `signal_number`, its default action restored. Returns only as a PID
// namespace's init, which no default action ends: the status a shell shows for the signal,
// 128 + its number, for the caller to exit with. Safe in a signal handler.
int end_by_signal(int signal_number);
