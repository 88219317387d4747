// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Interrupt, quit, hang-up and termination of a recording, made at a real terminal as a person
// makes them. Each case builds a session on a pseudo-terminal the way a login shell with job
// control does: a session leader whose controlling terminal is the slave side, and a shell
// that starts the job (`make 2>&1 | dualsink build.log` and the like) in one process group of
// its own and makes that group the terminal's foreground group. The keys are typed on the
// master side, so that the line discipline signals the whole foreground group, and the
// hang-up is the master side closing. What this proves:
// - with its input coming from another process (a pipe or a FIFO), dualsink holds back the
//   interrupt, the hang-up and SIGTERM that it inherited at their default: the logged command
//   hears them and decides, dualsink records what it prints until the input ends (GNU make
//   deletes its half-written target and its last lines reach the log; a producer run as under
//   nohup survives the hang-up and its log is whole), and then ends by that signal, so that
//   the shell sees an interrupted job (a bash script stops after Ctrl-C);
// - a SIGTERM to dualsink alone ends it within its grace of 3 seconds, whatever the producer
//   does;
// - with its input from the terminal, Ctrl-C still ends dualsink at once;
// - Ctrl-\ (SIGQUIT) still ends it at once, and a SIGINT inherited as ignored stays ignored,
//   whatever the input.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/pseudo_terminal.h"
#include "support/scratch_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Every wait of a case is bounded by this; a working run needs a small part of it.
const auto event_wait = std::chrono::milliseconds(output_wait_ms);

// ---------------------------------------------------------------------------------------------
// The table's language.

// Where a standard descriptor of a job's process goes.
enum class wire {
    terminal,    // the pseudo-terminal's slave side, the session's controlling terminal
    console,     // a pipe that the test reads
    errors,      // another pipe that the test reads
    job_read,    // the pipe between the producer and dualsink: `producer | dualsink`
    job_write,
    gate,        // a pipe the test writes into, so that a producer goes on only when told
    fifo_read,   // a FIFO between a producer and dualsink
    fifo_write,
    null_device,
};

struct job_process {
    const char* role;
    // The program and its arguments: "dualsink" is the executable under test, a name without
    // a slash is looked up on PATH; in any word "@log" stands for the log file's path and
    // "@dualsink" for the executable's.
    std::vector<std::string> words;
    wire in;
    wire out;
    wire err;
    // A session of its own, outside the terminal's job, instead of the job's process group.
    bool own_session;
    // Set to ignored before the program runs, as nohup or a shell's `trap '' INT` leaves them.
    std::vector<int> ignored;
    int expected_status;
};

enum class action {
    type,                // write the text to the terminal's master side, as keys
    wait_terminal,       // until the terminal has shown the text
    wait_console,        // until the console pipe has carried the text
    wait_file,           // until the file named by the text exists
    hold_fifo,           // until the FIFO named by the text has a reader; keep it open for it
    feed_gate,           // write the text into the gate
    close_gate,
    hang_up,             // close the master side, as a terminal window that is closed
    terminate_dualsink,  // kill(pid, SIGTERM) to dualsink alone
    terminate_job,       // SIGTERM to the job's process group, as bash's `kill %1`
    wait_exit,           // until the process whose role is the text has ended
};

struct step {
    action what;
    std::string text;
    // For wait_exit: the process must end within this many milliseconds of the step's start;
    // 0 leaves the ordinary bound of every wait.
    int within_ms = 0;
};

struct signal_case {
    const char* name;
    // Written into the working directory before the job starts: name, then contents.
    std::vector<std::pair<std::string, std::string>> files;
    const char* fifo_to_hold;  // made in the working directory when set, for hold_fifo
    std::vector<job_process> job;
    std::vector<step> steps;
    std::string log;       // byte for byte
    std::string console;   // what the console pipe carried
    std::string terminal;  // what the terminal showed, less the echoes of the signal keys
    std::string keys_echoed;  // those echoes, in order ("^C", "^\")
    int session_leader_status;
    const char* deleted_file;  // must not exist afterwards when set
    // When set, the log and the console hold `log` and `console` followed by this text
    // repeated: at least once in the log, and no more often on the console than in the log.
    const char* repeated = nullptr;
};

void PrintTo(const signal_case& c, std::ostream* os)
{
    *os << c.name;
}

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

// "line 1\n" to "line <last>\n".
std::string numbered_lines(int first, int last)
{
    std::string lines;
    for (int i = first; i <= last; ++i)
        lines += "line " + std::to_string(i) + "\n";
    return lines;
}

const std::string make_head = "checking the sources\n"
                              "generating the headers\n"
                              "sh compile.sh out.o\n"
                              "compiling out.o\n";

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

