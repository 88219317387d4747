// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Tests of write_fully against real pipes and devices. The link wraps write, poll, ioctl,
// clock_gettime and clock_nanosleep, so the few outcomes no real descriptor produces on demand
// (a write that takes nothing, a poll that fails, a queue that shrinks on cue) can be injected,
// and every call made on the descriptor under test is recorded to prove the order of writes,
// waits and looks at the queue.
//
// The waits run on a virtual clock (support/virtual_clock.h): a poll of the watched descriptor
// and a pause advance it instead of sleeping, and what the other side does during a wait (a
// reader that takes a pipeful, leaves, a signal that arrives) is an event at a virtual time.
// So the stall rule is checked to the millisecond, with exact counts of polls and looks, and
// no test here sleeps: a pipe that stays full is given up 1050 ms after the write that filled
// it, polled 21 times at 50 ms steps; a reader that takes a pipeful every 500 ms is kept; a
// queue that goes down for 2.5 s puts the give-up at 3.5 s; a wait that ends early pauses for
// the rest of its interval. poll is wrapped with __poll_chk, the name it is called by where
// _FORTIFY_SOURCE cannot check its arguments at compile time (under the sanitizers).
#include "recorder/recorder.h"
#include "support/descriptor_io.h"
#include "support/test_data.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" ssize_t __real_write(int fd, const void* bytes, size_t count);
extern "C" int __real_poll(pollfd* fds, nfds_t nfds, int timeout_ms);
extern "C" int __real_ioctl(int fd, unsigned long request, void* argument);

namespace {

// A look is an ioctl on the watched descriptor; a pause is a clock_nanosleep of the code under
// test, which waits on no descriptor.
enum class call_kind { write_call, poll_call, look_call, pause_call };

struct call_record {
    call_kind kind;
    // write: the arguments as received, before any injected cap.
    const void* bytes = nullptr;
    std::size_t count = 0;
    // poll: the single entry and the timeout as received.
    int poll_fd = -1;
    short events = 0;
    short revents_on_entry = 0;
    nfds_t nfds = 0;
    int timeout_ms = 0;
    // look: the request as received.
    unsigned long request = 0;
    // When the call was made, on the virtual clock.
    std::chrono::nanoseconds at{0};
    // What the caller got back.
    long result = 0;
    int error = 0;
};

// What the next write on the watched descriptor does instead of a plain pass-through.
struct write_step {
    enum class action { pass, fail, take_nothing };
    action what = action::pass;
    int error = 0;              // for fail
    std::size_t max_bytes = 0;  // for pass: hand the real write at most this many; 0 = all
};

write_step pass_at_most(std::size_t max_bytes) { return {write_step::action::pass, 0, max_bytes}; }
write_step fail_with(int error) { return {write_step::action::fail, error, 0}; }
write_step take_nothing() { return {write_step::action::take_nothing, 0, 0}; }

// What the next poll on the watched descriptor returns instead of really waiting.
struct poll_step {
    int result;
    int error;
};

poll_step poll_fails_with(int error) { return {-1, error}; }
// poll may leave anything in errno when it succeeds or times out. A poll that times out has
// waited its timeout: the virtual clock moves on by as much.
poll_step poll_times_out_leaving(int error) { return {0, error}; }
poll_step poll_reports_writable() { return {1, 0}; }

// A loop that never stops would otherwise hang the suite until the runner kills it; past this
// many calls on the watched descriptor every call fails with an error no test expects.
constexpr long runaway_call_limit = 200000;
constexpr int runaway_error = ECANCELED;

// Reader threads and gtest may call write on other descriptors concurrently, so the state is
// locked and only the watched descriptor is ever touched.
struct injection_state {
    std::mutex lock;
    std::atomic<int> watched_fd{-1};
    std::atomic<long> calls_on_any_fd{0};
    std::deque<write_step> write_script;
    std::size_t default_write_cap = 0;
    std::deque<poll_step> poll_script;
    // Used for every poll once the script is empty, when set.
    bool poll_always = false;
    poll_step poll_default{0, 0};
    // The queue that a look reports, given the virtual time since the watch began; unset: the
    // real one.
    std::function<int(std::chrono::nanoseconds)> queue;
    long clock_reads = 0;
    long calls_on_watched_fd = 0;
    std::vector<call_record> calls;
};

injection_state injection;

void reset_injection()
{
    virtual_clock_stop();
    const std::lock_guard guard(injection.lock);
    injection.watched_fd = -1;
    injection.calls_on_any_fd = 0;
    injection.write_script.clear();
    injection.default_write_cap = 0;
    injection.poll_script.clear();
    injection.poll_always = false;
    injection.queue = nullptr;
    injection.clock_reads = 0;
    injection.calls_on_watched_fd = 0;
    injection.calls.clear();
}

// Records the calls on `fd` from now on, with the virtual clock started at zero on this thread.
void watch(int fd)
{
    virtual_clock_start();
    const std::lock_guard guard(injection.lock);
    injection.calls.clear();
    injection.calls_on_any_fd = 0;
    injection.calls_on_watched_fd = 0;
    injection.clock_reads = 0;
    injection.watched_fd = fd;
}

std::vector<call_record> recorded_calls()
{
    const std::lock_guard guard(injection.lock);
    return injection.calls;
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t count)
{
    ++injection.calls_on_any_fd;
    if (fd != injection.watched_fd)
        return __real_write(fd, bytes, count);

    const std::lock_guard guard(injection.lock);
    if (++injection.calls_on_watched_fd > runaway_call_limit) {
        errno = runaway_error;
        return -1;
    }
    write_step step = pass_at_most(injection.default_write_cap);
    if (!injection.write_script.empty()) {
        step = injection.write_script.front();
        injection.write_script.pop_front();
    }
    call_record record{call_kind::write_call};
    record.at = virtual_clock_now();
    record.bytes = bytes;
    record.count = count;
    ssize_t result = 0;
    int error = 0;
    switch (step.what) {
    case write_step::action::pass: {
        const std::size_t handed =
            step.max_bytes == 0 ? count : std::min(count, step.max_bytes);
        result = __real_write(fd, bytes, handed);
        error = errno;
        break;
    }
    case write_step::action::fail:
        result = -1;
        error = step.error;
        break;
    case write_step::action::take_nothing:
        result = 0;
        break;
    }
    record.result = result;
    record.error = result < 0 ? error : 0;
    injection.calls.push_back(record);
    errno = error;
    return result;
}

extern "C" int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout_ms)
{
    ++injection.calls_on_any_fd;
    if (nfds < 1 || fds[0].fd != injection.watched_fd)
        return __real_poll(fds, nfds, timeout_ms);

    std::unique_lock guard(injection.lock);
    if (++injection.calls_on_watched_fd > runaway_call_limit) {
        errno = runaway_error;
        return -1;
    }
    call_record record{call_kind::poll_call};
    record.at = virtual_clock_now();
    record.poll_fd = fds[0].fd;
    record.events = fds[0].events;
    record.revents_on_entry = fds[0].revents;
    record.nfds = nfds;
    record.timeout_ms = timeout_ms;
    int result = 0;
    int error = 0;
    bool scripted = true;
    if (!injection.poll_script.empty()) {
        result = injection.poll_script.front().result;
        error = injection.poll_script.front().error;
        injection.poll_script.pop_front();
    } else if (injection.poll_always) {
        result = injection.poll_default.result;
        error = injection.poll_default.error;
    } else {
        scripted = false;
    }
    if (!scripted) {
        // The events that the wait reaches may write, read or close, which the wrappers record:
        // the lock is not held meanwhile.
        guard.unlock();
        result = virtual_poll(fds, nfds, timeout_ms);
        error = errno;
        guard.lock();
    } else if (result == 0 && timeout_ms > 0) {
        guard.unlock();
        virtual_clock_advance_to(record.at + std::chrono::milliseconds(timeout_ms));
        guard.lock();
    }
    record.result = result;
    record.error = result < 0 ? error : 0;
    injection.calls.push_back(record);
    errno = error;
    return result;
}

