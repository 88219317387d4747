// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job, on the run's side (job_signals.cpp): an interrupt or a hang-up
// from the terminal, a SIGTERM to the job's process group. When the input comes from another
// process, that process gets the same signal and decides how to end; were the recorder to die
// first, its last words (make deleting a half-written target) would meet a broken pipe and
// kill it. So the signals are held until the input ends, and the run then ends by them, as the
// job was told to (a shell stops its script only when the job died of the interrupt).
//
// The rules themselves are the signal machine's (signal_machine.h), what came is the inbox's
// (signal_inbox.h), and which processes belong to the job is /proc's (job_processes.h). This
// unit installs the handlers, turns what came, the clock and the terminal into the machine's
// events, does what its phase asks for, and ends the run: after the log is closed and standard
// error has had what it was owed, by the signal the machine names.
#pragma once

#include "job_processes.h"
#include "signal_inbox.h"
#include "signal_machine.h"

#include <csignal>

// After its input ended with a Ctrl-C held, the run waits for the logged command to end first,
// so that a shell running a script sees the job die of the interrupt whatever the command did
// with it: this long in any case (a shell reaps the command that ended with the input), and then
// for as long as another process of its job that the interrupt reached still runs (one of its
// process group but its ancestors, not ignoring SIGINT, not yet dead; job_processes.h), at most
// until the limit. A filter between the command and the recorder ends the input before the
// command ends.
constexpr long long least_settle_ns = 250LL * 1000 * 1000;
constexpr long long settle_limit_ns = 10LL * 1000 * 1000 * 1000;

// The signals the run may count: SIGINT, SIGHUP, SIGTERM, SIGQUIT (as a PID namespace's init
// only) and SIGCONT (which tells the terminal rule that job control continued the run).
constexpr int job_signal_count = 5;

// The run's signal state, a plain value owned by the run.
struct job_signals {
    signal_machine machine;
    bool held;              // input from another process: SIGINT, SIGHUP and SIGTERM are held
    bool namespace_init;    // a PID namespace's init, whom no default action ends
    bool caught[job_signal_count];  // counted by a handler, in the order above
    inbox_taken taken;      // the inbox's counts already taken
    bool timer_counted;     // the timer signal is counted (the wake and the tick)
    struct sigaction timer_inherited;  // the timer signal's disposition before
    tick_timer tick;
    int terminal;           // the controlling terminal while it is watched; -1 if not
    long long terminal_look;  // when the terminal is next looked at (ns)
    sigset_t inherited_mask;
};

// Installs the counting handlers for the opening of the log, where the input comes from
// another process or the run is a PID namespace's init (elsewhere it touches nothing): over
// every default disposition of the signals above, never over an ignore; those of them that the
// parent blocked are unblocked, but for one it left pending, which stays pending until the
// signals are held. A signal then ends the wait for a FIFO's reader with EINTR.
// Returns the state in phase `opening`. errno may be changed.
job_signals catch_job_signals();

// Once the log is open: when the input comes from another process, the signals are held from
// here on (and unblocked, whatever the parent blocked); otherwise the inherited dispositions
// come back, except as a PID namespace's init. What came during the open is then taken.
// errno may be changed.
void hold_job_signals(job_signals& signals);

// Whether a handler has run since take_signals last looked. For the copy's calls, to stop and
// look after one that a signal cut short.
bool job_signal_came();

// Takes what came, the deadlines and the terminal through the machine. Returns true when the
// phase is `ending`: the copy stops now. Cheap when nothing came and nothing is held.
// errno may be changed.
bool take_signals(job_signals& signals);

// How long the run may wait for its input before it must look again (a deadline, or the
// terminal), in milliseconds; -1 when no look is due. So that the rules hold even where the
// system refused the run a timer. errno may be changed.
int look_timeout_ms(const job_signals& signals);

// Ends the run: by the signal of an `ending` phase, or else, at the end of the copy, by the
// lowest-numbered held signal that came (after the settle for SIGINT); with none, gives the
// dispositions, the timers and the mask back and returns `status`. As a PID namespace's init,
// which no signal ends, returns 128 + the signal's number instead. errno may be changed.
int end_job_signals(job_signals& signals, int status);