// `make 2>&1 | dualsink build.log` at the terminal, stopped mid-recipe: by Ctrl-C for SIGINT,
// by SIGTERM to the job's process group (bash's `kill %1`) for SIGTERM. make deletes the target
// it was writing and names the signal as `reported`; both end by the signal.
signal_case make_interrupted(const char* name, int signal_number, const std::string& reported)
{
    const bool typed = signal_number == SIGINT;
    const std::string last_words =
        make_head + "make: *** Deleting file 'out.o'\n" + "make: *** [Makefile:6: out.o] " +
        reported + "\n";
    return {
        name,
        {{"Makefile", "all: out.o\n"
                      "\n"
                      "out.o:\n"
                      "\t@echo \"checking the sources\"\n"
                      "\t@echo \"generating the headers\"\n"
                      "\tsh compile.sh $@\n"},
         {"compile.sh", compile_script}},
        "compiler",
        {
            {"make", {"make"}, wire::terminal, wire::job_write, wire::job_write, false, {},
             128 + signal_number},
            {"dualsink", {"dualsink", "@log"}, wire::job_read, wire::terminal, wire::terminal,
             false, {}, 128 + signal_number},
        },
        {
            {action::wait_terminal, on_terminal("\ncompiling out.o\n")},
            {action::wait_file, "out.o"},
            {action::hold_fifo, "compiler"},
            typed ? step{action::type, "\x03"} : step{action::terminate_job, ""},
            {action::wait_exit, "make"},
            {action::wait_exit, "dualsink"},
        },
        last_words,
        "",
        on_terminal(last_words),
        typed ? "^C" : "",
        0,
        "out.o",
    };
}

// A bash script as the terminal's job: `before`, then the build step
// `{ echo one; echo two; read go; } 2>&1 | dualsink build.log`, Ctrl-C'd once its two lines
// showed, then `after`. The terminal must show the two lines and `shown_after`, and bash end
// with `status`.
signal_case ctrl_c_in_script(const char* name, const std::string& before,
                             const std::string& after, const std::string& shown_after,
                             int status)
{
    return {
        name,
        {},
        nullptr,
        {
            {"bash",
             {"bash", "-c",
              before + "{ echo one; echo two; read go; } 2>&1 | @dualsink @log\n" + after},
             wire::terminal, wire::terminal, wire::terminal, false, {}, status},
        },
        {
            {action::wait_terminal, on_terminal("one\ntwo\n")},
            {action::type, "\x03"},
            {action::wait_exit, "bash"},
        },
        "one\ntwo\n",
        "",
        on_terminal("one\ntwo\n" + shown_after),
        "^C",
        0,
        nullptr,
    };
}