// Where _FORTIFY_SOURCE cannot prove the entry count in bounds at compile time (as under the
// sanitizers), poll is called through its checking variant, which is recorded all the same.
extern "C" int __wrap___poll_chk(pollfd* fds, nfds_t nfds, int timeout_ms, size_t fds_size)
{
    if (nfds > fds_size / sizeof(pollfd))
        std::abort();
    return __wrap_poll(fds, nfds, timeout_ms);
}

// The recorder's only ioctl requests take an int pointer.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (fd != injection.watched_fd)
        return __real_ioctl(fd, request, argument);

    const std::lock_guard guard(injection.lock);
    ++injection.calls_on_watched_fd;
    call_record record{call_kind::look_call};
    record.at = virtual_clock_now();
    record.request = request;
    int result = 0;
    int error = 0;
    if (injection.queue) {
        // A negative queue stands for a descriptor whose kernel does not report one.
        const int queued = injection.queue(record.at);
        if (queued >= 0) {
            *static_cast<int*>(argument) = queued;
        } else {
            result = -1;
            error = ENOTTY;
        }
    } else {
        result = __real_ioctl(fd, request, argument);
        error = errno;
    }
    record.result = result == 0 ? *static_cast<int*>(argument) : result;
    record.error = result < 0 ? error : 0;
    injection.calls.push_back(record);
    errno = error;
    return result;
}

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* now)
{
    if (virtual_clock_in_use()) {
        const std::lock_guard guard(injection.lock);
        ++injection.clock_reads;
    }
    return virtual_clock_gettime(clock, now);
}

