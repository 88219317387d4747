// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "signal_machine.h"

#include <algorithm>
#include <csignal>

namespace {

using phase = run_phase;

constexpr unsigned hold = act_hold;
constexpr unsigned open_window = act_open_window;
constexpr unsigned close_window = act_close_window;
constexpr unsigned start_grace = act_start_grace;
constexpr unsigned watch = act_watch;
constexpr unsigned unwatch = act_unwatch;

// A cell that ends the recording by the event's signal.
constexpr run_cell ends = {phase::ending, act_end};

// A cell no events reach: no deadline runs there, or the terminal is not watched there.
constexpr run_cell never = {phase::ending, act_unreachable};

// A cell that stays in `p`, with `actions`.
constexpr run_cell stay(run_phase p, unsigned actions = act_none)
{
    return {p, actions};
}

// The whole of the signal rules: for each phase (a row) what each event (a column) does.
// Entering `ending` stops every deadline and the watch. Once there, signals change nothing.
constexpr run_cell table[run_phase_count][run_event_count] = {
    // interrupt, terminal_interrupt, hang_up, terminate, quit, continued,
    // window_over, grace_over, terminal_away
    /* opening: the wait for a FIFO's reader ends by any of them */
    {ends, ends, ends, ends, ends, stay(phase::opening),
     never, never, never},
    /* unheld: as a PID namespace's init, whom no default action ends */
    {ends, ends, ends, ends, ends, stay(phase::unheld),
     never, never, never},
    /* recording */
    {{phase::interrupt_window, hold | open_window},
     {phase::interrupt_window, hold | open_window | watch},
     stay(phase::recording, hold), {phase::terminating, hold | start_grace}, ends,
     stay(phase::recording),
     never, never, never},
    /* interrupt_window: more Ctrl-Cs are the same press */
    {stay(phase::interrupt_window), stay(phase::interrupt_window, watch),
     stay(phase::interrupt_window, hold),
     {phase::terminating_interrupted, hold | close_window | start_grace}, ends,
     stay(phase::interrupt_window, unwatch),
     {phase::interrupted, close_window}, never, ends},
    /* interrupted */
    {ends, ends, stay(phase::interrupted, hold),
     {phase::terminating_interrupted, hold | start_grace}, ends,
     stay(phase::interrupted, unwatch),
     never, never, ends},
    /* terminating: the grace runs */
    {{phase::terminating_interrupted, hold}, {phase::terminating_interrupted, hold | watch},
     stay(phase::terminating, hold), ends, ends, stay(phase::terminating),
     never, ends, never},
    /* terminating_interrupted */
    {ends, ends, stay(phase::terminating_interrupted, hold), ends, ends,
     stay(phase::terminating_interrupted, unwatch),
     never, ends, ends},
    /* ending */
    {stay(phase::ending), stay(phase::ending), stay(phase::ending), stay(phase::ending),
     stay(phase::ending), stay(phase::ending),
     never, never, never},
};

// The held signal that an event brings, as an index of signal_machine::came; -1 for none.
int held_index(run_event event)
{
    switch (event) {
    case run_event::interrupt:
    case run_event::terminal_interrupt:
        return 0;
    case run_event::hang_up:
        return 1;
    case run_event::terminate:
        return 2;
    default:
        return -1;
    }
}

// The signal that an event which ends the recording ends it by.
int signal_of(run_event event)
{
    switch (event) {
    case run_event::interrupt:
    case run_event::terminal_interrupt:
    case run_event::terminal_away:
        return SIGINT;
    case run_event::hang_up:
        return SIGHUP;
    case run_event::terminate:
    case run_event::grace_over:
        return SIGTERM;
    case run_event::quit:
        return SIGQUIT;
    case run_event::continued:
    case run_event::window_over:
        break;
    }
    return 0;
}

constexpr int held_signals[held_signal_count] = {SIGINT, SIGHUP, SIGTERM};

}  // namespace

