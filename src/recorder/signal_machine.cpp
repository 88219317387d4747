// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "signal_machine.h"

#include <algorithm>
#include <iterator>

namespace {

// Turns caught signals, passed deadlines and the loss of the terminal into changes of one
// signal_machine value, then reads the next deadline and the final signal back from it. The
// functions keep no state of their own. An early end goes through end_by, after which take_signal
// returns at once and the cleared fields leave the other steps nothing to act on.
constexpr bool lowest_numbered_first()
{
    for (int i = 1; i < job_signal_count; ++i) {
        if (job_signal_list[i - 1].number >= job_signal_list[i].number)
            return false;
    }
    return true;
}
static_assert(lowest_numbered_first(), "end_signal takes the first held signal for the lowest");

// What a grace's end and a watched terminal end the recording by.
constexpr int grace_signal = SIGTERM;
constexpr int terminal_signal = SIGINT;

// Entering `ending` stops every deadline and the watch: once there, nothing changes.
void end_by(signal_machine& machine, int signal_number)
{
    machine.phase = run_phase::ending;
    machine.ending_signal = signal_number;
    std::fill(std::begin(machine.window_end), std::end(machine.window_end), -1);
    machine.grace_end = -1;
    machine.terminal_watched = false;
}

}  // namespace

int job_signal_index(int signal_number)
{
    for (int i = 0; i < job_signal_count; ++i) {
        if (job_signal_list[i].number == signal_number)
            return i;
    }
    return -1;
}

void start_recording(signal_machine& machine, bool held)
{
    // A signal taken during the open has already moved the phase to `ending`, which must not be
    // overwritten.
    if (machine.phase == run_phase::opening)
        machine.phase = held ? run_phase::recording : run_phase::unheld;
}

void take_signal(signal_machine& machine, int index, bool from_terminal, long long now)
{
    const job_signal& signal = job_signal_list[index];
    if (machine.phase == run_phase::ending)
        return;
    // Handled before the phase test below, so that a SIGCONT during the open or in `unheld` does
    // not end the run.
    if (signal.rule == signal_rule::resume) {
        machine.terminal_watched = false;
        return;
    }
    if (machine.phase != run_phase::recording || signal.rule == signal_rule::end) {
        end_by(machine, signal.number);
        return;
    }
    if (signal.rule == signal_rule::hold) {
        machine.came[index] = true;
        return;
    }
    // A press: the first holds, one within its window is the same press, a later one ends.
    if (machine.came[index] && machine.window_end[index] < 0) {
        end_by(machine, signal.number);
        return;
    }
    if (!machine.came[index]) {
        machine.came[index] = true;
        // Only take_deadlines closes this window. A SIGINT at 5 s sets 6 s: one at 5.4 s changes
        // nothing, one taken after take_deadlines ran at 6 s ends the recording.
        machine.window_end[index] = now + press_window_ns;
        if (signal.rule == signal_rule::press_grace)
            machine.grace_end = now + term_grace_ns;
    }
    if (from_terminal)
        machine.terminal_watched = true;
}

void take_deadlines(signal_machine& machine, long long now)
{
    // `came` stays set: with the window back at -1, it marks the next press as a later one.
    std::replace_if(
        std::begin(machine.window_end), std::end(machine.window_end),
        [now](long long end) { return end >= 0 && now >= end; }, -1);
    if (machine.grace_end >= 0 && now >= machine.grace_end)
        end_by(machine, grace_signal);
}

void take_terminal_away(signal_machine& machine)
{
    if (machine.terminal_watched)
        end_by(machine, terminal_signal);
}

void end_of_input(signal_machine& machine)
{
    machine.grace_end = -1;
}

long long next_deadline(const signal_machine& machine)
{
    long long next = machine.grace_end;
    for (const long long end : machine.window_end) {
        // Without this test, a -1 would win the minimum and hide a running deadline.
        if (end >= 0)
            next = next < 0 ? end : std::min(next, end);
    }
    return next;
}

int end_signal(const signal_machine& machine)
{
    // This need not be the lowest: with SIGHUP held, a late second SIGINT still gives SIGINT.
    if (machine.phase == run_phase::ending)
        return machine.ending_signal;
    for (int i = 0; i < job_signal_count; ++i) {
        if (machine.came[i])
            return job_signal_list[i].number;
    }
    return 0;
}