extern "C" int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                                      timespec* remaining)
{
    if (virtual_clock_in_use()) {
        const std::lock_guard guard(injection.lock);
        call_record record{call_kind::pause_call};
        record.at = virtual_clock_now();
        injection.calls.push_back(record);
    }
    return virtual_clock_nanosleep(clock, flags, request, remaining);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct watched_write {
    bool ok;
    int error;  // errno after the call
    std::vector<call_record> calls;
    long clock_reads;
    nanoseconds elapsed;  // how long the call took, on the virtual clock
};

// Calls write_fully with `data` on the watched descriptor and returns what it did; whatever
// was armed is cleared afterwards.
watched_write write_watched(int fd, const std::string& data)
{
    errno = 0;
    const nanoseconds start = virtual_clock_now();
    const bool ok = write_fully(fd, data.data(), data.size());
    const int error = errno;
    const nanoseconds elapsed = virtual_clock_now() - start;
    long clock_reads = 0;
    {
        const std::lock_guard guard(injection.lock);
        clock_reads = injection.clock_reads;
    }
    watched_write result{ok, error, recorded_calls(), clock_reads, elapsed};
    reset_injection();
    return result;
}

// Reads at most `limit` bytes of what the pipe behind `read_fd` holds now, without waiting,
// and adds them to `received`: the reader's turn in an event on the virtual clock.
void take_from_pipe(int read_fd, std::size_t limit, std::string& received)
{
    const int flags = fcntl(read_fd, F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(fcntl(read_fd, F_SETFL, flags | O_NONBLOCK), 0);
    char buffer[65536];
    while (limit > 0) {
        const ssize_t n = read(read_fd, buffer, std::min(limit, sizeof buffer));
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
        limit -= static_cast<std::size_t>(n);
    }
    ASSERT_EQ(fcntl(read_fd, F_SETFL, flags), 0);
}

class test_pipe {
public:
    test_pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~test_pipe()
    {
        close_read();
        close_write();
    }
    test_pipe(const test_pipe&) = delete;
    test_pipe& operator=(const test_pipe&) = delete;

    void close_read()
    {
        if (read_fd >= 0)
            close(read_fd);
        read_fd = -1;
    }
    void close_write()
    {
        if (write_fd >= 0)
            close(write_fd);
        write_fd = -1;
    }

    int read_fd = -1;
    int write_fd = -1;
};

std::size_t pipe_capacity(int fd)
{
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    EXPECT_GT(capacity, 0);
    return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

std::vector<call_record> of_kind(const std::vector<call_record>& calls, call_kind kind)
{
    std::vector<call_record> selected;
    for (const auto& call : calls)
        if (call.kind == kind)
            selected.push_back(call);
    return selected;
}

// Every write must start where the previous successful ones stopped and ask for all the rest:
// that is what makes each byte arrive once and in order whatever the descriptor did before.
void expect_writes_continue_in_order(const std::vector<call_record>& calls, const void* base,
                                     std::size_t byte_count)
{
    std::size_t done = 0;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        const auto& call = calls[index];
        if (call.kind != call_kind::write_call)
            continue;
        SCOPED_TRACE("call " + std::to_string(index));
        ASSERT_LT(done, byte_count) << "write after the whole buffer was taken";
        EXPECT_EQ(call.bytes, static_cast<const char*>(base) + done);
        EXPECT_EQ(call.count, byte_count - done);
        if (call.result > 0)
            done += static_cast<std::size_t>(call.result);
    }
}

// No wait, interrupted, finished or a pause, may be followed by another wait: the write is what
// finds out whether the descriptor can take data now. Looks at the queue may come between.
void expect_every_wait_followed_by_write(const std::vector<call_record>& calls)
{
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (calls[index].kind != call_kind::poll_call && calls[index].kind != call_kind::pause_call)
            continue;
        std::size_t next = index + 1;
        while (next < calls.size() && calls[next].kind == call_kind::look_call)
            ++next;
        if (next < calls.size()) {
            EXPECT_EQ(calls[next].kind, call_kind::write_call) << "after call " << index;
        }
    }
}

// A stalled sink's queue is looked at every 50 ms, so no wait may be longer than that.
constexpr int look_interval_ms = 50;

// Every wait is a poll for room on the sink alone, no longer than one look interval.
void expect_polls_for_room(const std::vector<call_record>& calls, int sink_fd)
{
    for (const auto& call : of_kind(calls, call_kind::poll_call)) {
        EXPECT_EQ(call.nfds, 1u);
        EXPECT_EQ(call.poll_fd, sink_fd);
        EXPECT_EQ(call.events, POLLOUT);
        EXPECT_EQ(call.revents_on_entry, 0);
        EXPECT_GE(call.timeout_ms, 1);
        EXPECT_LE(call.timeout_ms, look_interval_ms);
    }
}

class WriteFullyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A reader that went away must show up as EPIPE, not end the test process.
        previous_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
        reset_injection();
    }
    void TearDown() override
    {
        reset_injection();
        std::signal(SIGPIPE, previous_sigpipe_);
    }

