// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Interrupt, quit, hang-up and termination of a recording, made at a real terminal as a person
// makes them: an interactive bash is the session leader of a pseudo-terminal, and the test types
// command lines, Ctrl-C and Ctrl-\ on the master side and closes it for a hang-up. Job control is
// bash's own: each job has its process group, the foreground one gets the keys, `kill %1` signals
// a whole job. The typed lines print what the shell saw (`$?`, PIPESTATUS, whether make kept its
// target) and the test reads the logs from the disk, byte for byte. A shell number cannot tell a
// death by a signal from an exit with 128 + its number, so each case also pins what the shell
// does only for a death: it drops the rest of a command line, or stops a script, only after a
// death by SIGINT, and it names the signal ("Terminated", "Quit") only for a death. What this
// proves:
// - with its input coming from another process, dualsink holds back the interrupt, the hang-up
//   and SIGTERM: the logged command hears them and decides, dualsink records what it prints
//   until the input ends (make deletes its half-written target and says so in the log; a
//   producer under nohup survives the hang-up; a slow shutdown after `kill %1` is logged
//   whole, also under sudo, which relays a second SIGTERM), and then ends by that signal, so
//   that a bash script stops after Ctrl-C every time, also when its producer catches the
//   interrupt and exits normally;
// - a second Ctrl-C a second or more after the first ends a recording whose input something
//   else keeps open, while a quick double press waits for the command's clean-up;
// - a recording whose terminal went to its waiting shell ends at once (some 20 ms after the
//   Ctrl-C, not at its next tick), also where that shell is a PID namespace's init, where
//   there is no /proc or no /dev/tty node, and where dualsink has no descriptor to spare; but
//   one that nothing waits for (under `watch`, Ctrl-C'd) or that job control moved (Ctrl-Z,
//   then `bg` or `fg`) goes on and logs the command's clean-up whole;
// - with its input from the terminal, Ctrl-C still ends dualsink at once; Ctrl-\ always does;
//   an interrupt inherited ignored stays ignored.
// Signals sent to dualsink alone, without a terminal, are deferred_signals_test's, and so is the
// order of ends that decides whether a script stops (the settle). The cases need bash, GNU make
// and python3 on PATH, watch (procps), unshare and mount (util-linux, mount) for the systems of
// the prompt case, and sudo; each runs once.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/pseudo_terminal.h"
#include "support/scratch_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Every wait of a case is bounded by this; a working run needs a small part of it.
const auto event_wait = std::chrono::milliseconds(output_wait_ms);

// What a terminal in its default mode shows for `text`: each line feed as carriage return and
// line feed (ONLCR).
std::string on_terminal(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        if (c == '\n')
            shown += '\r';
        shown += c;
    }
    return shown;
}

// Splits the echoes of the signal keys ("^C", "^\") out of what the terminal showed; where
// they fall among the recorder's output is the scheduler's business, the order of the rest
// is not.
std::pair<std::string, std::string> split_key_echoes(const std::string& shown)
{
    std::string text;
    std::string echoes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const bool key_echo = shown[i] == '^' && i + 1 < shown.size() &&
                              (shown[i + 1] == 'C' || shown[i + 1] == '\\');
        if (key_echo) {
            echoes += shown.substr(i, 2);
            ++i;
        } else {
            text += shown[i];
        }
    }
    return {text, echoes};
}

// The rest of the line that follows `key` in `shown` where a digit comes right after it
// ("status=130 pipestatus=130 130" for "status="), so that the echo of the typed line, which
// holds "status=$?", never counts; "" when there is none.
std::string reported(const std::string& shown, const std::string& key)
{
    for (std::size_t at = shown.find(key); at != std::string::npos;
         at = shown.find(key, at + 1)) {
        const std::size_t value = at + key.size();
        if (value < shown.size() && shown[value] >= '0' && shown[value] <= '9')
            return shown.substr(at, shown.find_first_of("\r\n", at) - at);
    }
    return "";
}

// Opens the FIFO at `path` for writing once it has a reader, which it then keeps: opening
// without blocking succeeds only then. An invalid descriptor when no reader came within
// `limit`.
unique_fd open_when_read(const std::string& path, std::chrono::milliseconds limit)
{
    unique_fd writer;
    (void)wait_until(
        [&] {
            writer = unique_fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return writer.get() >= 0 || errno != ENXIO;
        },
        limit);
    return writer;
}

// The lines "NAME 1\n" to "NAME last\n".
std::string numbered(const std::string& name, int first, int last)
{
    std::string lines;
    for (int i = first; i <= last; ++i)
        lines += name + " " + std::to_string(i) + "\n";
    return lines;
}

// How many "working N" lines, numbered from 1 on, `log` starts with; -1 when it does not
// start with such a run of them.
int working_lines(const std::string& log, std::size_t& end)
{
    int count = 0;
    end = 0;
    for (;;) {
        const std::string line = "working " + std::to_string(count + 1) + "\n";
        if (log.compare(end, line.size(), line) != 0)
            return count;
        end += line.size();
        ++count;
    }
}

struct prompt_case_outcome;

