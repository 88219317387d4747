// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: runs the real dualsink executable as a child process on chosen descriptors.
#pragma once

#include "descriptor_io.h"
#include "time_bounds.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Path of the dualsink executable under test: DUALSINK_TEST_EXECUTABLE from the environment
// when it is set and not empty (an installed dualsink, or one for another architecture behind
// its emulator), otherwise the one this tree built.
const char* dualsink_path();

// Full path of the executable `name` found on PATH (or in /usr/bin and /bin when PATH is
// unset or empty), or "" when there is none; an empty entry of PATH stands for the working
// directory.
std::string find_on_path(const std::string& name);

// Starts `dualsink args...` (or `wrapper... dualsink args...`) with the given descriptors as
// its standard input, output and error; -1 leaves that standard descriptor closed in the
// child. All other descriptors of the test are closed in the child. Returns the child's pid.
pid_t start_dualsink(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                     const std::vector<std::string>& wrapper = {});
// As start_dualsink without a wrapper, with `argv0` as the program name the child sees;
// nullptr passes an empty argument list.
pid_t start_dualsink_with_argv0(const char* argv0, const std::vector<std::string>& args,
                                int in_fd, int out_fd, int err_fd);
// As start_dualsink, with the child leading a process group of its own, so that a wrapper
// and the dualsink it runs can be killed together.
pid_t start_dualsink_in_own_group(const std::vector<std::string>& args, int in_fd, int out_fd,
                                  int err_fd, const std::vector<std::string>& wrapper = {});

// How the signals stand when dualsink starts: `ignored` set to ignored (as nohup or a shell's
// `trap '' SIG` leave them), `blocked` in its signal mask, `pending` sent before the exec (to
// stay pending they must be blocked too), and an alarm due `alarm_seconds` after the start
// when not 0 (alarm() survives exec); every other signal at its default and unblocked, as
// start_dualsink leaves them all.
struct inherited_signals {
    std::vector<int> ignored = {};
    std::vector<int> blocked = {};
    std::vector<int> pending = {};
    unsigned alarm_seconds = 0;
};
// As start_dualsink, with the signals as `inherited` says, in a process group of its own when
// `own_group` is set.
pid_t start_dualsink_with_signals(const std::vector<std::string>& args, int in_fd, int out_fd,
                                  int err_fd, const inherited_signals& inherited,
                                  const std::vector<std::string>& wrapper = {},
                                  bool own_group = false);

// The contents of the file at `path` under /proc, or "" when it cannot be opened or read: a
// process may end between the open and the read, which then fails with ESRCH (and which an
// ifstream would turn into an exception).
std::string proc_file(const std::string& path);
// The pids of the children of process `pid` (of all its threads), from /proc; empty when it
// has none or is gone.
std::vector<pid_t> children_of(pid_t pid);
// True while process `pid` runs: it exists and is no zombie.
bool running(pid_t pid);
// The command line of process `pid` with its arguments joined by spaces, or "" when it is gone.
std::string command_line_of(pid_t pid);
// True when process `pid` no longer has the file at `path` open (or is gone).
bool has_closed(pid_t pid, const std::string& path);

// Waits for `pid`. Returns its exit status, or 128 + the signal that killed it.
int wait_exit_status(pid_t pid);
// Waits for `pid`. Returns its raw wait status (for WIFSIGNALED and the like), or -1.
int wait_status_of(pid_t pid);
// The exit status in a wait status, or 128 + the signal that killed the child, as a shell
// reports it.
int exit_status_of(int wait_status);

// Succeeds when the raw `wait_status` says the process was killed by `signal_number`; an exit
// with status 128 + that number does not count.
::testing::AssertionResult killed_by(int wait_status, int signal_number);
// Succeeds when the raw `wait_status` says the process exited with `code`.
::testing::AssertionResult exited_with(int wait_status, int code);

// In a child between fork and exec (only async-signal-safe calls): makes `wanted[i]` its
// descriptor i, or leaves i closed where `wanted[i]` is -1, and closes every other descriptor.
void set_standard_descriptors(const int (&wanted)[3]);

// Waits for `pid` on a thread of its own while the test goes on feeding and draining the
// child. A child still running after `timeout_ms` is killed, with its process group if it
// leads one, so that a run that hangs fails the test instead of hanging it.
class child_watch {
public:
    child_watch(pid_t pid, int timeout_ms);
    ~child_watch();
    child_watch(const child_watch&) = delete;
    child_watch& operator=(const child_watch&) = delete;

    // The exit status as wait_exit_status gives it (128 + SIGKILL after a timeout).
    int status();
    // The raw wait status, as waitpid gave it.
    int wait_status();
    // True when the child had to be killed.
    bool timed_out();
    // When the child was found ended (polled every 5 ms), on the steady clock.
    std::chrono::steady_clock::time_point ended_at();

private:
    std::thread waiter_;
    int status_ = -1;
    int wait_status_ = -1;
    bool timed_out_ = false;
    std::chrono::steady_clock::time_point ended_at_{};
};

// A run still going after this long has hung; it is killed and the test fails.
inline const int run_timeout_ms = time_bound_ms(20000);
// Every wait for output is bounded by this, far beyond what a working run needs.
inline const int output_wait_ms = time_bound_ms(10000);

// Waits until `done` holds, looking every millisecond; false when it still does not after
// `limit`. For states that only /proc, a file or a descriptor shows: the test goes on as soon
// as the state is there, however slow the machine, instead of sleeping for a guessed time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct recorded_run {
    int status = -1;       // as exit_status_of gives it
    int wait_status = -1;  // the raw wait status
    std::string out;  // what the drain took from the console
    std::string err;  // what the drain took from standard error
    bool input_accepted = false;  // every write of the producer succeeded
};

// Reads the console and the error stream as the case needs; `out` and `err` are the test's
// read ends, which it may close early.
using drain_function = std::function<void(unique_fd& out, unique_fd& err, recorded_run& run)>;

// Reads the console to its end, and the error stream to its end keeping its first 64 KiB.
void drain_to_end(unique_fd& out, unique_fd& err, recorded_run& run);

// Every member has a default, so that a plan may be written with only the members it needs
// designated.
struct run_plan {
    std::vector<std::string> args = {};
    std::vector<std::string> wrapper = {};
    std::string input = {};  // written after the start, in random pieces
    unsigned seed = 1;
    std::size_t max_piece = 65536;
    std::chrono::milliseconds pause{0};  // before each piece
    std::string fifo = {};  // input through the FIFO at this path instead of an anonymous pipe
    std::size_t input_capacity = 0;  // enlarge the input pipe to this many bytes
    std::string before_start = {};  // already waiting in the input when dualsink starts
    bool input_closed = false;
    bool console_closed = false;
    bool nonblocking_input = false;
    bool nonblocking_console = false;
    int console_fd = -1;  // given as standard output instead of a pipe (stays the test's)
    // Called with the child's pid as soon as it runs, before anything can reap it.
    std::function<void(pid_t)> on_start = {};
    drain_function drain = drain_to_end;
};

// Runs dualsink to its end as `plan` says, in a process group of its own, with a producer
// thread feeding the input (its end closed after the last piece) and standard error on a
// pipe; the console is a pipe too unless the plan gives one. A run that hangs fails the test
// and is killed with its group after run_timeout_ms.
recorded_run run_dualsink(const run_plan& plan);