private:
    void (*previous_sigpipe_)(int) = SIG_DFL;
};

TEST_F(WriteFullyTest, LargeBufferReachesSlowBlockingReaderWholeAndInOrder)
{
    test_pipe channel;
    const std::string data = random_bytes(1 << 20, 1);
    ASSERT_GT(data.size(), 4 * pipe_capacity(channel.write_fd));

    std::string received;
    std::thread reader(
        [&] { received = read_to_end(channel.read_fd, {1, 7, 113, 509, 4093, 3, 1021}); });
    const bool ok = write_fully(channel.write_fd, data.data(), data.size());
    channel.close_write();
    reader.join();

    EXPECT_TRUE(ok);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(WriteFullyTest, ShortWritesAreContinuedUntilEveryByteArrived)
{
    struct short_write_case {
        std::size_t byte_count;
        std::size_t bytes_per_write;
    };
    for (const auto& c : {short_write_case{1, 1}, short_write_case{3001, 1},
                          short_write_case{10007, 3}, short_write_case{40000, 4095}}) {
        SCOPED_TRACE("byte_count " + std::to_string(c.byte_count) + ", bytes_per_write " +
                     std::to_string(c.bytes_per_write));
        test_pipe channel;
        ASSERT_LE(c.byte_count, pipe_capacity(channel.write_fd));
        const std::string data = random_bytes(c.byte_count, 2);
        watch(channel.write_fd);
        injection.default_write_cap = c.bytes_per_write;

        const auto [ok, error, calls, clock_reads, elapsed] =
            write_watched(channel.write_fd, data);
        channel.close_write();

        EXPECT_TRUE(ok);
        EXPECT_TRUE(read_to_end(channel.read_fd) == data);
        // Writes only: no wait, no look at the queue, no pause, not even a look at the clock.
        EXPECT_EQ(calls.size(), (c.byte_count + c.bytes_per_write - 1) / c.bytes_per_write);
        EXPECT_TRUE(of_kind(calls, call_kind::poll_call).empty());
        EXPECT_EQ(clock_reads, 0);
        expect_writes_continue_in_order(calls, data.data(), data.size());
    }
}

TEST_F(WriteFullyTest, InterruptedWriteIsRepeatedFromTheSamePosition)
{
    struct interrupted_case {
        const char* name;
        std::vector<write_step> script;
    };
    const std::vector<interrupted_case> cases = {
        {"first write interrupted", {fail_with(EINTR)}},
        {"interrupted several times in a row",
         {fail_with(EINTR), fail_with(EINTR), fail_with(EINTR)}},
        {"interrupted between short writes",
         {pass_at_most(100), fail_with(EINTR), pass_at_most(1), fail_with(EINTR),
          fail_with(EINTR), pass_at_most(2000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pipe channel;
        const std::string data = random_bytes(5000, 3);
        watch(channel.write_fd);
        injection.write_script.assign(c.script.begin(), c.script.end());

        const auto [ok, error, calls, clock_reads, elapsed] =
            write_watched(channel.write_fd, data);
        channel.close_write();

        EXPECT_TRUE(ok);
        EXPECT_EQ(clock_reads, 0);
        EXPECT_TRUE(read_to_end(channel.read_fd) == data);
        // The script is used up and the last call is the write that finished the buffer.
        EXPECT_GT(calls.size(), c.script.size());
        ASSERT_FALSE(calls.empty());
        EXPECT_GT(calls.back().result, 0);
        EXPECT_TRUE(of_kind(calls, call_kind::poll_call).empty());
        expect_writes_continue_in_order(calls, data.data(), data.size());
    }
}

// The stall rule on the virtual clock: a wait is a poll of at most one look interval (50 ms),
// each poll that ends without room is followed by a look at the queue, and the sink is given
// up when the clock shows a whole second since the stall began. The first look starts the
// stall anew, as what the reader took before it cannot be seen: a pipe that stays full is
// given up 1000 ms after that look, 1050 ms after the write that filled it, having been polled
// at 0, 50, ..., 1000 ms.
constexpr milliseconds stall_limit{1000};
constexpr milliseconds look_interval{look_interval_ms};
constexpr std::size_t polls_in_a_stall = 1000 / look_interval_ms + 1;

TEST_F(WriteFullyTest, StalledNonblockingPipeGivesUpAfterOneSecondKeepingThePrefix)
{
    test_pipe channel;
    set_nonblocking(channel.write_fd);
    const std::size_t capacity = pipe_capacity(channel.write_fd);
    const std::string data = random_bytes(2 * capacity + 123, 4);
    const int sink_fd = channel.write_fd;
    watch(sink_fd);

    const auto [ok, error, calls, clock_reads, elapsed] =
        write_watched(channel.write_fd, data);
    channel.close_write();

    EXPECT_FALSE(ok);
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << "errno " << error;
    EXPECT_TRUE(read_to_end(channel.read_fd) == data.substr(0, capacity));

    // The pipe took what fit and refused the rest; the waits for room and the looks at the
    // unchanging queue (the first look starts the second) went on for exactly 1050 ms.
    EXPECT_EQ(elapsed, look_interval + stall_limit);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, call_kind::write_call);
    EXPECT_EQ(calls[0].result, static_cast<long>(capacity));
    EXPECT_EQ(calls[1].kind, call_kind::write_call);
    EXPECT_EQ(calls[1].result, -1);
    EXPECT_EQ(calls[2].kind, call_kind::poll_call);
    EXPECT_EQ(calls[2].result, 0);
    expect_polls_for_room(calls, sink_fd);
    const auto looks = of_kind(calls, call_kind::look_call);
    for (const auto& look : looks) {
        EXPECT_EQ(look.request, static_cast<unsigned long>(FIONREAD));
        EXPECT_EQ(look.result, static_cast<long>(capacity));
    }
    // One poll per look interval, each a full interval that ended without room and was
    // followed by a look, with no pause between them; the last call is the refused write.
    const auto polls = of_kind(calls, call_kind::poll_call);
    ASSERT_EQ(polls.size(), polls_in_a_stall);
    EXPECT_EQ(looks.size(), polls_in_a_stall);
    for (std::size_t index = 0; index < polls.size(); ++index) {
        EXPECT_EQ(polls[index].at, look_interval * index) << "poll " << index;
        EXPECT_EQ(polls[index].timeout_ms, look_interval_ms) << "poll " << index;
        EXPECT_EQ(polls[index].result, 0) << "poll " << index;
    }
    EXPECT_EQ(of_kind(calls, call_kind::write_call).size(), polls_in_a_stall + 2);
    EXPECT_TRUE(of_kind(calls, call_kind::pause_call).empty());
    EXPECT_EQ(calls.back().kind, call_kind::write_call);
    EXPECT_EQ(calls.back().error, EAGAIN);
    expect_every_wait_followed_by_write(calls);
    expect_writes_continue_in_order(calls, data.data(), data.size());
}

TEST_F(WriteFullyTest, SlowReaderThatKeepsDrainingIsNeverGivenUp)
{
    test_pipe channel;
    set_nonblocking(channel.write_fd);
    const std::size_t capacity = pipe_capacity(channel.write_fd);
    // At one pipeful per half second the whole buffer needs 2.5 s: far longer than one
    // second, so only a new stall after each piece of progress lets it through.
    const std::string data = random_bytes(5 * capacity + 777, 5);
    constexpr milliseconds every{500};
    std::string received;
    const int sink_fd = channel.write_fd;
    watch(sink_fd);
    for (int turn = 1; turn <= 5; ++turn)
        virtual_clock_schedule(every * turn,
                               [&] { take_from_pipe(channel.read_fd, capacity, received); });

    const auto [ok, error, calls, clock_reads, elapsed] = write_watched(channel.write_fd, data);
    channel.close_write();
    received += read_to_end(channel.read_fd);

    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == data);
    // The last piece went in at the fifth turn of the reader, and every turn ended a wait at
    // once: the poll that spanned it reported room.
    EXPECT_EQ(elapsed, every * 5);
    const auto polls = of_kind(calls, call_kind::poll_call);
    EXPECT_EQ(polls.size(), 5 * static_cast<std::size_t>(every / look_interval));
    std::size_t woken = 0;
    for (const auto& poll_call : polls) {
        if (poll_call.result > 0) {
            ++woken;
            EXPECT_EQ(poll_call.at % every, every - look_interval);
        }
    }
    EXPECT_EQ(woken, 5u);
    expect_polls_for_room(calls, sink_fd);
    expect_every_wait_followed_by_write(calls);
    expect_writes_continue_in_order(calls, data.data(), data.size());
}

TEST_F(WriteFullyTest, InterruptedWaitLeadsToANewWriteNotANewWait)
{
    test_pipe channel;
    set_nonblocking(channel.write_fd);
    const std::string already_queued = fill_pipe(channel.write_fd);
    const std::string data = random_bytes(10000, 6);

    std::string received;
    watch(channel.write_fd);
    virtual_clock_schedule(milliseconds(200),
                           [&] { take_from_pipe(channel.read_fd, SIZE_MAX, received); });
    injection.poll_script.push_back(poll_fails_with(EINTR));
    const auto [ok, error, calls, clock_reads, elapsed] = write_watched(channel.write_fd, data);
    channel.close_write();
    received += read_to_end(channel.read_fd);

    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == already_queued + data);
    EXPECT_EQ(elapsed, milliseconds(200));
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, call_kind::write_call);
    EXPECT_EQ(calls[0].error, EAGAIN);
    EXPECT_EQ(calls[1].kind, call_kind::poll_call);
    EXPECT_EQ(calls[1].error, EINTR);
    // A look at the queue comes first, then the write.
    EXPECT_EQ(calls[2].kind, call_kind::look_call);
    EXPECT_EQ(calls[3].kind, call_kind::write_call);
    EXPECT_EQ(calls[3].error, EAGAIN);
    EXPECT_EQ(calls.back().kind, call_kind::write_call);
    EXPECT_GT(calls.back().result, 0);
    expect_every_wait_followed_by_write(calls);
    expect_writes_continue_in_order(calls, data.data(), data.size());
}

