// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The inbox with real signals sent to the test process itself: what the handlers count comes
// out as the machine's arrivals, a SIGINT from the terminal is told from one sent with kill
// (the kernel's si_code, sent here as the kernel would with rt_sigqueueinfo to the caller), a
// timer signal that none of the run's timers sent is no tick, and the wake and the tick bring
// news on their own a moment later.
#include "recorder/signal_inbox.h"
#include "support/child_process.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class SignalInbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < std::size(signals_); ++i)
            ASSERT_TRUE(count_signal(signals_[i], &saved_[i]));
        sigset_t all;
        sigemptyset(&all);
        for (const int signal_number : signals_)
            sigaddset(&all, signal_number);
        ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &all, nullptr), 0);
        taken_ = inbox_counts();
        (void)take_inbox(taken_);
    }
    void TearDown() override
    {
        delete_tick(tick_);
        delete_wake();
        for (std::size_t i = 0; i < std::size(signals_); ++i)
            sigaction(signals_[i], &saved_[i], nullptr);
    }

    const int signals_[6] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGCONT, timer_signal()};
    struct sigaction saved_[6] {};
    inbox_taken taken_{};
    tick_timer tick_ = no_tick;
};

// Sends `signal_number` to this process with the kernel's si_code, as the terminal's line
// discipline sends a Ctrl-C.
void send_as_the_kernel(int signal_number)
{
    siginfo_t info{};
    info.si_signo = signal_number;
    info.si_code = SI_KERNEL;
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, getpid(), signal_number, &info), 0);
}

TEST_F(SignalInbox, CountsComeOutAsArrivals)
{
    EXPECT_FALSE(inbox_has_news());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
    ASSERT_EQ(kill(getpid(), SIGCONT), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(inbox_has_news());
    const signal_arrivals arrivals = take_inbox(taken_);
    EXPECT_FALSE(inbox_has_news());
    EXPECT_EQ(arrivals.hang_ups, 3);
    EXPECT_EQ(arrivals.terms, 1);
    EXPECT_EQ(arrivals.quits, 1);
    EXPECT_EQ(arrivals.continues, 1);
    EXPECT_EQ(arrivals.interrupts, 1);
    EXPECT_FALSE(arrivals.interrupt_from_terminal) << "a kill taken for the terminal's Ctrl-C";
    // Taken once: the next look finds nothing new.
    const signal_arrivals again = take_inbox(taken_);
    EXPECT_EQ(again.hang_ups + again.terms + again.quits + again.continues + again.interrupts, 0);
}

TEST_F(SignalInbox, CtrlCFromTheTerminalIsToldFromKill)
{
    send_as_the_kernel(SIGINT);
    const signal_arrivals from_terminal = take_inbox(taken_);
    EXPECT_EQ(from_terminal.interrupts, 1);
    EXPECT_TRUE(from_terminal.interrupt_from_terminal);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    const signal_arrivals from_kill = take_inbox(taken_);
    EXPECT_EQ(from_kill.interrupts, 1);
    EXPECT_FALSE(from_kill.interrupt_from_terminal);
}

// A timer signal from kill (or one the parent left pending) is not taken for a tick.
TEST_F(SignalInbox, TimerSignalFromOutsideIsNoTick)
{
    ASSERT_EQ(kill(getpid(), timer_signal()), 0);
    EXPECT_FALSE(inbox_has_news());
    EXPECT_EQ(take_inbox(taken_).interrupts, 0);
}

// The wake: a signal taken at once still brings news again a moment later, so that a blocking
// call after the look is cut short.
TEST_F(SignalInbox, WakeBringsNewsAfterASignal)
{
    ASSERT_TRUE(make_wake());
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_EQ(take_inbox(taken_).hang_ups, 1);
    EXPECT_FALSE(inbox_has_news());
    EXPECT_TRUE(wait_until([] { return inbox_has_news(); }, 2000ms)) << "the wake never came";
    EXPECT_EQ(take_inbox(taken_).hang_ups, 0) << "the wake counted as a signal";
    delete_wake();
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    (void)take_inbox(taken_);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(inbox_has_news()) << "a deleted wake came";
}

TEST_F(SignalInbox, TickBringsNewsUntilStopped)
{
    ASSERT_TRUE(set_ticking(tick_, true));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait_until([] { return inbox_has_news(); }, 2000ms)) << "tick " << i;
        (void)take_inbox(taken_);
    }
    ASSERT_TRUE(set_ticking(tick_, false));
    (void)take_inbox(taken_);
    std::this_thread::sleep_for(2 * std::chrono::nanoseconds(tick_ns));
    EXPECT_FALSE(inbox_has_news()) << "a stopped tick came";
}

}  // namespace