// Each case has its own interactive bash on a new pseudo-terminal, working in a scratch
// directory whose bin/ holds `dualsink`, first on PATH, so that the typed lines read as a
// person types them. The test process is a subreaper: what the shell leaves behind (a job
// after a hang-up) becomes its child, to be reaped with its raw wait status.
class JobSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
        ASSERT_NE(signal(SIGCHLD, SIG_DFL), SIG_ERR);
        ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(symlink(dualsink_path(), dir_.file("bin/dualsink").c_str()), 0)
            << std::strerror(errno);
        for (const char* program : {"bash", "make", "python3"}) {
            ASSERT_NE(find_on_path(program), "")
                << program << " is not on PATH; it is a required test package (see "
                              "tests/check_all.sh): install it";
        }
        shell_.emplace(dir_.path(), dir_.file("bin"));
        ASSERT_EQ(shell_->failure(), "");
        // Background jobs are reported as they end, not at the next prompt only.
        ASSERT_TRUE(run("set -b").has_value());
    }

    void TearDown() override
    {
        if (shell_)
            kill_session(shell_->pid());
        shell_.reset();
        // What the session left behind came to the test; none of it may outlive the case.
        (void)wait_until(
            [] {
                int status = 0;
                while (waitpid(-1, &status, WNOHANG) > 0) {
                }
                return errno == ECHILD;
            },
            event_wait);
    }

    interactive_shell& shell() { return *shell_; }

    // Types `line`, waits for the next prompt and returns what the terminal showed between;
    // a prompt that does not come fails the case.
    std::optional<std::string> run(const std::string& line)
    {
        auto shown = shell_->run(line, event_wait);
        EXPECT_TRUE(shown.has_value()) << "no prompt after `" << line << "`; the terminal showed:\n"
                                       << shell_->screen();
        return shown;
    }

    // What the terminal showed from `from` to the last prompt.
    std::string shown_since(std::size_t from) const
    {
        const std::string screen = shell_->screen();
        const std::size_t end = screen.rfind(shell_prompt);
        return end != std::string::npos && end >= from ? screen.substr(from, end - from)
                                                       : screen.substr(std::min(from, screen.size()));
    }

    std::size_t screen_size() const { return shell_->screen().size(); }

    // Types `line` and a last command that marks its end, and returns what the terminal showed
    // from the typed line's echo to the mark's line, once the prompt after it came; nullopt,
    // with a failure, when it did not. For lines typed while bash may yet show a job's notice
    // with or without a prompt of its own: what it shows is not counted in prompts. Every
    // prompt shown until then counts as seen.
    std::optional<std::string> run_to_its_end(const std::string& line)
    {
        const std::size_t from = screen_size();
        const std::string mark = on_terminal("\nend of line\n");
        const bool ended = shell_->type(line + "; echo \"end of line\"\n") &&
                           shell_->wait_for_text(mark + shell_prompt, event_wait, from);
        EXPECT_TRUE(ended) << "`" << line << "` did not end; the terminal showed:\n"
                           << shell_->screen().substr(from);
        if (!ended)
            return std::nullopt;
        shell_->count_prompts_shown();
        const std::string screen = shell_->screen();
        // Up to the mark's line, the line end before it included.
        return screen.substr(from, screen.find(mark, from) + 2 - from);
    }

    void write_file(const std::string& name, const std::string& contents)
    {
        unique_fd file(open(dir_.file(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            0755));
        ASSERT_GE(file.get(), 0) << name << ": " << std::strerror(errno);
        ASSERT_TRUE(write_all(file.get(), contents));
    }

    std::string file(const std::string& name) const { return file_contents(dir_.file(name)); }
    // True while a running dualsink holds the log `name` (its open file description lock).
    bool log_held(const std::string& name) const
    {
        const unique_fd log(open(dir_.file(name).c_str(), O_RDONLY | O_CLOEXEC));
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        return log.get() >= 0 && fcntl(log.get(), F_OFD_GETLK, &probe) == 0 &&
               probe.l_type != F_UNLCK;
    }

    // Waits until the file `name` holds `text`.
    bool wait_for_file_text(const std::string& name, const std::string& text)
    {
        return wait_until([&] { return file(name).find(text) != std::string::npos; }, event_wait);
    }

    // Types `line`, a producer with a clean-up piped into dualsink with the log `log`, presses
    // Ctrl-C once the producer works and Ctrl-Z once its clean-up has begun, and waits for the
    // prompt with the job stopped. A fatal failure when any of that does not come.
    void stop_during_clean_up(const std::string& line, const std::string& log)
    {
        const std::size_t from = screen_size();
        ASSERT_TRUE(shell_->type(line + "\n"));
        ASSERT_TRUE(shell_->wait_for_text(on_terminal("working 3\n"), event_wait, from))
            << shell_->screen().substr(from);
        ASSERT_TRUE(shell_->type("\x03"));
        ASSERT_TRUE(wait_for_file_text(log, "cleanup 1\n"))
            << "the clean-up did not start:\n" << shell_->screen().substr(from);
        ASSERT_TRUE(shell_->type("\x1a"));
        ASSERT_TRUE(shell_->wait_for_prompt(event_wait))
            << "no prompt after Ctrl-Z:\n" << shell_->screen().substr(from);
        ASSERT_NE(shown_since(from).find("Stopped"), std::string::npos)
            << "Ctrl-Z did not stop the job during its clean-up:\n"
            << shell_->screen().substr(from);
    }

    // Plays the prompt case (below) with `recorder` at the shell's current prompt.
    prompt_case_outcome play(const std::string& recorder, const std::string& log,
                             std::chrono::milliseconds bound);

    scratch_dir dir_;
    std::optional<interactive_shell> shell_;
};

// A compiler's stand-in: writes its output partly, then works until interrupted, reading a
// FIFO that gets no data; its start shows to the test as the FIFO's reader (a sleep started
// after the marker line would not show: a key typed while the shell is between the two
// commands is deferred by the shell, and the sleep never hears it). Interrupted, it ends by
// SIGINT as a compiler does, but only once make has taken the interrupt itself, which shows
// as the target deleted (for at most five seconds): were it to end first, GNU make 4.3 could
// reap it in its interrupted wait and then report "wait: No child processes" instead of the
// interrupted target. Its shell's own word on the killed `cat` ("Terminated", after a SIGTERM)
// goes nowhere, so that what make prints comes in an order of make's alone.
const char* const compile_script =
    "trap 'i=0; while [ -e \"$1\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
    "trap - INT; kill -INT $$' INT\n"
    "trap 'i=0; while [ -e \"$1\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
    "trap - TERM; kill -TERM $$' TERM\n"
    "echo partial > \"$1\"\n"
    "echo \"compiling $1\"\n"
    "{ cat compiler; } 2>/dev/null\n"
    "echo done >> \"$1\"\n";

const char* const makefile = "all: out.o\n"
                             "\n"
                             "out.o:\n"
                             "\t@echo \"checking the sources\"\n"
                             "\t@echo \"generating the headers\"\n"
                             "\tsh compile.sh $@\n";

const std::string make_head = "checking the sources\n"
                              "generating the headers\n"
                              "sh compile.sh out.o\n"
                              "compiling out.o\n";

// What GNU make 4.3 prints on its way out after `reported` (the signal's name) stopped the
// recipe: it deletes the target it was writing and names the interrupted one, then ends by
// the signal (it raises it again).
std::string make_last_words(const std::string& reported_signal)
{
    return make_head + "make: *** Deleting file 'out.o'\n" + "make: *** [Makefile:6: out.o] " +
           reported_signal + "\n";
}

const char* const target_line =
    "if [ -e out.o ]; then echo \"target kept\"; else echo \"target deleted\"; fi";
// Its answer as the terminal shows it on a line of its own, which the echo of the typed line
// (which holds the words in quotes) never matches.
const std::string target_deleted = on_terminal("\ntarget deleted\n");

// How make ended, which a shell cannot report for a process inside a job: a `make` first on
// PATH that runs the real one (`real_make`), writes its raw end to make.status ("signal 15",
// "exit 2") and then ends the same way, so that the shell and dualsink see the job as before.
// subprocess gives make the signal dispositions the stand-in was started with; the stand-in
// itself only catches the signals that stop a job, to outlive make.
std::string make_reporter(const std::string& python, const std::string& real_make)
{
    return "#!" + python + "\n" +
           "import os, signal, subprocess, sys\n"
           "for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):\n"
           "    signal.signal(s, lambda *_: None)\n"
           "status = subprocess.call(['" + real_make + "'] + sys.argv[1:])\n"
           "with open('make.status', 'w') as f:\n"
           "    f.write('signal %d' % -status if status < 0 else 'exit %d' % status)\n"
           "if status < 0:\n"
           "    signal.signal(-status, signal.SIG_DFL)\n"
           "    os.kill(os.getpid(), -status)\n"
           "sys.exit(status)\n";
}

