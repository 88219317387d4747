// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "job_signals.h"

#include "clock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals of job_signals::caught, in its order.
constexpr int job_signal_numbers[job_signal_count] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGCONT};

// The signals that the run holds, and unblocks whatever the parent blocked, with SIGCONT so
// that a continue always reaches the terminal rule.
constexpr int unblocked_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGCONT};

// A shell shows the death by signal N as the status 128 + N.
constexpr int signal_status_base = 128;

// How often a settle looks whether the job's processes have ended.
constexpr long long settle_look_ns = 20 * ns_per_ms;

bool is_default(int signal_number)
{
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

void set_default(int signal_number)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(signal_number, &default_action, nullptr);
}

// Whether the run counts `signal_number` at all: SIGQUIT only as a PID namespace's init, where
// its default action would not end the run; SIGCONT only where signals are held.
bool wanted(const job_signals& signals, int signal_number)
{
    if (signal_number == SIGQUIT)
        return signals.namespace_init;
    if (signal_number == SIGCONT)
        return signals.held;
    return true;
}

// Counts the run's timer signal from now on, unblocked, and makes the wake. Without a timer (the
// system refused it), a signal that comes just before a blocking call waits for the call's end.
void count_timer_signal(job_signals& signals)
{
    signals.timer_counted = count_signal(timer_signal(), &signals.timer_inherited);
    sigset_t just_timer;
    (void)sigemptyset(&just_timer);
    (void)sigaddset(&just_timer, timer_signal());
    (void)sigprocmask(SIG_UNBLOCK, &just_timer, nullptr);
    (void)make_wake();
}

// Opens the controlling terminal while the machine watches it, and closes it after.
void keep_terminal(job_signals& signals, long long now)
{
    if (!signals.machine.terminal_watched) {
        if (signals.terminal >= 0)
            (void)close(signals.terminal);
        signals.terminal = -1;
        return;
    }
    if (signals.terminal >= 0)
        return;
    signals.terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    signals.terminal_look = now;
}

// The event of a watched terminal gone to a process that waits for the run (the shell that
// started it shows its prompt again, and no key can reach the run any more). A terminal given
// to anyone else (the shell, once the run's parent is gone) can still reach the run, and so can
// one that the shell took while the run is a job it stopped and continued: the machine stops
// watching at a continue. Looked at whenever a signal came (the wake that a Ctrl-C arms brings
// one a moment after it, by when the shell has taken the terminal back), and else once a tick.
void look_at_terminal(job_signals& signals, long long now, bool news)
{
    if (signals.terminal < 0 || (!news && now < signals.terminal_look))
        return;
    signals.terminal_look = now + tick_ns;
    const pid_t foreground = tcgetpgrp(signals.terminal);
    if (foreground > 0 && foreground != getpgrp() && is_ancestors_group(foreground))
        (void)step(signals.machine, run_event::terminal_away, now);
}

// Waits, after the copy ended with a Ctrl-C held, for the rest of the job to end: the least
// settle first, then, within the limit, while another process of the job that the interrupt
// reached still runs. An event that ends the recording (another Ctrl-C, the terminal gone to
// the shell) ends the wait.
void settle(job_signals& signals)
{
    const long long start = monotonic_ns();
    sleep_until(start + least_settle_ns);
    const long long until = start + settle_limit_ns;
    job_watch watch = new_job_watch;
    while (!take_signals(signals) && monotonic_ns() < until && job_still_running(watch) == 1) {
        const timespec pause = timespec_of(settle_look_ns);
        (void)nanosleep(&pause, nullptr);  // a signal ends it early, to be looked at
    }
}

}  // namespace

