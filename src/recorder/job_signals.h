// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job (job_signals.cpp): an interrupt or a hang-up from the terminal, a
// SIGTERM to the job's process group. When the input comes from another process, that process
// gets the same signal and decides how to end; were the recorder to die first, its last words
// (make deleting a half-written target) would meet a broken pipe and kill it. So the signals
// are held until the input ends, and the run then ends by them, as the job was told to (a
// shell stops its script only when the job died of the interrupt). SIGINT and SIGHUP are
// blocked, which costs nothing per chunk; SIGTERM is caught, so that a SIGTERM to the recorder
// alone ends the recording within its grace. With input from a terminal, file or device, and
// for every other signal, the inherited disposition stands: Ctrl-C ends the recording at once
// there, and Ctrl-\ always does.
#pragma once

#include <csignal>

// How long a recording goes on after a SIGTERM, for the logged command to clean up when the
// whole job was told to stop; after that it ends by SIGTERM whatever its input does.
constexpr unsigned term_grace_seconds = 3;

// Holds SIGINT, SIGHUP and SIGTERM back when standard input is a pipe, a FIFO or a socket;
// a signal inherited ignored stays ignored. Returns true when they are held back;
// `inherited_mask` then holds the signal mask to give back at the end. errno may be changed.
bool defer_job_signals(sigset_t& inherited_mask);

// Ends the process by a held-back signal that came during the run, if any; otherwise gives
// back the inherited disposition and mask, and returns. A SIGTERM that comes while it runs is
// not lost. errno may be changed.
void end_by_deferred_signal(const sigset_t& inherited_mask);