run_cell cell_of(run_phase from, run_event event)
{
    return table[static_cast<int>(from)][static_cast<int>(event)];
}

void start_recording(signal_machine& machine, bool held)
{
    if (machine.phase == phase::opening)
        machine.phase = held ? phase::recording : phase::unheld;
}

run_phase step(signal_machine& machine, run_event event, long long now)
{
    const run_cell cell = cell_of(machine.phase, event);
    if ((cell.actions & act_unreachable) != 0)
        return machine.phase;
    const int held = held_index(event);
    if ((cell.actions & act_hold) != 0 && held >= 0)
        machine.came[held] = true;
    if ((cell.actions & act_open_window) != 0)
        machine.window_end = now + interrupt_window_ns;
    if ((cell.actions & act_close_window) != 0)
        machine.window_end = -1;
    if ((cell.actions & act_start_grace) != 0)
        machine.grace_end = now + term_grace_ns;
    if ((cell.actions & act_watch) != 0)
        machine.terminal_watched = true;
    if ((cell.actions & act_unwatch) != 0)
        machine.terminal_watched = false;
    if ((cell.actions & act_end) != 0) {
        machine.ending_signal = signal_of(event);
        machine.window_end = -1;
        machine.grace_end = -1;
        machine.terminal_watched = false;
    }
    machine.phase = cell.to;
    return machine.phase;
}

bool due_deadline(const signal_machine& machine, long long now, run_event& event)
{
    const bool window_due = machine.window_end >= 0 && now >= machine.window_end;
    const bool grace_due = machine.grace_end >= 0 && now >= machine.grace_end;
    if (window_due && (!grace_due || machine.window_end <= machine.grace_end)) {
        event = run_event::window_over;
        return true;
    }
    if (grace_due) {
        event = run_event::grace_over;
        return true;
    }
    return false;
}

long long next_deadline(const signal_machine& machine)
{
    if (machine.window_end < 0)
        return machine.grace_end;
    if (machine.grace_end < 0)
        return machine.window_end;
    return std::min(machine.window_end, machine.grace_end);
}

std::size_t events_of(const signal_arrivals& arrivals, run_event (&events)[most_arrival_events])
{
    const run_event interrupt =
        arrivals.interrupt_from_terminal ? run_event::terminal_interrupt : run_event::interrupt;
    const struct {
        int count;
        run_event event;
    } kinds[] = {{arrivals.interrupts, interrupt},
                 {arrivals.hang_ups, run_event::hang_up},
                 {arrivals.terms, run_event::terminate},
                 {arrivals.quits, run_event::quit},
                 {arrivals.continues, run_event::continued}};
    std::size_t count = 0;
    for (const auto& kind : kinds) {
        for (int i = 0; i < std::min(kind.count, 2); ++i)
            events[count++] = kind.event;
    }
    return count;
}

bool take_arrivals(signal_machine& machine, const signal_arrivals& arrivals, long long now)
{
    run_event events[most_arrival_events];
    const std::size_t count = events_of(arrivals, events);
    for (std::size_t i = 0; i < count; ++i)
        (void)step(machine, events[i], now);
    // At most the window and then the grace, so that a deadline no cell takes cannot spin.
    run_event due = run_event::window_over;
    for (int deadlines = 0; deadlines < 2 && due_deadline(machine, now, due); ++deadlines)
        (void)step(machine, due, now);
    return machine.phase == phase::ending;
}

bool holds_something(run_phase p)
{
    return p == phase::interrupt_window || p == phase::interrupted || p == phase::terminating ||
           p == phase::terminating_interrupted;
}

int end_signal(const signal_machine& machine)
{
    if (machine.phase == phase::ending)
        return machine.ending_signal;
    int lowest = 0;
    for (std::size_t i = 0; i < held_signal_count; ++i) {
        if (machine.came[i] && (lowest == 0 || held_signals[i] < lowest))
            lowest = held_signals[i];
    }
    return lowest;
}
