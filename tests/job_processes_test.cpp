// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The processes of the run's job that a settle waits for, found in real process trees. Each
// tree is forked by the test in a process group of its own and plays a job's roles around the
// "run", the process that calls the function under test and reports what it found over a pipe:
// its ancestors (a script's shell, a `{ }` subshell), processes beside it that run, ignore
// SIGINT or are dead, a process of another group, thousands of children of its parent. The
// whole tree is killed with its group when the case ends; what lives in another group dies with
// its parent (PR_SET_PDEATHSIG).
#include "recorder/job_processes.h"
#include "support/child_process.h"
#include "support/descriptor_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// More children of the run's parent than a 4 KiB list of them holds, before the one that counts.
constexpr int many_helpers = 2000;
// How long a tree may take to answer: a guard against a hang, not a figure.
const int tree_wait_ms = time_bound_ms(60000);

// How a finding reads in a report: job_still_running's 1, 0 and -1; is_ancestors_group's
// true and false.
char still_running_answer(int found)
{
    return found < 0 ? '-' : static_cast<char>('0' + found);
}
char group_answer(bool found)
{
    return found ? 't' : 'f';
}

// In a tree: reports one answer on `report`.
void report_answer(int report, char answer)
{
    if (write(report, &answer, 1) != 1)
        _exit(1);
}

// In a tree: forks a process that dies with its parent, and runs `role` in it; the process
// ends when `role` returns. Returns its pid.
pid_t fork_member(const std::function<void()>& role)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        role();
        _exit(0);
    }
    if (pid < 0)
        _exit(1);
    return pid;
}

void wait_for_ever()
{
    for (;;)
        (void)pause();
}

// In a tree: forks a process that waits until it is killed, with SIGINT ignored when
// `ignoring_interrupt` (set before the fork, so that it is so from the start), in a process
// group of its own when `own_group`.
pid_t fork_waiter(bool ignoring_interrupt, bool own_group = false)
{
    const auto before = signal(SIGINT, ignoring_interrupt ? SIG_IGN : SIG_DFL);
    const pid_t pid = fork_member([own_group] {
        if (own_group)
            (void)setpgid(0, 0);
        wait_for_ever();
    });
    (void)signal(SIGINT, before);
    if (own_group)
        (void)setpgid(pid, pid);
    return pid;
}