volatile std::sig_atomic_t alarms_caught = 0;

void count_alarm(int) { alarms_caught = alarms_caught + 1; }

TEST_F(WriteFullyTest, RealSignalDuringWaitLeadsToANewWrite)
{
    test_pipe channel;
    set_nonblocking(channel.write_fd);
    const std::string already_queued = fill_pipe(channel.write_fd);
    const std::string data = random_bytes(10000, 8);

    // Without SA_RESTART, as a handler installed by a program embedding the recorder might be.
    struct sigaction on_alarm = {};
    on_alarm.sa_handler = count_alarm;
    sigemptyset(&on_alarm.sa_mask);
    on_alarm.sa_flags = 0;
    struct sigaction previous_alarm = {};
    ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &previous_alarm), 0);
    alarms_caught = 0;
    // The alarms are sent to this thread while it has them blocked, so that they stay pending
    // until its wait: there the kernel delivers them, runs the handler and ends the wait with
    // EINTR, as with an alarm that arrives while a real poll sleeps.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);
    const pthread_t waiter = pthread_self();

    std::string received;
    watch(channel.write_fd);
    constexpr int alarms_sent = 6;
    for (int alarm = 1; alarm <= alarms_sent; ++alarm)
        virtual_clock_schedule(look_interval * alarm, [waiter] { pthread_kill(waiter, SIGALRM); });
    virtual_clock_schedule(milliseconds(350),
                           [&] { take_from_pipe(channel.read_fd, SIZE_MAX, received); });
    const auto [ok, error, calls, clock_reads, elapsed] = write_watched(channel.write_fd, data);

    // Swallow an alarm that may still be pending before its handler goes away.
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
    }
    sigaction(SIGALRM, &previous_alarm, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    channel.close_write();
    received += read_to_end(channel.read_fd);

    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == already_queued + data);
    EXPECT_EQ(elapsed, milliseconds(350));
    const int alarms = alarms_caught;
    EXPECT_EQ(alarms, alarms_sent);
    std::size_t interrupted_waits = 0;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (calls[index].kind == call_kind::poll_call && calls[index].error == EINTR) {
            ++interrupted_waits;
            std::size_t next = index + 1;
            while (next < calls.size() && calls[next].kind == call_kind::look_call)
                ++next;
            ASSERT_LT(next, calls.size());
            EXPECT_EQ(calls[next].kind, call_kind::write_call);
        }
    }
    EXPECT_EQ(interrupted_waits, static_cast<std::size_t>(alarms_sent));
    expect_every_wait_followed_by_write(calls);
    expect_writes_continue_in_order(calls, data.data(), data.size());
}

