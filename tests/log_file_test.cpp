// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The log file as a unit (log_file.cpp), seen through the real executable: a log that is
// truncated from outside while dualsink records goes on at its new end, with nothing lost and
// no NUL bytes; a log that another process holds under a record or open file description lock
// is left alone (the busy message, status 1, the console copy whole), while an flock lock is
// not seen; and what standard error owes at the end of a run on a terminal whose output is
// stopped, which reaches it when it resumes within the last wait and is lost after.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/pseudo_terminal.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"
#include "support/time_bounds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Numbered lines, so that a line lost or doubled shows in the comparison.
std::string lines(const std::string& word, int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += word + " " + std::to_string(i) + "\n";
    return text;
}

// Runs `argv` (argv[0] a full path) in `directory` with nothing on its standard descriptors but
// standard error on /dev/null; its exit status as a shell reports it.
int run_command(const std::string& directory, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int wanted[3] = {null_fd, null_fd, null_fd};
        set_standard_descriptors(wanted);
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    (void)close(null_fd);
    return pid < 0 ? -1 : wait_exit_status(pid);
}

// One dualsink on pipes, its console and standard error read to their ends on threads of their
// own, so that the test can feed it piece by piece and look at the log in between.
class live_recording {
public:
    explicit live_recording(const std::string& log)
        : input_(make_pipe()), console_(make_pipe()), errors_(make_pipe())
    {
        const pid_t pid = start_dualsink_in_own_group({log}, input_.read.get(),
                                                      console_.write.get(), errors_.write.get());
        input_.read.reset();
        console_.write.reset();
        errors_.write.reset();
        watch_ = std::make_unique<child_watch>(pid, run_timeout_ms);
        console_reader_ = std::thread([this] { console_text_ = read_to_end(console_.read.get()); });
        error_reader_ =
            std::thread([this] { errors_text_ = read_to_end_capped(errors_.read.get()); });
    }
    ~live_recording()
    {
        input_.write.reset();
        watch_.reset();
        if (console_reader_.joinable())
            console_reader_.join();
        if (error_reader_.joinable())
            error_reader_.join();
    }
    live_recording(const live_recording&) = delete;
    live_recording& operator=(const live_recording&) = delete;

    bool feed(const std::string& text) { return write_all(input_.write.get(), text); }
    // Ends the input and waits for the end of the run; its exit status.
    int finish()
    {
        input_.write.reset();
        const int status = watch_->status();
        console_reader_.join();
        error_reader_.join();
        return status;
    }
    const std::string& console() const { return console_text_; }
    const std::string& errors() const { return errors_text_; }

private:
    pipe_ends input_;
    pipe_ends console_;
    pipe_ends errors_;
    std::unique_ptr<child_watch> watch_;
    std::thread console_reader_;
    std::thread error_reader_;
    std::string console_text_;
    std::string errors_text_;
};

// A log rotated while dualsink records it: the copy has what came before, the log exactly what
// came after, no NUL bytes up to dualsink's old offset and no line lost, and the run ends with 0.
TEST(LogFile, TruncatedFromOutsideGoesOnAtTheNewEnd)
{
    struct rotation_case {
        const char* name;
        std::vector<std::string> command;  // run in the log's directory; {} stands for the shell
    };
    const std::string shell = find_on_path("sh");
    const std::string truncate_command = find_on_path("truncate");
    ASSERT_NE(shell, "");
    ASSERT_NE(truncate_command, "");
    const rotation_case cases[] = {
        // The copy and the O_TRUNC open of logrotate's copytruncate, as a shell does them.
        {"copy, then : >", {shell, "-c", "cp run.log run.log.1 && : > run.log"}},
        // ftruncate to 0 on a descriptor of its own, after the copy.
        {"copy, then truncate -s 0",
         {shell, "-c", "cp run.log run.log.1 && \"$0\" -s 0 run.log", truncate_command}},
    };
    const std::string before = lines("before the rotation", 200);
    const std::string after = lines("after the rotation", 150);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string log = dir.file("run.log");
        live_recording run(log);
        ASSERT_TRUE(run.feed(before));
        ASSERT_TRUE(wait_until([&] { return file_contents(log) == before; },
                               std::chrono::milliseconds(output_wait_ms)))
            << "the lines before the rotation did not reach the log";
        ASSERT_EQ(run_command(dir.path(), c.command), 0);
        EXPECT_EQ(file_contents(log), "");
        ASSERT_TRUE(run.feed(after));
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(run.errors(), "");
        EXPECT_TRUE(same_bytes(run.console(), before + after));
        const std::string rotated_log = file_contents(log);
        EXPECT_EQ(std::count(rotated_log.begin(), rotated_log.end(), '\0'), 0)
            << "NUL bytes in the log, the first at offset " << rotated_log.find('\0');
        EXPECT_TRUE(same_bytes(rotated_log, after));
        EXPECT_TRUE(same_bytes(file_contents(dir.file("run.log.1")), before));
    }
}

