// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signal machine on a clock of the test's own: it makes no system call, so a sequence of
// what came at given times is all a case needs. Two checks hold the rules:
// - the map for readers, doc/signal_machine.md, has a table of what each signal does in each
//   situation and one of what the deadlines and the terminal do: each cell is run here on a
//   machine brought to that situation, and what it changed must read as the map says;
// - a table of sequences, each named for the rule it shows, ends where it says.
#include "recorder/signal_machine.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr long long ns_per_ms = 1000LL * 1000;

// What can happen to a run, as the run's look brings it to the machine.
enum class what {
    hang_up,
    interrupt,  // SIGINT sent with kill
    ctrl_c,     // SIGINT from the terminal
    quit,
    terminate,
    cont,
    look,           // a look with nothing new: the deadlines that passed by then
    terminal_away,  // a look that finds the terminal gone to a process that waits for the run
    input_end,      // the input ended: the copy is over
};

struct move {
    long long at_ms;
    what happens;
};

int signal_of(what happens)
{
    switch (happens) {
    case what::hang_up:
        return SIGHUP;
    case what::interrupt:
    case what::ctrl_c:
        return SIGINT;
    case what::quit:
        return SIGQUIT;
    case what::terminate:
        return SIGTERM;
    case what::cont:
        return SIGCONT;
    default:
        return 0;
    }
}

// Brings one move to `m` as a look of the run does: what came first, then the deadlines that
// passed by then, then the terminal.
void apply(signal_machine& m, const move& mv)
{
    const long long now = mv.at_ms * ns_per_ms;
    if (mv.happens == what::input_end) {
        end_of_input(m);
        return;
    }
    const int number = signal_of(mv.happens);
    if (number != 0)
        take_signal(m, job_signal_index(number), mv.happens == what::ctrl_c, now);
    take_deadlines(m, now);
    if (mv.happens == what::terminal_away)
        take_terminal_away(m);
}

enum class start { opening, unheld, recording };

signal_machine started(start from)
{
    signal_machine m = new_signal_machine;
    if (from != start::opening)
        start_recording(m, from == start::recording);
    return m;
}

const char* phase_name(run_phase p)
{
    switch (p) {
    case run_phase::opening:
        return "opening";
    case run_phase::unheld:
        return "unheld";
    case run_phase::recording:
        return "recording";
    case run_phase::ending:
        return "ending";
    }
    return "?";
}

std::string signal_name(int number)
{
    switch (number) {
    case 0:
        return "none";
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return std::to_string(number);
    }
}

// ---------------------------------------------------------------------------------------------
// The rules, one sequence each.

struct sequence_case {
    const char* name;
    start from = start::recording;
    std::vector<move> moves;
    run_phase ends_in = run_phase::recording;
    int ends_by = 0;  // end_signal: the signal the run ends by, 0 for none
    bool watched = false;
};

void PrintTo(const sequence_case& c, std::ostream* os)
{
    *os << c.name;
}

using W = what;
using P = run_phase;

