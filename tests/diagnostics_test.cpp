// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Tests of the diagnostics' way to standard error. The test points its own standard error at a
// pipe for each case (GoogleTest reports on standard output), so that a message can meet a
// reader that is there, one that is slow, one that stopped, and one that is gone, and what
// arrived can be compared byte for byte with the text that the C library would have formatted.
// The waits for a stalled standard error run on the virtual clock (support/virtual_clock.h),
// which the link hands poll and the clock calls to: a second's wait is exact and instant.
// The cases: every text exactly as printf makes it (a path of 10,000 bytes too); messages that a
// full non-blocking standard error refuses, kept in order after one stall of 1050 ms and sent
// once it drains, the next one kept without a second wait; a message sent within the wait when
// the reader makes room; a message taken in part resumed where it stopped; and a closed
// standard error, or one without a reader, dropping the message at once.
#include "recorder/diagnostics.h"
#include "support/descriptor_io.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout_ms)
{
    return virtual_poll(fds, nfds, timeout_ms);
}

extern "C" int __wrap___poll_chk(pollfd* fds, nfds_t nfds, int timeout_ms, size_t fds_size)
{
    if (nfds > fds_size / sizeof(pollfd))
        std::abort();
    return virtual_poll(fds, nfds, timeout_ms);
}

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* now)
{
    return virtual_clock_gettime(clock, now);
}

extern "C" int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                                      timespec* remaining)
{
    return virtual_clock_nanosleep(clock, flags, request, remaining);
}

namespace {

using std::chrono::milliseconds;

// A standard error that stays full is given up a second after the first look at its queue,
// which comes 50 ms after the refused write (see write_fully_test.cpp).
constexpr milliseconds stalled_wait{1050};

// A diagnostic and its text as a printf format, written here apart from the recorder's own
// pieces of it, so that a text that drifts there fails here.
struct message_text {
    diagnostic kind;
    const char* format;
};

constexpr message_text open_failed = {diagnostic::open_failed,
                                      "dualsink: cannot open log file \"%s\": %s\n"};
constexpr message_text read_failed = {diagnostic::read_failed,
                                      "dualsink: error reading the input: %s\n"};
constexpr message_text console_failed = {
    diagnostic::console_failed,
    "dualsink: the console copy failed (%s). The live console copy is disabled, the log file "
    "goes on.\n"};
constexpr message_text log_write_failed = {
    diagnostic::log_write_failed,
    "dualsink: error writing the log file \"%s\": %s. The log is not updated anymore, but the "
    "logged command is not interrupted.\n"};
constexpr message_text close_failed = {diagnostic::close_failed,
                                       "dualsink: error closing the log file \"%s\": %s\n"};

// The message as printf makes it, to compare what report_message sends with.
std::string formatted(const message_text& message, const char* path, int error)
{
    const char* format = message.format;
    std::vector<char> text(std::strlen(format) + (path ? std::strlen(path) : 0) + 256);
    const char* error_text = std::strerror(error);
    const int length = path != nullptr ? std::snprintf(text.data(), text.size(), format, path,
                                                       error_text)
                                       : std::snprintf(text.data(), text.size(), format,
                                                       error_text);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

// Points standard error at the writing end of a fresh pipe for the length of a test, and back
// at what it was afterwards.
class ReportMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A reader that goes away must show as EPIPE, as in dualsink.
        previous_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
        saved_stderr_ = dup(STDERR_FILENO);
        ASSERT_GE(saved_stderr_, 0);
        redirect();
        virtual_clock_start();
    }
    void TearDown() override
    {
        virtual_clock_stop();
        restore();
        close(saved_stderr_);
        std::signal(SIGPIPE, previous_sigpipe_);
    }
    // Standard error becomes the writing end of a new pipe, whose reading end is reader_.
    void redirect()
    {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        reader_ = ends[0];
        ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
        close(ends[1]);
    }
    void restore()
    {
        dup2(saved_stderr_, STDERR_FILENO);
        if (reader_ >= 0)
            close(reader_);
        reader_ = -1;
    }
    // Gives standard error back and returns everything that reached the pipe.
    std::string received()
    {
        dup2(saved_stderr_, STDERR_FILENO);
        return read_to_end(reader_);
    }
    // The pipe as the kernel's smallest and non-blocking, as a stalled console shares it.
    void make_small_and_nonblocking()
    {
        ASSERT_GE(fcntl(STDERR_FILENO, F_SETPIPE_SZ, 4096), 0);
        ASSERT_EQ(fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK), 0);
    }

    int reader_ = -1;

