// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: a pseudo-terminal pair, for the tests that need a real terminal on one side.
#pragma once

#include "descriptor_io.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

enum class terminal_mode {
    // Bytes pass unchanged both ways: no echo, no line editing, no signal keys, no line-end
    // translation.
    raw,
    // As a terminal window gives a shell, whatever the system's defaults: canonical input
    // with echo, Ctrl-C, Ctrl-\ and Ctrl-D as the interrupt, quit and end-of-file keys (their
    // echo shown as ^C and ^\), the output flushed when they signal, and line feeds shown as
    // carriage return and line feed.
    interactive,
};

struct pseudo_terminal {
    unique_fd master;
    unique_fd slave;
    std::string failure;  // which step failed and why, when the slave is not open
};

// Opens a new pseudo-terminal, both sides close-on-exec and neither the test's controlling
// terminal, with the slave side opened with `slave_flags` added (O_NONBLOCK, say) and set to
// `mode`. On any failure the slave side is left closed.
pseudo_terminal open_pseudo_terminal(terminal_mode mode, int slave_flags = 0);

// An interactive bash as the session leader of a new pseudo-terminal, its controlling
// terminal, with job control as a person's shell has it; the test types on the master side and
// reads what the terminal shows, as a terminal window does. The shell runs in `directory`
// with a clean environment (PATH with `path_first` before the test's own, LC_ALL=C, TERM=dumb,
// no history file, no startup files, no line editing) and the prompt `shell_prompt`, and the
// job signals at their defaults, unblocked, without core files.
inline const std::string shell_prompt = "[ready] ";

class interactive_shell {
public:
    interactive_shell(const std::string& directory, const std::string& path_first);
    // Hangs up, then kills whatever of the session is left, and reaps the shell.
    ~interactive_shell();
    interactive_shell(const interactive_shell&) = delete;
    interactive_shell& operator=(const interactive_shell&) = delete;

    // Empty once the shell has shown its first prompt; otherwise what went wrong.
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }

    // Writes `keys` to the master side, as typed; false when the write failed.
    bool type(const std::string& keys);
    // Types `line` and a line end and waits up to `limit` for the next prompt. Returns what
    // the terminal showed from the typed line's echo to that prompt (excluded), or nullopt
    // when the prompt did not come.
    std::optional<std::string> run(const std::string& line, std::chrono::milliseconds limit);
    // Waits up to `limit` for the prompt after the last one counted; false when it did not
    // come. Each prompt is counted once, by this or by run.
    bool wait_for_prompt(std::chrono::milliseconds limit);
    // True once the terminal showed a prompt that neither run nor wait_for_prompt counted.
    bool prompt_pending() const;
    // Counts every prompt shown so far as seen, for a test that waited for a line's output
    // instead (a job's notice may come with a prompt of its own or without).
    void count_prompts_shown();
    // The terminal's foreground process group, as the master side tells it; -1 on failure.
    pid_t foreground_group() const;
    // Waits up to `limit` until the terminal has shown `text` at or after offset `from`.
    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit,
                       std::size_t from = 0) const;
    // Everything the terminal showed so far.
    std::string screen() const;

    // Closes the master side, as a terminal window that is closed, and waits up to `limit`
    // for the shell to end; its raw wait status, or -1.
    int hang_up(std::chrono::milliseconds limit);
    // The pids of the shell's children, read from /proc (a job's processes while it runs).
    std::vector<pid_t> children() const;

private:
    void read_screen();
    std::size_t prompts_shown() const;

    std::string failure_;
    pid_t pid_ = -1;
    int wait_status_ = -1;
    unique_fd master_;
    unique_fd stop_read_;
    unique_fd stop_write_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string screen_;
    bool ended_ = false;
    std::size_t prompts_counted_ = 0;
    std::thread reader_;
};
// Sends SIGKILL to every process of session `session` (found in /proc), the shell's leftovers
// after a failed case.
void kill_session(pid_t session);
