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
// (signal_inbox.h), and the job's processes and terminal are job_processes.h's. This unit
// catches the signals, looks at what came, the clock and the terminal, and ends the run: after
// the log is closed and standard error has had what it was owed, by the signal the machine
// names.
#pragma once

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

// The run's signal state, a plain value owned by the run.
struct job_signals {
    signal_machine machine;
    bool input_from_process;  // a pipe, a FIFO or a socket: the signals are held
    sigset_t caught;          // the signals caught for the run, the wake's among them
    bool wait_before_reads;   // no wake (the system refused a timer): every read needs the
                              // wait for input first, the signals let in only inside it
    inbox_taken taken;        // the inbox's counts already taken
    long long terminal_look;  // when a watched terminal is looked at next (ns)
    sigset_t inherited_mask;
};

// Catches the signals of job_signal_list for the opening of the log (SIGQUIT only as a PID
// namespace's init, whom the default actions spare) over every default disposition, never over
// an ignore; where nothing will be held, only those that the parent blocked, whose default
// action could not end the wait. Those that the parent blocked are let through, but for one it
// left pending, which stays pending until the signals are held. Until hold_job_signals, such
// a signal ends the process at once, by that signal, the wait for a FIFO's reader included.
// Returns the state in phase `opening`. errno may be changed.
job_signals catch_job_signals();

// Once the log is open: where the input comes from another process, the signals are held from
// here on, let through whatever the parent blocked, and the wake is made; as a PID namespace's
// init they stay caught; elsewhere the inherited dispositions and mask come back. errno may be
// changed.
void hold_job_signals(job_signals& signals);

// Looks at what came, the deadlines and the terminal. Returns true when the phase is `ending`:
// the copy stops now. No system call when nothing came and the wake keeps the deadlines.
// errno may be changed.
bool look_at_signals(job_signals& signals);

// Waits until the input has data, or a signal came or a look is due (false, errno EINTR), or
// the wait failed (false, errno from poll). With `wait_before_reads` every read needs it first:
// the signals then come only inside it, so none that came after the last look is missed, and
// it ends at the next deadline. errno may be changed.
bool wait_for_input(const job_signals& signals);

// Ends the run: by the signal of an `ending` phase, or else, at the end of the input, by the
// lowest-numbered held signal that came (after the settle for SIGINT); returns `status` when none
// came. As a PID namespace's init, which no signal ends, returns 128 + the signal's number
// instead. errno may be changed.
int end_job_signals(job_signals& signals, int status);
