// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The inbox with real signals sent to the test process itself: what the handler counts comes
// into the machine, a SIGINT from the terminal is told from one sent with kill (the kernel's
// si_code, sent here as the kernel would with rt_sigqueueinfo to the caller), and the wake cuts
// short a blocking call entered after the signal came, however late, until the run sets it
// again. The ends, at once from the handler and by a signal, run in forked children.
#include "recorder/clock.h"
#include "recorder/signal_inbox.h"
#include "support/child_process.h"
#include "support/descriptor_io.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int caught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCONT};

class SignalInbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        sigset_t all;
        sigemptyset(&all);
        for (std::size_t i = 0; i < std::size(caught); ++i) {
            ASSERT_EQ(sigaction(caught[i], nullptr, &saved_[i]), 0);
            ASSERT_TRUE(catch_signal(caught[i]));
            sigaddset(&all, caught[i]);
        }
        ASSERT_EQ(sigaction(wake_signal(), nullptr, &saved_wake_), 0);
        ASSERT_TRUE(catch_signal(wake_signal()));
        sigaddset(&all, wake_signal());
        ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &all, nullptr), 0);
        ASSERT_TRUE(make_wake());
        set_wake(-1);
        (void)take_inbox(taken_, machine_, 0);
        machine_ = new_signal_machine;
        start_recording(machine_, true);
    }
    void TearDown() override
    {
        set_wake(-1);
        for (std::size_t i = 0; i < std::size(caught); ++i)
            sigaction(caught[i], &saved_[i], nullptr);
        sigaction(wake_signal(), &saved_wake_, nullptr);
    }

    struct sigaction saved_[std::size(caught)] {};
    struct sigaction saved_wake_ {};
    inbox_taken taken_{};
    signal_machine machine_ = new_signal_machine;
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

bool held(const signal_machine& m, int signal_number)
{
    return m.came[job_signal_index(signal_number)];
}

TEST_F(SignalInbox, WhatCameGoesIntoTheMachineOnce)
{
    EXPECT_FALSE(inbox_has_news());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(inbox_has_news());
    EXPECT_TRUE(take_inbox(taken_, machine_, 0));
    EXPECT_TRUE(held(machine_, SIGHUP));
    EXPECT_TRUE(held(machine_, SIGTERM));
    EXPECT_FALSE(held(machine_, SIGINT));
    set_wake(-1);
    EXPECT_FALSE(take_inbox(taken_, machine_, 0)) << "taken twice";
    // Taken once: a second SIGTERM soon after is the same stop, not a second one.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(take_inbox(taken_, machine_, 2 * press_window_ns));
    EXPECT_EQ(machine_.phase, run_phase::recording) << "a count was taken again as new";
    EXPECT_TRUE(held(machine_, SIGINT));
}

TEST_F(SignalInbox, CtrlCFromTheTerminalIsToldFromKill)
{
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    (void)take_inbox(taken_, machine_, 0);
    EXPECT_FALSE(machine_.terminal_watched) << "a kill taken for the terminal's Ctrl-C";
    send_as_the_kernel(SIGINT);
    (void)take_inbox(taken_, machine_, 100 * ns_per_ms);
    EXPECT_TRUE(machine_.terminal_watched) << "the terminal's Ctrl-C taken for a kill";
}

// The case of a run that the scheduler holds up after its look: the signal came and was
// handled while the run was not blocked, the run looked (and took the news) but did not set
// the wake yet, and 50 ms later it enters a blocking read. The wake, still repeating, cuts it
// short; once the run has set the wake, nothing more comes.
TEST_F(SignalInbox, WakeCutsShortABlockingCallEnteredLate)
{
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    (void)take_inbox(taken_, machine_, 0);
    std::this_thread::sleep_for(50ms);
    pipe_ends quiet = make_pipe();
    std::thread guard([&quiet] {
        std::this_thread::sleep_for(3s);
        (void)write_all(quiet.write.get(), "x");
    });
    char byte = 0;
    const auto entered = std::chrono::steady_clock::now();
    const ssize_t count = read(quiet.read.get(), &byte, 1);
    const int read_errno = errno;
    const auto waited = std::chrono::steady_clock::now() - entered;
    set_wake(-1);
    (void)take_inbox(taken_, machine_, 0);
    guard.join();
    EXPECT_EQ(count, -1) << "the read waited for the guard's byte: nothing cut it short";
    EXPECT_EQ(read_errno, EINTR);
    EXPECT_LT(waited, 1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(inbox_has_news()) << "the wake came on after it was set off";
}

// Set to a time, the wake fires then, and not before; its news is no signal.
TEST_F(SignalInbox, WakeFiresAtItsTime)
{
    const long long at = monotonic_ns() + 200 * ns_per_ms;
    set_wake(at);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(inbox_has_news()) << "the wake came early";
    pollfd none{};
    (void)poll(&none, 0, 3000);
    EXPECT_TRUE(inbox_has_news()) << "the wake did not come";
    EXPECT_GE(monotonic_ns(), at);
    EXPECT_FALSE(take_inbox(taken_, machine_, monotonic_ns())) << "the wake taken for a signal";
}

// Forks a child that runs `act` and returns its wait status.
int status_of(void (*act)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        act();
        _exit(0);
    }
    return wait_status_of(pid);
}

// While the log opens, a caught signal ends the process from the handler, by that signal; a
// SIGCONT does not. After, the signal is only counted.
TEST(SignalInboxEnds, WhileOpeningASignalEndsTheProcessByItself)
{
    EXPECT_TRUE(killed_by(status_of([] {
                              (void)catch_signal(SIGCONT);
                              (void)catch_signal(SIGTERM);
                              set_end_at_once(true);
                              (void)kill(getpid(), SIGCONT);
                              if (!inbox_has_news())
                                  _exit(2);
                              (void)kill(getpid(), SIGTERM);
                              _exit(3);
                          }),
                          SIGTERM));
    EXPECT_TRUE(exited_with(status_of([] {
                                (void)catch_signal(SIGHUP);
                                set_end_at_once(true);
                                set_end_at_once(false);
                                (void)kill(getpid(), SIGHUP);
                                _exit(inbox_has_news() ? 4 : 5);
                            }),
                            4));
}

TEST(SignalInboxEnds, EndBySignalKillsOverAHandler)
{
    EXPECT_TRUE(killed_by(status_of([] {
                              (void)catch_signal(SIGINT);
                              (void)end_by_signal(SIGINT);
                              _exit(1);
                          }),
                          SIGINT));
}

}  // namespace