// Where an outside process holds a lock on the log file.
enum class lock_kind { posix_read, posix_write, open_file_description, flock_exclusive };

// Another process that holds a lock of `kind` on the whole of the file at `path` until it is
// released or destroyed. Forked, it makes only async-signal-safe calls.
class lock_holder {
public:
    lock_holder(const std::string& path, lock_kind kind)
    {
        pipe_ends ready = make_pipe();
        pipe_ends release = make_pipe();
        pid_ = fork();
        if (pid_ == 0) {
            release.write.reset();
            char verdict = 'n';
            const int fd = open(path.c_str(), O_RDWR);
            if (fd >= 0 && take(fd, kind))
                verdict = 'y';
            (void)!write(ready.write.get(), &verdict, 1);
            // Held until the test closes its end of `release`, or dies.
            char ignored = 0;
            while (read(release.read.get(), &ignored, 1) > 0) {
            }
            _exit(0);
        }
        ready.write.reset();
        release_ = std::move(release.write);
        char verdict = 0;
        held_ = pid_ > 0 && read(ready.read.get(), &verdict, 1) == 1 && verdict == 'y';
    }
    ~lock_holder() { release(); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    bool held() const { return held_; }
    // Ends the holder, and with it its lock; its exit status.
    int release()
    {
        release_.reset();
        if (pid_ > 0)
            status_ = wait_exit_status(std::exchange(pid_, -1));
        return status_;
    }

private:
    static bool take(int fd, lock_kind kind)
    {
        if (kind == lock_kind::flock_exclusive)
            return flock(fd, LOCK_EX | LOCK_NB) == 0;
        struct flock whole_file {};
        whole_file.l_type = kind == lock_kind::posix_read ? F_RDLCK : F_WRLCK;
        whole_file.l_whence = SEEK_SET;
        return fcntl(fd, kind == lock_kind::open_file_description ? F_OFD_SETLK : F_SETLK,
                     &whole_file) == 0;
    }

    pid_t pid_ = -1;
    unique_fd release_;
    bool held_ = false;
    int status_ = -1;
};

// A log that another process holds under a record lock or an open file description lock, of
// either kind, is not taken: the busy message and status 1, the console copy whole, the file as
// it was. An flock lock is not seen (Linux keeps flock and record locks apart): the run takes
// the log and records it normally.
TEST(LogFile, LockHeldByAnotherProcess)
{
    struct lock_case {
        const char* name;
        lock_kind kind;
        bool seen;
    };
    const lock_case cases[] = {
        {"record read lock (F_SETLK, F_RDLCK)", lock_kind::posix_read, true},
        {"record write lock (F_SETLK, F_WRLCK)", lock_kind::posix_write, true},
        {"open file description lock (F_OFD_SETLK)", lock_kind::open_file_description, true},
        {"flock (LOCK_EX)", lock_kind::flock_exclusive, false},
    };
    const std::string old_content = "the holder's own log\n";
    const std::string input = lines("recorded", 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string log = dir.file("held.log");
        {
            unique_fd file(open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            ASSERT_GE(file.get(), 0) << std::strerror(errno);
            ASSERT_TRUE(write_all(file.get(), old_content));
        }
        lock_holder holder(log, c.kind);
        ASSERT_TRUE(holder.held());
        const recorded_run run = run_dualsink({.args = {log}, .input = input});
        EXPECT_TRUE(run.input_accepted);
        EXPECT_EQ(run.out, input);
        if (c.seen) {
            EXPECT_TRUE(exited_with(run.wait_status, 1));
            EXPECT_EQ(run.err, open_failed_message(log, std::strerror(EBUSY)));
            EXPECT_EQ(file_contents(log), old_content);
        } else {
            EXPECT_TRUE(exited_with(run.wait_status, 0));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(file_contents(log), input);
        }
        // Still held to the end of the run: the verdict was not that of a lock already gone.
        EXPECT_EQ(holder.release(), 0);
    }
}

// True when the pipe behind `fd` (either end) is empty: its reader took everything.
bool pipe_is_empty(int fd)
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

// A terminal whose output is stopped (Ctrl-S) as dualsink's standard output and standard error,
// non-blocking: the console copy stalls and is given up after a second, and its message, which
// standard error cannot take either, is owed. After the input ends, standard error is waited for
// once more under the stall rule. A terminal resumed halfway through that second shows the
// message; one resumed three seconds after the input ended shows nothing, as dualsink had ended
// by then. The log is whole either way, so the status is 0.
TEST(LogFile, LateTerminalGetsItsMessageOnlyWithinTheLastSecond)
{
    struct resume_case {
        const char* name;
        std::chrono::milliseconds resume_after;  // from the end of the input
        bool message_shown;
    };
    const resume_case cases[] = {
        {"resumed half a second after the input ended", 500ms, true},
        {"resumed three seconds after the input ended", 3000ms, false},
    };
    const std::string message = console_failed_message(std::strerror(EAGAIN));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string log = dir.canonical_file("late.log");
        pseudo_terminal terminal = open_pseudo_terminal(terminal_mode::raw, O_NONBLOCK);
        ASSERT_GE(terminal.slave.get(), 0) << terminal.failure;
        ASSERT_EQ(tcflow(terminal.slave.get(), TCOOFF), 0) << std::strerror(errno);
        pipe_ends input = make_pipe();
        const pid_t pid = start_dualsink({log}, input.read.get(), terminal.slave.get(),
                                         terminal.slave.get());
        child_watch watch(pid, run_timeout_ms);
        input.read.reset();

        // A second piece is read only once the console was given up and its message held back
        // for the stall's second: from then on the message is owed.
        ASSERT_TRUE(write_all(input.write.get(), "first\n"));
        ASSERT_TRUE(wait_until([&] { return pipe_is_empty(input.write.get()); },
                               std::chrono::milliseconds(output_wait_ms)));
        ASSERT_TRUE(write_all(input.write.get(), "second\n"));
        ASSERT_TRUE(wait_until([&] { return pipe_is_empty(input.write.get()); },
                               std::chrono::milliseconds(output_wait_ms)));
        EXPECT_EQ(read_within(terminal.master.get(), 1, 0), "") << "output while stopped";
        input.write.reset();
        const auto input_ended = steady::now();
        // The log is closed once the input's end is read; standard error's last wait follows.
        ASSERT_TRUE(wait_until([&] { return has_closed(pid, log); },
                               std::chrono::milliseconds(output_wait_ms)));
        const auto log_closed_seen = steady::now();
        if (!c.message_shown) {
            ASSERT_TRUE(wait_until([&] { return !running(pid); }, time_bound(2500ms)))
                << "dualsink still waits for standard error";
            EXPECT_GE(steady::now() - log_closed_seen, 900ms) << "standard error not waited for";
        }
        std::this_thread::sleep_until(input_ended + c.resume_after);
        const auto resumed = steady::now();
        ASSERT_EQ(tcflow(terminal.slave.get(), TCOON), 0) << std::strerror(errno);
        if (c.message_shown) {
            EXPECT_LT(resumed - input_ended, 1000ms) << "the machine was too slow for the case";
            EXPECT_EQ(read_within(terminal.master.get(), message.size(), output_wait_ms),
                      message);
        }
        EXPECT_EQ(watch.status(), 0);
        EXPECT_EQ(read_within(terminal.master.get(), 1, time_bound_ms(300)), "");
        EXPECT_EQ(file_contents(log), "first\nsecond\n");
    }
}

}  // namespace
