// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "job_signals.h"

#include <cerrno>
#include <ctime>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

// Every handler here uses only async-signal-safe calls, and keeps errno as it found it.

namespace {

using signal_handler = void (*)(int);

// A shell shows the death by signal N as the status 128 + N.
constexpr int signal_status_base = 128;

// The handler of `signal_number` now.
signal_handler disposition_of(int signal_number)
{
    struct sigaction current {};
    (void)sigaction(signal_number, nullptr, &current);
    return current.sa_handler;
}

// Makes `handler` the disposition of `signal_number`. While one of the handlers below runs,
// the others wait: each reads and changes the others' dispositions. Calls go on where a
// handler interrupted them.
void set_disposition(int signal_number, signal_handler handler)
{
    struct sigaction wanted {};
    wanted.sa_handler = handler;
    (void)sigemptyset(&wanted.sa_mask);
    (void)sigaddset(&wanted.sa_mask, SIGINT);
    (void)sigaddset(&wanted.sa_mask, SIGTERM);
    (void)sigaddset(&wanted.sa_mask, SIGALRM);
    wanted.sa_flags = SA_RESTART;
    (void)sigaction(signal_number, &wanted, nullptr);
}

// Ends the process by `signal_number`'s default action. The kernel lets no default action end
// a PID namespace's init, which exits instead with the status a shell shows for that signal.
[[noreturn]] void end_by(int signal_number)
{
    set_disposition(signal_number, SIG_DFL);
    // A PID namespace's init outlives this and goes on below.
    (void)kill(getpid(), signal_number);
    sigset_t just_this;
    (void)sigemptyset(&just_this);
    (void)sigaddset(&just_this, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    _exit(signal_status_base + signal_number);
}

// SIGINT within the window after the first: the same press, already held.
void swallow_interrupt(int /*signal_number*/) {}

// SIGALRM: the interrupt's window is over, so the next Ctrl-C ends the recording; or, once a
// SIGTERM came, its grace is.
void on_alarm(int /*signal_number*/)
{
    const int saved_errno = errno;
    if (disposition_of(SIGTERM) == end_by)
        end_by(SIGTERM);
    if (disposition_of(SIGINT) == swallow_interrupt)
        set_disposition(SIGINT, end_by);
    errno = saved_errno;
}

// The first SIGINT: held, with a window for the rest of the same press. During a SIGTERM's
// grace the alarm is the grace's, so the next SIGINT ends the recording whenever it comes.
void hold_interrupt(int /*signal_number*/)
{
    const int saved_errno = errno;
    if (disposition_of(SIGTERM) == end_by) {
        set_disposition(SIGINT, end_by);
    } else {
        set_disposition(SIGINT, swallow_interrupt);
        set_disposition(SIGALRM, on_alarm);
        (void)alarm(interrupt_window_seconds);
    }
    errno = saved_errno;
}

// The first SIGTERM: held for the grace; a second one ends the recording at once. The alarm
// now times the grace, so an interrupt's window closes here.
void start_term_grace(int /*signal_number*/)
{
    const int saved_errno = errno;
    set_disposition(SIGTERM, end_by);
    if (disposition_of(SIGINT) == swallow_interrupt)
        set_disposition(SIGINT, end_by);
    set_disposition(SIGALRM, on_alarm);
    (void)alarm(term_grace_seconds);
    errno = saved_errno;
}

// Sets `handler` for `signal_number` where its disposition is the default, never over an
// inherited ignore.
void catch_if_default(int signal_number, signal_handler handler)
{
    if (disposition_of(signal_number) == SIG_DFL)
        set_disposition(signal_number, handler);
}

void add_job_signals(sigset_t& set)
{
    (void)sigaddset(&set, SIGINT);
    (void)sigaddset(&set, SIGHUP);
    (void)sigaddset(&set, SIGTERM);
}

// Waits `milliseconds`, however many signals come meanwhile.
void pause_for(long milliseconds)
{
    constexpr long per_second = 1000;
    constexpr long nanoseconds_per_millisecond = 1000000;
    timespec left = {milliseconds / per_second,
                     (milliseconds % per_second) * nanoseconds_per_millisecond};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

job_signals hold_job_signals()
{
    job_signals signals{};
    (void)sigemptyset(&signals.inherited_mask);
    struct stat input {};
    signals.held = fstat(STDIN_FILENO, &input) == 0 &&
                   (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    const bool namespace_init = getpid() == 1;
    if (namespace_init) {
        catch_if_default(SIGQUIT, end_by);
        if (!signals.held) {
            catch_if_default(SIGINT, end_by);
            catch_if_default(SIGHUP, end_by);
            catch_if_default(SIGTERM, end_by);
        }
    }
    if (!signals.held)
        return signals;
    // The handlers first: a signal the parent left pending is then held like any other.
    catch_if_default(SIGINT, hold_interrupt);
    catch_if_default(SIGTERM, start_term_grace);
    // SIGHUP waits blocked: pending, it costs nothing, and an ignored one is dropped when it is
    // unblocked. SIGINT, SIGTERM and the alarm that times them work whatever the parent blocked.
    sigset_t hang_up;
    (void)sigemptyset(&hang_up);
    (void)sigaddset(&hang_up, SIGHUP);
    (void)sigprocmask(SIG_BLOCK, &hang_up, &signals.inherited_mask);
    sigset_t caught;
    (void)sigemptyset(&caught);
    (void)sigaddset(&caught, SIGINT);
    (void)sigaddset(&caught, SIGTERM);
    (void)sigaddset(&caught, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &caught, nullptr);
    return signals;
}

int end_job_signals(const job_signals& signals, int status)
{
    if (!signals.held)
        return status;
    // Nothing of the job's signals runs while the end is decided; what comes now stays pending.
    sigset_t job;
    (void)sigemptyset(&job);
    add_job_signals(job);
    (void)sigaddset(&job, SIGALRM);
    (void)sigprocmask(SIG_BLOCK, &job, nullptr);
    (void)alarm(0);

    sigset_t pending;
    (void)sigemptyset(&pending);
    (void)sigpending(&pending);
    int ending = 0;  // the lowest-numbered signal that came, as the kernel would deliver them
    constexpr int job_signal_numbers[] = {SIGHUP, SIGINT, SIGTERM};
    for (const int signal_number : job_signal_numbers) {
        const signal_handler handler = disposition_of(signal_number);
        if (handler == SIG_IGN)
            continue;  // inherited ignored: a pending one is dropped when it is unblocked
        const bool came = sigismember(&pending, signal_number) == 1 ||
                          handler == swallow_interrupt || handler == end_by;
        if (handler != SIG_DFL)
            set_disposition(signal_number, SIG_DFL);  // the inherited default
        if (came && (ending == 0 || signal_number < ending))
            ending = signal_number;
    }
    sigset_t given_back = signals.inherited_mask;
    if (ending != 0) {
        if (ending == SIGINT)
            pause_for(interrupt_settle_ms);
        (void)kill(getpid(), ending);  // pending until the mask below lets it through
        (void)sigdelset(&given_back, ending);
    }
    (void)sigprocmask(SIG_SETMASK, &given_back, nullptr);
    // Still here with a signal: a PID namespace's init, which no default action ends.
    return ending != 0 ? signal_status_base + ending : status;
}