const std::vector<sequence_case> sequences = {
    // The open: any of the signals ends the wait for a FIFO's reader; a continue does not.
    {.name = "InterruptEndsTheOpen", .from = start::opening, .moves = {{0, W::interrupt}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "CtrlCEndsTheOpen", .from = start::opening, .moves = {{0, W::ctrl_c}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "HangUpEndsTheOpen", .from = start::opening, .moves = {{0, W::hang_up}},
     .ends_in = P::ending, .ends_by = SIGHUP},
    {.name = "TermEndsTheOpen", .from = start::opening, .moves = {{0, W::terminate}},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "QuitEndsTheOpenOfAnInit", .from = start::opening, .moves = {{0, W::quit}},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    {.name = "ContinueLeavesTheOpenWaiting", .from = start::opening, .moves = {{0, W::cont}},
     .ends_in = P::opening},
    // Unheld, as a PID namespace's init: any of them ends the run; once it ends, nothing more
    // changes its signal.
    {.name = "InterruptEndsAnUnheldInitAndStaysItsEnd", .from = start::unheld,
     .moves = {{0, W::interrupt}, {1, W::hang_up}, {2, W::ctrl_c}, {3, W::terminate},
               {4, W::quit}, {5, W::cont}, {6, W::terminal_away}, {40000, W::look}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "TermEndsAnUnheldInit", .from = start::unheld, .moves = {{0, W::terminate}},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "ContinueLeavesAnUnheldInitRecording", .from = start::unheld,
     .moves = {{0, W::cont}}, .ends_in = P::unheld},
    // Held: each signal ends the run at the end of its input, the lowest-numbered of them.
    {.name = "HeldInterruptEndsTheRunAtTheEnd", .moves = {{0, W::interrupt}},
     .ends_by = SIGINT},
    {.name = "HeldHangUpEndsTheRunAtTheEnd", .moves = {{0, W::hang_up}, {5000, W::hang_up}},
     .ends_by = SIGHUP},
    {.name = "ContinueHoldsNothing", .moves = {{0, W::cont}}},
    {.name = "HangUpBesideAnInterruptIsTheLowestNumbered",
     .moves = {{0, W::hang_up}, {100, W::interrupt}, {1100, W::look}, {1200, W::hang_up}},
     .ends_by = SIGHUP},
    {.name = "HangUpAfterACtrlCsSecondIsTheLowestNumbered",
     .moves = {{0, W::ctrl_c}, {1000, W::look}, {1500, W::hang_up}},
     .ends_by = SIGHUP, .watched = true},
    {.name = "InterruptBesideATermIsTheLowestNumbered",
     .moves = {{0, W::terminate}, {100, W::interrupt}}, .ends_by = SIGINT},
    // A press: more within a second of the first are the same press; one after it ends.
    {.name = "SamePressWithinTheWindow",
     .moves = {{0, W::ctrl_c}, {300, W::interrupt}, {600, W::ctrl_c}, {999, W::look}},
     .ends_by = SIGINT, .watched = true},
    {.name = "CtrlCAfterTheWindowEndsAtOnce",
     .moves = {{0, W::ctrl_c}, {1000, W::look}, {1500, W::ctrl_c}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "InterruptAfterTheWindowEndsAtOnce",
     .moves = {{0, W::interrupt}, {1000, W::look}, {2000, W::interrupt}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "LateInterruptTakenBeforeTheWindowsEndErrsOnHolding",
     .moves = {{0, W::interrupt}, {1500, W::interrupt}}, .ends_by = SIGINT},
    {.name = "RelayedTermIsTheSameStop",
     .moves = {{0, W::terminate}, {1, W::terminate}, {900, W::terminate}},
     .ends_by = SIGTERM},
    {.name = "TermASecondAfterTheFirstEndsAtOnce",
     .moves = {{0, W::terminate}, {100, W::hang_up}, {1000, W::look}, {1200, W::terminate}},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "LateTermTakenBeforeTheWindowsEndErrsOnHolding",
     .moves = {{0, W::terminate}, {1500, W::terminate}}, .ends_by = SIGTERM},
    // The two presses are apart: a SIGTERM neither closes a Ctrl-C's window nor opens one.
    {.name = "CtrlCThenTermThenCtrlCIsOnePress",
     .moves = {{0, W::ctrl_c}, {100, W::terminate}, {300, W::ctrl_c}},
     .ends_by = SIGINT, .watched = true},
    {.name = "CtrlCAfterItsWindowEndsAlsoAroundATerm",
     .moves = {{0, W::ctrl_c}, {100, W::terminate}, {1000, W::look}, {1200, W::ctrl_c}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "QuickDoublePressInTheGraceIsOnePress",
     .moves = {{0, W::terminate}, {5000, W::interrupt}, {5400, W::interrupt}},
     .ends_by = SIGINT},
    {.name = "LaterPressInTheGraceEnds",
     .moves = {{0, W::terminate}, {5000, W::interrupt}, {6000, W::look}, {6100, W::interrupt}},
     .ends_in = P::ending, .ends_by = SIGINT},
    // The grace: its end ends the recording, by SIGTERM, unless the input ended first.
    {.name = "GraceEndsTheRecording",
     .moves = {{0, W::terminate}, {29999, W::look}, {30000, W::look}},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "GraceOfATermInTheWindowEnds",
     .moves = {{0, W::interrupt}, {300, W::terminate}, {1300, W::look}, {30300, W::look}},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "GraceOfATermAfterTheWindowEnds",
     .moves = {{0, W::interrupt}, {1000, W::look}, {1500, W::terminate}, {31499, W::look},
               {31500, W::look}},
     .ends_in = P::ending, .ends_by = SIGTERM},
    {.name = "SettleAcrossTheGracesEndEndsByTheInterrupt",
     .moves = {{0, W::terminate}, {21000, W::interrupt}, {22000, W::look}, {29800, W::input_end},
               {30050, W::look}, {31000, W::look}},
     .ends_by = SIGINT},
    // SIGQUIT, caught only as a PID namespace's init, ends the recording at once.
    {.name = "QuitEndsTheRecording", .moves = {{0, W::quit}}, .ends_in = P::ending,
     .ends_by = SIGQUIT},
    {.name = "QuitEndsTheGraceWithAnInterrupt",
     .moves = {{0, W::terminate}, {100, W::interrupt}, {200, W::quit}},
     .ends_in = P::ending, .ends_by = SIGQUIT},
    // The terminal: after a Ctrl-C from it, the terminal gone to a process that waits for the
    // run ends the recording, unless job control continued the run since.
    {.name = "TerminalAwayInTheWindowEnds",
     .moves = {{0, W::ctrl_c}, {20, W::terminal_away}}, .ends_in = P::ending,
     .ends_by = SIGINT},
    {.name = "TerminalAwayAfterTheWindowEnds",
     .moves = {{0, W::ctrl_c}, {1000, W::look}, {1200, W::terminal_away}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "TerminalAwayInTheGraceEndsByTheInterrupt",
     .moves = {{0, W::terminate}, {100, W::ctrl_c}, {500, W::terminal_away}},
     .ends_in = P::ending, .ends_by = SIGINT},
    {.name = "ContinueStopsTheTerminalRule",
     .moves = {{0, W::ctrl_c}, {500, W::cont}, {600, W::terminal_away}}, .ends_by = SIGINT},
    {.name = "CtrlCAfterAContinueWatchesAgain",
     .moves = {{0, W::ctrl_c}, {300, W::cont}, {600, W::ctrl_c}},
     .ends_by = SIGINT, .watched = true},
    {.name = "InterruptFromKillWatchesNothing",
     .moves = {{0, W::interrupt}, {100, W::terminal_away}}, .ends_by = SIGINT},
    {.name = "TermFromAnywhereWatchesNothing",
     .moves = {{0, W::terminate}, {100, W::terminal_away}}, .ends_by = SIGTERM},
};

class SignalSequences : public ::testing::TestWithParam<sequence_case> {};

TEST_P(SignalSequences, EndAsTheRulesSay)
{
    const sequence_case& c = GetParam();
    signal_machine m = started(c.from);
    for (const move& mv : c.moves)
        apply(m, mv);
    EXPECT_EQ(phase_name(m.phase), std::string(phase_name(c.ends_in)));
    EXPECT_EQ(signal_name(end_signal(m)), signal_name(c.ends_by));
    EXPECT_EQ(m.terminal_watched, c.watched);
    if (m.phase == run_phase::ending) {
        EXPECT_EQ(next_deadline(m), -1) << "a deadline runs on in `ending`";
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, SignalSequences, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<sequence_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The deadlines: a press's window a second after the press that opened it, the grace 30 s
// after the SIGTERM, the earliest first; neither moves with more presses.
TEST(SignalMachine, DeadlinesRunFromWhatStartedThem)
{
    signal_machine m = started(start::recording);
    EXPECT_EQ(next_deadline(m), -1);
    apply(m, {100, W::interrupt});
    apply(m, {600, W::interrupt});
    EXPECT_EQ(next_deadline(m), 100 * ns_per_ms + press_window_ns);
    apply(m, {700, W::terminate});
    apply(m, {900, W::terminate});
    EXPECT_EQ(next_deadline(m), 100 * ns_per_ms + press_window_ns);
    apply(m, {1100, W::look});
    EXPECT_EQ(next_deadline(m), 700 * ns_per_ms + press_window_ns);
    apply(m, {1700, W::look});
    EXPECT_EQ(next_deadline(m), 700 * ns_per_ms + term_grace_ns) << "the grace moved";
    apply(m, {2000, W::input_end});
    EXPECT_EQ(next_deadline(m), -1) << "the grace runs on after the input's end";
}

// Every signal the run catches is in the list once, with an index that finds it.
TEST(SignalMachine, EachCaughtSignalHasItsIndex)
{
    for (int i = 0; i < job_signal_count; ++i)
        EXPECT_EQ(job_signal_index(job_signal_list[i].number), i);
    EXPECT_EQ(job_signal_index(SIGALRM), -1);
    EXPECT_EQ(job_signal_index(SIGUSR1), -1);
}

// ---------------------------------------------------------------------------------------------
// The map in the docs, cell by cell.

// What a move changed, as the map says it: "ends: SIG..." when it ended the recording, else the
// changes of what is held, the deadlines and the watch, or "-" for none.
std::string change_of(const signal_machine& before, const signal_machine& after)
{
    if (after.phase == run_phase::ending && before.phase != run_phase::ending)
        return "ends: " + signal_name(after.ending_signal);
    std::vector<std::string> changes;
    for (int i = 0; i < job_signal_count; ++i) {
        if (after.came[i] && !before.came[i])
            changes.emplace_back("held");
        if (after.window_end[i] >= 0 && before.window_end[i] < 0)
            changes.emplace_back("window");
        if (after.window_end[i] < 0 && before.window_end[i] >= 0)
            changes.emplace_back("window over");
    }
    if (after.grace_end >= 0 && before.grace_end < 0)
        changes.emplace_back("grace");
    if (after.grace_end < 0 && before.grace_end >= 0)
        changes.emplace_back("grace stopped");
    if (after.terminal_watched != before.terminal_watched)
        changes.emplace_back(after.terminal_watched ? "watched" : "unwatched");
    std::string text;
    for (const std::string& change : changes)
        text += (text.empty() ? "" : ", ") + change;
    return text.empty() ? "-" : text;
}

const std::vector<what> signal_columns = {W::hang_up, W::interrupt, W::ctrl_c, W::quit,
                                          W::terminate, W::cont};
const char* const signal_column_names[] = {"SIGHUP", "SIGINT", "Ctrl-C", "SIGQUIT", "SIGTERM",
                                           "SIGCONT"};

// A situation of the first table: where the run is, and what of the column's kind came before
// the signal does, at 1.5 s.
struct situation {
    const char* name;
    start from;
    std::vector<long long> same_kind_before_ms;  // the column's signal at these times
    bool looked_at_1000_ms;                      // a look after the first one's window
};

const std::vector<situation> situations = {
    {"opening", start::opening, {}, false},
    {"unheld", start::unheld, {}, false},
    {"recording, the first of its kind", start::recording, {}, false},
    {"recording, within a second of the first", start::recording, {1000}, false},
    {"recording, a second or more after the first", start::recording, {0}, true},
};

// What the signal of `column` does in `where`.
std::string signal_cell(const situation& where, what column)
{
    signal_machine m = started(where.from);
    for (const long long at : where.same_kind_before_ms)
        apply(m, {at, column});
    if (where.looked_at_1000_ms)
        apply(m, {1000, W::look});
    const signal_machine before = m;
    apply(m, {1500, column});
    return change_of(before, m);
}

// The rows of the second table: what else can happen, after what.
struct other_case {
    const char* name;
    std::vector<move> before;
    move then;
};

const std::vector<other_case> others = {
    {"a press's window comes to its end", {{0, W::interrupt}}, {1000, W::look}},
    {"a SIGTERM's grace comes to its end", {{0, W::terminate}, {1000, W::look}}, {30000, W::look}},
    {"the input ends while a grace runs", {{0, W::terminate}}, {100, W::input_end}},
    {"the terminal goes to a process that waits for the run, after a Ctrl-C",
     {{0, W::ctrl_c}}, {20, W::terminal_away}},
    {"the terminal goes there after a SIGINT from kill", {{0, W::interrupt}}, {20, W::terminal_away}},
    {"the terminal goes there after a Ctrl-C and a SIGCONT",
     {{0, W::ctrl_c}, {10, W::cont}}, {20, W::terminal_away}},
    {"a SIGCONT after a Ctrl-C", {{0, W::ctrl_c}}, {10, W::cont}},
};

std::string other_cell(const other_case& c)
{
    signal_machine m = started(start::recording);
    for (const move& mv : c.before)
        apply(m, mv);
    const signal_machine before = m;
    apply(m, c.then);
    return change_of(before, m);
}

// The tables as the code makes them, in the map's Markdown.
std::string signal_table_as_code_has_it()
{
    std::string table = "| situation |";
    for (const char* name : signal_column_names)
        table += std::string(" ") + name + " |";
    table += "\n|---|";
    for (std::size_t i = 0; i < signal_columns.size(); ++i)
        table += "---|";
    for (const situation& where : situations) {
        table += std::string("\n| ") + where.name + " |";
        for (const what column : signal_columns)
            table += " " + signal_cell(where, column) + " |";
    }
    return table + "\n";
}

std::string other_table_as_code_has_it()
{
    std::string table = "| what happens | what it does |\n|---|---|";
    for (const other_case& c : others)
        table += std::string("\n| ") + c.name + " | " + other_cell(c) + " |";
    return table + "\n";
}

// The first Markdown table after the line `heading` of the map, its lines as they stand.
std::string map_table(const std::string& heading)
{
    std::ifstream map(DUALSINK_SIGNAL_MAP);
    std::string line;
    std::string table;
    bool under_heading = false;
    while (std::getline(map, line)) {
        if (!under_heading) {
            under_heading = line == heading;
        } else if (line.rfind('|', 0) == 0) {
            table += line + "\n";
        } else if (!table.empty()) {
            break;
        }
    }
    return table;
}

TEST(SignalMachine, MapInTheDocsIsTheMachine)
{
    const std::string signals = signal_table_as_code_has_it();
    const std::string other = other_table_as_code_has_it();
    EXPECT_EQ(map_table("## What a signal does"), signals);
    EXPECT_EQ(map_table("## What else can happen"), other);
    if (HasFailure()) {
        std::cout << "The map's tables as the code has them:\n\n## What a signal does\n\n"
                  << signals << "\n## What else can happen\n\n" << other;
    }
}

}  // namespace
