// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signal rules of a run, as one state machine (signal_machine.cpp): events and times in;
// the phase, the deadlines and the signal the run ends by out. It makes no system call: the
// run's side (job_signals.h) turns what the handlers counted, the clock and the terminal into
// events, and does what the machine's state asks for (a timer while a deadline runs, a look at
// the terminal while it is watched).
//
// The rules in words. While the input comes from another process, the signals that stop a job
// are held until the input ends, and the run then ends by them: a Ctrl-C opens a window of a
// second in which more are the same press, after which another Ctrl-C ends the recording at
// once; a SIGTERM gives the command a grace, which a second SIGTERM or its end cuts short, and
// so does any Ctrl-C after one held during the grace; SIGHUP is held wherever the run holds.
// A Ctrl-C from the terminal also ends the recording once the terminal has gone to a process
// that waits for the run (no key can reach the run any more), unless job control continued the
// run since (it is then a background job, which the terminal can still reach). During the open,
// and where nothing is held (a PID namespace's init), any of the signals ends the run.
#pragma once

#include <cstddef>

// A second Ctrl-C this long after the first ends the recording at once; one sooner is taken
// for the same press.
constexpr long long interrupt_window_ns = 1000LL * 1000 * 1000;

// How long a recording goes on after a SIGTERM while its input stays open, for the logged
// command to clean up when the whole job was told to stop: as long as the common stop timeouts
// give (a container's 10 s, a CI runner's cancel, an orchestrator's 30 s).
constexpr long long term_grace_ns = 30 * interrupt_window_ns;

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

// What can happen to a run. The end of the input is no event: it ends the copy in every phase,
// and the run then ends by end_signal.
enum class run_event {
    interrupt,           // SIGINT sent with kill
    terminal_interrupt,  // SIGINT from the terminal: Ctrl-C
    hang_up,             // SIGHUP
    terminate,           // SIGTERM
    quit,                // SIGQUIT, caught only as a PID namespace's init
    continued,           // SIGCONT: job control continued the run (`bg`, `fg`)
    window_over,         // the interrupt's window has passed
    grace_over,          // the SIGTERM's grace has passed
    terminal_away,       // the watched terminal went to a process that waits for the run
};

constexpr int run_phase_count = static_cast<int>(run_phase::ending) + 1;
constexpr int run_event_count = static_cast<int>(run_event::terminal_away) + 1;

// What a cell of the table does besides moving to its phase, as bits. An `act_unreachable` cell
// cannot be reached from any start by any events (the tests prove it); the machine stays put.
enum run_action : unsigned {
    act_none = 0,
    act_hold = 1U << 0,          // the event's signal is held: the run ends by it at the end
    act_open_window = 1U << 1,   // the interrupt's window starts now
    act_close_window = 1U << 2,  // the window is over
    act_start_grace = 1U << 3,   // the SIGTERM's grace starts now
    act_watch = 1U << 4,         // the terminal is watched from now on
    act_unwatch = 1U << 5,       // the terminal is no longer watched
    act_end = 1U << 6,           // the recording ends by the event's signal; deadlines stop
    act_unreachable = 1U << 7,
};

// One cell of the table: where an event leads from a phase, and what it does.
struct run_cell {
    run_phase to;
    unsigned actions;  // run_action bits
};

// The signals the run holds, in this order: SIGINT, SIGHUP, SIGTERM.
constexpr std::size_t held_signal_count = 3;

// A run's signal state: a plain value, owned by the run.
struct signal_machine {
    run_phase phase;
    bool came[held_signal_count];  // SIGINT, SIGHUP, SIGTERM came and are held
    long long window_end;          // when the interrupt's window ends (ns); -1 when none runs
    long long grace_end;           // when the SIGTERM's grace ends (ns); -1 when none runs
    bool terminal_watched;         // a Ctrl-C came from the terminal, and no continue since
    int ending_signal;             // in `ending`: the signal that ends the run
};

constexpr signal_machine new_signal_machine = {run_phase::opening, {}, -1, -1, false, 0};

// The table's cell for `event` in phase `from`.
run_cell cell_of(run_phase from, run_event event);

// The phase that the recording starts in once the log is open: `recording` when the input
// comes from another process and the signals are held, else `unheld`. Only from `opening`.
void start_recording(signal_machine& machine, bool held);

// Moves `machine` by `event` at `now` (ns) through its cell. Returns the new phase.
run_phase step(signal_machine& machine, run_event event, long long now);

// Whether a deadline has passed at `now`; if so, `event` is the earlier one's event.
bool due_deadline(const signal_machine& machine, long long now, run_event& event);

// The earliest deadline still to come (ns), or -1 when none runs.
long long next_deadline(const signal_machine& machine);

// What the handlers counted since the run last looked.
struct signal_arrivals {
    int interrupts = 0;
    bool interrupt_from_terminal = false;  // the last SIGINT came from the terminal
    int hang_ups = 0;
    int terms = 0;
    int quits = 0;
    int continues = 0;
};

// The most events that one look's arrivals make: two of each signal.
constexpr std::size_t most_arrival_events = 10;

// The events that `arrivals` make, in the order the run takes them: SIGINT, SIGHUP, SIGTERM,
// SIGQUIT, then SIGCONT, so that a continue that came in the same look as a Ctrl-C errs on
// holding. Two of a kind at once act as two; more add nothing. Returns how many it wrote.
std::size_t events_of(const signal_arrivals& arrivals, run_event (&events)[most_arrival_events]);

// Takes one look's arrivals at `now`, then the deadlines that passed by then. What came since
// the last look came at an unknown time before now, so it is taken before a deadline that may
// have passed meanwhile: a Ctrl-C at the window's end counts as the same press, which errs on
// holding. Returns true when the phase is `ending`.
bool take_arrivals(signal_machine& machine, const signal_arrivals& arrivals, long long now);

// Whether something is held, so that deadlines may run.
bool holds_something(run_phase phase);

// The signal that the run ends by once its copy is over: the ending signal in `ending`, else
// the lowest-numbered held signal that came, as the kernel would deliver them; 0 for none.
int end_signal(const signal_machine& machine);