private:
    int saved_stderr_ = -1;
    void (*previous_sigpipe_)(int) = SIG_DFL;
};

struct message_case {
    const char* name;
    message_text message;
    std::string path;  // empty: the message names no path
    int error;
};

// The texts come out exactly as printf would make them, however long the path: a path longer
// than one write's slice is sent in several writes, still whole and in order.
TEST_F(ReportMessageTest, TextsAreExactlyThoseOfPrintf)
{
    const std::vector<message_case> cases = {
        {"no path", read_failed, "", EIO},
        {"no path, console", console_failed, "", EAGAIN},
        {"short path", open_failed, "build.log", EACCES},
        {"path with a percent sign and quotes", log_write_failed, "100%s \"done\".log", ENOSPC},
        {"path of 10000 bytes", open_failed, std::string(10000, 'p') + "/log", ENAMETOOLONG},
        {"unknown error number", read_failed, "", 4242},
        {"closing, with a path", close_failed, "build.log", EIO},
    };
    std::string expected;
    message_queue queue = empty_message_queue;
    for (const message_case& c : cases) {
        const char* path = c.path.empty() ? nullptr : c.path.c_str();
        expected += formatted(c.message, path, c.error);
        report_message(queue, c.message.kind, path, c.error);
        EXPECT_EQ(queue.count, 0u) << c.name;
    }
    EXPECT_EQ(virtual_clock_now(), milliseconds(0)) << "a standard error with room was waited for";
    EXPECT_EQ(received(), expected);
}