// `make 2>&1 | dualsink build.log` Ctrl-C'd mid-recipe, typed at the prompt and then run from a
// script with a next step: make deletes the target it was writing and its last lines reach the
// log and the terminal; both end by SIGINT, which the shell shows as 130 each. At the prompt
// the shell drops a command line after any death by SIGINT in its job, make's included; a
// script, though, goes on unless the last process it reaps, dualsink, died of it, so there
// "step 2" must never run.
TEST_F(JobSignals, MakeInterruptedByCtrlC)
{
    write_file("Makefile", makefile);
    write_file("compile.sh", compile_script);
    write_file("build.sh", "make 2>&1 | dualsink build.log\necho \"step 2\"\n");
    ASSERT_EQ(mkfifo(dir_.file("compiler").c_str(), 0600), 0) << std::strerror(errno);
    // Types `line`, presses Ctrl-C once the recipe is under way, and returns what the terminal
    // showed until the prompt came back.
    const auto interrupted = [&](const std::string& line) -> std::optional<std::string> {
        const std::size_t from = screen_size();
        if (!shell().type(line + "\n") ||
            !shell().wait_for_text(on_terminal("compiling out.o\n"), event_wait, from) ||
            !wait_until([&] { return file_exists(dir_.file("out.o")); }, event_wait)) {
            ADD_FAILURE() << "the recipe did not start:\n" << shell().screen().substr(from);
            return std::nullopt;
        }
        const unique_fd compiler = open_when_read(dir_.file("compiler"), event_wait);
        if (compiler.get() < 0 || !shell().type("\x03") || !shell().wait_for_prompt(event_wait)) {
            ADD_FAILURE() << "no prompt after Ctrl-C:\n" << shell().screen().substr(from);
            return std::nullopt;
        }
        return shown_since(from);
    };
    const std::string last_words = make_last_words("Interrupt");

    const std::string line = "make 2>&1 | dualsink build.log";
    const auto shown = interrupted(line);
    ASSERT_TRUE(shown.has_value());
    const auto after = run("echo \"status=$? pipestatus=${PIPESTATUS[*]}\"; " +
                           std::string(target_line));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(reported(*after, "status="), "status=130 pipestatus=130 130");
    EXPECT_NE(after->find(target_deleted), std::string::npos) << *after;
    EXPECT_EQ(file("build.log"), last_words);
    const auto [text, echoes] = split_key_echoes(*shown);
    EXPECT_EQ(text, on_terminal(line + "\n" + last_words + "\n"))
        << "what the terminal showed, less the key echoes";
    EXPECT_EQ(echoes, "^C");

    const auto script_shown = interrupted("bash build.sh");
    ASSERT_TRUE(script_shown.has_value());
    const auto script_after = run("echo \"status=$?\"; " + std::string(target_line));
    ASSERT_TRUE(script_after.has_value());
    EXPECT_EQ(reported(*script_after, "status="), "status=130");
    EXPECT_NE(script_after->find(target_deleted), std::string::npos) << *script_after;
    EXPECT_EQ(file("build.log"), last_words);
    const auto [script_text, script_echoes] = split_key_echoes(*script_shown);
    EXPECT_EQ(script_text, on_terminal("bash build.sh\n" + last_words + "\n"))
        << "what the terminal showed, less the key echoes; \"step 2\" must not run";
    EXPECT_EQ(script_echoes, "^C");
}

// `make 2>&1 | dualsink build.log &`, then `kill %1`: SIGTERM to the whole job. make deletes
// its target, says so in the log and dies of the signal; the shell reports the job
// "Terminated" (not "Exit 143", which an exit with that status would show) and `wait` gives
// 143.
TEST_F(JobSignals, MakeTerminatedByKillOfTheJob)
{
    write_file("Makefile", makefile);
    write_file("compile.sh", compile_script);
    write_file("bin/make", make_reporter(find_on_path("python3"), find_on_path("make")));
    ASSERT_EQ(mkfifo(dir_.file("compiler").c_str(), 0600), 0) << std::strerror(errno);
    const std::size_t from = screen_size();
    ASSERT_TRUE(run("make 2>&1 | dualsink build.log &").has_value());
    ASSERT_TRUE(shell().wait_for_text(on_terminal("compiling out.o\n"), event_wait, from));
    ASSERT_TRUE(wait_until([&] { return file_exists(dir_.file("out.o")); }, event_wait));
    const unique_fd compiler = open_when_read(dir_.file("compiler"), event_wait);
    ASSERT_GE(compiler.get(), 0) << "the compiler's stand-in did not start";
    // The job may end while bash still runs `kill %1`, and bash then shows its notice before
    // the next prompt, or later, while it waits for the next line, after that prompt: the case
    // waits for the notice and then for its last line's own output, not for a count of prompts.
    const std::size_t killed_at = screen_size();
    ASSERT_TRUE(shell().type("kill %1\n"));
    const std::string notice = "[1]+  Terminated              make 2>&1 | dualsink build.log";
    EXPECT_TRUE(shell().wait_for_text(notice, event_wait, killed_at))
        << "the shell's notice of the job's end; the terminal showed:\n"
        << shell().screen().substr(killed_at);
    const auto after = run_to_its_end("wait $!; echo \"status=$?\"; " + std::string(target_line));
    ASSERT_TRUE(after.has_value());

    const std::string last_words = make_last_words("Terminated");
    EXPECT_EQ(reported(*after, "status="), "status=143");
    EXPECT_EQ(file("make.status"), "signal 15") << "how make ended";
    EXPECT_NE(after->find(target_deleted), std::string::npos) << *after;
    EXPECT_EQ(file("build.log"), last_words);
    // The job's lines come among the shell's prompts and the typed `kill %1`.
    std::string shown = shell().screen().substr(from);
    for (const std::string& shell_text : {shell_prompt, std::string("kill %1\r\n")}) {
        for (std::size_t at = shown.find(shell_text); at != std::string::npos;
             at = shown.find(shell_text, at))
            shown.erase(at, shell_text.size());
    }
    EXPECT_NE(shown.find(on_terminal(last_words)), std::string::npos)
        << "the terminal showed:\n" << shown;
}

// `nohup ./job < /dev/null 2>&1 | dualsink job.log > console.out 2> errors.out`, and the
// terminal window is closed: the shell hangs its jobs up and ends; the job, immune, finishes
// and its log and console copy are whole, and dualsink then ends by the hang-up. Both outlive
// the shell and come to the test, which sees their raw wait statuses. The producer waits at a
// FIFO after line 10 until the hang-up has happened.
TEST_F(JobSignals, HangUpUnderNohupProducer)
{
    ASSERT_EQ(mkfifo(dir_.file("gate").c_str(), 0600), 0) << std::strerror(errno);
    write_file("job.sh", "i=1; while [ $i -le 25 ]; do echo \"line $i\"; "
                         "if [ $i -eq 10 ]; then read go < gate; fi; i=$((i+1)); sleep 0.02; "
                         "done\n");
    const std::string line =
        "nohup sh job.sh < /dev/null 2>&1 | dualsink job.log > console.out 2> errors.out";
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type(line + "\n"));
    ASSERT_TRUE(wait_for_file_text("console.out", "line 10\n"));
    EXPECT_EQ(shell().screen().substr(from), on_terminal(line + "\n"))
        << "until the hang-up, the terminal shows only the typed line: the job writes to files";
    std::map<pid_t, std::string> job;
    for (const pid_t pid : shell().children())
        job[pid] = command_line_of(pid);
    ASSERT_EQ(job.size(), 2U);
    const int shell_status = shell().hang_up(event_wait);
    EXPECT_TRUE(killed_by(shell_status, SIGHUP)) << "the shell";
    {
        const unique_fd gate = open_when_read(dir_.file("gate"), event_wait);
        ASSERT_GE(gate.get(), 0) << "the producer did not wait at its gate";
        ASSERT_TRUE(write_all(gate.get(), "go\n"));
    }
    for (const auto& [pid, command] : job) {
        int status = -1;
        ASSERT_TRUE(wait_until([&, child = pid] { return waitpid(child, &status, WNOHANG) == child; },
                               event_wait))
            << command << " did not end";
        if (command.find("dualsink") != std::string::npos)
            EXPECT_TRUE(killed_by(status, SIGHUP)) << command;
        else
            EXPECT_TRUE(exited_with(status, 0)) << command;
    }
    EXPECT_EQ(file("job.log"), numbered("line", 1, 25));
    EXPECT_EQ(file("console.out"), numbered("line", 1, 25));
    EXPECT_EQ(file("errors.out"), "");
}

