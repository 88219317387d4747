// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "job_signals.h"

#include "job_processes.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using phase = run_phase;

// What each event does in each phase: the whole of the interrupt rules. A Ctrl-C held opens a
// window of a second in which more are the same press; after it, another Ctrl-C ends the
// recording at once, and so does a Ctrl-C while the terminal that sent the first has gone to
// another job (no key can reach the run any more). A SIGTERM held gives the command its grace;
// a second SIGTERM or its end ends the recording, and so does any Ctrl-C after one held during
// the grace. SIGHUP is held wherever the run holds. During the open, and where nothing is held
// (as a PID namespace's init: elsewhere the default actions act), any of them ends the run.
constexpr phase transitions[run_phase_count][run_event_count] = {
    // interrupt, hang_up, terminate, quit, window_over, grace_over, terminal_away
    /* opening */
    {phase::ending, phase::ending, phase::ending, phase::ending, phase::opening, phase::opening,
     phase::opening},
    /* unheld */
    {phase::ending, phase::ending, phase::ending, phase::ending, phase::unheld, phase::unheld,
     phase::unheld},
    /* recording */
    {phase::interrupt_window, phase::recording, phase::terminating, phase::ending,
     phase::recording, phase::recording, phase::recording},
    /* interrupt_window */
    {phase::interrupt_window, phase::interrupt_window, phase::terminating_interrupted,
     phase::ending, phase::interrupted, phase::interrupt_window, phase::ending},
    /* interrupted */
    {phase::ending, phase::interrupted, phase::terminating_interrupted, phase::ending,
     phase::interrupted, phase::interrupted, phase::ending},
    /* terminating */
    {phase::terminating_interrupted, phase::terminating, phase::ending, phase::ending,
     phase::terminating, phase::ending, phase::terminating},
    /* terminating_interrupted */
    {phase::ending, phase::terminating_interrupted, phase::ending, phase::ending,
     phase::terminating_interrupted, phase::ending, phase::ending},
    /* ending */
    {phase::ending, phase::ending, phase::ending, phase::ending, phase::ending, phase::ending,
     phase::ending},
};

// The phase that `event` leads to from `from`.
run_phase next_phase(run_phase from, run_event event)
{
    return transitions[static_cast<int>(from)][static_cast<int>(event)];
}

// A shell shows the death by signal N as the status 128 + N.
constexpr int signal_status_base = 128;

constexpr long long ns_per_ms = 1000LL * 1000;
constexpr long long ns_per_s = 1000 * ns_per_ms;
constexpr long ms_per_s = 1000;

// The handlers' counts, one slot per signal; the timer's ticks in the last.
enum slot : int { interrupt_slot, hang_up_slot, term_slot, quit_slot, tick_slot, slot_count };
constexpr int slot_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
constexpr run_event slot_events[] = {run_event::interrupt, run_event::hang_up,
                                     run_event::terminate, run_event::quit};

// Shared with the handlers, and written only by them, but for `came`, which take_signals clears
// before it looks.
volatile sig_atomic_t counts[slot_count];
volatile sig_atomic_t last_interrupt_from_terminal;
volatile sig_atomic_t came;

// The wake: a signal that comes after the run's last look and before a blocking call does not
// cut that call short, so its handler arms this one-shot timer, whose tick a moment later does.
// Made before the handlers that arm it, deleted after they are gone; they read it only while
// `wake_made` says so.
timer_t wake_timer;
volatile sig_atomic_t wake_made;
constexpr long wake_ms = 10;

// The run's own timer signal: the first real-time signal the C library leaves free.
int tick_signal()
{
    return SIGRTMIN;
}