std::vector<signal_case> signal_cases()
{
    const std::vector<std::string> recorder = {"dualsink", "@log"};
    std::vector<signal_case> cases = {
        // make's own interrupt handling: it must live to delete the target it was writing
        // and to say so in the log. GNU make 4.3 prints the deletion first, then the
        // interrupted target, and then ends by the signal (it raises it again); dualsink
        // records it all and then ends by the same signal.
        make_interrupted("MakeInterruptedByCtrlC", SIGINT, "Interrupt"),
        // `kill %1` on the same build: SIGTERM to the whole job.
        make_interrupted("MakeTerminatedByKillOfTheJob", SIGTERM, "Terminated"),
        {
            // `nohup ./job 2>&1 | dualsink job.log > /dev/null`, and the terminal window is
            // closed: the job finishes and its log is whole, and dualsink then ends by the
            // hang-up. The console is a pipe here, so that the test sees the copy whole too.
            // The producer waits at the gate after line 10 until the hang-up has happened.
            "HangUpUnderNohupProducer",
            {},
            nullptr,
            {
                {"producer",
                 {"/bin/sh", "-c",
                  "i=1; while [ $i -le 25 ]; do echo \"line $i\"; "
                  "if [ $i -eq 10 ]; then read go; fi; i=$((i+1)); sleep 0.02; done"},
                 wire::gate, wire::job_write, wire::job_write, false, {SIGHUP}, 0},
                {"dualsink", recorder, wire::job_read, wire::console, wire::errors, false, {},
                 128 + SIGHUP},
            },
            {
                {action::wait_console, "line 10\n"},
                {action::hang_up, ""},
                {action::feed_gate, "go\n"},
                {action::wait_exit, "producer"},
                {action::wait_exit, "dualsink"},
            },
            numbered_lines(1, 25),
            numbered_lines(1, 25),
            "",
            "",
            128 + SIGHUP,
            nullptr,
        },
        {
            // `dualsink notes.log` typed into: Ctrl-C ends it at once, and the lines completed
            // before are in the log; the unfinished one is discarded by the terminal.
            "TerminalInputEndsAtCtrlC",
            {},
            nullptr,
            {
                {"dualsink", recorder, wire::terminal, wire::console, wire::errors, false, {},
                 128 + SIGINT},
            },
            {
                {action::type, "first line\n"},
                {action::wait_console, "first line\n"},
                {action::type, "second line\n"},
                {action::wait_console, "second line\n"},
                {action::type, "half a li"},
                {action::wait_terminal, "half a li"},
                {action::type, "\x03"},
                {action::wait_exit, "dualsink"},
            },
            "first line\nsecond line\n",
            "first line\nsecond line\n",
            on_terminal("first line\nsecond line\nhalf a li"),
            "^C",
            0,
            nullptr,
        },
        {
            // `dualsink job.log < fifo` with the producer in a session of its own: Ctrl-C
            // reaches nobody who decides, so the recording goes on; Ctrl-\ ends it.
            "ProducerOutsideTheJobNeedsCtrlBackslash",
            {},
            nullptr,
            {
                {"dualsink", recorder, wire::fifo_read, wire::terminal, wire::terminal, false,
                 {}, 128 + SIGQUIT},
                {"producer",
                 {"/bin/sh", "-c", "echo before; read go; echo after; read go; echo end"},
                 wire::gate, wire::fifo_write, wire::null_device, true, {}, 128 + SIGPIPE},
            },
            {
                {action::wait_terminal, on_terminal("before\n")},
                {action::type, "\x03"},
                {action::wait_terminal, "^C"},
                {action::feed_gate, "go\n"},
                {action::wait_terminal, on_terminal("after\n")},
                {action::type, "\x1c"},
                {action::wait_exit, "dualsink"},
                // With nobody left to read the FIFO, the producer's last line breaks its pipe.
                {action::close_gate, ""},
                {action::wait_exit, "producer"},
            },
            "before\nafter\n",
            "",
            on_terminal("before\nafter\n"),
            "^C^\\",
            0,
            nullptr,
        },
        {
            // `kill` of the recorder alone, its producer silent: it ends by SIGTERM once its
            // grace is over.
            "TermStopsTheRecorder",
            {},
            nullptr,
            {
                {"producer", {"/bin/sh", "-c", "echo one; read go; echo two"}, wire::gate,
                 wire::job_write, wire::job_write, false, {}, 128 + SIGPIPE},
                {"dualsink", recorder, wire::job_read, wire::terminal, wire::terminal, false, {},
                 128 + SIGTERM},
            },
            {
                {action::wait_terminal, on_terminal("one\n")},
                {action::terminate_dualsink, ""},
                {action::wait_exit, "dualsink", 4500},
                {action::close_gate, ""},
                {action::wait_exit, "producer"},
            },
            "one\n",
            "",
            on_terminal("one\n"),
            "",
            0,
            nullptr,
        },
        {
            // Started with SIGINT ignored (as `trap '' INT` or a background job of a shell
            // without job control leaves it): Ctrl-C passes, and Ctrl-D ends the input.
            "InheritedIgnoredInterruptStaysIgnored",
            {},
            nullptr,
            {
                {"dualsink", recorder, wire::terminal, wire::console, wire::errors, false,
                 {SIGINT}, 0},
            },
            {
                {action::type, "before\n"},
                {action::wait_console, "before\n"},
                {action::type, "\x03"},
                {action::wait_terminal, "^C"},
                {action::type, "after\n"},
                {action::wait_console, "after\n"},
                {action::type, "\x04"},
                {action::wait_exit, "dualsink"},
            },
            "before\nafter\n",
            "before\nafter\n",
            on_terminal("before\nafter\n"),
            "^C",
            0,
            nullptr,
        },
        {
            // The same with input from a pipe, where dualsink would otherwise set the
            // interrupt to ignored itself: `producer | dualsink job.log &` from a shell
            // without job control starts both with SIGINT ignored, and it must stay so (set
            // back to its default, the key would end the recording).
            "InheritedIgnoredInterruptStaysIgnoredOnAPipe",
            {},
            nullptr,
            {
                {"producer", {"/bin/sh", "-c", "echo before; read go; echo after"}, wire::gate,
                 wire::job_write, wire::job_write, false, {SIGINT}, 0},
                {"dualsink", recorder, wire::job_read, wire::terminal, wire::terminal, false,
                 {SIGINT}, 0},
            },
            {
                {action::wait_terminal, on_terminal("before\n")},
                {action::type, "\x03"},
                {action::wait_terminal, "^C"},
                {action::feed_gate, "go\n"},
                {action::wait_exit, "producer"},
                {action::wait_exit, "dualsink"},
            },
            "before\nafter\n",
            "",
            on_terminal("before\nafter\n"),
            "^C",
            0,
            nullptr,
        },
        // A script that traps the interrupt to go on by itself still learns that the
        // recording was interrupted: PIPESTATUS holds dualsink's 130.
        ctrl_c_in_script("ScriptSeesTheInterruptInPipestatus", "trap : INT\n",
                         "echo \"statuses ${PIPESTATUS[*]}\"\n", "statuses 130 130\n", 0),
        {
            // `kill` of the recorder alone while its producer keeps writing: it records on
            // for its grace, then ends by SIGTERM, within 3 seconds of the signal.
            "TermEndsTheRecordingWithinItsGraceUnderAWritingProducer",
            {},
            nullptr,
            {
                {"producer",
                 {"/bin/sh", "-c", "echo start; read go; while :; do echo tick; sleep 0.05; done"},
                 wire::gate, wire::job_write, wire::job_write, false, {}, 128 + SIGPIPE},
                {"dualsink", recorder, wire::job_read, wire::console, wire::errors, false, {},
                 128 + SIGTERM},
            },
            {
                {action::wait_console, "start\n"},
                {action::terminate_dualsink, ""},
                {action::feed_gate, "go\n"},
                {action::wait_exit, "dualsink", 4500},
                {action::wait_exit, "producer"},
            },
            "start\n",
            "start\n",
            "",
            "",
            0,
            nullptr,
            "tick\n",
        },
    };
    // The script of a build step, Ctrl-C'd: its next step must never run. In repeated runs,
    // since the fault it guards against (a recorder that ends with an ordinary status after
    // the interrupt, which bash takes as handled) showed only in some of them.
    static const char* const script_runs[] = {"ScriptStopsAfterCtrlC1", "ScriptStopsAfterCtrlC2",
                                              "ScriptStopsAfterCtrlC3", "ScriptStopsAfterCtrlC4",
                                              "ScriptStopsAfterCtrlC5"};
    for (const char* name : script_runs)
        cases.push_back(ctrl_c_in_script(name, "", "echo \"step 2\"\n", "", 128 + SIGINT));
    return cases;
}

