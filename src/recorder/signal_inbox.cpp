// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "signal_inbox.h"

#include "clock.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {

// Shared with the handler, and written only by it, but for `news`, which take_inbox clears
// before it reads the counts, and `end_at_once`, which the run sets while it opens the log.
volatile sig_atomic_t counts[job_signal_count];
volatile sig_atomic_t from_terminal[job_signal_count];  // the last one came from the terminal
volatile sig_atomic_t news;
volatile sig_atomic_t end_at_once;

// The wake, made once and read by the handler only while `wake_made` says so.
timer_t wake_timer;
volatile sig_atomic_t wake_made;
constexpr long wake_ns = 10 * ns_per_ms;

// A shell shows the death by signal N as the status 128 + N.
constexpr int signal_status_base = 128;

// Counts the signal and whether the terminal's line discipline sent it (the kernel's si_code,
// which kill never gives), and starts the wake, repeating until the run sets it again. errno
// stays as it was.
void note_signal(int signal_number, siginfo_t* info, void* /*context*/)
{
    const int saved_errno = errno;
    const int index = job_signal_index(signal_number);
    if (index >= 0) {
        if (end_at_once != 0 && job_signal_list[index].rule != signal_rule::resume)
            _exit(end_by_signal(signal_number));
        counts[index] = counts[index] + 1;
        from_terminal[index] = info != nullptr && info->si_code == SI_KERNEL ? 1 : 0;
        if (wake_made != 0) {
            itimerspec soon{};
            soon.it_value.tv_nsec = wake_ns;
            soon.it_interval = soon.it_value;
            (void)timer_settime(wake_timer, 0, &soon, nullptr);
        }
    }
    news = 1;
    errno = saved_errno;
}

}  // namespace

int wake_signal()
{
    return SIGRTMIN;
}

bool catch_signal(int signal_number)
{
    struct sigaction catching {};
    catching.sa_sigaction = note_signal;
    catching.sa_flags = SA_SIGINFO;
    // While the handler runs, the others wait: the counts are never written by two at once.
    (void)sigemptyset(&catching.sa_mask);
    for (const job_signal& signal : job_signal_list)
        (void)sigaddset(&catching.sa_mask, signal.number);
    (void)sigaddset(&catching.sa_mask, wake_signal());
    return sigaction(signal_number, &catching, nullptr) == 0;
}

void set_end_at_once(bool at_once)
{
    end_at_once = at_once ? 1 : 0;
}

bool inbox_has_news()
{
    return news != 0;
}

bool take_inbox(inbox_taken& taken, signal_machine& machine, long long now)
{
    news = 0;
    bool came = false;
    for (int i = 0; i < job_signal_count; ++i) {
        const int count = counts[i];
        if (count == taken.counts[i])
            continue;
        taken.counts[i] = count;
        take_signal(machine, i, from_terminal[i] != 0, now);
        came = true;
    }
    return came;
}

bool make_wake()
{
    sigevent wake{};
    wake.sigev_notify = SIGEV_SIGNAL;
    wake.sigev_signo = wake_signal();
    if (wake_made == 0 && timer_create(CLOCK_MONOTONIC, &wake, &wake_timer) == 0)
        wake_made = 1;
    return wake_made != 0;
}

void set_wake(long long at)
{
    if (wake_made == 0)
        return;
    itimerspec when{};
    if (at >= 0)
        when.it_value = timespec_of(at > 0 ? at : 1);  // all zero would disarm it
    (void)timer_settime(wake_timer, TIMER_ABSTIME, &when, nullptr);
}

int end_by_signal(int signal_number)
{
    // As init the kernel would drop the signal: the status is all there is to give.
    if (getpid() == 1)
        return signal_status_base + signal_number;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &default_action, nullptr);
    sigset_t just_this;
    (void)sigemptyset(&just_this);
    (void)sigaddset(&just_this, signal_number);
    // Pending first, then let through: in a handler, where the signal is blocked, too.
    (void)kill(getpid(), signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    return signal_status_base + signal_number;
}