// `dualsink notes.log` typed into: Ctrl-C ends it at once, as before, and the lines completed
// before are in the log; the unfinished one is discarded by the terminal. The shell drops the
// rest of the line, as only a death by SIGINT makes it.
TEST_F(JobSignals, TerminalInputEndsAtCtrlC)
{
    const std::string line = "dualsink notes.log > console.out 2> errors.out; echo \"step 2\"";
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type(line + "\n"));
    ASSERT_TRUE(shell().type("first line\n"));
    ASSERT_TRUE(wait_for_file_text("console.out", "first line\n"));
    ASSERT_TRUE(shell().type("second line\n"));
    ASSERT_TRUE(wait_for_file_text("console.out", "second line\n"));
    ASSERT_TRUE(shell().type("half a li"));
    ASSERT_TRUE(shell().wait_for_text("half a li", event_wait, from));
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen();
    const std::string shown = shown_since(from);
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());

    EXPECT_EQ(reported(*after, "status="), "status=130");
    EXPECT_EQ(file("notes.log"), "first line\nsecond line\n");
    EXPECT_EQ(file("console.out"), "first line\nsecond line\n");
    EXPECT_EQ(file("errors.out"), "");
    const auto [text, echoes] = split_key_echoes(shown);
    EXPECT_EQ(text, on_terminal(line + "\nfirst line\nsecond line\nhalf a li\n"))
        << "\"step 2\" must not run";
    EXPECT_EQ(echoes, "^C");
}

// `dualsink job.log < feed` with the producer in a session of its own writing into the FIFO:
// Ctrl-C reaches nobody who decides, so the recording goes on; Ctrl-\ ends it at once, and the
// shell names the signal ("Quit"), which it does only for a death by it. With nobody left to
// read the FIFO, the producer's last line breaks its pipe.
TEST_F(JobSignals, ProducerOutsideTheJobNeedsCtrlBackslash)
{
    // A gate for each wait: with one, the producer could reopen it while the test's writer of
    // the first pass was still open, and pass the second wait at once.
    for (const char* fifo : {"feed", "gate1", "gate2"})
        ASSERT_EQ(mkfifo(dir_.file(fifo).c_str(), 0600), 0) << std::strerror(errno);
    const std::string script =
        "echo before; read go < gate1; echo after; read go < gate2; echo end";
    const pid_t producer = fork();
    ASSERT_GE(producer, 0) << std::strerror(errno);
    if (producer == 0) {
        setsid();
        const int descriptors[3] = {-1, -1, -1};
        set_standard_descriptors(descriptors);
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir_.path().c_str()) != 0 || open("/dev/null", O_RDONLY) != 0 ||
            open("feed", O_WRONLY) != 1 || open("/dev/null", O_WRONLY) != 2)
            _exit(126);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    child_watch producer_watch(producer, run_timeout_ms);
    const auto feed_gate = [&](const std::string& name, const std::string& text) {
        const unique_fd gate = open_when_read(dir_.file(name), event_wait);
        return gate.get() >= 0 && write_all(gate.get(), text);
    };

    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type("dualsink job.log < feed\n"));
    ASSERT_TRUE(shell().wait_for_text(on_terminal("before\n"), event_wait, from));
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_text("^C", event_wait, from));
    ASSERT_TRUE(feed_gate("gate1", "go\n"));
    ASSERT_TRUE(shell().wait_for_text(on_terminal("after\n"), event_wait, from));
    ASSERT_TRUE(shell().type("\x1c"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen();
    const std::string shown = shown_since(from);
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(feed_gate("gate2", ""));

    EXPECT_EQ(reported(*after, "status="), "status=131");
    EXPECT_TRUE(killed_by(producer_watch.wait_status(), SIGPIPE)) << "the producer";
    EXPECT_EQ(file("job.log"), "before\nafter\n");
    const auto [text, echoes] = split_key_echoes(shown);
    EXPECT_EQ(text, on_terminal("dualsink job.log < feed\nbefore\nafter\nQuit\n"));
    EXPECT_EQ(echoes, "^C^\\");
}

// Started with SIGINT ignored, as `trap '' INT` leaves it (or a background job of a shell
// without job control): with input from the terminal, where nothing is held back, Ctrl-C
// passes, and Ctrl-D ends the input and the run, with status 0.
TEST_F(JobSignals, InheritedIgnoredInterruptStaysIgnored)
{
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type(
        "(trap '' INT; exec dualsink notes.log > console.out 2> errors.out)\n"));
    ASSERT_TRUE(shell().type("before\n"));
    ASSERT_TRUE(wait_for_file_text("console.out", "before\n"));
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_text("^C", event_wait, from));
    ASSERT_TRUE(shell().type("after\n"));
    ASSERT_TRUE(wait_for_file_text("console.out", "after\n"));
    ASSERT_TRUE(shell().type("\x04"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen();
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());

    EXPECT_EQ(reported(*after, "status="), "status=0");
    EXPECT_EQ(file("notes.log"), "before\nafter\n");
    EXPECT_EQ(file("console.out"), "before\nafter\n");
    EXPECT_EQ(file("errors.out"), "");
    EXPECT_EQ(split_key_echoes(shown_since(from)).second, "^C");
}

// A script that traps the interrupt to go on by itself still learns that the recording was
// interrupted: PIPESTATUS holds dualsink's 130, and the script ends normally.
TEST_F(JobSignals, ScriptSeesTheInterruptInPipestatus)
{
    write_file("build.sh", "trap : INT\n"
                           "{ echo one; echo two; read go; } 2>&1 | dualsink build.log\n"
                           "echo \"statuses ${PIPESTATUS[*]}\"\n");
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type("bash build.sh; echo \"script=$?\"\n"));
    ASSERT_TRUE(shell().wait_for_text(on_terminal("one\ntwo\n"), event_wait, from));
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen();
    const std::string shown = shown_since(from);

    EXPECT_EQ(reported(shown, "statuses "), "statuses 130 130");
    EXPECT_EQ(reported(shown, "script="), "script=0");
    EXPECT_EQ(file("build.log"), "one\ntwo\n");
    EXPECT_EQ(split_key_echoes(shown).second, "^C");
}

// A producer for the scripts: prints "working N" lines until interrupted. With "catches" it
// takes the interrupt as Python does by default (KeyboardInterrupt), prints a summary and exits
// with status 1, as a tool with its own clean-up does; with "dies" it dies of SIGINT. With
// "cleans-up" its own handler notes every interrupt, and the first one starts a clean-up that
// prints as it goes, which later ones do not cut short: 15 lines 0.1 s apart, or as many and as
// far apart as its second and third arguments say; "cleans-up-after-term" does the same on
// SIGTERM. A write to a pipe that nobody reads any more ends it, with the error in
// producer.broken-pipe.
const char* const job_py =
    "import os, signal, sys, time\n"
    "mode = sys.argv[1]\n"
    "lines = int(sys.argv[2]) if len(sys.argv) > 2 else 15\n"
    "pause = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1\n"
    "interrupted = []\n"
    "if mode == 'dies':\n"
    "    signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
    "elif mode == 'cleans-up':\n"
    "    signal.signal(signal.SIGINT, lambda number, frame: interrupted.append(number))\n"
    "elif mode == 'cleans-up-after-term':\n"
    "    signal.signal(signal.SIGTERM, lambda number, frame: interrupted.append(number))\n"
    "n = 0\n"
    "try:\n"
    "    try:\n"
    "        while not interrupted:\n"
    "            n += 1\n"
    "            print(f'working {n}', flush=True)\n"
    "            time.sleep(0.05)\n"
    "        for i in range(1, lines + 1):\n"
    "            print(f'cleanup {i}', flush=True)\n"
    "            time.sleep(pause)\n"
    "        print('cleanup done', flush=True)\n"
    "    except KeyboardInterrupt:\n"
    "        pass\n"
    "    print(f'summary: interrupted after {n} steps', flush=True)\n"
    "except BrokenPipeError as error:\n"
    "    with open('producer.broken-pipe', 'w') as f:\n"
    "        f.write(f'{error}\\n')\n"
    "    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())\n"
    "sys.exit(1)\n";

struct script_case {
    const char* name;
    const char* mode;  // job.py's argument
    bool summary;      // the producer prints its summary on the way out
};