// In a tree: forks a process that ends at once and is left unreaped, and returns once it is a
// zombie.
void fork_zombie()
{
    const pid_t pid = fork_member([] {});
    siginfo_t info{};
    (void)waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// In a tree: kills the child `pid` and reaps it.
void end_child(pid_t pid)
{
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

// Forks a process that leads a process group of its own and runs `tree` in it, then waits,
// killed with its group once `answers` answers have come on the report pipe (or the wait for
// them is over). Returns the answers.
std::string answers_of(const std::function<void(int report)>& tree, std::size_t answers)
{
    pipe_ends report = make_pipe();
    const pid_t top = fork();
    if (top == 0) {
        (void)setpgid(0, 0);
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        report.read.reset();
        tree(report.write.get());
        wait_for_ever();
    }
    EXPECT_GT(top, 0);
    if (top < 0)
        return "";
    (void)setpgid(top, top);
    report.write.reset();
    // Thousands of forks of a sanitized test program on a loaded machine take many seconds:
    // the bound only keeps a lost answer from hanging the test.
    const std::string found = read_within(report.read.get(), answers, tree_wait_ms);
    (void)kill(-top, SIGKILL);
    (void)waitpid(top, nullptr, 0);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Whom the settle waits for.

// The roles of a tree besides the run and its two ancestors (its parent, a script's shell, and
// its parent's parent, all three in one process group).
enum class other {
    none,
    running_sibling,              // a command of the run's pipeline, say
    ignoring_sibling,             // a background helper of a script
    zombie_sibling,               // a command that ended and is not reaped yet
    sibling_in_another_group,     // a job of its own
    running_uncle,                // the command beside a `{ dualsink; }` subshell
    parenthesized_sibling,        // a command whose name holds ") R (", as a name may
};

struct tree_case {
    const char* name;
    other role;
    bool behind_helpers;  // the run's parent first forked many helpers that ignore SIGINT
    char expected;
};

void PrintTo(const tree_case& c, std::ostream* os)
{
    *os << c.name;
}

class JobStillRunning : public ::testing::TestWithParam<tree_case> {};

// The run's ancestors are in its group and run, yet never count: they wait for it.
TEST_P(JobStillRunning, FindsTheJobsOtherProcessesThatTheInterruptReached)
{
    const tree_case& c = GetParam();
    const std::string found = answers_of(
        [&c](int report) {
            if (c.role == other::running_uncle)
                (void)fork_waiter(false);
            (void)fork_member([&c, report] {  // the run's parent
                if (c.behind_helpers) {
                    for (int i = 0; i < many_helpers; ++i)
                        (void)fork_waiter(true);
                }
                switch (c.role) {
                case other::running_sibling:
                    (void)fork_waiter(false);
                    break;
                case other::ignoring_sibling:
                    (void)fork_waiter(true);
                    break;
                case other::zombie_sibling:
                    fork_zombie();
                    break;
                case other::sibling_in_another_group:
                    (void)fork_waiter(false, true);
                    break;
                case other::parenthesized_sibling:
                    (void)fork_member([] {
                        (void)prctl(PR_SET_NAME, "x) Z 1 1 (y");
                        wait_for_ever();
                    });
                    break;
                case other::none:
                case other::running_uncle:
                    break;
                }
                (void)fork_member([report] {
                    job_watch watch = new_job_watch;
                    report_answer(report, still_running_answer(job_still_running(watch)));
                });
                wait_for_ever();
            });
        },
        1);
    EXPECT_EQ(found, std::string(1, c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Trees, JobStillRunning,
    ::testing::Values(
        tree_case{"AncestorsOnly", other::none, false, '0'},
        tree_case{"RunningSibling", other::running_sibling, false, '1'},
        tree_case{"SiblingIgnoringInterrupt", other::ignoring_sibling, false, '0'},
        tree_case{"ZombieSibling", other::zombie_sibling, false, '0'},
        tree_case{"SiblingInAnotherGroup", other::sibling_in_another_group, false, '0'},
        tree_case{"RunningUncle", other::running_uncle, false, '1'},
        tree_case{"SiblingWithParenthesesInItsName", other::parenthesized_sibling, false, '1'},
        tree_case{"HelpersOnly", other::none, true, '0'},
        tree_case{"RunningSiblingBehindHelpers", other::running_sibling, true, '1'}),
    [](const ::testing::TestParamInfo<tree_case>& param_info) {
        return std::string(param_info.param.name);
    });

// One watch over a job that changes between its looks, as a settle's looks every 20 ms see it:
// a process that ends, a zombie, one forked after a look while another is remembered, more
// processes than the watch remembers, of which only one not remembered is left, and remembered
// ones that leave the group or come to ignore SIGINT.
TEST(JobWatch, FollowsTheJobAsItChanges)
{
    const std::string found = answers_of(
        [](int report) {
            job_watch watch = new_job_watch;
            const auto look = [&] {
                report_answer(report, still_running_answer(job_still_running(watch)));
            };
            look();  // the run alone, its parent in another group
            const pid_t first = fork_waiter(false);
            look();
            (void)kill(first, SIGKILL);
            siginfo_t info{};
            (void)waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT);
            look();  // a zombie
            (void)waitpid(first, nullptr, 0);
            const pid_t second = fork_waiter(false);
            look();
            const pid_t third = fork_waiter(false);
            look();
            end_child(second);
            look();  // the remembered one is gone, the later one is found
            end_child(third);
            look();

            std::vector<pid_t> children;
            for (int i = 0; i < job_watch_capacity + job_watch_capacity / 2; ++i)
                children.push_back(fork_waiter(false));
            look();
            report_answer(report, watch.count == job_watch_capacity ? 'F' : 'n');
            pid_t unremembered = 0;
            for (const pid_t child : children) {
                if (std::find(watch.found, watch.found + watch.count, child) ==
                    watch.found + watch.count)
                    unremembered = child;
            }
            for (const pid_t child : children) {
                if (child != unremembered)
                    end_child(child);
            }
            look();  // none of those remembered runs, the one beyond them does
            end_child(unremembered);
            look();

            // A remembered one that goes to another group, and one that comes to ignore SIGINT,
            // are no longer waited for.
            const pid_t moving = fork_waiter(false);
            look();
            (void)setpgid(moving, moving);
            look();
            end_child(moving);
            int go[2] = {-1, -1};
            int done[2] = {-1, -1};
            if (pipe(go) != 0 || pipe(done) != 0)
                _exit(1);
            const pid_t turning = fork_member([&go, &done] {
                char byte = 0;
                if (read(go[0], &byte, 1) != 1)
                    _exit(1);
                (void)signal(SIGINT, SIG_IGN);
                if (write(done[1], &byte, 1) != 1)
                    _exit(1);
                wait_for_ever();
            });
            look();
            char byte = 'i';
            if (write(go[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1)
                _exit(1);
            look();
            end_child(turning);
        },
        15);
    EXPECT_EQ(found, "0101110" "1F" "10" "10" "10");
}

// A tmpfs over /proc, as where none is mounted, tells nothing of the job, even with a process
// of the run's group running.
TEST(JobWatch, AProcWithoutTheRunTellsNothing)
{
    const std::string found = answers_of(
        [](int report) {
            (void)fork_waiter(false);
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
                // Both answers, so that the test does not wait out the tree's bound for a second.
                report_answer(report, 's');
                report_answer(report, 's');
                return;
            }
            job_watch watch = new_job_watch;
            report_answer(report, still_running_answer(job_still_running(watch)));
            report_answer(report, group_answer(is_ancestors_group(getpgid(getppid()))));
        },
        2);
    if (found == "ss")
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    // The parent's group needs no /proc: the terminal rule still sees the shell that waits.
    EXPECT_EQ(found, "-t");
}

// A process of a PID namespace that sees the outer /proc, as `unshare --pid --fork` without
// --mount-proc leaves it: the numbers there are not the run's, so /proc tells nothing of its
// job, whatever it shows. The run leads a group there, with a member that runs.
TEST(JobWatch, AnOuterNamespacesProcTellsNothing)
{
    const std::string found = answers_of(
        [](int report) {
            if (unshare(CLONE_NEWPID) != 0) {
                report_answer(report, 's');
                return;
            }
            const pid_t init = fork();  // process 1 of the new namespace, whose parent is outside
            if (init == 0) {
                (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
                (void)fork_member([report] {
                    (void)setpgid(0, 0);
                    (void)fork_waiter(false);
                    job_watch watch = new_job_watch;
                    report_answer(report, still_running_answer(job_still_running(watch)));
                });
                wait_for_ever();
            }
        },
        1);
    if (found == "s")
        GTEST_SKIP() << "no PID namespace of its own can be made here";
    EXPECT_EQ(found, "-");
}

// ---------------------------------------------------------------------------------------------
// The groups of the run's ancestors.

// Whose group a case asks about, in a chain where every process leads a group of its own: the
// test, the run's grand-parent, its parent and the run; and a child of the grand-parent.
enum class whose { parent, grandparent, great_grandparent, run_itself, stranger };

struct group_case {
    const char* name;
    whose asked;
    char expected;
};

void PrintTo(const group_case& c, std::ostream* os)
{
    *os << c.name;
}

class AncestorsGroup : public ::testing::TestWithParam<group_case> {};

TEST_P(AncestorsGroup, IsTheGroupOfAProcessThatWaitsForTheRun)
{
    const group_case& c = GetParam();
    const pid_t test_group = getpgrp();
    const std::string found = answers_of(
        [&c, test_group](int report) {
            const pid_t grandparent = getpid();
            const pid_t stranger = fork_waiter(false, true);
            (void)fork_member([&] {
                (void)setpgid(0, 0);
                const pid_t parent = getpid();
                (void)fork_member([&] {
                    (void)setpgid(0, 0);
                    pid_t group = 0;
                    switch (c.asked) {
                    case whose::parent:
                        group = parent;
                        break;
                    case whose::grandparent:
                        group = grandparent;
                        break;
                    case whose::great_grandparent:
                        group = test_group;
                        break;
                    case whose::run_itself:
                        group = getpgrp();
                        break;
                    case whose::stranger:
                        group = stranger;
                        break;
                    }
                    report_answer(report, group_answer(is_ancestors_group(group)));
                });
                wait_for_ever();
            });
        },
        1);
    EXPECT_EQ(found, std::string(1, c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, AncestorsGroup,
    ::testing::Values(group_case{"ParentsGroup", whose::parent, 't'},
                      group_case{"GrandparentsGroup", whose::grandparent, 't'},
                      group_case{"GreatGrandparentsGroup", whose::great_grandparent, 't'},
                      group_case{"OwnGroupWithNoAncestorInIt", whose::run_itself, 'f'},
                      group_case{"AnotherProcessesGroup", whose::stranger, 'f'}),
    [](const ::testing::TestParamInfo<group_case>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
