// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job (job_signals.cpp): an interrupt or a hang-up from the terminal, a
// SIGTERM to the job's process group. When the input comes from another process, that process
// gets the same signal and decides how to end; were the recorder to die first, its last words
// (make deleting a half-written target) would meet a broken pipe and kill it. So the signals
// are held until the input ends, and the run then ends by them, as the job was told to (a
// shell stops its script only when the job died of the interrupt).
//
// The handlers only count what came. Everything else happens in ordinary code, in one state
// machine: take_signals turns what came, the run's own timer and the terminal into events, and
// one table (job_signals.cpp) says what each event does in each phase. So the run always ends
// in the same place, after the log is closed and standard error has had what it was owed.
// SIGALRM and alarm() are never touched: the run's timer is a POSIX timer of its own.
#pragma once

#include <csignal>
#include <ctime>

// How long a recording goes on after a SIGTERM while its input stays open, for the logged
// command to clean up when the whole job was told to stop: as long as the common stop timeouts
// give (a container's 10 s, a CI runner's cancel, an orchestrator's 30 s). After that it ends
// by SIGTERM whatever its input does.
constexpr unsigned term_grace_seconds = 30;

// A second Ctrl-C this long after the first ends the recording at once; one sooner is taken
// for the same press.
constexpr unsigned interrupt_window_seconds = 1;

// The run's timer ticks this often while a signal is held: it times the window and the grace,
// and watches the terminal. A signal that came between two calls is looked at within moments
// whatever the phase: its handler arms a one-shot wake on the same timer signal.
constexpr long tick_ms = 250;

// After its input ended with a Ctrl-C held, the run waits for the logged command to end first,
// so that a shell running a script sees the job die of the interrupt whatever the command did
// with it: this long in any case (a shell reaps the command that ended with the input), and then
// for as long as another process of its job that the interrupt reached still runs (one of its
// process group but its ancestors, not ignoring SIGINT, not yet dead; job_processes.h), at most
// until the limit. A filter between the command and the recorder ends the input before the
// command ends.
constexpr long least_settle_ms = 250;
constexpr long settle_limit_ms = 10000;

// Where the run is. The copy goes on in every phase but `ending`.
enum class run_phase {
    opening,                  // the log is being opened (a FIFO's open waits for a reader)
    unheld,                   // input from a file, a terminal or a device: nothing is held
    recording,                // input from another process, nothing came yet
    interrupt_window,         // a Ctrl-C is held; more within the window are the same press
    interrupted,              // a Ctrl-C is held; another one ends the recording
    terminating,              // a SIGTERM is held, its grace runs
    terminating_interrupted,  // a SIGTERM and a Ctrl-C are held; another of either ends it
    ending,                   // the recording ends now, by `ending_signal`
};

// What can happen to a run. The end of the input is no event here: it ends the copy in every
// phase, and end_job_signals then ends the run by what is held.
enum class run_event {
    interrupt,      // SIGINT
    hang_up,        // SIGHUP
    terminate,      // SIGTERM
    quit,           // SIGQUIT, caught only as a PID namespace's init
    window_over,    // the interrupt's window has passed
    grace_over,     // the SIGTERM's grace has passed
    terminal_away,  // the terminal that sent the Ctrl-C has been handed to another job
};

constexpr int run_phase_count = static_cast<int>(run_phase::ending) + 1;
constexpr int run_event_count = static_cast<int>(run_event::terminal_away) + 1;

// The signals the run counts (SIGINT, SIGHUP, SIGTERM, SIGQUIT), and those of them it holds.
constexpr int job_signal_count = 4;
constexpr int held_signal_count = 3;

// The run's signal state, a plain value owned by the run.
struct job_signals {
    run_phase phase;
    bool held;             // input from another process: SIGINT, SIGHUP and SIGTERM are held
    bool namespace_init;   // a PID namespace's init, whom no default action ends
    bool caught[job_signal_count];  // SIGINT, SIGHUP, SIGTERM, SIGQUIT: counted by a handler
    bool came[held_signal_count];   // SIGINT, SIGHUP, SIGTERM came and were held
    int ending_signal;     // in `ending`: the signal that ends the run
    int taken[job_signal_count + 1];  // the handlers' counts already taken, and the ticks
    bool interrupt_from_terminal;  // a Ctrl-C came from the terminal, not from kill
    long long window_end;  // monotonic ns; -1 when no window runs
    long long grace_end;   // monotonic ns; -1 when no grace runs
    long long last_look;   // monotonic ns: when take_signals last took what came
    int terminal;          // the controlling terminal, watched after its Ctrl-C; -1 if not
    bool timer_made;
    bool ticking;
    timer_t timer;
    bool tick_caught;                 // the timer signal is counted (the ticks and the wake)
    struct sigaction tick_inherited;  // the timer signal's disposition before the run counted it
    sigset_t inherited_mask;
};

// Installs the counting handlers for the opening of the log: over every default disposition
// of SIGINT, SIGHUP and SIGTERM (and SIGQUIT as a PID namespace's init), never over an ignore,
// without changing their mask; the run's timer signal is counted and unblocked. A signal then
// ends the wait for a FIFO's reader with EINTR.
// Returns the state in phase `opening`. errno may be changed.
job_signals catch_job_signals();

// Once the log is open: when standard input is a pipe, a FIFO or a socket, the signals are
// held from here on (and unblocked, whatever the parent blocked); otherwise the inherited
// dispositions come back, except as a PID namespace's init. What came during the open is then
// taken. errno may be changed.
void hold_job_signals(job_signals& signals);

// Whether a handler has run since take_signals last looked. For the copy's calls, to stop and
// look after one that a signal cut short.
bool job_signal_came();

// Takes what the handlers counted, the clock and the terminal through the table. Returns true
// when the phase is `ending`: the copy stops now. Cheap when nothing came. errno may be changed.
bool take_signals(job_signals& signals);

// Ends the run: by the signal of an `ending` phase, or else, at the end of the input, by the
// lowest-numbered held signal that came (after the settle for SIGINT); with none, gives the
// dispositions, the timer and the mask back and returns `status`. As a PID namespace's init,
// which no signal ends, returns 128 + the signal's number instead. errno may be changed.
int end_job_signals(job_signals& signals, int status);