void PrintTo(const script_case& c, std::ostream* os)
{
    *os << c.name;
}

class ScriptStopsAfterCtrlC : public JobSignals,
                              public ::testing::WithParamInterface<script_case> {};

// `python3 job.py | dualsink s.log; echo "step 2"` in a bash script run from the prompt,
// Ctrl-C'd: the script stops there. bash goes on with a script after Ctrl-C when the last
// process it reaps from the interrupted pipeline did not die of the interrupt, so a recorder
// that died before a producer that exits normally was reaped (or that exited with 130 instead
// of dying) lets "step 2" run. The order of those ends is pinned by the settle's own tests
// (deferred_signals_test); this is the case at a real terminal, once. The summary the producer
// prints on its way out is in the log.
TEST_P(ScriptStopsAfterCtrlC, AtTheTerminal)
{
    const script_case& c = GetParam();
    write_file("job.py", job_py);
    write_file("build.sh", std::string("python3 job.py ") + c.mode +
                               " | dualsink s.log\necho \"step 2\"\n");
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type("bash build.sh\n"));
    ASSERT_TRUE(shell().wait_for_text(on_terminal("working 3\n"), event_wait, from));
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen().substr(from);
    const std::string shown = shown_since(from);
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(shown.find("step 2"), std::string::npos) << "the script went on after Ctrl-C:\n"
                                                       << shown;
    EXPECT_EQ(reported(*after, "status="), "status=130");
    const std::string log = file("s.log");
    std::size_t end = 0;
    const int steps = working_lines(log, end);
    EXPECT_GE(steps, 3) << log;
    const std::string rest =
        c.summary ? "summary: interrupted after " + std::to_string(steps) + " steps\n" : "";
    EXPECT_EQ(log.substr(end), rest) << log;
}

