// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// What came: the run's signal handlers and all that they share (signal_inbox.cpp), the only
// global state of the tool. A handler only counts its signal (and whether a SIGINT came from
// the terminal) and arms the wake; everything else happens in ordinary code, which takes the
// counts as arrivals for the signal machine (signal_machine.h).
//
// The wake: a signal that comes after the run's last look and before a blocking call does not
// cut that call short, so its handler arms a one-shot timer whose signal, a moment later, does.
// The tick: a periodic timer on the same signal, which runs while a deadline does, so that a
// blocking write cannot outlast it. Both are POSIX timers on the run's own timer signal
// (SIGRTMIN): SIGALRM and alarm() are never touched.
#pragma once

#include "signal_machine.h"

#include <csignal>
#include <ctime>

// The signals the handlers count, one slot each.
enum class inbox_slot { interrupt, hang_up, term, quit, cont, timer, count };
constexpr int inbox_slot_count = static_cast<int>(inbox_slot::count);

// The counts already taken, one per slot.
struct inbox_taken {
    int counts[inbox_slot_count];
};

// The run's timer signal: the first real-time signal the C library leaves free.
int timer_signal();

// Counts `signal_number` (SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGCONT or the timer signal) from
// now on, without SA_RESTART, so that a call it interrupts returns and the run looks at what
// came; the timer signal is counted only when one of the run's timers sent it. The disposition
// it replaces goes to `previous` when that is not null. Returns false with errno from sigaction.
bool count_signal(int signal_number, struct sigaction* previous);

// Whether a handler has counted a signal since the last take_inbox.
bool inbox_has_news();

// What the handlers have counted so far, for a run to start from (the counts of an earlier run
// in this process go on).
inbox_taken inbox_counts();

// What the handlers counted since `taken`, as the machine's arrivals; `taken` is brought up to
// date and the news cleared.
signal_arrivals take_inbox(inbox_taken& taken);

// Makes the wake, which every handler arms from then on. Returns false with errno from
// timer_create when the system refused a timer: a signal that comes just before a blocking
// call then waits for the call's end.
bool make_wake();

// Deletes the wake, once no handler may arm it any more.
void delete_wake();

// The run's periodic timer.
struct tick_timer {
    bool made;
    bool ticking;
    timer_t timer;
};

constexpr tick_timer no_tick = {false, false, {}};

// The tick's period while it runs.
constexpr long long tick_ns = 250LL * 1000 * 1000;

// Starts or stops the tick, made the first time it is wanted. Returns false when it should run
// but the system refused a timer (errno from timer_create).
bool set_ticking(tick_timer& tick, bool wanted);

// Deletes the tick if it was made.
void delete_tick(tick_timer& tick);