// ---------------------------------------------------------------------------------------------
// The session, prepared in the test process and played in forked children that make only
// async-signal-safe calls.

enum report_kind : int { started = 1, exited = 2, all_ended = 3, setup_failed = 4 };

// The calls that set the session up, as a failed one is reported.
enum setup_call : int { call_setsid, call_tiocsctty, call_pipe, call_fork, call_tcsetpgrp };
const char* const setup_call_names[] = {"setsid", "ioctl TIOCSCTTY", "pipe2", "fork",
                                        "tcsetpgrp"};

// What the shell tells the test through the report pipe; one write each, so never torn.
struct report_record {
    int kind;
    int subject;  // started: the place in the job; exited: the pid; setup_failed: the call
    int value;    // started: the pid; exited: the status; setup_failed: errno
};

struct prepared_process {
    std::string program;
    std::vector<std::string> words;
    std::vector<char*> argv;  // into `words`, null-terminated
    int fds[3];
    bool own_session;
    std::vector<int> ignored;
};

struct session_plan {
    int slave = -1;
    int report = -1;
    std::string directory;
    std::vector<std::string> environment;
    std::vector<char*> envp;
    std::vector<prepared_process> processes;
};

void report(int fd, int kind, int subject, int value)
{
    const report_record record{kind, subject, value};
    (void)!write(fd, &record, sizeof record);
}

// In a job's process, between fork and exec.
[[noreturn]] void exec_job_process(const session_plan& plan, const prepared_process& p,
                                   pid_t group, const int (&go)[2])
{
    if (p.own_session)
        setsid();
    else
        setpgid(0, group);
    // The shell lets the job run once its group owns the terminal; a shell that died before
    // that gives no byte, and the job never runs.
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1)
        _exit(126);
    if (chdir(plan.directory.c_str()) != 0)
        _exit(126);
    set_standard_descriptors(p.fds);
    // A SIGQUIT must not leave a core file behind.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Whatever the test inherited (a test started in the background of a shell without job
    // control has SIGINT and SIGQUIT ignored, the harness ignores SIGPIPE), the job starts with
    // the default dispositions a terminal's job has, then the case's own ignored ones.
    for (const int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN,
                                    SIGTTOU, SIGCHLD, SIGXFSZ})
        signal(signal_number, SIG_DFL);
    for (const int signal_number : p.ignored)
        signal(signal_number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.program.c_str(), p.argv.data(), plan.envp.data());
    _exit(127);
}