INSTANTIATE_TEST_SUITE_P(Producers, ScriptStopsAfterCtrlC,
                         ::testing::Values(script_case{"ProducerCatchesTheInterrupt", "catches", true},
                                           script_case{"ProducerDiesOfTheInterrupt", "dies", false}),
                         [](const ::testing::TestParamInfo<script_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// `kill %1` on `bash slow.sh 2>&1 | dualsink s.log &`, whose producer takes about 5 seconds to
// shut down, writing as it goes: all of it is in the log, the producer reached its end (a
// broken pipe would have killed it at its next line), and dualsink ended by SIGTERM as soon as
// its input ended, which the shell reports as "Terminated".
TEST_F(JobSignals, SlowShutdownAfterKillOfTheJobIsRecorded)
{
    write_file("slow.sh",
               "trap 'for i in $(seq 1 50); do echo \"cleanup $i\"; sleep 0.1; done; "
               "echo \"cleanup done\"; echo finished > producer.end; exit 0' TERM\n"
               "i=0\n"
               "while :; do i=$((i+1)); echo \"working $i\"; sleep 0.1 & wait $!; done\n");
    ASSERT_TRUE(run("bash slow.sh 2>&1 | dualsink s.log > /dev/null &").has_value());
    ASSERT_TRUE(wait_for_file_text("s.log", "working 3\n"));
    const std::size_t killed_at = screen_size();
    ASSERT_TRUE(run("kill %1").has_value());
    const auto sent = steady::now();
    ASSERT_TRUE(wait_for_file_text("s.log", "cleanup done\n"));
    const auto input_done = steady::now();
    const std::string notice = "[1]+  Terminated              bash slow.sh 2>&1 | dualsink s.log > /dev/null";
    EXPECT_TRUE(shell().wait_for_text(notice, time_bound(2000ms), killed_at))
        << "the shell's notice of the job's end, right after its input ended; the terminal "
           "showed:\n"
        << shell().screen().substr(killed_at);
    const auto after = run_to_its_end("wait $!; echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());

    EXPECT_GE(input_done - sent, 4s) << "the producer's clean-up was cut short";
    EXPECT_EQ(reported(*after, "status="), "status=143");
    EXPECT_EQ(file("producer.end"), "finished\n") << "the producer did not reach its end";
    const std::string log = file("s.log");
    std::size_t end = 0;
    EXPECT_GE(working_lines(log, end), 3) << log;
    EXPECT_EQ(log.substr(end), numbered("cleanup", 1, 50) + "cleanup done\n");
}

// True when `pid` runs sleep with SIGINT ignored (`ignoring`) or not, as /proc shows it: the
// name is sleep's once the exec is done, and the exec has set the signals as sleep keeps them.
bool runs_sleep(pid_t pid, bool ignoring)
{
    const std::string status = proc_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t name = status.find("Name:\tsleep\n");
    const std::size_t ignored = status.find("SigIgn:\t");
    if (name == std::string::npos || ignored == std::string::npos)
        return false;
    const unsigned long long mask = std::strtoull(status.c_str() + ignored + 8, nullptr, 16);
    return ((mask & (1ULL << (SIGINT - 1))) != 0) == ignoring;
}

// The subshell of a group that runs a sleep in the background and one in the foreground (the
// prompt case's loop, say), found under `root` in /proc as the process with both sleeps as
// children: `helper`, the background one (SIGINT ignored), and the foreground one (SIGINT at
// its default); 0 while there is none.
pid_t loop_shell_under(pid_t root, pid_t& helper)
{
    for (const pid_t child : children_of(root)) {
        pid_t ignoring = 0;
        bool looping = false;
        for (const pid_t grandchild : children_of(child)) {
            if (runs_sleep(grandchild, true))
                ignoring = grandchild;
            else if (runs_sleep(grandchild, false))
                looping = true;
        }
        if (ignoring > 0 && looping) {
            helper = ignoring;
            return child;
        }
        if (const pid_t found = loop_shell_under(child, helper); found > 0)
            return found;
    }
    return 0;
}

// A script whose pipe into dualsink is held open by a background helper that ignores SIGINT
// (`sleep 300 &` in a script, which has no job control): Ctrl-C stops the build step but not
// the helper, so the input never ends. The script's shell waits for dualsink, so the terminal
// stays with the job: the first Ctrl-C is held, and a second one a second or more later, which
// only the job hears, ends dualsink at once by SIGINT, so the script stops and the prompt
// returns.
TEST_F(JobSignals, SecondCtrlCEndsARecordingHeldOpenByAHelper)
{
    write_file("holder.sh",
               "{ sleep 300 & echo \"helper $!\"; echo building; sleep 300; } 2>&1 | dualsink s.log\n"
               "echo \"step 2\"\n");
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type("bash holder.sh\n"));
    ASSERT_TRUE(shell().wait_for_text(on_terminal("building\n"), event_wait, from));
    const std::string head = file("s.log");
    const pid_t helper = std::atoi(reported(head, "helper ").substr(7).c_str());
    ASSERT_GT(helper, 0) << head;
    // The Ctrl-C comes once the helper ignores SIGINT (the script's shell prints its pid as soon
    // as it has forked it, and a loaded machine delays its exec) and the group waits for its
    // foreground sleep: a group interrupted between that sleep's fork and its exec could take
    // the interrupt as handled and go on.
    const std::vector<pid_t> job = shell().children();
    ASSERT_EQ(job.size(), 1U) << "the script's shell alone is the shell's job";
    pid_t background = 0;
    ASSERT_TRUE(wait_until([&] { return loop_shell_under(job.front(), background) > 0; },
                           event_wait))
        << "the group never ran its sleeps, the helper with SIGINT ignored";
    ASSERT_EQ(background, helper);
    const pid_t job_group = getpgid(job.front());
    ASSERT_GT(job_group, 0) << std::strerror(errno);
    ASSERT_EQ(shell().foreground_group(), job_group) << "the job does not hold the terminal";
    ASSERT_TRUE(shell().type("\x03"));
    // The first one is held while the helper keeps the input open. The script's shell waits for
    // dualsink, so the job keeps the terminal and the next Ctrl-C is the job's too.
    std::this_thread::sleep_for(1200ms);
    const bool held = log_held("s.log");
    const pid_t foreground = shell().foreground_group();
    const bool prompt_back = shell().prompt_pending();
    const bool helper_running = running(helper);
    ASSERT_TRUE(helper_running) << "the helper ended: nothing held the input open";
    ASSERT_TRUE(held) << "the first Ctrl-C ended the recording while its input was open:\n"
                      << shell().screen().substr(from);
    ASSERT_FALSE(prompt_back) << "bash returned to its prompt after the first Ctrl-C:\n"
                              << shell().screen().substr(from);
    ASSERT_EQ(foreground, job_group) << "the terminal left the job after the first Ctrl-C";
    const auto second = steady::now();
    ASSERT_TRUE(shell().type("\x03"));
    const bool prompt = shell().wait_for_prompt(event_wait);
    const auto ended = steady::now();
    // The helper is no case's business past this point.
    kill(helper, SIGKILL);
    if (!prompt) {
        ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen();
    }
    EXPECT_TRUE(prompt) << "the second Ctrl-C did not end the recording";
    EXPECT_LT(ended - second, time_bound(1000ms));
    const std::string shown = shown_since(from);
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(shown.find("step 2"), std::string::npos) << shown;
    EXPECT_EQ(reported(*after, "status="), "status=130");
    EXPECT_EQ(file("s.log"), "helper " + std::to_string(helper) + "\nbuilding\n");
}

// The prompt case: at the prompt, `{ sleep 30 & for i in 1 2 ... 8; do echo $i; sleep 1; done; }
// | RECORDER`, Ctrl-C once `1` shows. The group's subshell dies of it with its loop, and bash
// takes the terminal back and shows its prompt, while the group's background sleep (which
// ignores SIGINT, as a subshell's background jobs do) keeps dualsink's input open for 30 s. No
// key can reach dualsink any more, so it must not wait for that input: it sees the terminal
// handed to the shell that waits for it and ends by the held SIGINT, and the prompt comes back
// at once instead of when the helper ends.
const std::string prompt_case_producer =
    "{ sleep 30 & for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 1; done; }";

// How one prompt case went: whether the prompt came back within the bound, and how long after
// the Ctrl-C it came.
struct prompt_case_outcome {
    bool prompt_in_time = false;
    std::chrono::milliseconds prompt_after{0};
};

// Plays the prompt case with `recorder` (which writes `log`) at the shell's current prompt
// and checks its end: the prompt within `bound`, dualsink ended by SIGINT with the helper
// still running, and the log holding what the loop printed up to the Ctrl-C. When the
// prompt does not come in time, the helper is killed so that it comes, and the case goes on
// to its other checks.
prompt_case_outcome JobSignals::play(const std::string& recorder, const std::string& log,
                                     std::chrono::milliseconds bound)
{
    prompt_case_outcome outcome;
    const std::size_t from = screen_size();
    if (!shell().type(prompt_case_producer + " | " + recorder + "\n") ||
        !shell().wait_for_text(on_terminal("\n1\n"), event_wait, from)) {
        ADD_FAILURE() << "the loop did not print its first line:\n"
                      << shell().screen().substr(from);
        return outcome;
    }
    // The Ctrl-C comes while the loop's shell waits for its `sleep 1`, as it does for nearly
    // all of the loop's time, and just after that sleep started. A bash that forks a child and
    // is interrupted before the child's exec takes the child's normal end for a handled
    // interrupt and goes on with the loop; that is bash's business, and the recording then
    // stays the terminal's to end with a second Ctrl-C.
    pid_t helper = 0;
    if (!wait_until([&] { return loop_shell_under(shell().pid(), helper) > 0; }, event_wait)) {
        ADD_FAILURE() << "the loop never ran its sleep beside the helper";
        return outcome;
    }
    const auto pressed = steady::now();
    if (!shell().type("\x03")) {
        ADD_FAILURE() << "Ctrl-C could not be typed";
        return outcome;
    }
    outcome.prompt_in_time = shell().wait_for_prompt(bound);
    outcome.prompt_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - pressed);
    const bool helper_running = running(helper);
    kill(helper, SIGKILL);
    if (!outcome.prompt_in_time && !shell().wait_for_prompt(event_wait)) {
        ADD_FAILURE() << "no prompt even after the helper ended:\n"
                      << shell().screen().substr(from);
        return outcome;
    }
    EXPECT_TRUE(outcome.prompt_in_time)
        << "the prompt came back only once the helper ended, not within " << bound.count()
        << " ms of the Ctrl-C:\n"
        << shell().screen().substr(from);
    EXPECT_TRUE(helper_running) << "the helper ended: nothing held the input open";
    const auto after = run("echo \"status=$? pipestatus=${PIPESTATUS[*]}\"");
    if (!after.has_value())
        return outcome;
    EXPECT_EQ(reported(*after, "status="), "status=130 pipestatus=130 130");
    EXPECT_FALSE(log_held(log)) << "dualsink still records";
    // What the loop printed up to the Ctrl-C, whole.
    const std::string logged = file(log);
    std::string expected = "1\n";
    for (int i = 2; expected.size() < logged.size() && i <= 8; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(logged, expected);
    return outcome;
}

// The prompt case at the test's own terminal, whose prompt comes back some 20 ms after the
// Ctrl-C: dualsink looks at the terminal as soon as the signal came, not at its next tick a
// quarter second later. The best of three tries must be well under that quarter second, so
// that a recorder that looks only once a tick (its prompt at some 260 ms) fails here, while a
// loaded machine that delays one try or two does not.
TEST_F(JobSignals, PromptComesBackWhenTheTerminalIsHandedAway)
{
    const auto fast = time_bound(150ms);
    std::string tries;
    auto best = std::chrono::milliseconds::max();
    for (int attempt = 1; attempt <= 3 && best >= fast; ++attempt) {
        const std::string log = "x" + std::to_string(attempt) + ".log";
        const prompt_case_outcome outcome = play("dualsink " + log, log, time_bound(2000ms));
        if (::testing::Test::HasFailure())
            return;
        tries += (tries.empty() ? "" : ", ") + std::to_string(outcome.prompt_after.count()) + " ms";
        best = std::min(best, outcome.prompt_after);
    }
    RecordProperty("prompt_after_ms", tries);
    EXPECT_LT(best, fast) << "the prompt came back only at the recorder's next tick: after "
                          << tries;
}

// The systems where the prompt case once waited for the helper: dualsink asks the terminal's
// foreground group of a standard descriptor that is the terminal, and its parent's group of
// the system, so it needs neither /proc, nor a /dev/tty node, nor a descriptor to spare, nor a
// parent that is not the PID namespace's init. Each system but the last is an interactive bash
// that the test's shell starts in namespaces of its own (a user namespace too when the test is
// not root); its probe line shows that the system is what the row says.
struct prompt_system {
    const char* name;
    const char* namespaces;  // unshare's options, "" for the test's own shell
    const char* set_up;      // run by sh in the namespaces, before the shell's exec
    const char* probe;       // a line whose output shows the system
    const char* shows;       // that output's line
    const char* recorder;    // the end of the prompt case's pipeline
};

void PrintTo(const prompt_system& system, std::ostream* os)
{
    *os << system.name;
}

class PromptInSystems : public JobSignals,
                        public ::testing::WithParamInterface<prompt_system> {};

// The line that starts the system's interactive shell, as the test's own is started.
std::string system_shell(const prompt_system& system)
{
    const std::string user = geteuid() == 0 ? "" : "--user --map-root-user ";
    return std::string("unshare ") + user + system.namespaces + " sh -c '" + system.set_up +
           "exec bash --norc --noprofile --noediting -i'";
}

TEST_P(PromptInSystems, PromptComesBackAtOnce)
{
    const prompt_system& system = GetParam();
    if (*system.namespaces != '\0') {
        // Whether this machine lets the test make the namespaces at all (a container may
        // forbid them): the one reason to skip.
        const std::string user = geteuid() == 0 ? "" : "--user --map-root-user ";
        const auto made = run("unshare " + user + system.namespaces +
                              " true 2>&1; echo \"namespaces=$?\"");
        ASSERT_TRUE(made.has_value());
        if (reported(*made, "namespaces=") != "namespaces=0")
            GTEST_SKIP() << "no such namespaces can be made here: " << *made;
        ASSERT_EQ(mkdir(dir_.file("dev").c_str(), 0755), 0) << std::strerror(errno);
        const auto entered = run(system_shell(system));
        ASSERT_TRUE(entered.has_value());
    }
    const auto probed = run(system.probe);
    ASSERT_TRUE(probed.has_value());
    ASSERT_NE(probed->find(on_terminal(std::string("\n") + system.shows + "\n")),
              std::string::npos)
        << "the system is not what the row says:\n" << *probed;
    const prompt_case_outcome outcome = play(system.recorder, "x.log", time_bound(2000ms));
    RecordProperty("prompt_after_ms", std::to_string(outcome.prompt_after.count()) + " ms");
}

INSTANTIATE_TEST_SUITE_P(
    Systems, PromptInSystems,
    ::testing::Values(
        // The shell is the init of a PID namespace of its own, so dualsink's parent is pid 1.
        prompt_system{"ShellIsPidOne", "--pid --fork --mount-proc", "", "echo \"pid $$\"",
                      "pid 1", "dualsink x.log"},
        // An empty file system hides /proc.
        prompt_system{"NoProc", "--mount", "mount -t tmpfs none /proc && ",
                      "ls -a /proc | tr \"\\n\" \" \"; echo", ". .. ", "dualsink x.log"},
        // /dev is a file system of its own holding only null and zero.
        prompt_system{"NoDevTty", "--mount",
                      "mount -t tmpfs none dev && : > dev/null && : > dev/zero && "
                      "mount --bind /dev/null dev/null && mount --bind /dev/zero dev/zero && "
                      "mount --rbind dev /dev && ",
                      "ls /dev | tr \"\\n\" \" \"; echo", "null zero ", "dualsink x.log"},
        // dualsink has standard input, output and error and its log, and not a descriptor more.
        prompt_system{"NoDescriptorToSpare", "", "", "(ulimit -n 4 && ulimit -n)", "4",
                      "(ulimit -n 4; exec dualsink x.log)"}),
    [](const ::testing::TestParamInfo<prompt_system>& param_info) {
        return std::string(param_info.param.name);
    });

// Ctrl-C pressed twice within a fraction of a second, as people do, while the producer cleans
// up for 1.5 s after the first: the second one is swallowed, the clean-up is recorded whole, and
// the run then ends by SIGINT, so the script stops.
TEST_F(JobSignals, QuickDoublePressWaitsForTheCleanUp)
{
    write_file("job.py", job_py);
    write_file("build.sh", "python3 job.py cleans-up | dualsink s.log\necho \"step 2\"\n");
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type("bash build.sh\n"));
    ASSERT_TRUE(shell().wait_for_text(on_terminal("working 3\n"), event_wait, from));
    ASSERT_TRUE(shell().type("\x03"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait)) << shell().screen().substr(from);
    const std::string shown = shown_since(from);
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());

    EXPECT_EQ(shown.find("step 2"), std::string::npos) << shown;
    EXPECT_EQ(reported(*after, "status="), "status=130");
    const std::string log = file("s.log");
    std::size_t end = 0;
    const int steps = working_lines(log, end);
    EXPECT_GE(steps, 3) << log;
    EXPECT_EQ(log.substr(end), numbered("cleanup", 1, 15) + "cleanup done\nsummary: interrupted after " +
                                   std::to_string(steps) + " steps\n");
}