// A standard error that stays full is waited for a second; the message is then kept, not lost,
// and the next message joins it without another wait. Once the reader reads on, both arrive
// whole, once and in order behind what the pipe held.
TEST_F(ReportMessageTest, MessagesRefusedByAStalledStandardErrorAreKeptInOrder)
{
    make_small_and_nonblocking();
    const std::string held = fill_pipe(STDERR_FILENO);
    ASSERT_GT(held.size(), 0u);

    message_queue queue = empty_message_queue;
    report_message(queue, console_failed.kind, nullptr, EAGAIN);
    ASSERT_EQ(queue.count, 1u);
    EXPECT_TRUE(queue.stalled);
    EXPECT_EQ(queue.waiting[0].sent, 0u);
    EXPECT_EQ(virtual_clock_now(), stalled_wait);
    report_message(queue, log_write_failed.kind, "build.log", ENOSPC);
    EXPECT_EQ(queue.count, 2u);
    EXPECT_EQ(virtual_clock_now(), stalled_wait) << "the second message waited again";

    // A try without waiting sends nothing while the pipe is full, and drops nothing.
    (void)send_messages(queue, sink_wait::none);
    EXPECT_EQ(queue.count, 2u);
    EXPECT_EQ(virtual_clock_now(), stalled_wait);

    std::string arrived;
    char buffer[65536];
    const ssize_t n = read(reader_, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    arrived.append(buffer, static_cast<std::size_t>(n));
    (void)send_messages(queue, sink_wait::none);
    EXPECT_EQ(queue.count, 0u);
    EXPECT_FALSE(queue.stalled);
    arrived += received();
    EXPECT_EQ(arrived, held + formatted(console_failed, nullptr, EAGAIN) +
                           formatted(log_write_failed, "build.log", ENOSPC));
    EXPECT_EQ(virtual_clock_now(), stalled_wait);
}

// A standard error that takes data again within the second is waited for: the message goes
// out in that wait, as soon as the reader made room, and nothing is kept.
TEST_F(ReportMessageTest, MessageWaitsForAStandardErrorThatDrainsWithinTheSecond)
{
    make_small_and_nonblocking();
    const std::string held = fill_pipe(STDERR_FILENO);
    ASSERT_GT(held.size(), 0u);
    std::string arrived;
    virtual_clock_schedule(milliseconds(300), [&] {
        char buffer[65536];
        const ssize_t n = read(reader_, buffer, sizeof buffer);
        if (n > 0)
            arrived.append(buffer, static_cast<std::size_t>(n));
    });

    message_queue queue = empty_message_queue;
    report_message(queue, read_failed.kind, nullptr, EIO);
    EXPECT_EQ(queue.count, 0u);
    EXPECT_FALSE(queue.stalled);
    EXPECT_EQ(virtual_clock_now(), milliseconds(300));
    arrived += received();
    EXPECT_EQ(arrived, held + formatted(read_failed, nullptr, EIO));
}

// A message that standard error took in part goes on where it stopped: no byte is sent twice.
// The pipe has room for less than the message, a long one that a terminal would take in
// pieces, and the reader takes a little now and then, so the message crosses several tries.
TEST_F(ReportMessageTest, MessageTakenInPartGoesOnWhereItStopped)
{
    make_small_and_nonblocking();
    const std::string path(6000, 'q');
    const std::string message = formatted(log_write_failed, path.c_str(), EFBIG);

    message_queue queue = empty_message_queue;
    report_message(queue, log_write_failed.kind, path.c_str(), EFBIG);
    ASSERT_EQ(queue.count, 1u);
    ASSERT_GT(queue.waiting[0].sent, 0u);
    ASSERT_LT(queue.waiting[0].sent, message.size());
    // The part went in at once; the rest was waited for one stall.
    EXPECT_EQ(virtual_clock_now(), stalled_wait);

    std::string arrived;
    char buffer[1000];
    while (queue.count > 0) {
        const ssize_t n = read(reader_, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        arrived.append(buffer, static_cast<std::size_t>(n));
        (void)send_messages(queue, sink_wait::none);
    }
    arrived += received();
    EXPECT_EQ(arrived, message);
}

// A standard error that fails otherwise, closed or without a reader, is ignored as always: the
// message is dropped at once, without a wait, and the next one is tried on its own.
TEST_F(ReportMessageTest, StandardErrorThatFailsOtherwiseDropsTheMessage)
{
    struct gone_case {
        const char* name;
        bool close_descriptor;  // closed (EBADF) rather than a pipe without a reader (EPIPE)
    };
    for (const gone_case c : {gone_case{"closed", true}, gone_case{"no reader", false}}) {
        if (c.close_descriptor) {
            close(STDERR_FILENO);
        } else {
            close(reader_);
            reader_ = -1;
        }
        message_queue queue = empty_message_queue;
        report_message(queue, read_failed.kind, nullptr, EIO);
        report_message(queue, open_failed.kind, "build.log", EACCES);
        EXPECT_EQ(queue.count, 0u) << c.name;
        EXPECT_FALSE(queue.stalled) << c.name;
        EXPECT_EQ(virtual_clock_now(), milliseconds(0)) << c.name << ": a wait";
        restore();
        redirect();
    }
}

// A blocking standard error that is full, as a pipe that nobody reads: a send that may not wait
// on it (the retries during the copy) leaves the message owed at once, and the last send of an
// end at once gives it one second, as the stall rule gives any sink, instead of blocking in the
// write; one that drains within the second takes the message whole.
struct blocking_case {
    const char* name;
    sink_wait wait;
    long drain_at_ms;       // when the reader empties the pipe; -1: never
    bool delivered;         // the message arrived whole
    milliseconds returns_at;  // on the virtual clock
};

TEST_F(ReportMessageTest, BlockingStandardErrorIsWaitedForOnlyAsTheSendSays)
{
    const std::vector<blocking_case> cases = {
        {"retry without a wait", sink_wait::none, -1, false, milliseconds(0)},
        {"bounded, nobody reads", sink_wait::bounded, -1, false, stalled_wait},
        {"bounded, drained within the second", sink_wait::bounded, 300, true, milliseconds(300)},
    };
    for (const blocking_case& c : cases) {
        virtual_clock_stop();
        virtual_clock_start();
        ASSERT_GE(fcntl(STDERR_FILENO, F_SETPIPE_SZ, 4096), 0);
        ASSERT_EQ(fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK), 0);
        const std::string held = fill_pipe(STDERR_FILENO);
        ASSERT_GT(held.size(), 0u);
        ASSERT_EQ(fcntl(STDERR_FILENO, F_SETFL, 0), 0) << "standard error stays non-blocking";
        std::string arrived;
        if (c.drain_at_ms >= 0) {
            virtual_clock_schedule(milliseconds(c.drain_at_ms), [&] {
                char buffer[65536];
                const ssize_t n = read(reader_, buffer, sizeof buffer);
                if (n > 0)
                    arrived.append(buffer, static_cast<std::size_t>(n));
            });
        }
        message_queue queue = empty_message_queue;
        queue.waiting[0] = {console_failed.kind, nullptr, EPIPE, 0};
        queue.count = 1;
        EXPECT_TRUE(send_messages(queue, c.wait)) << c.name;
        EXPECT_EQ(virtual_clock_now(), c.returns_at) << c.name;
        EXPECT_EQ(queue.count, c.delivered ? 0u : 1u) << c.name;
        arrived += received();
        const std::string message = formatted(console_failed, nullptr, EPIPE);
        EXPECT_EQ(arrived, held + (c.delivered ? message : "")) << c.name;
        restore();
        redirect();
    }
}

}  // namespace
