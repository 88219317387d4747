// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signal machine, cell by cell, on a clock of the test's own: it makes no system call, so
// a sequence of events at given times is all a case needs. Three checks hold the table:
// - a search from every start through every event that can happen (a deadline's event only
//   while it runs, the terminal's only while it is watched) reaches exactly the cells that the
//   table does not mark unreachable;
// - a table of sequences, each named for the rule it shows, ends where it says;
// - together the sequences reach every reachable cell, so that a cell changed anywhere changes
//   the end of some sequence.
#include "recorder/signal_machine.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <ostream>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using phase = run_phase;
using event = run_event;

constexpr long long ns_per_ms = 1000LL * 1000;

const char* const phase_names[run_phase_count] = {
    "opening", "unheld", "recording", "interrupt_window", "interrupted", "terminating",
    "terminating_interrupted", "ending"};
const char* const event_names[run_event_count] = {
    "interrupt", "terminal_interrupt", "hang_up", "terminate", "quit", "continued",
    "window_over", "grace_over", "terminal_away"};

using cell_key = std::pair<int, int>;  // phase, event

std::string cell_name(const cell_key& cell)
{
    return std::string(phase_names[cell.first]) + " x " + event_names[cell.second];
}

bool marked_reachable(const cell_key& cell)
{
    return (cell_of(static_cast<phase>(cell.first), static_cast<event>(cell.second)).actions &
            act_unreachable) == 0;
}

// Whether `e` can happen to `m` at all: a deadline's event only while the deadline runs, the
// terminal's only while the terminal is watched; a signal at any time.
bool can_happen(const signal_machine& m, event e)
{
    switch (e) {
    case event::window_over:
        return m.window_end >= 0;
    case event::grace_over:
        return m.grace_end >= 0;
    case event::terminal_away:
        return m.terminal_watched;
    default:
        return true;
    }
}

// What of a machine decides its future: its phase, what it holds, which deadlines run, and
// whether it watches the terminal (the times themselves only order the deadlines, and the
// search lets either come first).
std::vector<long long> state_of(const signal_machine& m)
{
    return {static_cast<long long>(m.phase), m.came[0], m.came[1], m.came[2], m.window_end >= 0,
            m.grace_end >= 0, m.terminal_watched, m.ending_signal};
}

TEST(SignalMachine, TableMarksExactlyTheCellsThatCanBeReached)
{
    std::set<cell_key> reached;
    std::set<std::vector<long long>> seen;
    std::queue<signal_machine> todo;
    signal_machine opening = new_signal_machine;
    signal_machine held = new_signal_machine;
    start_recording(held, true);
    signal_machine unheld = new_signal_machine;
    start_recording(unheld, false);
    for (const signal_machine& start : {opening, held, unheld}) {
        if (seen.insert(state_of(start)).second)
            todo.push(start);
    }
    while (!todo.empty()) {
        const signal_machine m = todo.front();
        todo.pop();
        for (int e = 0; e < run_event_count; ++e) {
            if (!can_happen(m, static_cast<event>(e)))
                continue;
            reached.insert({static_cast<int>(m.phase), e});
            signal_machine next = m;
            (void)step(next, static_cast<event>(e), 0);
            if (seen.insert(state_of(next)).second)
                todo.push(next);
        }
    }
    for (int p = 0; p < run_phase_count; ++p) {
        for (int e = 0; e < run_event_count; ++e) {
            const cell_key cell{p, e};
            EXPECT_EQ(marked_reachable(cell), reached.count(cell) == 1)
                << cell_name(cell) << (reached.count(cell) == 1 ? " is reached but marked unreachable"
                                                                 : " is marked reachable but never reached");
        }
    }
}

// An unreachable cell, were it reached after all, changes nothing.
TEST(SignalMachine, UnreachableCellChangesNothing)
{
    signal_machine m = new_signal_machine;
    start_recording(m, true);
    const signal_machine before = m;
    EXPECT_EQ(step(m, event::window_over, 5 * ns_per_ms), phase::recording);
    EXPECT_EQ(state_of(m), state_of(before));
}

// One move of a sequence: an event at a time, or only a look at that time, which takes the
// deadlines that have passed.
struct move {
    long long at_ms;
    bool look_only;
    event what;
};

move at(long long ms, event e)
{
    return {ms, false, e};
}

move look(long long ms)
{
    return {ms, true, event::window_over};
}

enum class start { opening, unheld, recording };