// The line that runs job.py with a clean-up of 10 lines over 3 s after its first interrupt.
const std::string slow_clean_up = "python3 job.py cleans-up 10 0.3";

// Succeeds when `log` holds the producer's "working N" lines and then its whole clean-up of
// `lines` lines, "cleanup done" and its summary.
::testing::AssertionResult clean_up_logged(const std::string& log, int lines)
{
    std::size_t end = 0;
    const int steps = working_lines(log, end);
    if (steps < 3)
        return ::testing::AssertionFailure() << "the log does not start with the producer's work:\n"
                                             << log;
    const std::string rest = log.substr(end);
    const std::string expected = numbered("cleanup", 1, lines) + "cleanup done\n" +
                                 "summary: interrupted after " + std::to_string(steps) + " steps\n";
    if (rest != expected)
        return ::testing::AssertionFailure()
               << "the producer's clean-up did not reach the log whole; after its work the log "
                  "holds"
               << (rest.empty() ? " nothing\n" : ":\n" + rest) << "instead of:\n"
               << expected;
    return ::testing::AssertionSuccess();
}

// A process under `root` (among its children, theirs, and so on) whose command line holds
// `words` and none of whose own descendants' does, or 0 when there is none: the program itself,
// not the `sh -c` that holds it in its command.
pid_t descendant_running(pid_t root, const std::string& words)
{
    for (const pid_t child : children_of(root)) {
        if (const pid_t found = descendant_running(child, words); found > 0)
            return found;
        if (command_line_of(child).find(words) != std::string::npos)
            return child;
    }
    return 0;
}