// Counts the signal, and whether a SIGINT came from the terminal (the kernel's) or from kill,
// and arms the wake for any signal but the timer's own. errno stays as it was.
void note_signal(int signal_number, siginfo_t* info, void* /*context*/)
{
    int slot = tick_slot;
    if (signal_number == SIGINT)
        slot = interrupt_slot;
    else if (signal_number == SIGHUP)
        slot = hang_up_slot;
    else if (signal_number == SIGTERM)
        slot = term_slot;
    else if (signal_number == SIGQUIT)
        slot = quit_slot;
    counts[slot] = counts[slot] + 1;
    if (slot == interrupt_slot)
        last_interrupt_from_terminal = info != nullptr && info->si_code == SI_KERNEL ? 1 : 0;
    came = 1;
    if (slot != tick_slot && wake_made != 0) {
        const int saved_errno = errno;
        itimerspec soon{};
        soon.it_value.tv_nsec = wake_ms * ns_per_ms;
        (void)timer_settime(wake_timer, 0, &soon, nullptr);
        errno = saved_errno;
    }
}

// The signals the handlers share: while one runs, the others wait.
sigset_t handled_set()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal_number : slot_signals)
        (void)sigaddset(&set, signal_number);
    (void)sigaddset(&set, tick_signal());
    return set;
}

// Counts `signal_number` from now on. Without SA_RESTART: a call that it interrupts returns,
// so that the run looks at what came.
void count_signal(int signal_number, struct sigaction* previous = nullptr)
{
    struct sigaction counting {};
    counting.sa_sigaction = note_signal;
    counting.sa_mask = handled_set();
    counting.sa_flags = SA_SIGINFO;
    (void)sigaction(signal_number, &counting, previous);
}

void set_default(int signal_number)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(signal_number, &default_action, nullptr);
}

