// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "virtual_clock.h"

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <pthread.h>
#include <utility>

// Keeps one simulated clock with a queue of timed events, and answers waits by moving that clock
// instead of sleeping. On the thread that started the clock, a wait works out its end in virtual
// time and hands it to the advance loop, which takes the due events one by one and runs them
// there. Other threads, and clocks other than the monotonic one, go to the real functions. One
// mutex guards the shared state and is released before an event runs, so an event may itself read
// the clock or schedule more.
extern "C" int __real_poll(pollfd* fds, nfds_t nfds, int timeout_ms);
extern "C" int __real_clock_gettime(clockid_t clock, timespec* now);
extern "C" int __real_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                                      timespec* remaining);

namespace {

using std::chrono::nanoseconds;

// Virtual time 0 reads as this on CLOCK_MONOTONIC, so that code which takes a small or zero
// reading for "unset" would show it.
constexpr long long monotonic_offset_ns = 1000LL * 1000 * 1000 * 1000;

struct clock_state {
    std::mutex lock;
    bool running = false;
    pthread_t owner{};
    nanoseconds now{0};
    // Keyed by time, then by the order of scheduling.
    std::map<std::pair<long long, long long>, std::function<void()>> events;
    // Breaks ties in the map key: two events at 200 ns get the keys (200, 0) and (200, 1), so both
    // are kept and run in that order.
    long long scheduled = 0;
};

clock_state& state()
{
    static clock_state shared;
    return shared;
}

long long to_ns(const timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// Takes the earliest event due at or before `until`, moving the clock to it; false when none is.
bool take_next_event(nanoseconds until, std::function<void()>& event)
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    if (clock.events.empty() || clock.events.begin()->first.first > until.count())
        return false;
    const auto next = clock.events.begin();
    // An event scheduled for a time already past still runs, but must not turn the clock back.
    if (nanoseconds(next->first.first) > clock.now)
        clock.now = nanoseconds(next->first.first);
    // Moved out before the erase destroys it. The caller runs it once the guard is gone, as an
    // event that schedules another locks the same mutex.
    event = std::move(next->second);
    clock.events.erase(next);
    return true;
}

// The time of the earliest event still waiting, or false.
bool next_event_time(nanoseconds& at)
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    if (clock.events.empty())
        return false;
    at = nanoseconds(clock.events.begin()->first.first);
    return true;
}

}  // namespace

void virtual_clock_start()
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    clock.running = true;
    clock.owner = pthread_self();
    clock.now = nanoseconds(0);
    clock.events.clear();
    clock.scheduled = 0;
}

void virtual_clock_stop()
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    clock.running = false;
    clock.events.clear();
}

bool virtual_clock_in_use()
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    return clock.running && pthread_equal(clock.owner, pthread_self()) != 0;
}

nanoseconds virtual_clock_now()
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    return clock.now;
}

void virtual_clock_schedule(nanoseconds at, std::function<void()> event)
{
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    clock.events.emplace(std::make_pair(at.count(), clock.scheduled++), std::move(event));
}

void virtual_clock_advance_to(nanoseconds until)
{
    std::function<void()> event;
    // The queue is searched afresh each round, so an event that schedules another at or before
    // `until` has it run in this same loop.
    while (take_next_event(until, event))
        event();
    clock_state& clock = state();
    const std::lock_guard guard(clock.lock);
    // Covers the stretch after the last event: with one event at 50 ms and `until` at 200 ms, the
    // loop leaves the clock at 50 and this moves it to 200.
    if (until > clock.now)
        clock.now = until;
}

int virtual_clock_gettime(clockid_t clock, timespec* now)
{
    if (clock != CLOCK_MONOTONIC || !virtual_clock_in_use())
        return __real_clock_gettime(clock, now);
    const long long ns = monotonic_offset_ns + virtual_clock_now().count();
    now->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    now->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
}

int virtual_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                            timespec* remaining)
{
    if (clock != CLOCK_MONOTONIC || !virtual_clock_in_use())
        return __real_clock_nanosleep(clock, flags, request, remaining);
    // An absolute request is on the scale that virtual_clock_gettime reports, so the offset comes
    // off first: 1000.25 s means virtual time 250 ms. A relative one counts from the present
    // virtual time.
    const nanoseconds until = (flags & TIMER_ABSTIME) != 0
                                  ? nanoseconds(to_ns(*request) - monotonic_offset_ns)
                                  : virtual_clock_now() + nanoseconds(to_ns(*request));
    virtual_clock_advance_to(until);
    return 0;
}

int virtual_poll(pollfd* fds, nfds_t nfds, int timeout_ms)
{
    if (!virtual_clock_in_use())
        return __real_poll(fds, nfds, timeout_ms);
    const bool endless = timeout_ms < 0;
    // Meaningless for a negative timeout, so it is used only where `endless` is false.
    const nanoseconds deadline = virtual_clock_now() + std::chrono::milliseconds(timeout_ms);
    // Every signal unblocked for the look, as a real wait would have it delivered.
    sigset_t during_look;
    sigemptyset(&during_look);
    const timespec no_wait = {0, 0};
    for (;;) {
        // The empty mask applies just for this call. A failure such as EINTR is nonzero too and is
        // returned below with its errno.
        const int ready = ppoll(fds, nfds, &no_wait, &during_look);
        if (ready != 0)
            return ready;
        nanoseconds next{0};
        const bool have_next = next_event_time(next);
        // An event due exactly at the deadline still runs and is followed by another look, so room
        // made at that moment is reported rather than a timeout.
        if (have_next && (endless || next <= deadline)) {
            // Goes no further than the next event time, so that the descriptors are looked at
            // again before any later event runs.
            virtual_clock_advance_to(next);
            continue;
        }
        if (endless) {
            errno = EDEADLK;
            return -1;
        }
        virtual_clock_advance_to(deadline);
        return 0;
    }
}