// `python3 job.py ... | sudo dualsink x.log &` at a root shell whose sudoers leave use_pty off (as
// sudo before 1.9.14 does by default, and many systems' sudoers), then `kill %1`: the SIGTERM
// reaches the whole job, dualsink among it, and sudo relays its own copy to dualsink a moment
// later. The two are one stop: dualsink records the producer's clean-up of half a second
// whole, the producer never meets a broken pipe, and the job ends by SIGTERM once the input
// ended, which bash names ("Terminated") and `wait` gives as 143. The shell runs in a mount
// namespace whose /etc/sudoers is the case's own, whatever the machine's says.
TEST_F(JobSignals, KillOfTheJobUnderSudoKeepsTheCleanUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "sudo runs dualsink without asking for a password only when root runs it";
    ASSERT_NE(find_on_path("sudo"), "")
        << "sudo is not on PATH; it is a required test package (see tests/check_setup.sh): "
           "install it";
    write_file("job.py", job_py);
    write_file("sudoers", "Defaults env_reset\n"
                          "Defaults !use_pty\n"
                          "Defaults secure_path=\"" + dir_.file("bin") + ":/usr/bin:/bin\"\n"
                          "root ALL=(ALL:ALL) ALL\n");
    ASSERT_EQ(chmod(dir_.file("sudoers").c_str(), 0440), 0) << std::strerror(errno);
    // The case's sudoers is mounted over the system's in a mount namespace of its own, which a
    // chroot (the fresh root's check runs the suite in one) does not give: the one reason to
    // skip.
    const auto made = run("unshare --mount true 2>&1; echo \"namespaces=$?\"");
    ASSERT_TRUE(made.has_value());
    if (reported(*made, "namespaces=") != "namespaces=0")
        GTEST_SKIP() << "no mount namespace can be made here: " << *made;
    ASSERT_TRUE(run("unshare --mount sh -c 'mount --bind sudoers /etc/sudoers && "
                    "exec bash --norc --noprofile --noediting -i'")
                    .has_value());
    ASSERT_TRUE(run("set -b").has_value());
    const auto probed = run("sudo -l | grep use_pty");
    ASSERT_TRUE(probed.has_value());
    // Its defaults as sudo lists them, the case's PATH among them.
    ASSERT_NE(probed->find("env_reset, !use_pty, secure_path=" + dir_.file("bin")),
              std::string::npos)
        << "sudo does not read the case's sudoers:\n" << *probed;

    // When sudo's copy comes before dualsink has taken the first, the two merge into one
    // pending signal, which even a recorder that ends at a second SIGTERM survives; on this
    // machine that happened in about a third of the rounds. Five rounds make it all but certain
    // that some round sees two.
    for (int round = 1; round <= 5 && !HasFailure(); ++round) {
        const std::string log = "x" + std::to_string(round) + ".log";
        const std::string line =
            "python3 job.py cleans-up-after-term 10 0.05 | sudo dualsink " + log + " > /dev/null";
        ASSERT_TRUE(run(line + " &").has_value());
        ASSERT_TRUE(wait_for_file_text(log, "working 3\n")) << shell().screen();
        const std::size_t killed_at = screen_size();
        ASSERT_TRUE(shell().type("kill %1\n"));
        const std::string notice = "[1]+  Terminated              " + line;
        EXPECT_TRUE(shell().wait_for_text(notice, event_wait, killed_at))
            << "the shell's notice of the job's end; the terminal showed:\n"
            << shell().screen().substr(killed_at);
        const auto after = run_to_its_end("wait $!; echo \"status=$?\"");
        ASSERT_TRUE(after.has_value());

        EXPECT_EQ(reported(*after, "status="), "status=143") << "round " << round;
        EXPECT_EQ(file("producer.broken-pipe"), "<missing>")
            << "round " << round
            << ": the producer met a broken pipe: the recording ended before its input";
        EXPECT_TRUE(clean_up_logged(file(log), 10)) << "round " << round;
    }
}

// `watch -n1 'python3 job.py ... | dualsink -q w.log'` at the prompt, Ctrl-C: watch ends and the
// shell shows its prompt, while the command's processes go on, left behind in watch's process
// group (the `sh -c` that runs the pipeline, and the child of watch that waits for it, ignoring
// the interrupt): the producer cleans up for 3 s. The terminal is then the shell's, but that
// shell waits for nothing of the recording's (watch, the job it waited for, has ended), so
// dualsink holds the interrupt until its input ends: the whole clean-up is logged, the producer
// never meets a broken pipe, and dualsink ends after it. Their `sh -c` reaps them, so how they
// ended is seen only in /proc, as their order.
TEST_F(JobSignals, WatchKeepsTheCleanUpOfItsCommand)
{
    ASSERT_NE(find_on_path("watch"), "")
        << "watch is not on PATH; procps is a required test package (see tests/check_setup.sh): "
           "install it";
    write_file("job.py", job_py);
    const std::size_t from = screen_size();
    ASSERT_TRUE(shell().type("watch -n1 '" + slow_clean_up + " | dualsink -q w.log'\n"));
    ASSERT_TRUE(wait_for_file_text("w.log", "working 3\n")) << shell().screen().substr(from);
    const std::vector<pid_t> job = shell().children();
    ASSERT_EQ(job.size(), 1U) << "watch alone is the shell's job";
    const pid_t producer = descendant_running(job.front(), "job.py");
    const pid_t recorder = descendant_running(job.front(), "dualsink -q w.log");
    ASSERT_GT(producer, 0) << "no producer under watch";
    ASSERT_GT(recorder, 0) << "no dualsink under watch";
    ASSERT_TRUE(shell().type("\x03"));
    ASSERT_TRUE(shell().wait_for_prompt(event_wait))
        << "no prompt after Ctrl-C: watch did not end; the terminal showed:\n"
        << shell().screen().substr(from);
    const bool cleaning_up = running(producer);
    const bool recording = log_held("w.log");
    EXPECT_TRUE(cleaning_up) << "the prompt came back only after the producer's clean-up";
    if (cleaning_up) {
        EXPECT_TRUE(recording) << "the recording ended with watch, before its input did";
    }
    // Which of the two was seen ended first, by the poll that found it ended. Each poll looks at
    // dualsink first, so that a producer that ended before it is never seen later.
    int polls = 0;
    int producer_ended = 0;
    int recorder_ended = 0;
    const bool ended = wait_until(
        [&] {
            ++polls;
            if (recorder_ended == 0 && !running(recorder))
                recorder_ended = polls;
            if (producer_ended == 0 && !running(producer))
                producer_ended = polls;
            return producer_ended > 0 && recorder_ended > 0;
        },
        event_wait);
    ASSERT_TRUE(ended) << "the producer " << (producer_ended > 0 ? "ended" : "still runs")
                       << ", dualsink " << (recorder_ended > 0 ? "ended" : "still runs");

    EXPECT_EQ(file("producer.broken-pipe"), "<missing>")
        << "the producer met a broken pipe: the recording ended before its input";
    EXPECT_TRUE(clean_up_logged(file("w.log"), 10));
    EXPECT_GE(recorder_ended, producer_ended)
        << "dualsink ended before the producer (found ended at poll " << recorder_ended
        << ", the producer at poll " << producer_ended << ")";
}

// `python3 job.py ... | dualsink t.log` at the prompt, Ctrl-C, and during the producer's 3 s
// clean-up Ctrl-Z: the job stops and the shell takes the terminal back and shows its prompt
// (Ctrl-Z is no second interrupt). How the job goes on is for the person to say.

// With `bg` it goes on in the background, where `fg`, `kill %1` or `wait` still reach it, so the
// recording goes on too: the whole clean-up reaches the log, the producer never meets a broken
// pipe, and dualsink ends by the held SIGINT once its input ended, which `wait %1` reports as 130.
TEST_F(JobSignals, CtrlZAndBgAfterCtrlCKeepTheCleanUp)
{
    write_file("job.py", job_py);
    ASSERT_NO_FATAL_FAILURE(stop_during_clean_up(slow_clean_up + " | dualsink t.log", "t.log"));
    ASSERT_TRUE(run("bg").has_value());
    const auto waited = run("wait %1; echo \"status=$?\"");
    ASSERT_TRUE(waited.has_value());

    EXPECT_EQ(file("producer.broken-pipe"), "<missing>")
        << "the producer met a broken pipe: the recording ended before its input";
    EXPECT_TRUE(clean_up_logged(file("t.log"), 10));
    EXPECT_EQ(reported(*waited, "status="), "status=130") << *waited;
}

// With `fg` it goes on in the foreground: the recording goes on with the clean-up, which
// reaches the log whole, and the prompt comes back when dualsink ends by the held SIGINT.
TEST_F(JobSignals, CtrlZAndFgAfterCtrlCKeepTheCleanUp)
{
    write_file("job.py", job_py);
    ASSERT_NO_FATAL_FAILURE(stop_during_clean_up(slow_clean_up + " | dualsink t.log", "t.log"));
    const auto resumed = run("fg");
    ASSERT_TRUE(resumed.has_value());
    const auto after = run("echo \"status=$?\"");
    ASSERT_TRUE(after.has_value());

    EXPECT_EQ(file("producer.broken-pipe"), "<missing>")
        << "the producer met a broken pipe: the recording ended before its input";
    EXPECT_TRUE(clean_up_logged(file("t.log"), 10));
    EXPECT_NE(resumed->find(on_terminal("cleanup done\n")), std::string::npos)
        << "the clean-up's end did not show in the foreground:\n"
        << *resumed;
    EXPECT_EQ(reported(*after, "status="), "status=130");
}

}  // namespace