// The shell: starts the job in a process group of its own, gives it the terminal, and reports
// each of its processes' pid and status as it reaps them.
[[noreturn]] void play_shell(const session_plan& plan)
{
    // As an interactive shell with job control, it leaves the terminal's signals to the job.
    // It ignores SIGHUP too: it must outlive a hang-up to report the job's end.
    for (const int signal_number : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP})
        signal(signal_number, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        report(plan.report, setup_failed, call_pipe, errno);
        _exit(125);
    }
    pid_t group = 0;
    int count = 0;
    for (const prepared_process& p : plan.processes) {
        const pid_t pid = fork();
        if (pid == 0)
            exec_job_process(plan, p, group, go);
        if (pid < 0) {
            report(plan.report, setup_failed, call_fork, errno);
            break;
        }
        if (!p.own_session) {
            // Set on both sides, so that the group exists whichever runs first.
            if (group == 0)
                group = pid;
            setpgid(pid, group);
        }
        report(plan.report, started, count++, pid);
    }
    if (group != 0 && tcsetpgrp(plan.slave, group) != 0)
        report(plan.report, setup_failed, call_tcsetpgrp, errno);
    const char bytes[16] = {};
    if (count <= static_cast<int>(sizeof bytes))
        (void)!write(go[1], bytes, static_cast<std::size_t>(count));
    close(go[1]);
    close(go[0]);

    // Keep only the report pipe, as fd 3, and the terminal as standard descriptors.
    const int report_fd = fcntl(plan.report, F_DUPFD, 10);
    const int slave = fcntl(plan.slave, F_DUPFD, 10);
    for (int i = 0; i < 3; ++i)
        dup2(slave, i);
    dup2(report_fd, 3);
    close_range(4, ~0U, 0);

    for (;;) {
        int wait_status = 0;
        const pid_t pid = waitpid(-1, &wait_status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        report(3, exited, static_cast<int>(pid), exit_status_of(wait_status));
    }
    report(3, all_ended, 0, 0);
    _exit(0);
}