struct sequence_case {
    const char* name;
    start from = start::recording;
    std::vector<move> moves;
    phase ends_in = phase::recording;
    int ends_by = 0;  // end_signal: the signal the run ends by, 0 for none
    bool watched = false;
};

void PrintTo(const sequence_case& c, std::ostream* os)
{
    *os << c.name;
}

// Runs the sequence as the run does (signal_machine.h, take_arrivals): an event through its
// cell; a look through the deadlines that passed by then. Every cell taken goes to `cells`.
// An event that cannot happen where the sequence has it (the terminal's, while it is not
// watched) fails the case: the sequence is not one a run can see.
signal_machine run_sequence(const sequence_case& c, std::set<cell_key>* cells = nullptr)
{
    signal_machine m = new_signal_machine;
    if (c.from != start::opening)
        start_recording(m, c.from == start::recording);
    const auto take = [&](event e, long long now) {
        if (cells != nullptr)
            cells->insert({static_cast<int>(m.phase), static_cast<int>(e)});
        (void)step(m, e, now);
    };
    for (const move& mv : c.moves) {
        const long long now = mv.at_ms * ns_per_ms;
        if (!mv.look_only && !can_happen(m, mv.what)) {
            ADD_FAILURE() << c.name << ": " << event_names[static_cast<int>(mv.what)]
                          << " cannot happen at " << mv.at_ms << " ms in "
                          << phase_names[static_cast<int>(m.phase)];
            continue;
        }
        if (!mv.look_only)
            take(mv.what, now);
        event due = event::window_over;
        for (int i = 0; i < 2 && due_deadline(m, now, due); ++i)
            take(due, now);
    }
    return m;
}

using E = event;
using P = phase;