job_signals catch_job_signals()
{
    job_signals signals{};
    signals.machine = new_signal_machine;
    signals.terminal = -1;
    signals.tick = no_tick;
    // The counts go on from any earlier run in this process; this one starts from them.
    signals.taken = inbox_counts();
    struct stat input {};
    signals.held = fstat(STDIN_FILENO, &input) == 0 &&
                   (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    signals.namespace_init = getpid() == 1;
    // Elsewhere the default actions end the run, the wait in the open too, and nothing is
    // touched.
    if (!signals.held && !signals.namespace_init)
        return signals;
    (void)sigprocmask(SIG_BLOCK, nullptr, &signals.inherited_mask);
    sigset_t pending;
    (void)sigemptyset(&pending);
    (void)sigpending(&pending);
    count_timer_signal(signals);
    sigset_t opening;
    (void)sigemptyset(&opening);
    for (int i = 0; i < job_signal_count; ++i) {
        const int signal_number = job_signal_numbers[i];
        if (!wanted(signals, signal_number) || !is_default(signal_number))
            continue;
        signals.caught[i] = count_signal(signal_number, nullptr);
        // One that the parent blocked must still end the wait for a FIFO's reader; one that it
        // left pending is the parent's, held like any other once the signals are held.
        if (signals.caught[i] && signal_number != SIGCONT &&
            sigismember(&pending, signal_number) != 1)
            (void)sigaddset(&opening, signal_number);
    }
    (void)sigprocmask(SIG_UNBLOCK, &opening, nullptr);
    return signals;
}

void hold_job_signals(job_signals& signals)
{
    start_recording(signals.machine, signals.held);
    if (signals.held) {
        // Held whatever the parent blocked: a signal it left pending comes now, and is held.
        sigset_t job;
        (void)sigemptyset(&job);
        for (const int signal_number : unblocked_signals)
            (void)sigaddset(&job, signal_number);
        (void)sigprocmask(SIG_UNBLOCK, &job, nullptr);
    }
    (void)take_signals(signals);
}

bool job_signal_came()
{
    return inbox_has_news();
}

bool take_signals(job_signals& signals)
{
    signal_machine& machine = signals.machine;
    const bool news = inbox_has_news();
    if (!news && !holds_something(machine.phase) && !machine.terminal_watched)
        return machine.phase == run_phase::ending;
    const long long now = monotonic_ns();
    const signal_arrivals arrivals = news ? take_inbox(signals.taken) : signal_arrivals{};
    (void)take_arrivals(machine, arrivals, now);
    keep_terminal(signals, now);
    look_at_terminal(signals, now, news);
    keep_terminal(signals, now);
    // Without a tick (the system refused a timer) the copy's waits for input time out instead.
    (void)set_ticking(signals.tick, holds_something(machine.phase));
    return machine.phase == run_phase::ending;
}

int look_timeout_ms(const job_signals& signals)
{
    long long next = next_deadline(signals.machine);
    if (signals.terminal >= 0 && (next < 0 || signals.terminal_look < next))
        next = signals.terminal_look;
    if (next < 0)
        return -1;
    const long long left = next - monotonic_ns();
    if (left <= 0)
        return 0;
    return static_cast<int>((left + ns_per_ms - 1) / ns_per_ms);
}

int end_job_signals(job_signals& signals, int status)
{
    // What came since the last look, the end of the input perhaps.
    (void)take_signals(signals);
    int ending = end_signal(signals.machine);
    if (signals.machine.phase != run_phase::ending && ending == SIGINT) {
        settle(signals);
        ending = end_signal(signals.machine);
    }
    if (!signals.held && !signals.namespace_init)
        return status;  // nothing was touched
    // Nothing of the run's signals runs while it ends; what comes now stays pending.
    sigset_t handled;
    (void)sigemptyset(&handled);
    for (const int signal_number : job_signal_numbers)
        (void)sigaddset(&handled, signal_number);
    (void)sigaddset(&handled, timer_signal());
    (void)sigprocmask(SIG_BLOCK, &handled, nullptr);
    delete_tick(signals.tick);
    delete_wake();
    if (signals.timer_counted) {
        // An ignore drops a tick still pending, then the signal's own disposition comes back.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        (void)sigaction(timer_signal(), &ignore, nullptr);
        (void)sigaction(timer_signal(), &signals.timer_inherited, nullptr);
        signals.timer_counted = false;
    }
    if (signals.terminal >= 0) {
        (void)close(signals.terminal);
        signals.terminal = -1;
    }
    for (int i = 0; i < job_signal_count; ++i) {
        if (signals.caught[i])
            set_default(job_signal_numbers[i]);
        signals.caught[i] = false;
    }
    sigset_t given_back = signals.inherited_mask;
    if (ending != 0) {
        (void)kill(getpid(), ending);  // pending until the mask below lets it through
        (void)sigdelset(&given_back, ending);
    }
    (void)sigprocmask(SIG_SETMASK, &given_back, nullptr);
    // Still here with a signal: a PID namespace's init, which no default action ends.
    return ending != 0 ? signal_status_base + ending : status;
}