TEST_F(WriteFullyTest, FailedOrExpiredWaitReturnsFalseWithTheCause)
{
    struct wait_case {
        const char* name;
        poll_step outcome;
        int expected_error;
    };
    const std::vector<wait_case> cases = {
        {"poll fails with ENOMEM", poll_fails_with(ENOMEM), ENOMEM},
        {"poll fails with EINVAL", poll_fails_with(EINVAL), EINVAL},
        // The caller must hear why the sink was dropped, not what poll happened to leave.
        {"poll times out and leaves errno changed", poll_times_out_leaving(ENOMEM), EAGAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pipe channel;
        set_nonblocking(channel.write_fd);
        const std::string already_queued = fill_pipe(channel.write_fd);
        const std::string data = random_bytes(1000, 9);
        watch(channel.write_fd);
        injection.poll_script.push_back(c.outcome);

        const auto [ok, error, calls, clock_reads, elapsed] =
            write_watched(channel.write_fd, data);
        channel.close_write();

        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.expected_error);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].kind, call_kind::write_call);
        EXPECT_EQ(calls[0].error, EAGAIN);
        EXPECT_EQ(calls[1].kind, call_kind::poll_call);
        if (c.outcome.result < 0) {
            EXPECT_EQ(calls.size(), 2u) << "a failed wait is final";
            EXPECT_EQ(elapsed, nanoseconds(0));
        } else {
            // A wait that ends without room is no verdict: the clock is, one second after the
            // first look.
            EXPECT_EQ(elapsed, look_interval + stall_limit);
            EXPECT_EQ(of_kind(calls, call_kind::poll_call).size(), polls_in_a_stall);
            EXPECT_EQ(calls.back().kind, call_kind::write_call);
        }
        EXPECT_TRUE(read_to_end(channel.read_fd) == already_queued);
    }
}

