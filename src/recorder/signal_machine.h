// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signal rules of a run (signal_machine.cpp): what came, the time and the terminal in; the
// phase, the deadlines and the signal the run ends by out. It makes no system call: the run's
// side (job_signals.h) brings the signals that the handlers counted (signal_inbox.h), the
// clock and the terminal, and does what the state asks for.
//
// The rules in words. While the input comes from another process, the signals that stop a job
// are held until the input ends, and the run then ends by the lowest-numbered of them. SIGINT
// and SIGTERM follow one rule, a press: the first is held and opens a window of a second, in
// which another of its kind is the same press (a quick double Ctrl-C, or the copy of a SIGTERM
// that a relaying parent such as sudo sends a moment later); one after the window ends the
// recording at once. A SIGTERM also starts a grace, whose end ends the recording. SIGHUP is
// only held. A Ctrl-C from the terminal also ends the recording once the terminal has gone to a
// process that waits for the run (no key can reach the run any more), unless job control has
// continued the run since (it is then a background job, which the terminal can still reach).
// During the open, and where nothing is held (a PID namespace's init), each of them ends the run.
#pragma once

#include <csignal>
#include <cstddef>

// A second SIGINT or SIGTERM this long after the first ends the recording at once; one sooner
// is taken for the same press.
constexpr long long press_window_ns = 1000LL * 1000 * 1000;

// How long a recording goes on after a SIGTERM while its input stays open, for the logged
// command to clean up when the whole job was told to stop: as long as the common stop timeouts
// give (a container's 10 s, a CI runner's cancel, an orchestrator's 30 s).
constexpr long long term_grace_ns = 30 * press_window_ns;

// What a signal does to a recording whose input comes from another process.
enum class signal_rule {
    hold,         // held until the input ends
    press,        // held; another one after the first one's window ends the recording
    press_grace,  // as a press, and the first one starts the grace
    end,          // ends the recording at once; caught only as a PID namespace's init, where
                  // the default action would not end the run
    resume,       // job control continued the run: the terminal is no longer watched
};

struct job_signal {
    int number;
    signal_rule rule;
};

// Every signal the run catches, lowest-numbered first, which is the order the run ends by when
// several are held. Its index in this list is the signal's index everywhere in the recorder.
constexpr job_signal job_signal_list[] = {
    {SIGHUP, signal_rule::hold},  {SIGINT, signal_rule::press},
    {SIGQUIT, signal_rule::end},  {SIGTERM, signal_rule::press_grace},
    {SIGCONT, signal_rule::resume},
};
constexpr int job_signal_count = static_cast<int>(sizeof job_signal_list / sizeof job_signal_list[0]);

// Where the run is. The copy goes on in every phase but `ending`.
enum class run_phase {
    opening,    // the log is being opened (a FIFO's open waits for a reader)
    unheld,     // input from a file, a terminal or a device: nothing is held
    recording,  // input from another process: the signals are held
    ending,     // the recording ends now, by `ending_signal`
};

// A run's signal state: a plain value, owned by the run. Times are on the monotonic clock (ns).
struct signal_machine {
    run_phase phase;
    bool came[job_signal_count];            // held: the run ends by the lowest that came
    long long window_end[job_signal_count]; // a press's window; -1 when none runs
    long long grace_end;                    // -1 when no grace runs
    bool terminal_watched;                  // a Ctrl-C came from the terminal, no continue since
    int ending_signal;                      // in `ending`: the signal that ends the run
};

// A machine in `opening`, with nothing held and no deadline.
constexpr signal_machine new_signal_machine = [] {
    signal_machine machine{run_phase::opening, {}, {}, -1, false, 0};
    for (long long& end : machine.window_end)
        end = -1;
    return machine;
}();

// The index of `signal_number` in job_signal_list, or -1 when the run does not catch it.
int job_signal_index(int signal_number);

// The phase that the recording starts in once the log is open: `recording` when the signals
// are held, else `unheld`. Only from `opening`.
void start_recording(signal_machine& machine, bool held);

// Takes signal `index` of job_signal_list, which came before `now`; `from_terminal` tells a
// SIGINT that the terminal sent (a Ctrl-C) from one sent with kill.
void take_signal(signal_machine& machine, int index, bool from_terminal, long long now);

// Takes the deadlines that passed by `now`: a window closes, a grace's end ends the recording.
// A look takes the signals that came first, as they came at an unknown time before it: a
// second Ctrl-C seen at the window's end is the same press, which errs on holding.
void take_deadlines(signal_machine& machine, long long now);

// Takes the news that the watched terminal has gone to a process that waits for the run.
void take_terminal_away(signal_machine& machine);

// Once the input has ended the grace has nothing left to cut short: it stops, so that the run
// still ends by the lowest-numbered signal it held, whenever it ends.
void end_of_input(signal_machine& machine);

// The earliest deadline still to come (ns), or -1 when none runs.
long long next_deadline(const signal_machine& machine);

// The signal that the run ends by: the ending signal in `ending`, else the lowest-numbered held
// signal that came; 0 for none.
int end_signal(const signal_machine& machine);