bool is_default(int signal_number)
{
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

long long monotonic_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

// Sleeps `milliseconds`; a signal ends the sleep early.
void sleep_ms(long milliseconds)
{
    const timespec pause = {static_cast<time_t>(milliseconds / ms_per_s),
                            static_cast<long>((milliseconds % ms_per_s) * ns_per_ms)};
    (void)nanosleep(&pause, nullptr);
}

// Sleeps until `deadline` on the monotonic clock, however many signals come meanwhile.
void sleep_until(long long deadline)
{
    const timespec until = {static_cast<time_t>(deadline / ns_per_s),
                            static_cast<long>(deadline % ns_per_s)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

bool holds_something(run_phase p)
{
    return p == phase::interrupt_window || p == phase::interrupted || p == phase::terminating ||
           p == phase::terminating_interrupted;
}

// The events of the held signals come first, in the order of job_signals::came.
static_assert(static_cast<int>(run_event::interrupt) == 0 &&
              static_cast<int>(run_event::hang_up) == 1 &&
              static_cast<int>(run_event::terminate) == 2);

// The signal that an event which ends the recording ends it by.
int signal_of(run_event event)
{
    switch (event) {
    case run_event::interrupt:
    case run_event::terminal_away:
        return SIGINT;
    case run_event::hang_up:
        return SIGHUP;
    case run_event::terminate:
    case run_event::grace_over:
        return SIGTERM;
    case run_event::quit:
        return SIGQUIT;
    case run_event::window_over:
        break;
    }
    return 0;
}

// Makes a timer that sends the run's timer signal. Returns false when the system refused it.
bool make_timer(timer_t& timer)
{
    sigevent tick {};
    tick.sigev_notify = SIGEV_SIGNAL;
    tick.sigev_signo = tick_signal();
    return timer_create(CLOCK_MONOTONIC, &tick, &timer) == 0;
}

// Counts the run's timer signal from now on, and makes the wake. Without it (the system
// refused a timer), a signal that comes just before a blocking call waits for the call's end.
void make_wake(job_signals& signals)
{
    count_signal(tick_signal(), &signals.tick_inherited);
    signals.tick_caught = true;
    sigset_t just_tick;
    (void)sigemptyset(&just_tick);
    (void)sigaddset(&just_tick, tick_signal());
    (void)sigprocmask(SIG_UNBLOCK, &just_tick, nullptr);
    if (make_timer(wake_timer))
        wake_made = 1;
}

// Starts or stops the run's timer, made the first time it is wanted. Without one (the system
// refused it), the window, the grace and the terminal are looked at whenever a signal comes.
void set_ticking(job_signals& signals, bool wanted)
{
    if (wanted == signals.ticking)
        return;
    if (wanted && !signals.timer_made) {
        if (!make_timer(signals.timer))
            return;
        signals.timer_made = true;
    }
    if (!signals.timer_made)
        return;
    itimerspec every{};
    if (wanted) {
        every.it_value.tv_nsec = static_cast<long>(tick_ms * ns_per_ms);
        every.it_interval = every.it_value;
    }
    (void)timer_settime(signals.timer, 0, &every, nullptr);
    signals.ticking = wanted;
}

// Watches the terminal that sent a Ctrl-C, if the run has one and it is not watched yet.
void watch_terminal(job_signals& signals)
{
    if (signals.terminal >= 0)
        return;
    signals.terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Moves the run through the table by `event`, with what entering the new phase starts.
void apply(job_signals& signals, run_event event, long long now)
{
    const run_phase from = signals.phase;
    const run_phase to = next_phase(from, event);
    const auto held = static_cast<std::size_t>(event);
    if (held < std::size(signals.came) && (from == phase::recording || holds_something(from)))
        signals.came[held] = true;
    if (event == run_event::interrupt && signals.interrupt_from_terminal &&
        (to == phase::interrupt_window || to == phase::terminating_interrupted))
        watch_terminal(signals);
    if (to == phase::interrupt_window && from != phase::interrupt_window)
        signals.window_end = now + interrupt_window_seconds * ns_per_s;
    if ((to == phase::terminating || to == phase::terminating_interrupted) &&
        signals.grace_end < 0)
        signals.grace_end = now + term_grace_seconds * ns_per_s;
    if (to != phase::interrupt_window)
        signals.window_end = -1;
    if (to == phase::ending && from != phase::ending)
        signals.ending_signal = signal_of(event);
    signals.phase = to;
    set_ticking(signals, holds_something(to));
}

// The events of the deadlines that have passed at `at`.
void take_deadlines(job_signals& signals, long long at)
{
    if (signals.window_end >= 0 && at >= signals.window_end)
        apply(signals, run_event::window_over, at);
    if (signals.grace_end >= 0 && at >= signals.grace_end)
        apply(signals, run_event::grace_over, at);
}

// The event of a watched terminal handed to another job: no key can reach the run any more.
void take_terminal(job_signals& signals, long long now)
{
    if (signals.terminal < 0)
        return;
    const pid_t foreground = tcgetpgrp(signals.terminal);
    if (foreground > 0 && foreground != getpgrp())
        apply(signals, run_event::terminal_away, now);
}

// Waits, after the input ended with a Ctrl-C held, for the rest of the job to end: the least
// settle first, then, within the limit, while another process of the job that the interrupt
// reached still runs. An event that ends the recording (another Ctrl-C, the terminal
// handed away) ends the wait.
void settle(job_signals& signals)
{
    constexpr long look_ms = 20;
    const long long start = monotonic_ns();
    sleep_until(start + least_settle_ms * ns_per_ms);
    const long long until = start + settle_limit_ms * ns_per_ms;
    job_watch watch = new_job_watch;
    while (!take_signals(signals) && monotonic_ns() < until && job_still_running(watch) == 1)
        sleep_ms(look_ms);
}

// The lowest-numbered held signal that came, as the kernel would deliver them; 0 for none.
int lowest_that_came(const job_signals& signals)
{
    int lowest = 0;
    for (std::size_t i = 0; i < std::size(signals.came); ++i) {
        if (signals.came[i] && (lowest == 0 || slot_signals[i] < lowest))
            lowest = slot_signals[i];
    }
    return lowest;
}

}  // namespace

job_signals catch_job_signals()
{
    job_signals signals{};
    signals.phase = phase::opening;
    signals.window_end = -1;
    signals.grace_end = -1;
    signals.terminal = -1;
    // The counts go on from any earlier run in this process; this one starts from them.
    for (int slot = interrupt_slot; slot < slot_count; ++slot)
        signals.taken[slot] = counts[slot];
    struct stat input {};
    signals.held = fstat(STDIN_FILENO, &input) == 0 &&
                   (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    signals.namespace_init = getpid() == 1;
    // Elsewhere the default actions end the run, the wait in the open too, and nothing is
    // touched.
    if (!signals.held && !signals.namespace_init)
        return signals;
    signals.last_look = monotonic_ns();
    (void)sigprocmask(SIG_BLOCK, nullptr, &signals.inherited_mask);
    make_wake(signals);
    for (std::size_t i = 0; i < std::size(slot_signals); ++i) {
        const int signal_number = slot_signals[i];
        if ((signal_number != SIGQUIT || signals.namespace_init) && is_default(signal_number)) {
            count_signal(signal_number);
            signals.caught[i] = true;
        }
    }
    return signals;
}

void hold_job_signals(job_signals& signals)
{
    if (!signals.held) {
        signals.phase = phase::unheld;
    } else {
        signals.phase = phase::recording;
        // Held whatever the parent blocked: a signal it left pending comes now, and is held.
        sigset_t job;
        (void)sigemptyset(&job);
        for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
            (void)sigaddset(&job, signal_number);
        (void)sigprocmask(SIG_UNBLOCK, &job, nullptr);
    }
    (void)take_signals(signals);
}

bool job_signal_came()
{
    return came != 0;
}

bool take_signals(job_signals& signals)
{
    if (came == 0)
        return signals.phase == phase::ending;
    came = 0;
    const long long now = monotonic_ns();
    signals.taken[tick_slot] = counts[tick_slot];
    // What the handlers counted came after the last look, at an unknown time before now. A
    // deadline that passed before the last look passed before it; one that passed since may
    // have passed after it, and is taken after it: a Ctrl-C that came during a wait of the
    // copy, while the window ended, is the same press, never a second one.
    take_deadlines(signals, signals.last_look);
    if (counts[interrupt_slot] != signals.taken[interrupt_slot] &&
        last_interrupt_from_terminal != 0)
        signals.interrupt_from_terminal = true;
    for (int slot = interrupt_slot; slot < tick_slot; ++slot) {
        const int count = counts[slot];
        // Two of a kind at once act as two; more add nothing.
        const int fresh = std::min(count - signals.taken[slot], 2);
        signals.taken[slot] = count;
        for (int i = 0; i < fresh; ++i)
            apply(signals, slot_events[slot], now);
    }
    take_deadlines(signals, now);
    take_terminal(signals, now);
    signals.last_look = now;
    return signals.phase == phase::ending;
}

int end_job_signals(job_signals& signals, int status)
{
    // What came since the last look, the end of the input perhaps.
    (void)take_signals(signals);
    int ending = signals.ending_signal;
    if (signals.phase != phase::ending) {
        ending = lowest_that_came(signals);
        if (ending == SIGINT) {
            settle(signals);
            if (signals.phase == phase::ending)
                ending = signals.ending_signal;
        }
    }
    if (!signals.held && !signals.namespace_init)
        return status;  // nothing was touched
    // Nothing of the run's signals runs while it ends; what comes now stays pending.
    const sigset_t handled = handled_set();
    (void)sigprocmask(SIG_BLOCK, &handled, nullptr);
    if (signals.timer_made) {
        (void)timer_delete(signals.timer);
        signals.timer_made = false;
        signals.ticking = false;
    }
    if (wake_made != 0) {
        wake_made = 0;
        (void)timer_delete(wake_timer);
    }
    if (signals.tick_caught) {
        // An ignore drops a tick still pending, then the signal's own disposition comes back.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        (void)sigaction(tick_signal(), &ignore, nullptr);
        (void)sigaction(tick_signal(), &signals.tick_inherited, nullptr);
        signals.tick_caught = false;
    }
    if (signals.terminal >= 0) {
        (void)close(signals.terminal);
        signals.terminal = -1;
    }
    for (std::size_t i = 0; i < std::size(slot_signals); ++i) {
        if (signals.caught[i])
            set_default(slot_signals[i]);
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