TEST_F(WriteFullyTest, ReaderLeavingDuringWaitShowsInTheNextWrite)
{
    test_pipe channel;
    set_nonblocking(channel.write_fd);
    fill_pipe(channel.write_fd);
    const std::string data = random_bytes(1000, 10);
    watch(channel.write_fd);
    virtual_clock_schedule(milliseconds(200), [&] { channel.close_read(); });

    const auto [ok, error, calls, clock_reads, elapsed] = write_watched(channel.write_fd, data);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EPIPE);
    EXPECT_EQ(elapsed, milliseconds(200));
    // Waits without room until the reader leaves; the wait that sees it go reports the hang-up
    // at once and ends in a write, without a look at the queue between.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, call_kind::write_call);
    EXPECT_EQ(calls[0].error, EAGAIN);
    const auto polls = of_kind(calls, call_kind::poll_call);
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls.back().at, milliseconds(150));
    EXPECT_GT(polls.back().result, 0);
    EXPECT_EQ(calls[calls.size() - 2].kind, call_kind::poll_call);
    EXPECT_EQ(calls.back().kind, call_kind::write_call);
    EXPECT_EQ(calls.back().error, EPIPE);
    expect_every_wait_followed_by_write(calls);
}

// Waits that end early without room, again and again, neither restart the second nor make the
// loop spin: after each one that the write proves wrong, the rest of the look interval is a
// pause.
TEST_F(WriteFullyTest, WaitsEndingEarlyForeverGiveUpWithinTheSecond)
{
    struct early_case {
        const char* name;
        poll_step every_poll;
        // What the rule makes of it, per look interval: a poll, the write it ends in, a pause
        // for the rest of the interval, a look and the write after it.
        milliseconds given_up_after;
        std::size_t polls;
        std::size_t pauses;
        std::size_t looks;
    };
    const early_case cases[] = {
        // Room reported, so no look follows the poll: the first look, which starts the
        // second, comes after the first pause, at 50 ms; polls at 0, 50, ..., 1000 ms.
        {"poll reports writable, write still refuses", poll_reports_writable(),
         look_interval + stall_limit, polls_in_a_stall, polls_in_a_stall, polls_in_a_stall},
        // An interrupted poll is followed by a look at once, the first at 0 ms: the second
        // counts from there. The poll after that first look is made at once too.
        {"poll is interrupted every time", poll_fails_with(EINTR), stall_limit,
         polls_in_a_stall, polls_in_a_stall - 1, 2 * polls_in_a_stall - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pipe channel;
        set_nonblocking(channel.write_fd);
        const std::string already_queued = fill_pipe(channel.write_fd);
        const std::string data = random_bytes(1000, 13);
        const int sink_fd = channel.write_fd;
        watch(sink_fd);
        injection.poll_always = true;
        injection.poll_default = c.every_poll;

        const auto [ok, error, calls, clock_reads, elapsed] =
            write_watched(channel.write_fd, data);
        channel.close_write();

        EXPECT_FALSE(ok);
        EXPECT_EQ(error, EAGAIN);
        EXPECT_EQ(elapsed, c.given_up_after);
        const std::size_t writes = of_kind(calls, call_kind::write_call).size();
        const std::size_t polls = of_kind(calls, call_kind::poll_call).size();
        const std::size_t pauses = of_kind(calls, call_kind::pause_call).size();
        const std::size_t looks = of_kind(calls, call_kind::look_call).size();
        // One poll and one pause per 50 ms look interval, never a spin.
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(looks, c.looks);
        EXPECT_EQ(writes, 1 + polls + pauses);
        // Each pause lasts to the end of its look interval.
        for (std::size_t index = 0; index + 1 < calls.size(); ++index) {
            if (calls[index].kind == call_kind::pause_call) {
                EXPECT_EQ(calls[index].at % look_interval, nanoseconds(0));
                EXPECT_EQ(calls[index + 1].at, calls[index].at + look_interval)
                    << "pause " << index;
            }
        }
        expect_polls_for_room(calls, sink_fd);
        expect_every_wait_followed_by_write(calls);
        EXPECT_TRUE(read_to_end(channel.read_fd) == already_queued);
    }
}

// The reader may take bytes for a long time without freeing room that poll reports; the queue
// going down is progress all the same, and only a second without it ends the sink.
TEST_F(WriteFullyTest, QueueGoingDownRestartsTheStall)
{
    struct queue_case {
        const char* name;
        milliseconds shrinks_for;  // during which the queue goes down, 1 byte per 10 ms
        milliseconds given_up_after;
        bool looks_fail;
    };
    const std::vector<queue_case> cases = {
        // The last look that sees it lower is at 2500 ms: a second later the sink is given up.
        {"queue goes down for 2.5 s", milliseconds(2500), milliseconds(2500) + stall_limit,
         false},
        {"queue never changes", milliseconds(0), look_interval + stall_limit, false},
        // Without a queue to look at, the second counts from the first refused write.
        {"queue cannot be read", milliseconds(0), stall_limit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pipe channel;
        set_nonblocking(channel.write_fd);
        const std::string already_queued = fill_pipe(channel.write_fd);
        const std::string data = random_bytes(1000, 14);
        const int sink_fd = channel.write_fd;
        watch(sink_fd);
        const milliseconds shrinks_for = c.shrinks_for;
        injection.queue = [shrinks_for](nanoseconds since_start) {
            const auto shrinking =
                std::chrono::duration_cast<milliseconds>(std::min<nanoseconds>(since_start,
                                                                               shrinks_for));
            return 65536 - static_cast<int>(shrinking.count() / 10);
        };
        if (c.looks_fail)
            injection.queue = [](nanoseconds) { return -1; };

        const auto [ok, error, calls, clock_reads, elapsed] =
            write_watched(channel.write_fd, data);
        channel.close_write();

        EXPECT_FALSE(ok);
        EXPECT_EQ(error, EAGAIN);
        EXPECT_EQ(elapsed, c.given_up_after);
        // Every wait is a full look interval followed by a look.
        const auto polls = of_kind(calls, call_kind::poll_call);
        EXPECT_EQ(polls.size(), static_cast<std::size_t>(c.given_up_after / look_interval));
        EXPECT_EQ(of_kind(calls, call_kind::look_call).size(), polls.size());
        // Only polls that found no room are followed by a look.
        for (std::size_t index = 0; index + 1 < calls.size(); ++index) {
            if (calls[index + 1].kind == call_kind::look_call) {
                EXPECT_TRUE(calls[index].kind == call_kind::look_call ||
                            calls[index].kind == call_kind::pause_call ||
                            (calls[index].kind == call_kind::poll_call &&
                             calls[index].result <= 0))
                    << "look after call " << index;
            }
        }
        expect_polls_for_room(calls, sink_fd);
        expect_every_wait_followed_by_write(calls);
        EXPECT_TRUE(read_to_end(channel.read_fd) == already_queued);
    }
}

// A hard error is final: one write, no wait, no retry.
void expect_fails_at_once(int fd, int expected_error)
{
    const std::string data = random_bytes(4096, 11);
    watch(fd);
    const auto [ok, error, calls, clock_reads, elapsed] =
        write_watched(fd, data);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, expected_error);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, call_kind::write_call);
    EXPECT_EQ(calls[0].error, expected_error);
}