// The rules, one sequence each, and every cell among them.
const std::vector<sequence_case> sequences = {
    // The open: any of the signals ends the wait for a FIFO's reader; a continue does not.
    {.name = "InterruptEndsTheOpen", .from = start::opening, .moves = {at(0, E::interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "CtrlCEndsTheOpen", .from = start::opening, .moves = {at(0, E::terminal_interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "HangUpEndsTheOpen", .from = start::opening, .moves = {at(0, E::hang_up)},
     .ends_in = P::ending, .ends_by = SIGHUP},
    {.name = "TermEndsTheOpen", .from = start::opening, .moves = {at(0, E::terminate)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "QuitEndsTheOpenOfAnInit", .from = start::opening, .moves = {at(0, E::quit)},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    {.name = "ContinueLeavesTheOpenWaiting", .from = start::opening,
     .moves = {at(0, E::continued)}, .ends_in = P::opening},
    // Unheld, as a PID namespace's init: any of them ends the run; once it ends, nothing more
    // changes its signal.
    {.name = "InterruptEndsAnUnheldInitAndStaysItsEnd", .from = start::unheld,
     .moves = {at(0, E::interrupt), at(1, E::hang_up), at(2, E::terminal_interrupt),
               at(3, E::terminate), at(4, E::quit), at(5, E::continued), at(6, E::interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "CtrlCEndsAnUnheldInit", .from = start::unheld,
     .moves = {at(0, E::terminal_interrupt)}, .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "HangUpEndsAnUnheldInit", .from = start::unheld, .moves = {at(0, E::hang_up)},
     .ends_in = P::ending, .ends_by = SIGHUP},
    {.name = "TermEndsAnUnheldInit", .from = start::unheld, .moves = {at(0, E::terminate)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "QuitEndsAnUnheldInit", .from = start::unheld, .moves = {at(0, E::quit)},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    {.name = "ContinueLeavesAnUnheldInitRecording", .from = start::unheld,
     .moves = {at(0, E::continued)}, .ends_in = P::unheld},
    // Held: each signal ends the run at the end of its input, the lowest-numbered first.
    {.name = "HeldInterruptEndsTheRunAtTheEnd", .moves = {at(0, E::interrupt)},
     .ends_in = P::interrupt_window, .ends_by = SIGINT},
    {.name = "HeldHangUpEndsTheRunAtTheEnd", .moves = {at(0, E::hang_up)},
     .ends_in = P::recording, .ends_by = SIGHUP},
    {.name = "ContinueHoldsNothing", .moves = {at(0, E::continued)}, .ends_in = P::recording},
    {.name = "HangUpBesideAnInterruptIsTheLowestNumbered",
     .moves = {at(0, E::hang_up), at(100, E::interrupt), at(200, E::hang_up), look(1100),
               at(1200, E::hang_up)},
     .ends_in = P::interrupted, .ends_by = SIGHUP},
    // The window: more presses within a second are the same press; one after it ends at once.
    {.name = "SamePressWithinTheWindow",
     .moves = {at(0, E::terminal_interrupt), at(300, E::interrupt), at(600, E::terminal_interrupt),
               look(999)},
     .ends_in = P::interrupt_window, .ends_by = SIGINT, .watched = true},
    {.name = "CtrlCAfterTheWindowEndsAtOnce",
     .moves = {at(0, E::terminal_interrupt), look(1000), at(1500, E::terminal_interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "InterruptAfterTheWindowEndsAtOnce",
     .moves = {at(0, E::interrupt), look(1000), at(2000, E::interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "LateInterruptTakenBeforeTheWindowsEndErrsOnHolding",
     .moves = {at(0, E::interrupt), at(1500, E::interrupt)},
     .ends_in = P::interrupted, .ends_by = SIGINT},
    // The grace: its end or a second SIGTERM ends the recording; a Ctrl-C in it is held, and
    // any Ctrl-C after that one ends it.
    {.name = "GraceEndsTheRecording", .moves = {at(0, E::terminate), look(29999), look(30000)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "SecondTermEndsAtOnce",
     .moves = {at(0, E::terminate), at(100, E::hang_up), at(150, E::continued),
               at(200, E::terminate)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "InterruptInTheGraceIsHeldAndTheNextEnds",
     .moves = {at(0, E::terminate), at(100, E::interrupt), at(150, E::hang_up),
               at(160, E::continued), at(200, E::interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "CtrlCAfterOneHeldInTheGraceEnds",
     .moves = {at(0, E::terminate), at(100, E::interrupt), at(200, E::terminal_interrupt)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "HeldInterruptAndTermEndByTheInterrupt",
     .moves = {at(0, E::terminate), at(100, E::interrupt)},
     .ends_in = P::terminating_interrupted, .ends_by = SIGINT},
    {.name = "TermClosesTheWindowAndItsGraceEnds",
     .moves = {at(0, E::interrupt), at(300, E::terminate), look(1300), look(30300)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "GraceOfATermAfterTheWindowEnds",
     .moves = {at(0, E::interrupt), look(1000), at(1500, E::terminate), look(31499), look(31500)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "TermAfterTheWindowThenASecondTerm",
     .moves = {at(0, E::interrupt), look(1000), at(1500, E::terminate), at(1600, E::terminate)},
     .ends_in = P::ending, .ends_by = SIGTERM},
    // SIGQUIT, caught only as a PID namespace's init, ends the recording in every phase.
    {.name = "QuitEndsTheRecording", .moves = {at(0, E::quit)}, .ends_in = P::ending,
     .ends_by = SIGQUIT},
    {.name = "QuitEndsTheWindow", .moves = {at(0, E::interrupt), at(100, E::quit)},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    {.name = "QuitEndsAfterTheWindow", .moves = {at(0, E::interrupt), look(1000), at(1100, E::quit)},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    {.name = "QuitEndsTheGrace", .moves = {at(0, E::terminate), at(100, E::quit)},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    {.name = "QuitEndsTheGraceWithAnInterrupt",
     .moves = {at(0, E::terminate), at(100, E::interrupt), at(200, E::quit)},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    // The terminal: after a Ctrl-C from it, the terminal gone to a process that waits for the
    // run ends the recording, unless job control continued the run since.
    {.name = "TerminalAwayInTheWindowEnds",
     .moves = {at(0, E::terminal_interrupt), at(300, E::terminal_away)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "TerminalAwayAfterTheWindowEnds",
     .moves = {at(0, E::terminal_interrupt), look(1000), at(1200, E::terminal_away)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "TerminalAwayInTheGraceEnds",
     .moves = {at(0, E::terminate), at(100, E::terminal_interrupt), at(500, E::terminal_away)},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "CtrlCWatchesTheTerminal", .moves = {at(0, E::terminal_interrupt)},
     .ends_in = P::interrupt_window, .ends_by = SIGINT, .watched = true},
    {.name = "CtrlCInTheGraceWatchesTheTerminal",
     .moves = {at(0, E::terminate), at(100, E::terminal_interrupt)},
     .ends_in = P::terminating_interrupted, .ends_by = SIGINT, .watched = true},
    {.name = "ContinueInTheWindowStopsTheTerminalRule",
     .moves = {at(0, E::terminal_interrupt), at(500, E::continued)},
     .ends_in = P::interrupt_window, .ends_by = SIGINT},
    {.name = "ContinueAfterTheWindowStopsTheTerminalRule",
     .moves = {at(0, E::terminal_interrupt), look(1000), at(1100, E::continued)},
     .ends_in = P::interrupted, .ends_by = SIGINT},
    {.name = "ContinueInTheGraceStopsTheTerminalRule",
     .moves = {at(0, E::terminate), at(100, E::terminal_interrupt), at(200, E::continued)},
     .ends_in = P::terminating_interrupted, .ends_by = SIGINT},
    {.name = "ContinueStopsTheTerminalRule",
     .moves = {at(0, E::terminal_interrupt), at(500, E::continued), look(1000),
               at(1100, E::continued)},
     .ends_in = P::interrupted, .ends_by = SIGINT},
    {.name = "CtrlCAfterAContinueWatchesAgain",
     .moves = {at(0, E::terminal_interrupt), at(300, E::continued),
               at(600, E::terminal_interrupt)},
     .ends_in = P::interrupt_window, .ends_by = SIGINT, .watched = true},
    {.name = "InterruptFromKillWatchesNothing", .moves = {at(0, E::interrupt), look(1000)},
     .ends_in = P::interrupted, .ends_by = SIGINT},
};

class SignalSequences : public ::testing::TestWithParam<sequence_case> {};

TEST_P(SignalSequences, EndAsTheRulesSay)
{
    const sequence_case& c = GetParam();
    const signal_machine m = run_sequence(c);
    EXPECT_EQ(phase_names[static_cast<int>(m.phase)], std::string(phase_names[static_cast<int>(c.ends_in)]));
    EXPECT_EQ(end_signal(m), c.ends_by);
    EXPECT_EQ(m.terminal_watched, c.watched);
    if (m.phase == phase::ending) {
        EXPECT_EQ(next_deadline(m), -1) << "a deadline runs on in `ending`";
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, SignalSequences, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<sequence_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(SignalMachine, SequencesReachEveryReachableCell)
{
    std::set<cell_key> reached;
    for (const sequence_case& c : sequences)
        (void)run_sequence(c, &reached);
    for (int p = 0; p < run_phase_count; ++p) {
        for (int e = 0; e < run_event_count; ++e) {
            const cell_key cell{p, e};
            if (marked_reachable(cell)) {
                EXPECT_EQ(reached.count(cell), 1U) << "no sequence reaches " << cell_name(cell);
            } else {
                EXPECT_EQ(reached.count(cell), 0U) << "a sequence reaches " << cell_name(cell)
                                                   << ", which is marked unreachable";
            }
        }
    }
}

// The deadlines: the window a second after the press that opened it, the grace 30 s after the
// SIGTERM, the earlier first; the window does not move with more presses.
TEST(SignalMachine, DeadlinesRunFromWhatStartedThem)
{
    signal_machine m = new_signal_machine;
    start_recording(m, true);
    EXPECT_EQ(next_deadline(m), -1);
    (void)step(m, event::interrupt, 100 * ns_per_ms);
    (void)step(m, event::interrupt, 600 * ns_per_ms);
    EXPECT_EQ(m.window_end, 100 * ns_per_ms + interrupt_window_ns);
    EXPECT_EQ(next_deadline(m), m.window_end);
    event due = event::grace_over;
    EXPECT_FALSE(due_deadline(m, m.window_end - 1, due));
    EXPECT_TRUE(due_deadline(m, m.window_end, due));
    EXPECT_EQ(due, event::window_over);

    signal_machine t = new_signal_machine;
    start_recording(t, true);
    (void)step(t, event::terminate, 7 * ns_per_ms);
    (void)step(t, event::interrupt, 9 * ns_per_ms);
    EXPECT_EQ(t.grace_end, 7 * ns_per_ms + term_grace_ns) << "the grace moved";
    EXPECT_EQ(t.window_end, -1);
    EXPECT_EQ(next_deadline(t), t.grace_end);
}

// What one look's counts make: two of a kind at once act as two and more add nothing; the
// interrupt is the terminal's when the last one came from it; a continue comes last.
struct arrivals_case {
    const char* name;
    signal_arrivals arrivals;
    std::vector<event> events;
};

void PrintTo(const arrivals_case& c, std::ostream* os)
{
    *os << c.name;
}

class Arrivals : public ::testing::TestWithParam<arrivals_case> {};

TEST_P(Arrivals, MakeTheirEventsInOrder)
{
    const arrivals_case& c = GetParam();
    run_event events[most_arrival_events];
    const std::size_t count = events_of(c.arrivals, events);
    EXPECT_EQ(std::vector<event>(events, events + count), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Arrivals,
    ::testing::Values(
        arrivals_case{"None", {}, {}},
        arrivals_case{"ManyInterruptsActAsTwo", {.interrupts = 7}, {E::interrupt, E::interrupt}},
        arrivals_case{"CtrlC", {.interrupts = 1, .interrupt_from_terminal = true},
                      {E::terminal_interrupt}},
        arrivals_case{"SignalsInTheirOrderContinueLast",
                      {.interrupts = 1, .hang_ups = 1, .terms = 3, .quits = 1, .continues = 2},
                      {E::interrupt, E::hang_up, E::terminate, E::terminate, E::quit,
                       E::continued, E::continued}},
        arrivals_case{"ContinueAfterACtrlCOfTheSameLook",
                      {.interrupts = 1, .interrupt_from_terminal = true, .continues = 1},
                      {E::terminal_interrupt, E::continued}}),
    [](const ::testing::TestParamInfo<arrivals_case>& param_info) {
        return std::string(param_info.param.name);
    });

// take_arrivals as the run calls it: what came is taken before the deadlines that passed by
// then, so a Ctrl-C first seen after the window's end is the same press; seen after a look at
// the window's end, it is a second one.
TEST(SignalMachine, ArrivalsComeBeforeTheDeadlinesOfTheSameLook)
{
    signal_machine late = new_signal_machine;
    start_recording(late, true);
    EXPECT_FALSE(take_arrivals(late, {.interrupts = 1}, 0));
    EXPECT_FALSE(take_arrivals(late, {.interrupts = 1}, 1500 * ns_per_ms));
    EXPECT_EQ(late.phase, phase::interrupted);

    signal_machine looked = new_signal_machine;
    start_recording(looked, true);
    EXPECT_FALSE(take_arrivals(looked, {.interrupts = 1}, 0));
    EXPECT_FALSE(take_arrivals(looked, {}, 1000 * ns_per_ms));
    EXPECT_TRUE(take_arrivals(looked, {.interrupts = 1}, 1500 * ns_per_ms));
    EXPECT_EQ(end_signal(looked), SIGINT);

    signal_machine grace = new_signal_machine;
    start_recording(grace, true);
    EXPECT_FALSE(take_arrivals(grace, {.terms = 1}, 0));
    EXPECT_TRUE(take_arrivals(grace, {}, term_grace_ns));
    EXPECT_EQ(end_signal(grace), SIGTERM);
}

}  // namespace

// The map of the machine for its readers, doc/signal_machine.md (DUALSINK_SIGNAL_MAP), against
// the code: its table of cells must be cell_of's, and its table of sequences must name, for each
// cell, the first sequence of `sequences` that takes it. On a mismatch the test prints both
// tables as the code has them, ready to replace the map's.
#include <fstream>
#include <iostream>
#include <map>

namespace {

const char* const map_cells_heading = "## The table";
const char* const map_sequences_heading = "## The sequence that reaches each cell";

// What a cell of the map says of `cell`: its phase and actions, or `unreachable`.
std::string map_text(const run_cell& cell)
{
    if ((cell.actions & act_unreachable) != 0)
        return "unreachable";
    const struct {
        run_action bit;
        const char* name;
    } names[] = {{act_hold, "hold"},         {act_open_window, "open_window"},
                 {act_close_window, "close_window"}, {act_start_grace, "start_grace"},
                 {act_watch, "watch"},       {act_unwatch, "unwatch"},
                 {act_end, "end"}};
    std::string text = phase_names[static_cast<int>(cell.to)];
    const char* separator = ": ";
    for (const auto& action : names) {
        if ((cell.actions & action.bit) != 0) {
            text += separator;
            text += action.name;
            separator = ", ";
        }
    }
    return text;
}

// The cells of a Markdown table's row, trimmed, without backticks.
std::vector<std::string> row_cells(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            const std::size_t first = cell.find_first_not_of(' ');
            const std::size_t last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        } else if (line[i] != '`') {
            cell += line[i];
        }
    }
    return cells;
}

// The rows of the first table after the line `heading` of the map, its head row first and
// without the line under it; none when the map or the heading is missing.
std::vector<std::vector<std::string>> map_table(const char* heading)
{
    std::ifstream map(DUALSINK_SIGNAL_MAP);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool under_heading = false;
    while (std::getline(map, line)) {
        if (!under_heading) {
            under_heading = line == heading;
        } else if (line.rfind('|', 0) == 0) {
            if (line.rfind("|---", 0) != 0 && line.rfind("| ---", 0) != 0)
                rows.push_back(row_cells(line));
        } else if (!rows.empty()) {
            break;
        }
    }
    return rows;
}

// The table `heading` as the code has it, `text` giving each cell.
template <typename Text>
std::string table_as_code_has_it(const char* heading, Text text)
{
    std::string table = std::string(heading) + "\n\n| phase \\ event |";
    for (const char* name : event_names)
        table += std::string(" ") + name + " |";
    table += "\n|---|";
    for (int e = 0; e < run_event_count; ++e)
        table += "---|";
    for (int p = 0; p < run_phase_count; ++p) {
        table += std::string("\n| ") + phase_names[p] + " |";
        for (int e = 0; e < run_event_count; ++e)
            table += " " + text(cell_key{p, e}) + " |";
    }
    return table + "\n";
}

// Compares the map's table `heading` with `text`'s cells; false on any difference.
template <typename Text>
bool map_table_matches(const char* heading, Text text)
{
    const std::vector<std::vector<std::string>> rows = map_table(heading);
    if (rows.size() != static_cast<std::size_t>(run_phase_count) + 1) {
        ADD_FAILURE() << DUALSINK_SIGNAL_MAP << ": the table under '" << heading << "' has "
                      << rows.size() << " rows with its head, not " << run_phase_count + 1;
        return false;
    }
    bool matches = true;
    for (int e = 0; e < run_event_count; ++e) {
        const std::string named = rows[0].size() > static_cast<std::size_t>(e) + 1 ? rows[0][static_cast<std::size_t>(e) + 1] : "";
        if (named != event_names[e]) {
            ADD_FAILURE() << heading << ": column " << e + 1 << " is '" << named << "', not "
                          << event_names[e];
            matches = false;
        }
    }
    for (int p = 0; p < run_phase_count; ++p) {
        const std::vector<std::string>& row = rows[static_cast<std::size_t>(p) + 1];
        if (row.size() != static_cast<std::size_t>(run_event_count) + 1 || row[0] != phase_names[p]) {
            ADD_FAILURE() << heading << ": row " << p + 1 << " is not the phase " << phase_names[p]
                          << " with a cell for each of the " << run_event_count << " events";
            matches = false;
            continue;
        }
        for (int e = 0; e < run_event_count; ++e) {
            const cell_key cell{p, e};
            const std::string& shown = row[static_cast<std::size_t>(e) + 1];
            if (shown != text(cell)) {
                ADD_FAILURE() << heading << ": " << cell_name(cell) << " says '" << shown
                              << "', the code has '" << text(cell) << "'";
                matches = false;
            }
        }
    }
    return matches;
}

}  // namespace

TEST(SignalMachine, MapInTheDocsIsTheTable)
{
    const auto cell_text = [](const cell_key& cell) {
        return map_text(cell_of(static_cast<phase>(cell.first), static_cast<event>(cell.second)));
    };
    std::map<cell_key, std::string> first_sequence;
    for (const sequence_case& c : sequences) {
        std::set<cell_key> cells;
        (void)run_sequence(c, &cells);
        for (const cell_key& cell : cells)
            first_sequence.emplace(cell, c.name);
    }
    const auto sequence_text = [&first_sequence](const cell_key& cell) {
        const auto found = first_sequence.find(cell);
        return found == first_sequence.end() ? std::string("-") : found->second;
    };
    const bool cells_match = map_table_matches(map_cells_heading, cell_text);
    const bool sequences_match = map_table_matches(map_sequences_heading, sequence_text);
    if (!cells_match || !sequences_match) {
        std::cout << "The map's tables as the code has them:\n\n"
                  << table_as_code_has_it(map_cells_heading, cell_text) << "\n"
                  << table_as_code_has_it(map_sequences_heading, sequence_text);
    }
}