// The session leader: takes the terminal as its controlling terminal and holds it as a login
// shell does. It keeps SIGHUP at its default, like a shell that does not catch it: when the
// master side closes, the kernel sends SIGHUP to the session leader only, and when the leader
// then dies, the kernel sends SIGHUP (and SIGCONT) to the terminal's foreground process group
// as it was at the hang-up, which is the job.
[[noreturn]] void lead_session(const session_plan& plan)
{
    signal(SIGHUP, SIG_DFL);
    if (setsid() < 0) {
        report(plan.report, setup_failed, call_setsid, errno);
        _exit(125);
    }
    if (ioctl(plan.slave, TIOCSCTTY, 0) != 0) {
        report(plan.report, setup_failed, call_tiocsctty, errno);
        _exit(125);
    }
    const pid_t shell = fork();
    if (shell == 0)
        play_shell(plan);
    const int slave = fcntl(plan.slave, F_DUPFD, 10);
    for (int i = 0; i < 3; ++i)
        dup2(slave, i);
    close_range(3, ~0U, 0);
    if (shell > 0) {
        int wait_status = 0;
        while (waitpid(shell, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }
    _exit(0);
}

// ---------------------------------------------------------------------------------------------
// The test's side.

// Everything read from one descriptor, collected on a thread of its own so that what the
// terminal shows is read at once, as a terminal window reads it: a signal key makes the line
// discipline discard output that its reader has not read yet.
class collector {
public:
    explicit collector(int fd) : fd_(fd)
    {
        pipe_ends stop = make_pipe();
        stop_read_ = std::move(stop.read);
        stop_write_ = std::move(stop.write);
        thread_ = std::thread([this] { run(); });
    }
    ~collector() { stop(); }
    collector(const collector&) = delete;
    collector& operator=(const collector&) = delete;

    // Stops reading (what was read stays); the descriptor may be closed afterwards.
    void stop()
    {
        if (thread_.joinable()) {
            (void)!write(stop_write_.get(), "x", 1);
            thread_.join();
        }
    }

    // Waits until `done` holds for what was read, or reading ended, or `limit` passed.
    bool wait_for(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(data_) || ended_; }) &&
               done(data_);
    }
    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit)
    {
        return wait_for([&](const std::string& seen) { return seen.find(text) != seen.npos; },
                        limit);
    }
    // Waits for the end of the input; false when it did not come within `limit`.
    bool wait_for_end(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

    std::string data() const
    {
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    void run()
    {
        char buffer[4096];
        for (;;) {
            pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (poll(entries, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (entries[1].revents != 0)
                return;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                // End of file, or EIO from a master whose slave side is closed everywhere.
                ended_ = true;
                changed_.notify_all();
                return;
            }
            data_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int fd_;
    unique_fd stop_read_;
    unique_fd stop_write_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
    bool ended_ = false;
    std::thread thread_;
};

std::vector<report_record> records_in(const std::string& data)
{
    std::vector<report_record> records(data.size() / sizeof(report_record));
    if (!records.empty())
        std::memcpy(records.data(), data.data(), records.size() * sizeof(report_record));
    return records;
}

// Reaps the test's children (the session leader, and through PR_SET_CHILD_SUBREAPER whatever
// of the session outlives it) and keeps their statuses.
class reaper {
public:
    // Waits until `pid` is reaped or `limit` passed; its status, or -1.
    int wait_for(pid_t pid, std::chrono::milliseconds limit)
    {
        const auto deadline = steady::now() + limit;
        for (;;) {
            collect();
            for (const auto& [reaped, status] : reaped_)
                if (reaped == pid)
                    return status;
            if (steady::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits until no child is left, up to `limit`; false when some were still there.
    bool wait_for_all(std::chrono::milliseconds limit)
    {
        const auto deadline = steady::now() + limit;
        for (;;) {
            if (collect())
                return true;
            if (steady::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    // Reaps what has ended; true when the test has no children left.
    bool collect()
    {
        for (;;) {
            int wait_status = 0;
            const pid_t pid = waitpid(-1, &wait_status, WNOHANG);
            if (pid > 0) {
                reaped_.emplace_back(pid, exit_status_of(wait_status));
                continue;
            }
            if (pid < 0 && errno == EINTR)
                continue;
            return pid < 0 && errno == ECHILD;
        }
    }

    std::vector<std::pair<pid_t, int>> reaped_;
};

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

class JobSignals : public ::testing::TestWithParam<signal_case> {};

TEST_P(JobSignals, RecordsWhatTheJobDecides)
{
    const signal_case& c = GetParam();
    // Whatever of the session outlives its leader comes back to the test to be reaped; an
    // inherited ignored SIGCHLD would have the kernel reap it unseen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    ASSERT_NE(signal(SIGCHLD, SIG_DFL), SIG_ERR);
    scratch_dir dir;
    const std::string log = dir.file("build.log");
    for (const auto& [name, contents] : c.files) {
        unique_fd file(
            open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_GE(file.get(), 0) << name << ": " << std::strerror(errno);
        ASSERT_TRUE(write_all(file.get(), contents));
    }

    // The terminal, in the default mode of a new pseudo-terminal: canonical, echoing, with
    // the signal keys on. The test needs these settings, so it makes sure of them.
    pseudo_terminal opened = open_pseudo_terminal(terminal_mode::interactive);
    ASSERT_GE(opened.slave.get(), 0) << "no pseudo-terminal: " << opened.failure;
    unique_fd master = std::move(opened.master);
    unique_fd slave = std::move(opened.slave);

    pipe_ends console = make_pipe();
    pipe_ends errors = make_pipe();
    pipe_ends job_pipe = make_pipe();
    pipe_ends gate = make_pipe();
    pipe_ends report_pipe = make_pipe();
    pipe_ends fifo;
    unique_fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_GE(null_device.get(), 0);
    const auto uses = [&](wire w) {
        return std::any_of(c.job.begin(), c.job.end(), [&](const job_process& p) {
            return p.in == w || p.out == w || p.err == w;
        });
    };
    if (uses(wire::fifo_read) || uses(wire::fifo_write))
        fifo = make_fifo(dir.file("fifo"));
    if (c.fifo_to_hold != nullptr) {
        ASSERT_EQ(mkfifo(dir.file(c.fifo_to_hold).c_str(), 0600), 0) << std::strerror(errno);
    }
    unique_fd held;  // the writing end of that FIFO, once it has its reader
    const auto fd_of = [&](wire w) {
        switch (w) {
        case wire::terminal: return slave.get();
        case wire::console: return console.write.get();
        case wire::errors: return errors.write.get();
        case wire::job_read: return job_pipe.read.get();
        case wire::job_write: return job_pipe.write.get();
        case wire::gate: return gate.read.get();
        case wire::fifo_read: return fifo.read.get();
        case wire::fifo_write: return fifo.write.get();
        case wire::null_device: return null_device.get();
        }
        return -1;
    };

    // Everything the children need, made before they are forked.
    session_plan plan;
    plan.slave = slave.get();
    plan.report = report_pipe.write.get();
    plan.directory = dir.path();
    const char* path = std::getenv("PATH");
    // A clean environment: no MAKEFLAGS of an outer make, and make's messages in English.
    plan.environment = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                        "LC_ALL=C"};
    for (auto& entry : plan.environment)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    plan.processes.reserve(c.job.size());
    for (const job_process& p : c.job) {
        prepared_process& prepared = plan.processes.emplace_back();
        prepared.words = p.words;
        for (auto& word : prepared.words) {
            for (const auto& [mark, value] :
                 {std::pair<std::string, std::string>{"@log", log}, {"@dualsink", dualsink_path()}})
                for (std::size_t at = word.find(mark); at != std::string::npos;
                     at = word.find(mark, at + value.size()))
                    word.replace(at, mark.size(), value);
        }
        const std::string& name = p.words.at(0);
        if (name == "dualsink")
            prepared.program = dualsink_path();
        else if (name.find('/') == std::string::npos)
            prepared.program = find_on_path(name);
        else
            prepared.program = name;
        ASSERT_FALSE(prepared.program.empty())
            << name << " is not on PATH; it is a required test package (see "
                       "tests/check_all.sh): install it";
        for (auto& word : prepared.words)
            prepared.argv.push_back(word.data());
        prepared.argv.push_back(nullptr);
        const wire wires[3] = {p.in, p.out, p.err};
        for (std::size_t i = 0; i < 3; ++i)
            prepared.fds[i] = fd_of(wires[i]);
        prepared.own_session = p.own_session;
        prepared.ignored = p.ignored;
    }

    const pid_t leader = fork();
    ASSERT_GE(leader, 0) << std::strerror(errno);
    if (leader == 0)
        lead_session(plan);

    // Only the session may hold these, or no end of file and no hang-up would ever come.
    slave.reset();
    console.write.reset();
    errors.write.reset();
    job_pipe.read.reset();
    job_pipe.write.reset();
    gate.read.reset();
    report_pipe.write.reset();
    fifo.read.reset();
    fifo.write.reset();
    null_device.reset();

    reaper children;
    collector terminal(master.get());
    collector console_copy(console.read.get());
    collector error_stream(errors.read.get());
    collector reports(report_pipe.read.get());

    // The job's pids, from the shell's report, by their place in the table.
    const auto pid_of = [&](std::size_t index) -> pid_t {
        pid_t pid = -1;
        reports.wait_for(
            [&](const std::string& data) {
                for (const report_record& r : records_in(data))
                    if (r.kind == started && r.subject == static_cast<int>(index))
                        pid = r.value;
                return pid > 0;
            },
            event_wait);
        return pid;
    };
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < c.job.size(); ++i)
        pids.push_back(pid_of(i));
    const auto status_in = [&](const std::string& data, std::size_t index) {
        for (const report_record& r : records_in(data))
            if (r.kind == exited && r.value >= 0 && r.subject == pids[index])
                return r.value;
        return -1;
    };
    const auto index_of = [&](const std::string& role) {
        for (std::size_t i = 0; i < c.job.size(); ++i)
            if (role == c.job[i].role)
                return i;
        ADD_FAILURE() << "no process with the role " << role;
        return std::size_t{0};
    };

    int leader_status = -1;
    bool steps_done = std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return pid > 0; });
    EXPECT_TRUE(steps_done) << "the shell did not start the job";
    for (const step& s : c.steps) {
        if (!steps_done)
            break;
        SCOPED_TRACE("step " + std::to_string(&s - c.steps.data()));
        switch (s.what) {
        case action::type:
            steps_done = write_all(master.get(), s.text);
            EXPECT_TRUE(steps_done) << "typing: " << std::strerror(errno);
            break;
        case action::wait_terminal:
            steps_done = terminal.wait_for_text(s.text, event_wait);
            EXPECT_TRUE(steps_done) << "the terminal did not show \"" << s.text << "\"";
            break;
        case action::wait_console:
            steps_done = console_copy.wait_for_text(s.text, event_wait);
            EXPECT_TRUE(steps_done) << "the console pipe did not carry \"" << s.text << "\"";
            break;
        case action::hold_fifo: {
            // Opening without blocking succeeds only once a reader has the FIFO open.
            const auto deadline = steady::now() + event_wait;
            for (;;) {
                held = unique_fd(open(dir.file(s.text).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                if (held.get() >= 0 || errno != ENXIO || steady::now() >= deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            steps_done = held.get() >= 0;
            EXPECT_TRUE(steps_done) << s.text << " got no reader: " << std::strerror(errno);
            break;
        }
        case action::wait_file: {
            const auto deadline = steady::now() + event_wait;
            while (!file_exists(dir.file(s.text)) && steady::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            steps_done = file_exists(dir.file(s.text));
            EXPECT_TRUE(steps_done) << s.text << " did not appear";
            break;
        }
        case action::feed_gate:
            steps_done = write_all(gate.write.get(), s.text);
            EXPECT_TRUE(steps_done) << "the producer's gate: " << std::strerror(errno);
            break;
        case action::close_gate:
            gate.write.reset();
            break;
        case action::hang_up:
            terminal.stop();
            master.reset();
            // The job has its SIGHUP once the session leader is gone.
            leader_status = children.wait_for(leader, event_wait);
            steps_done = leader_status >= 0;
            EXPECT_TRUE(steps_done) << "the session leader outlived the hang-up";
            break;
        case action::terminate_dualsink: {
            // dualsink cannot end before this, its producer held at the gate, so the pid
            // (reaped by the shell only after its end) is still dualsink's.
            const pid_t pid = pids[index_of("dualsink")];
            steps_done = kill(pid, SIGTERM) == 0;
            EXPECT_TRUE(steps_done) << "kill: " << std::strerror(errno);
            break;
        }
        case action::terminate_job: {
            // The job's group is led by its first process, which is still there: the job
            // ends only after this.
            const auto first = std::find_if(c.job.begin(), c.job.end(),
                                            [](const job_process& p) { return !p.own_session; });
            const pid_t group = pids[static_cast<std::size_t>(first - c.job.begin())];
            steps_done = kill(-group, SIGTERM) == 0;
            EXPECT_TRUE(steps_done) << "kill: " << std::strerror(errno);
            break;
        }
        case action::wait_exit: {
            const std::size_t index = index_of(s.text);
            const auto limit =
                s.within_ms > 0 ? std::chrono::milliseconds(s.within_ms) : event_wait;
            steps_done = reports.wait_for(
                [&](const std::string& data) { return status_in(data, index) >= 0; }, limit);
            EXPECT_TRUE(steps_done) << s.text << " did not end within " << limit.count() << " ms";
            break;
        }
        }
    }

    // The end of the session: the shell has reaped the whole job and its leader ends with it.
    const bool all_ended_reported = steps_done && reports.wait_for(
        [](const std::string& data) {
            const auto records = records_in(data);
            return std::any_of(records.begin(), records.end(),
                               [](const report_record& r) { return r.kind == all_ended; });
        },
        event_wait);
    EXPECT_TRUE(all_ended_reported || !steps_done) << "the job did not end";
    if (leader_status < 0 && all_ended_reported)
        leader_status = children.wait_for(leader, event_wait);

    // On any failure, every process still there is killed: the session's group (the leader
    // and the shell), the job's group, and a producer in a session of its own. A group is only
    // signalled while one of its members is known to live, so its number cannot be another's.
    const std::string report_data = reports.data();
    const auto alive = [&](std::size_t index) {
        return pids[index] > 0 && status_in(report_data, index) < 0;
    };
    if (!all_ended_reported || leader_status < 0) {
        pid_t job_group = -1;
        bool job_group_alive = false;
        for (std::size_t i = 0; i < c.job.size(); ++i) {
            if (c.job[i].own_session) {
                if (alive(i))
                    kill(-pids[i], SIGKILL);
                continue;
            }
            if (job_group < 0)
                job_group = pids[i];
            job_group_alive = job_group_alive || alive(i);
        }
        if (job_group > 0 && job_group_alive)
            kill(-job_group, SIGKILL);
        kill(-leader, SIGKILL);
        if (leader_status < 0)
            leader_status = children.wait_for(leader, event_wait);
    }
    gate.write.reset();
    EXPECT_TRUE(children.wait_for_all(event_wait)) << "a child of the test did not end";

    // What the terminal showed until the session closed it (or until the hang-up), and what
    // the pipes carried.
    const bool hung_up = master.get() < 0;
    if (!hung_up) {
        EXPECT_TRUE(terminal.wait_for_end(event_wait)) << "the terminal stayed open";
    }
    terminal.stop();
    EXPECT_TRUE(console_copy.wait_for_end(event_wait));
    EXPECT_TRUE(error_stream.wait_for_end(event_wait));
    for (const report_record& r : records_in(report_data))
        EXPECT_NE(r.kind, setup_failed)
            << "setting the session up: " << setup_call_names[r.subject] << ": "
            << std::strerror(r.value);

    for (std::size_t i = 0; i < c.job.size(); ++i)
        EXPECT_EQ(status_in(report_data, i), c.job[i].expected_status)
            << "the status of " << c.job[i].role;
    EXPECT_EQ(leader_status, c.session_leader_status) << "the status of the session leader";
    if (c.repeated == nullptr) {
        EXPECT_EQ(file_contents(log), c.log);
        EXPECT_EQ(console_copy.data(), c.console);
    } else {
        const auto repeats = [&](const std::string& data, const std::string& head) {
            const std::string unit = c.repeated;
            if (data.compare(0, head.size(), head) != 0 || (data.size() - head.size()) % unit.size() != 0)
                return -1;
            for (std::size_t at = head.size(); at < data.size(); at += unit.size())
                if (data.compare(at, unit.size(), unit) != 0)
                    return -1;
            return static_cast<int>((data.size() - head.size()) / unit.size());
        };
        const int in_log = repeats(file_contents(log), c.log);
        const int on_console = repeats(console_copy.data(), c.console);
        EXPECT_GE(in_log, 1) << "the log: " << file_contents(log);
        EXPECT_GE(on_console, 0) << "the console: " << console_copy.data();
        EXPECT_LE(on_console, in_log);
    }
    EXPECT_EQ(error_stream.data(), "");
    const auto [shown, echoes] = split_key_echoes(terminal.data());
    EXPECT_EQ(shown, c.terminal) << "what the terminal showed, less the key echoes";
    EXPECT_EQ(echoes, c.keys_echoed);
    if (c.deleted_file != nullptr) {
        EXPECT_FALSE(file_exists(dir.file(c.deleted_file))) << c.deleted_file << " was kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JobSignals, ::testing::ValuesIn(signal_cases()),
                         [](const ::testing::TestParamInfo<signal_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