TEST_F(WriteFullyTest, SinkErrorsFailAtOnceWithTheSystemError)
{
    {
        SCOPED_TRACE("pipe without a reader");
        test_pipe channel;
        channel.close_read();
        expect_fails_at_once(channel.write_fd, EPIPE);
    }
    {
        SCOPED_TRACE("full device");
        const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        expect_fails_at_once(fd, ENOSPC);
        close(fd);
    }
    {
        SCOPED_TRACE("closed descriptor");
        test_pipe channel;
        const int closed_fd = channel.write_fd;
        channel.close_write();
        expect_fails_at_once(closed_fd, EBADF);
    }
}

TEST_F(WriteFullyTest, WriteTakingNothingFailsWithEioWithoutRetrying)
{
    struct take_nothing_case {
        const char* name;
        std::vector<write_step> script;
        std::size_t bytes_before;
    };
    const std::vector<take_nothing_case> cases = {
        {"at the first write", {take_nothing()}, 0},
        {"after a short write", {pass_at_most(10), take_nothing()}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pipe channel;
        const std::string data = random_bytes(100, 12);
        watch(channel.write_fd);
        injection.write_script.assign(c.script.begin(), c.script.end());

        const auto [ok, error, calls, clock_reads, elapsed] =
            write_watched(channel.write_fd, data);
        channel.close_write();

        EXPECT_FALSE(ok);
        EXPECT_EQ(error, EIO);
        EXPECT_EQ(calls.size(), c.script.size()) << "write called again after taking nothing";
        EXPECT_TRUE(read_to_end(channel.read_fd) == data.substr(0, c.bytes_before));
    }
}

TEST_F(WriteFullyTest, EmptyBufferSucceedsWithoutAnyCall)
{
    const unsigned char byte = 0;
    watch(-1);
    EXPECT_TRUE(write_fully(-1, &byte, 0));
    EXPECT_TRUE(recorded_calls().empty());
    EXPECT_EQ(injection.calls_on_any_fd.load(), 0);
}

}  // namespace
