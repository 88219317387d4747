// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "job_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SIGALRM's handler once a SIGTERM has come: the grace is over. SIGTERM is at its default by
// now (its handler was reset as it ran), so this ends the process by it.
void end_by_term(int /*signal_number*/)
{
    (void)raise(SIGTERM);
}

// SIGTERM's handler while it is deferred. It runs once: the kernel resets SIGTERM to its
// default on the way in, which is also how the end of the run learns that it came, and makes a
// second SIGTERM end the recording at once. Only async-signal-safe calls.
void start_term_grace(int /*signal_number*/)
{
    const int saved_errno = errno;
    struct sigaction on_alarm {};
    on_alarm.sa_handler = end_by_term;
    (void)sigemptyset(&on_alarm.sa_mask);
    (void)sigaction(SIGALRM, &on_alarm, nullptr);
    (void)alarm(term_grace_seconds);
    errno = saved_errno;
}

}  // namespace

bool defer_job_signals(sigset_t& inherited_mask)
{
    // fstatat with an empty path of our own, not fstat: the C library's fstat passes one from
    // its read-only data, and touching that maps another 64 KiB into every run.
    struct stat input {};
    if (fstatat(STDIN_FILENO, "", &input, AT_EMPTY_PATH) != 0 ||
        !(S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode)))
        return false;
    // A blocked signal stays pending until it is unblocked, and one that is ignored is then
    // discarded: an inherited ignore leaves no trace.
    sigset_t held;
    (void)sigemptyset(&held);
    (void)sigaddset(&held, SIGINT);
    (void)sigaddset(&held, SIGHUP);
    (void)sigprocmask(SIG_BLOCK, &held, &inherited_mask);
    struct sigaction on_term {};
    on_term.sa_handler = start_term_grace;
    (void)sigemptyset(&on_term.sa_mask);
    // sa_flags is an int, and the C library spells SA_RESETHAND as its top bit, unsigned.
    on_term.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
    struct sigaction inherited_term {};
    if (sigaction(SIGTERM, &on_term, &inherited_term) == 0 && inherited_term.sa_handler == SIG_IGN)
        (void)sigaction(SIGTERM, &inherited_term, nullptr);
    return true;
}

void end_by_deferred_signal(const sigset_t& inherited_mask)
{
    sigset_t term_only;
    (void)sigemptyset(&term_only);
    (void)sigaddset(&term_only, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &term_only, nullptr);
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction was {};
    if (sigaction(SIGTERM, &by_default, &was) == 0) {
        if (was.sa_handler == SIG_IGN)
            (void)sigaction(SIGTERM, &was, nullptr);
        else if (was.sa_handler == SIG_DFL)
            (void)raise(SIGTERM);  // it came: held until the mask is given back
    }
    // Whatever is pending now and not ignored ends the process here.
    (void)sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
}

