// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "signal_inbox.h"

#include <cerrno>
#include <initializer_list>

namespace {

// Shared with the handlers, and written only by them, but for `news`, which take_inbox clears
// before it reads the counts.
volatile sig_atomic_t counts[inbox_slot_count];
volatile sig_atomic_t last_interrupt_from_terminal;
volatile sig_atomic_t news;

// The wake, made before the handlers that arm it and deleted after they are gone; they read it
// only while `wake_made` says so.
timer_t wake_timer;
volatile sig_atomic_t wake_made;
constexpr long wake_ns = 10L * 1000 * 1000;

int slot_of(int signal_number)
{
    switch (signal_number) {
    case SIGINT:
        return static_cast<int>(inbox_slot::interrupt);
    case SIGHUP:
        return static_cast<int>(inbox_slot::hang_up);
    case SIGTERM:
        return static_cast<int>(inbox_slot::term);
    case SIGQUIT:
        return static_cast<int>(inbox_slot::quit);
    case SIGCONT:
        return static_cast<int>(inbox_slot::cont);
    default:
        return static_cast<int>(inbox_slot::timer);
    }
}

// Counts the signal, and whether a SIGINT came from the terminal (the kernel's) or from kill,
// and arms the wake for any signal but the timer's own. A timer signal that none of the run's
// timers sent (one from kill, or left pending by the parent) is no tick: it is dropped. errno
// stays as it was.
void note_signal(int signal_number, siginfo_t* info, void* /*context*/)
{
    const int slot = slot_of(signal_number);
    const bool timer = slot == static_cast<int>(inbox_slot::timer);
    if (timer && (info == nullptr || info->si_code != SI_TIMER))
        return;
    counts[slot] = counts[slot] + 1;
    if (slot == static_cast<int>(inbox_slot::interrupt))
        last_interrupt_from_terminal = info != nullptr && info->si_code == SI_KERNEL ? 1 : 0;
    news = 1;
    if (!timer && wake_made != 0) {
        const int saved_errno = errno;
        itimerspec soon{};
        soon.it_value.tv_nsec = wake_ns;
        (void)timer_settime(wake_timer, 0, &soon, nullptr);
        errno = saved_errno;
    }
}

// The signals the handlers share: while one runs, the others wait.
sigset_t handled_set()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGCONT})
        (void)sigaddset(&set, signal_number);
    (void)sigaddset(&set, timer_signal());
    return set;
}

// Makes a timer that sends the run's timer signal. Returns false with errno from timer_create.
bool make_timer(timer_t& timer)
{
    sigevent tick{};
    tick.sigev_notify = SIGEV_SIGNAL;
    tick.sigev_signo = timer_signal();
    return timer_create(CLOCK_MONOTONIC, &tick, &timer) == 0;
}

}  // namespace

int timer_signal()
{
    return SIGRTMIN;
}

bool count_signal(int signal_number, struct sigaction* previous)
{
    struct sigaction counting {};
    counting.sa_sigaction = note_signal;
    counting.sa_mask = handled_set();
    counting.sa_flags = SA_SIGINFO;
    return sigaction(signal_number, &counting, previous) == 0;
}

bool inbox_has_news()
{
    return news != 0;
}

inbox_taken inbox_counts()
{
    inbox_taken now{};
    for (int slot = 0; slot < inbox_slot_count; ++slot)
        now.counts[slot] = counts[slot];
    return now;
}

signal_arrivals take_inbox(inbox_taken& taken)
{
    news = 0;
    const bool from_terminal = last_interrupt_from_terminal != 0;
    int fresh[inbox_slot_count] = {};
    for (int slot = 0; slot < inbox_slot_count; ++slot) {
        const int count = counts[slot];
        fresh[slot] = count - taken.counts[slot];
        taken.counts[slot] = count;
    }
    signal_arrivals arrivals{};
    arrivals.interrupts = fresh[static_cast<int>(inbox_slot::interrupt)];
    arrivals.interrupt_from_terminal = from_terminal;
    arrivals.hang_ups = fresh[static_cast<int>(inbox_slot::hang_up)];
    arrivals.terms = fresh[static_cast<int>(inbox_slot::term)];
    arrivals.quits = fresh[static_cast<int>(inbox_slot::quit)];
    arrivals.continues = fresh[static_cast<int>(inbox_slot::cont)];
    return arrivals;
}

bool make_wake()
{
    if (wake_made != 0)
        return true;
    if (!make_timer(wake_timer))
        return false;
    wake_made = 1;
    return true;
}

void delete_wake()
{
    if (wake_made == 0)
        return;
    wake_made = 0;
    (void)timer_delete(wake_timer);
}

bool set_ticking(tick_timer& tick, bool wanted)
{
    if (wanted == tick.ticking)
        return true;
    if (wanted && !tick.made) {
        if (!make_timer(tick.timer))
            return false;
        tick.made = true;
    }
    if (!tick.made)
        return true;
    itimerspec every{};
    if (wanted) {
        every.it_value.tv_nsec = static_cast<long>(tick_ns);
        every.it_interval = every.it_value;
    }
    (void)timer_settime(tick.timer, 0, &every, nullptr);
    tick.ticking = wanted;
    return true;
}

void delete_tick(tick_timer& tick)
{
    if (tick.made)
        (void)timer_delete(tick.timer);
    tick = no_tick;
}
