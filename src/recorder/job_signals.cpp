// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "job_signals.h"

#include "clock.h"
#include "job_processes.h"

#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A watched terminal is looked at this long after a signal came, by when the shell that a
// Ctrl-C gave its terminal back has taken it, and else this often.
constexpr long long terminal_soon_ns = 10 * ns_per_ms;
constexpr long long terminal_look_ns = 250 * ns_per_ms;

// How often a settle looks whether the job's processes have ended.
constexpr long long settle_look_ns = 20 * ns_per_ms;

bool is_default(int signal_number)
{
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// When the run must look next without a signal: the next deadline, or a watched terminal's look.
long long next_look(const job_signals& signals)
{
    const long long deadline = next_deadline(signals.machine);
    if (!signals.machine.terminal_watched)
        return deadline;
    return deadline >= 0 && deadline < signals.terminal_look ? deadline : signals.terminal_look;
}

// Whether a look is due that no wake brings as news: where there is no wake, the clock tells.
bool look_due_without_wake(const job_signals& signals)
{
    if (!signals.wait_before_reads)
        return false;
    const long long next = next_look(signals);
    return next >= 0 && monotonic_ns() >= next;
}

// Takes the news that a watched terminal went to a process that waits for the run (the shell
// that started it shows its prompt again, and no key can reach the run any more). A terminal
// given to anyone else (the shell, once the run's parent is gone) can still reach the run, and
// so can one that the shell took while the run is a job it stopped and continued: the machine
// stops watching at a continue.
void look_at_terminal(job_signals& signals, long long now, bool signal_came)
{
    if (!signals.machine.terminal_watched || (!signal_came && now < signals.terminal_look))
        return;
    signals.terminal_look = now + (signal_came ? terminal_soon_ns : terminal_look_ns);
    const pid_t foreground = terminal_foreground_group();
    if (foreground > 0 && foreground != getpgrp() && is_ancestors_group(foreground))
        take_terminal_away(signals.machine);
}

// Waits, after the copy ended with a Ctrl-C held, for the rest of the job to end: the least
// settle first, then, within the limit, while another process of the job that the interrupt
// reached still runs. What ends the recording (another Ctrl-C, the terminal gone to the shell)
// ends the wait.
void settle(job_signals& signals)
{
    const long long start = monotonic_ns();
    sleep_until(start + least_settle_ns);
    const long long until = start + settle_limit_ns;
    job_watch watch = new_job_watch;
    while (!look_at_signals(signals) && monotonic_ns() < until && job_still_running(watch) == 1) {
        const timespec pause = timespec_of(settle_look_ns);
        (void)nanosleep(&pause, nullptr);  // a signal or the wake ends it early, to be looked at
    }
}

}  // namespace

job_signals catch_job_signals()
{
    job_signals signals{};
    signals.machine = new_signal_machine;
    signals.terminal_look = -1;
    struct stat input {};
    signals.input_from_process =
        fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    (void)sigprocmask(SIG_BLOCK, nullptr, &signals.inherited_mask);
    sigset_t pending;
    (void)sigemptyset(&pending);
    (void)sigpending(&pending);
    (void)sigemptyset(&signals.caught);
    sigset_t opening;
    (void)sigemptyset(&opening);
    // Where nothing is held, a default action ends the wait for a FIFO's reader by itself:
    // only a signal that the parent blocked (and that is not pending yet) is caught, for the
    // open alone, so that it ends that wait too.
    const bool for_the_run = signals.input_from_process || getpid() == 1;
    set_end_at_once(true);
    for (const job_signal& signal : job_signal_list) {
        const bool blocked = sigismember(&signals.inherited_mask, signal.number) == 1 &&
                             sigismember(&pending, signal.number) != 1;
        // A signal whose default action ends the run anyway is left alone, but where no
        // default action ends it: as a PID namespace's init.
        if ((signal.rule == signal_rule::end && getpid() != 1) ||
            (!for_the_run && (!blocked || signal.rule == signal_rule::resume)) ||
            !is_default(signal.number) || !catch_signal(signal.number))
            continue;
        (void)sigaddset(&signals.caught, signal.number);
        if (sigismember(&pending, signal.number) != 1)
            (void)sigaddset(&opening, signal.number);
    }
    if (sigisemptyset(&opening) == 0)
        (void)sigprocmask(SIG_UNBLOCK, &opening, nullptr);
    return signals;
}

void hold_job_signals(job_signals& signals)
{
    if (!signals.input_from_process && getpid() != 1) {
        // Nothing is held: what the open caught is the parent's again, dispositions and mask.
        if (sigisemptyset(&signals.caught) == 0) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            for (const job_signal& signal : job_signal_list) {
                if (sigismember(&signals.caught, signal.number) == 1)
                    (void)sigaction(signal.number, &default_action, nullptr);
            }
            (void)sigprocmask(SIG_SETMASK, &signals.inherited_mask, nullptr);
        }
        set_end_at_once(false);
        start_recording(signals.machine, false);
        return;
    }
    // From here on what comes is the machine's: a signal the parent left pending comes as
    // soon as it is let through below, and is held.
    set_end_at_once(false);
    start_recording(signals.machine, signals.input_from_process);
    signals.wait_before_reads = !(catch_signal(wake_signal()) && make_wake());
    (void)sigaddset(&signals.caught, wake_signal());
    sigset_t let_through;
    (void)sigemptyset(&let_through);
    (void)sigaddset(&let_through, wake_signal());
    if (signals.input_from_process)
        let_through = signals.caught;  // whatever the parent blocked
    (void)sigprocmask(SIG_UNBLOCK, &let_through, nullptr);
    (void)look_at_signals(signals);
}

bool look_at_signals(job_signals& signals)
{
    signal_machine& machine = signals.machine;
    if (!inbox_has_news() && !look_due_without_wake(signals))
        return machine.phase == run_phase::ending;
    // A signal that comes after the news were cleared is news again: looked at once more, so
    // that no setting of the wake below can put off what the handler started.
    do {
        const long long now = monotonic_ns();
        const bool came = take_inbox(signals.taken, machine, now);
        take_deadlines(machine, now);
        look_at_terminal(signals, now, came);
        set_wake(next_look(signals));
    } while (inbox_has_news());
    return machine.phase == run_phase::ending;
}

bool wait_for_input(const job_signals& signals)
{
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (!signals.wait_before_reads)
        return poll(&input, 1, -1) > 0;
    sigset_t unblocked;
    (void)sigprocmask(SIG_BLOCK, &signals.caught, &unblocked);
    int ready = 0;
    errno = EINTR;
    if (!inbox_has_news()) {
        const long long next = next_look(signals);
        const long long left = next < 0 ? 0 : next - monotonic_ns();
        const timespec timeout = timespec_of(left > 0 ? left : 0);
        ready = ppoll(&input, 1, next < 0 ? nullptr : &timeout, &unblocked);
        if (ready == 0)
            errno = EINTR;
    }
    const int wait_errno = errno;
    (void)sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    errno = wait_errno;
    return ready > 0;
}

int end_job_signals(job_signals& signals, int status)
{
    // What came since the last look, the end of the input perhaps.
    (void)look_at_signals(signals);
    end_of_input(signals.machine);
    int ending = end_signal(signals.machine);
    if (signals.machine.phase != run_phase::ending && ending == SIGINT) {
        settle(signals);
        ending = end_signal(signals.machine);
    }
    return ending != 0 ? end_by_signal(ending) : status;
}
