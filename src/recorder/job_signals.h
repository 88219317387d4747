// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job (job_signals.cpp): an interrupt or a hang-up from the terminal, a
// SIGTERM to the job's process group. When the input comes from another process, that process
// gets the same signal and decides how to end; were the recorder to die first, its last words
// (make deleting a half-written target) would meet a broken pipe and kill it. So the signals
// are held until the input ends, and the run then ends by them, as the job was told to (a
// shell stops its script only when the job died of the interrupt). SIGHUP is blocked; SIGINT
// and SIGTERM are caught, so that a later Ctrl-C or a SIGTERM to the recorder alone still ends
// the recording, at once or within a grace. The state lives in the dispositions themselves:
// the handlers swap one another in, so nothing is kept in memory. With input from a terminal,
// file or device, and for every other signal, the inherited disposition stands, except where
// the recorder is a PID namespace's init, whom the kernel spares every default action: there
// the signals that end a run are caught so that they still do.
#pragma once

#include <csignal>

// How long a recording goes on after a SIGTERM while its input stays open, for the logged
// command to clean up when the whole job was told to stop: as long as the common stop timeouts
// give (a container's 10 s, a CI runner's cancel, an orchestrator's 30 s). After that it ends
// by SIGTERM whatever its input does.
constexpr unsigned term_grace_seconds = 30;

// A second Ctrl-C this long after the first ends the recording at once; one sooner is taken
// for the same press.
constexpr unsigned interrupt_window_seconds = 1;

// How long a run that an interrupt stopped waits after its input ended before it ends by
// SIGINT: the logged command's end comes first, so that a shell running a script sees that the
// job died of the interrupt whatever the command did with it.
constexpr long interrupt_settle_ms = 250;

// What the end of the run needs to know and give back.
struct job_signals {
    bool held;                // SIGINT, SIGHUP and SIGTERM are held back for the run
    sigset_t inherited_mask;  // the signal mask to give back at the end
};

// Holds SIGINT, SIGHUP and SIGTERM back when standard input is a pipe, a FIFO or a socket,
// whatever mask was inherited; a signal inherited ignored stays ignored and is never touched.
// As a PID namespace's init, catches the signals that must end it. Returns what
// end_job_signals needs. errno may be changed.
job_signals hold_job_signals();

// Ends the process by the held-back signal that came during the run, if any (the lowest-
// numbered when several came), after the settle time for SIGINT; gives the dispositions and
// the mask back otherwise. Returns `status` when no signal came, or, as a PID namespace's init
// that no signal can end, 128 + the signal's number. Signals that come while it runs are not
// lost. errno may be changed.
int end_job_signals(const job_signals& signals, int status);
