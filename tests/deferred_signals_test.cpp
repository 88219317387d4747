// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The signals that stop a job (SIGINT, SIGHUP, SIGTERM, and SIGQUIT as a PID namespace's init),
// sent to the real executable alone, without a terminal. One table holds the run's state
// machine case by case: the phase the signals come in (the open of a FIFO log, the emptying of
// the old log, the recording), the signals and their spacing, what the parent left ignored,
// blocked or pending (an alarm and the run's own timer signal too), the kind of input, a
// message owed to standard error, timers that the system refuses, and reads that start late;
// each row says how the run ends (at once, at the end of its input, or not by a signal) and
// whether it runs plainly, as a PID namespace's init, or both, each a test of its own; the
// harness checks the end itself (the death by the signal, 128 + its number as init, or the
// status), the log's bytes and standard error. Besides the table: what one sequence of signals
// cannot set up (a late SIGTERM in the last wait on standard error, a pending blocked signal
// past the wait for a FIFO log's reader, the wake-ups of a held run), the settle after an
// interrupt, alone, in a shell's PID namespace, behind a filter in a shell's pipeline and in
// jobs of other shapes (a shell with many children, dualsink in a `{ }` group), the grace of a
// SIGTERM, a log that belongs to one run, and storms of signals during a large recording. The
// same at a real terminal, with the whole job signalled, is job_signals_test.
// Beside the table in detail: the settle (a script with `python3 job.py | grep --line-buffered
// . | dualsink` must stop, as dualsink waits for the command behind the filter); the 30 s grace,
// waited out once for every kind of it side by side (a silent and a writing producer, timers
// blocked or refused, as init, the settle across its end); a log held by a running dualsink
// that a second run cannot open (EBUSY), while devices and FIFOs are never locked, and the
// leftover recorder of a `timeout` that keeps its log from a retry; storms of thousands of
// SIGHUP after a burst of SIGINT during 8 MiB through a slow, a pausing and a stalled console.
// The cases with dualsink as a PID namespace's init are skipped by name where no namespace can
// be made.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/test_data.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The grace that a SIGTERM to the recorder alone leaves the recording, as documented.
constexpr auto term_grace = 30s;
// How long a run that SIGINT stopped lives on after its input ended, at the least, as
// documented (250 ms), less what a coarse clock may take off.
constexpr auto least_settle = 200ms;
// A signal that ends the recording "at once" does so within this, and a death that is due
// comes within this of its time.
const auto at_once = time_bound(1500ms);

// Every case starts dualsink with the job signals at their default and none blocked, as a
// terminal's job has them, whatever the test itself inherited; a case that wants one ignored
// sets that up around the start.
class DeferredSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
            ASSERT_NE(signal(signal_number, SIG_DFL), SIG_ERR);
        sigset_t none;
        sigemptyset(&none);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &none, nullptr), 0);
    }
};

// How the console of a storm case reads.
enum class console_kind {
    slow_blocking,         // a blocking pipe whose reader takes small pieces with pauses
    pausing_nonblocking,   // a non-blocking pipe whose reader stops for 0.6 s now and then
    stalled_nonblocking,   // a non-blocking pipe whose reader stops for good halfway
};

struct storm_case {
    const char* name;
    console_kind console;
};

void PrintTo(const storm_case& c, std::ostream* os)
{
    *os << c.name;
}

class SignalStorm : public DeferredSignals, public ::testing::WithParamInterface<storm_case> {};

// Thousands of SIGHUP while 8 MiB go through, after a burst of 200 SIGINT among the first of
// them (one press, as far as dualsink can tell: a SIGINT a second or more after the first
// would end the recording at once; the burst is a count sent without pauses, not a time, so
// that a loaded machine still sends them all within the second): both copies stay exact (a stall of less than a second is
// never given up, one that lasts is given up once, with one message), and the run ends by the
// lowest-numbered of the signals, SIGHUP, once its input has ended.
TEST_P(SignalStorm, CopiesStayExact)
{
    const storm_case& c = GetParam();
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    const std::string data = random_bytes(8 << 20, 11);
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    pipe_ends errors = make_pipe();
    if (c.console != console_kind::slow_blocking)
        set_nonblocking(console.write.get());
    const pid_t pid = start_dualsink({log}, input.read.get(), console.write.get(),
                                     errors.write.get());
    child_watch watch(pid, 60000);
    input.read.reset();
    console.write.reset();
    errors.write.reset();

    // The storm starts once the console has had its first bytes, dualsink's dispositions set.
    std::atomic<bool> started{false};
    std::atomic<bool> storming{true};
    std::atomic<long> sent{0};
    std::atomic<long> interrupts{0};
    constexpr long presses = 200;
    steady::duration press_span{};
    std::thread storm([&] {
        while (storming && !started)
            std::this_thread::sleep_for(1ms);
        const auto first = steady::now();
        while (storming) {
            const bool press = interrupts < presses;
            for (const int signal_number : {SIGINT, SIGHUP}) {
                if (signal_number == SIGINT && !press)
                    continue;
                if (kill(pid, signal_number) != 0)
                    return;
                ++(signal_number == SIGINT ? interrupts : sent);
            }
            if (press)
                press_span = steady::now() - first;
            else
                std::this_thread::sleep_for(200us);
        }
    });
    // The storm ends before the input does, while dualsink surely still runs, so that no
    // signal can reach a process that took its number after it.
    std::thread producer([&] {
        (void)write_in_pieces(input.write.get(), data, 3, 65536, 0ms);
        storming = false;
        storm.join();
        input.write.reset();
    });

    std::string copy;
    char buffer[65536];
    std::size_t pieces = 0;
    for (;;) {
        const std::size_t want = c.console == console_kind::slow_blocking ? 4096 : sizeof buffer;
        const ssize_t n = read(console.read.get(), buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        copy.append(buffer, static_cast<std::size_t>(n));
        started = true;
        ++pieces;
        if (c.console == console_kind::slow_blocking)
            std::this_thread::sleep_for(100us);
        if (c.console == console_kind::pausing_nonblocking && pieces % 40 == 0)
            std::this_thread::sleep_for(600ms);
        if (c.console == console_kind::stalled_nonblocking && copy.size() >= data.size() / 2)
            break;  // and reads no more until dualsink has ended
    }
    producer.join();
    const int status = watch.status();
    copy += read_to_end(console.read.get());
    const std::string err = read_to_end_capped(errors.read.get());

    EXPECT_GT(sent.load(), 1000);
    EXPECT_EQ(interrupts.load(), presses);
    EXPECT_LT(press_span, 1s) << "the burst of SIGINT was more than one press";
    EXPECT_TRUE(killed_by(watch.wait_status(), SIGHUP)) << "status " << status;
    EXPECT_TRUE(same_bytes(file_contents(log), data));
    if (c.console == console_kind::stalled_nonblocking) {
        EXPECT_TRUE(is_strict_prefix(copy, data));
        EXPECT_EQ(err, console_failed_message(std::strerror(EAGAIN)));
    } else {
        EXPECT_TRUE(same_bytes(copy, data));
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalStorm,
    ::testing::Values(storm_case{"SlowBlockingConsole", console_kind::slow_blocking},
                      storm_case{"PausingNonBlockingConsole", console_kind::pausing_nonblocking},
                      storm_case{"StalledNonBlockingConsole", console_kind::stalled_nonblocking}),
    [](const ::testing::TestParamInfo<storm_case>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Running recordings that a case signals as it goes.

// Where dualsink's standard input comes from: another process (a pipe, a socket as a service
// manager passes one, a FIFO), or nobody (a file, a device that never ends, /dev/null).
enum class input_kind { pipe, socket, fifo, file, device, null_device };

bool written_by_a_process(input_kind input)
{
    return input == input_kind::pipe || input == input_kind::socket || input == input_kind::fifo;
}

// What a file or a device gives: far more than the console pipe holds, so that dualsink is
// still writing when the signal comes.
const std::string& file_input()
{
    static const std::string bytes = random_bytes(4 << 20, 7);
    return bytes;
}

// How a recording's standard error stands.
enum class error_stream {
    read,            // a pipe the run reads from the start
    owes_a_message,  // the console's reader is gone, and standard error is a full non-blocking
                     // pipe that nobody reads until the case has sent its signals
    full_blocking,   // the console's reader is gone, and standard error is a full blocking pipe
                     // that nobody reads until the run has had its time to end
};

// Whether the console's failure is owed to standard error, which does not take it yet.
bool owes_a_message(error_stream errors)
{
    return errors != error_stream::read;
}

// The program that process `pid` runs, as its command line's first word says; "" when it is gone.
std::string program_of(pid_t pid)
{
    const std::string words = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    return words.substr(0, words.find('\0'));
}

// dualsink recording `log` from `input`, its console and its standard error pipes that the
// case reads, started with the signals as `inherited` says (under `wrapper` when one is given),
// in a process group of its own, watched for `timeout_ms`.
class live_run {
public:
    live_run(const scratch_dir& dir, const std::string& log, const inherited_signals& inherited = {},
             const std::vector<std::string>& wrapper = {}, int timeout_ms = run_timeout_ms,
             input_kind input = input_kind::pipe, error_stream errors = error_stream::read)
        : console_(make_pipe()), errors_(make_pipe()), wrapper_(wrapper)
    {
        unique_fd input_read;
        switch (input) {
        case input_kind::pipe: {
            pipe_ends p = make_pipe();
            input_read = std::move(p.read);
            input_ = std::move(p.write);
            break;
        }
        case input_kind::socket: {
            int pair[2] = {-1, -1};
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            input_read = unique_fd(pair[0]);
            input_ = unique_fd(pair[1]);
            break;
        }
        case input_kind::fifo: {
            pipe_ends p = make_fifo(dir.file("input.fifo"));
            input_read = std::move(p.read);
            input_ = std::move(p.write);
            break;
        }
        case input_kind::file: {
            const std::string path = dir.file("input");
            unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            EXPECT_TRUE(write_all(file.get(), file_input()));
            input_read = unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            break;
        }
        case input_kind::device:
            input_read = unique_fd(open("/dev/zero", O_RDONLY | O_CLOEXEC));
            break;
        case input_kind::null_device:
            input_read = unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
            break;
        }
        if (owes_a_message(errors)) {
            console_.read.reset();
            set_nonblocking(errors_.write.get());
            filled_ = fill_pipe(errors_.write.get());
            if (errors == error_stream::full_blocking)
                set_blocking(errors_.write.get());
        }
        pid_ = start_dualsink_with_signals({log}, input_read.get(), console_.write.get(),
                                           errors_.write.get(), inherited, wrapper, true);
        console_.write.reset();
        errors_.write.reset();
        watch_ = std::make_unique<child_watch>(pid_, timeout_ms);
        if (errors == error_stream::read)
            read_errors();
    }
    ~live_run()
    {
        input_.reset();
        console_.read.reset();
        watch_.reset();
        if (error_reader_.joinable())
            error_reader_.join();
    }
    live_run(const live_run&) = delete;
    live_run& operator=(const live_run&) = delete;

    // The process the signals go to: dualsink itself, or, under wrappers, the process that
    // runs it: the started one once a wrapper that execs dualsink (prlimit) has done so, or a
    // descendant where a wrapper forks it (strace, which forks others first to probe the
    // system; unshare). That is the first of them that runs neither a wrapper nor, forked and
    // not yet started, this test program: its program need not be dualsink's path, as the
    // cross check's launcher execs an emulator in its place, whose command line names the
    // emulator. Found once, so that it stays the same after its end.
    pid_t target()
    {
        if (wrapper_.empty())
            return pid_;
        if (target_ > 0)
            return target_;
        const std::string tests_program = program_of(getpid());
        (void)wait_until(
            [&] {
                std::vector<pid_t> family = {pid_};
                for (std::size_t i = 0; i < family.size() && target_ <= 0; ++i) {
                    const std::string program = program_of(family[i]);
                    if (running(family[i]) && !program.empty() && program != tests_program &&
                        std::find(wrapper_.begin(), wrapper_.end(), program) == wrapper_.end())
                        target_ = family[i];
                    for (const pid_t child : children_of(family[i]))
                        family.push_back(child);
                }
                return target_ > 0;
            },
            std::chrono::milliseconds(output_wait_ms));
        return target_;
    }
    bool signal(int signal_number) { return kill(target(), signal_number) == 0; }
    // Kills the run with its wrappers (its process group), so that a run that failed to end
    // fails its case at once instead of at the watch's time-out.
    void kill_all() { (void)kill(-pid_, SIGKILL); }
    // Writes `text` into the input and waits until the console carried it: dualsink runs, its
    // signals set, and records.
    bool feed(const std::string& text)
    {
        return write_all(input_.get(), text) &&
               read_within(console_.read.get(), text.size(), output_wait_ms) == text;
    }
    int input() const { return input_.get(); }
    int console() const { return console_.read.get(); }
    // Closes the input; returns when.
    steady::time_point end_input()
    {
        input_.reset();
        return steady::now();
    }
    std::string console_rest() { return read_to_end(console_.read.get()); }
    int wait_status() { return watch_->wait_status(); }
    steady::time_point ended_at() { return watch_->ended_at(); }
    // Starts reading standard error to its end, the run's end.
    void read_errors()
    {
        error_reader_ = std::thread([this] { errors_text_ = read_to_end(errors_.read.get()); });
    }
    // What standard error carried, less what filled it at the start.
    std::string errors()
    {
        (void)watch_->wait_status();
        if (error_reader_.joinable())
            error_reader_.join();
        if (filled_.empty())
            return errors_text_;
        if (errors_text_.size() < filled_.size() || !same_bytes(errors_text_.substr(0, filled_.size()), filled_))
            return "(the filling of standard error did not come back whole)";
        return errors_text_.substr(filled_.size());
    }

private:
    unique_fd input_;
    pipe_ends console_;
    pipe_ends errors_;
    std::vector<std::string> wrapper_;
    pid_t pid_ = -1;
    pid_t target_ = -1;
    std::string filled_;
    std::unique_ptr<child_watch> watch_;
    std::thread error_reader_;
    std::string errors_text_;
};

// One signal of a sequence, sent `after` the one before it (or the start of the sequence).
// Signal 0 sends nothing: only the wait.
struct sent_signal {
    int number;
    std::chrono::milliseconds after;
};

// Sends `signals` to `run` in order, with their delays; false when a kill failed. `last_sent` is
// when the last kill began: a run that ends by it ends after that, however soon (taken after
// the kill, the time could fall after the end that a waiting thread saw).
bool send_all(live_run& run, const std::vector<sent_signal>& signals, steady::time_point& last_sent)
{
    last_sent = steady::now();
    for (const sent_signal& s : signals) {
        std::this_thread::sleep_for(s.after);
        last_sent = steady::now();
        if (!run.signal(s.number))
            return false;
    }
    return true;
}

// The number of the system call that process `pid` is asleep in, from /proc, or -1.
long syscall_of(pid_t pid)
{
    std::istringstream file(proc_file("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    file >> number;
    return file ? number : -1;
}

// Waits until process `pid` is asleep in one of the system calls `numbers` (those of one call
// on the architectures the suite runs on); where /proc does not tell, waits half a second.
void wait_for_syscall(pid_t pid, std::initializer_list<long> numbers)
{
    const auto in_call = [&] {
        const long number = syscall_of(pid);
        return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
    };
    if (!wait_until(in_call, std::chrono::milliseconds(output_wait_ms)))
        std::this_thread::sleep_for(500ms);
}

// ---------------------------------------------------------------------------------------------
// dualsink as a PID namespace's init, where the kernel lets no default action end it.

// The wrapper that makes dualsink the first process of a new PID namespace, or "" with the
// reason why there is none here.
struct namespace_wrapper {
    std::vector<std::string> words;
    std::string unavailable;
};

const namespace_wrapper& pid_namespace()
{
    static const namespace_wrapper found = [] {
        namespace_wrapper wrapper;
        if (find_on_path("unshare").empty()) {
            wrapper.unavailable = "unshare (util-linux) is not on PATH";
            return wrapper;
        }
        wrapper.words = {find_on_path("unshare")};
        if (geteuid() != 0)
            wrapper.words.insert(wrapper.words.end(), {"--user", "--map-root-user"});
        wrapper.words.insert(wrapper.words.end(), {"--pid", "--fork", "--kill-child"});
        std::vector<const char*> argv;
        for (const auto& word : wrapper.words)
            argv.push_back(word.c_str());
        argv.push_back("/bin/true");
        argv.push_back(nullptr);
        const std::string& unshare = wrapper.words.front();
        const pid_t pid = fork();
        if (pid == 0) {
            const int none[3] = {-1, -1, -1};
            set_standard_descriptors(none);
            execv(unshare.c_str(), const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        if (pid < 0 || !exited_with(wait_status_of(pid), 0)) {
            wrapper.unavailable = "this system lets no new PID namespace be made here (`unshare "
                                  "--pid --fork` failed: not root, or no user namespaces)";
            wrapper.words.clear();
        }
        return wrapper;
    }();
    return found;
}

// The number that process `pid` has in the PID namespace it runs in (the last of its NSpid
// line), or -1 when /proc does not tell.
long namespace_pid_of(pid_t pid)
{
    const std::string status = proc_file("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "\nNSpid:";
    const std::size_t line = status.find(key);
    if (line == std::string::npos)
        return -1;
    const std::size_t from = line + key.size();
    std::istringstream numbers(status.substr(from, status.find('\n', from) - from));
    long number = -1;
    for (long next = 0; numbers >> next;)
        number = next;
    return number;
}

// ---------------------------------------------------------------------------------------------
// A system that refuses dualsink its timers.

// Under a limit of no pending signals at all (RLIMIT_SIGPENDING 0), timer_create fails with
// EAGAIN, since a timer reserves its signal's queue entry, while the signals that kill() sends
// still come: a run then has no wake. prlimit (util-linux) sets the limit and execs dualsink
// itself.
std::vector<std::string> refused_timers()
{
    return {find_on_path("prlimit"), "--sigpending=0"};
}

// Whether this system refuses a timer under that limit: tried once in this process, with its
// soft limit lowered for the moment and then given back. "" when it does, else what it did.
const std::string& timers_under_the_limit()
{
    static const std::string found = [] {
        rlimit before{};
        if (getrlimit(RLIMIT_SIGPENDING, &before) != 0)
            return std::string("getrlimit failed: ") + std::strerror(errno);
        rlimit none = before;
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
            return std::string("setrlimit failed: ") + std::strerror(errno);
        sigevent tick{};
        tick.sigev_notify = SIGEV_SIGNAL;
        tick.sigev_signo = SIGRTMIN;
        timer_t timer{};
        const int made = timer_create(CLOCK_MONOTONIC, &tick, &timer);
        const int made_errno = errno;
        (void)setrlimit(RLIMIT_SIGPENDING, &before);
        if (made == 0) {
            (void)timer_delete(timer);
            return std::string("timer_create succeeded under RLIMIT_SIGPENDING 0");
        }
        if (made_errno != EAGAIN)
            return std::string("timer_create failed otherwise: ") + std::strerror(made_errno);
        return std::string();
    }();
    return found;
}

// The soft limit of pending signals of process `pid` from /proc, or "" when it does not tell.
std::string pending_signals_limit_of(pid_t pid)
{
    const std::string limits = proc_file("/proc/" + std::to_string(pid) + "/limits");
    const std::size_t line = limits.find("Max pending signals");
    if (line == std::string::npos)
        return "";
    std::istringstream fields(limits.substr(line + std::strlen("Max pending signals")));
    std::string soft;
    fields >> soft;
    return soft;
}

// ---------------------------------------------------------------------------------------------
// A run that the scheduler runs late.

// The wrapper that starts dualsink with every read of its standard input, and every wait for
// it, 50 ms late: env with
// the shim preloaded (tests/support/slow_input_read.cpp), which execs dualsink itself. A
// sanitized dualsink wants its runtime first among the libraries; the shim replaces none of
// the calls the runtime keeps to itself, so its order does not matter here.
std::vector<std::string> late_reads()
{
    std::vector<std::string> words = {find_on_path("env"),
                                      std::string("LD_PRELOAD=") + DUALSINK_SLOW_INPUT_READ};
#ifdef DUALSINK_SANITIZED
    const char* options = std::getenv("ASAN_OPTIONS");
    words.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                    ":verify_asan_link_order=0");
#endif
    return words;
}

// ---------------------------------------------------------------------------------------------
// The table: every phase, signal sequence, inheritance, input kind, standard error and state of
// the system's timers of the state machine, each row run plainly, as a PID namespace's init, or
// both.

// strace delays dualsink's emptying of its old log by this long, so that a signal can come
// while it runs, as it does when a log of gigabytes is emptied.
const std::string slow_emptying = "1500000";  // microseconds

// strace delays one write to the log by this long, so that signals come while it runs: a write
// to a regular file finishes whatever comes, and only then does the run go on.
const std::string slow_log_write = "500000";  // microseconds

// Where the run is when the first signal comes.
enum class phase_at_signal {
    opening,    // waiting to open a log that is a FIFO nobody reads
    emptying,   // emptying the old log, which is a regular file with content
    log_write,  // writing a chunk to the log, with the console full behind it
    recording,  // recording, after the first line went through
};

// How the run ends.
enum class run_end {
    immediately,       // at once after the last signal, while its input is still open
    with_the_input,    // when its input ends, after what followed the signals was recorded
    by_status,         // not by a signal: it records to the end of its input and exits 0
};

// How dualsink runs: started plainly, or as the first process of a new PID namespace, whom the
// kernel lets no default action end.
enum class runner { plain, namespace_init };

// The runners a row runs under.
enum class runners { plain_only, plain_and_init, init_only };

// Whether the system gives dualsink the timers it asks for.
enum class system_timers { available, refused };

// A row: every member has a default, the common case (a pipe's input recording when the
// signals come, the signals inherited at their defaults, standard error read, timers given,
// run plainly), so that a row designates only what differs, and then its signals and its end.
struct signal_case {
    const char* name = "";
    phase_at_signal phase = phase_at_signal::recording;
    input_kind input = input_kind::pipe;
    inherited_signals inherited = {};
    error_stream errors = error_stream::read;
    system_timers timers = system_timers::available;
    runners runs_as = runners::plain_only;
    // Every read of standard input, and every wait for it, starts 50 ms late
    // (slow_input_read.so), so that a signal comes after the run's last look and before the
    // call that then blocks.
    bool late_reads = false;
    std::vector<sent_signal> signals = {};
    run_end end = run_end::with_the_input;
    int ending = 0;  // the signal the run ends by (0 with by_status)
};

// One test: a row under one of its runners.
struct table_run {
    signal_case row;
    runner how;
};

void PrintTo(const table_run& run, std::ostream* os)
{
    *os << run.row.name << (run.how == runner::plain ? " (plain)" : " (as a namespace's init)");
}

class SignalTable : public DeferredSignals, public ::testing::WithParamInterface<table_run> {
protected:
    void SetUp() override
    {
        const table_run& run = GetParam();
        if (run.how == runner::namespace_init && !pid_namespace().unavailable.empty())
            GTEST_SKIP() << pid_namespace().unavailable;
        const signal_case& c = run.row;
        const bool slowed = c.phase == phase_at_signal::emptying || c.phase == phase_at_signal::log_write;
        if (slowed && find_on_path("strace").empty())
            FAIL() << "strace is not on PATH; the test command installs it";
        if (c.timers == system_timers::refused) {
            if (find_on_path("prlimit").empty())
                FAIL() << "prlimit (util-linux) is not on PATH";
            ASSERT_EQ(timers_under_the_limit(), "") << "no way here to refuse dualsink its timers";
        }
        if (c.late_reads && find_on_path("env").empty())
            FAIL() << "env (coreutils) is not on PATH";
    }
};

// The case as its row says, under its runner: the run goes to the row's phase, gets the row's
// signals, and ends as the row says. Then the end itself: a death by the signal (a shell stops
// a script only for the death), or 128 + its number as a PID namespace's init, which no signal
// can end, or the status 0; the log, exactly; standard error, empty or with the message it was
// owed, whole, or, where standard error took nothing at an end at once, nothing.
TEST_P(SignalTable, EndsAsTheTableSays)
{
    const signal_case& c = GetParam().row;
    const bool as_init = GetParam().how == runner::namespace_init;
    scratch_dir dir;
    const std::string log = dir.file(c.phase == phase_at_signal::opening ? "log.fifo" : "job.log");
    // strace outermost, to trace whatever runs inside it; prlimit and env innermost, as they
    // exec dualsink themselves: the process that unshare makes the namespace's init is
    // dualsink.
    std::vector<std::string> wrapper;
    if (c.phase == phase_at_signal::opening) {
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0) << std::strerror(errno);
    }
    if (c.phase == phase_at_signal::emptying) {
        ASSERT_TRUE(write_file(log, "the old log\n"));
        wrapper = {find_on_path("strace"), "-f", "-o", "/dev/null", "-e", "trace=ftruncate",
                   "-e", "inject=ftruncate:delay_enter=" + slow_emptying};
    }
    if (c.phase == phase_at_signal::log_write) {
        // The second write to the log, the first being the page that fills the console.
        wrapper = {find_on_path("strace"), "-f", "-o", "/dev/null", "-P", log, "-e", "trace=write",
                   "-e", "inject=write:delay_enter=" + slow_log_write + ":when=2"};
    }
    if (as_init)
        wrapper.insert(wrapper.end(), pid_namespace().words.begin(), pid_namespace().words.end());
    if (c.timers == system_timers::refused) {
        const std::vector<std::string> limit = refused_timers();
        wrapper.insert(wrapper.end(), limit.begin(), limit.end());
    }
    if (c.late_reads) {
        const std::vector<std::string> late = late_reads();
        wrapper.insert(wrapper.end(), late.begin(), late.end());
    }
    live_run run(dir, log, c.inherited, wrapper, run_timeout_ms, c.input, c.errors);
    // The run is what the runner and the row say.
    ASSERT_GT(run.target(), 0) << "dualsink did not start under its wrappers";
    if (as_init) {
        ASSERT_EQ(namespace_pid_of(run.target()), 1) << "dualsink is not the namespace's init";
    }
    if (c.timers == system_timers::refused) {
        ASSERT_EQ(pending_signals_limit_of(run.target()), "0") << "dualsink runs with timers";
    }

    // To the phase of the row.
    const bool from_a_process = written_by_a_process(c.input);
    std::string before;
    std::string console_left;  // what the console holds, unread, at the end
    switch (c.phase) {
    case phase_at_signal::opening:
        wait_for_syscall(run.target(), {257, 56, 2});  // openat (x86-64, arm64), open
        break;
    case phase_at_signal::emptying:
        wait_for_syscall(run.target(), {77, 46});  // ftruncate (x86-64, arm64)
        break;
    case phase_at_signal::log_write: {
        // A page fills the console, a pipe cut down to hold just that; then a line, whose
        // write to the log is slowed. The signals come during it, after the run's last look
        // and before its write to the full console, which nothing but the run itself can end.
        const std::string page(4096, 'p');
        ASSERT_EQ(fcntl(run.console(), F_SETPIPE_SZ, static_cast<int>(page.size())),
                  static_cast<int>(page.size()))
            << std::strerror(errno);
        ASSERT_TRUE(write_all(run.input(), page));
        ASSERT_TRUE(wait_until([&] { return file_contents(log) == page; },
                               std::chrono::milliseconds(output_wait_ms)));
        wait_for_syscall(run.target(), {0, 63});  // read (x86-64, arm64): the page is out
        const std::string line = "after the page\n";
        ASSERT_TRUE(write_all(run.input(), line));
        wait_for_syscall(run.target(), {1, 64});  // write (x86-64, arm64)
        before = page + line;
        console_left = page;
        break;
    }
    case phase_at_signal::recording:
        if (!from_a_process) {
            // The console, which it fills, holds it up until the signal.
            ASSERT_EQ(read_within(run.console(), 4096, output_wait_ms).size(), 4096U);
        } else if (owes_a_message(c.errors)) {
            before = "before\n";
            ASSERT_TRUE(write_all(run.input(), before));
            ASSERT_TRUE(wait_until([&] { return file_contents(log) == before; },
                                   std::chrono::milliseconds(output_wait_ms)));
            // Past the second that the message waits for standard error during the run.
            std::this_thread::sleep_for(1500ms);
        } else {
            before = "before\n";
            ASSERT_TRUE(run.feed(before));
        }
        break;
    }

    steady::time_point last_sent;
    ASSERT_TRUE(send_all(run, c.signals, last_sent));
    if (c.errors == error_stream::owes_a_message)
        run.read_errors();

    std::string expected_log = before;
    if (c.end == run_end::immediately) {
        // At an end at once, standard error may still take what it owes for a second.
        auto latest = steady::duration(at_once);
        if (c.errors == error_stream::full_blocking)
            latest += time_bound(1000ms);
        const bool ended =
            wait_until([&] { return !running(run.target()); },
                       std::chrono::duration_cast<std::chrono::milliseconds>(latest));
        if (!ended)
            run.kill_all();
        // Only now is standard error read, whatever it made the run wait for.
        if (c.errors == error_stream::full_blocking)
            run.read_errors();
        run.end_input();
        EXPECT_TRUE(ended) << "the recording did not end in time; killed";
        if (ended) {
            EXPECT_GE(run.ended_at() - last_sent, steady::duration::zero());
            EXPECT_LT(run.ended_at() - last_sent, latest);
        }
    } else {
        // Still recording: what follows the signals reaches the log.
        const std::string after = "after\n";
        if (owes_a_message(c.errors)) {
            EXPECT_TRUE(write_all(run.input(), after));
        } else {
            EXPECT_TRUE(run.feed(after));
        }
        expected_log += after;
        // And the run goes on: a run that ends at once may still have taken a line that
        // was there, but not for long.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(running(run.target())) << "the recording ended before its input";
        const auto ended_input = run.end_input();
        EXPECT_GE(run.ended_at(), ended_input) << "the recording ended before its input";
        // A held SIGINT waits for the settle first (its own test).
        if (c.end == run_end::with_the_input && c.ending != SIGINT) {
            EXPECT_LT(run.ended_at() - ended_input, at_once);
        }
    }
    // Nothing is left of what came before, nor anything more; a file's or a device's bytes
    // only stopped coming.
    if (from_a_process && c.errors == error_stream::read) {
        EXPECT_EQ(run.console_rest(), console_left);
    }

    const int status = run.wait_status();
    if (c.ending == 0) {
        EXPECT_TRUE(exited_with(status, 0));
    } else if (as_init) {
        EXPECT_TRUE(exited_with(status, 128 + c.ending));
    } else {
        EXPECT_TRUE(killed_by(status, c.ending));
    }

    if (c.phase == phase_at_signal::opening) {
        // Nothing was taken: the FIFO is still there, nobody wrote into it.
        struct stat fifo {};
        EXPECT_EQ(stat(log.c_str(), &fifo), 0);
        EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    } else if (from_a_process) {
        EXPECT_EQ(file_contents(log), expected_log);
    } else {
        // Whatever it wrote before is an exact start of the input.
        const std::string logged = file_contents(log);
        const std::string input = c.input == input_kind::file ? file_input() : std::string(logged.size(), '\0');
        EXPECT_TRUE(logged.size() <= input.size() && input.compare(0, logged.size(), logged) == 0);
    }
    if (c.errors == error_stream::owes_a_message) {
        EXPECT_EQ(run.errors(), console_failed_message(std::strerror(EPIPE)));
    } else {
        // Read from the start, or full and given up: nothing came.
        EXPECT_EQ(run.errors(), "");
    }
}

// The rows. One rule for SIGINT and SIGTERM alike: the first is held and opens a window of a
// second; another of its kind within it is the same press (or stop), one a second or more
// after it ends the recording at once, by that signal, whatever came of the other kind in
// between. What is held ends the run at the end of its input, by the lowest-numbered signal
// that came. No row waits out a SIGTERM's grace: the suite's one real wait for it is
// TermGraceEndsTheRecordingAfterThirtySeconds, below, which runs every kind of grace side by
// side.
const std::vector<signal_case> signal_rows = {
    // Held to the end of the input, one signal or several.
    {.name = "InterruptHeldToTheEnd", .runs_as = runners::plain_and_init,
     .signals = {{SIGINT, 0ms}}, .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "HangUpHeldToTheEnd", .runs_as = runners::plain_and_init,
     .signals = {{SIGHUP, 0ms}}, .end = run_end::with_the_input, .ending = SIGHUP},
    {.name = "TermHeldToTheEnd", .runs_as = runners::plain_and_init,
     .signals = {{SIGTERM, 0ms}}, .end = run_end::with_the_input, .ending = SIGTERM},
    {.name = "QuickSecondInterruptIsTheSamePress", .signals = {{SIGINT, 0ms}, {SIGINT, 200ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "InterruptDuringTheGraceIsHeld", .signals = {{SIGTERM, 0ms}, {SIGINT, 200ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    // Two SIGTERMs within a second are one stop: a relayed copy of the one (sudo sends its
    // own 1 ms after the one it passed on) leaves the command's clean-up to the log. These
    // rows' first signal comes a moment after the line, once the run waits for more: one
    // taken only when the next woke the run would make the two one stop whatever the rule.
    {.name = "QuickSecondTermIsTheSameStop", .runs_as = runners::plain_and_init,
     .signals = {{SIGTERM, 100ms}, {SIGTERM, 200ms}}, .end = run_end::with_the_input,
     .ending = SIGTERM},
    {.name = "RelayedCopyOfATermIsTheSameStop", .runs_as = runners::plain_and_init,
     .signals = {{SIGTERM, 100ms}, {SIGTERM, 2ms}}, .end = run_end::with_the_input,
     .ending = SIGTERM},
    // The window of a Ctrl-C is its own: a SIGTERM neither closes nor opens it, before the
    // first Ctrl-C or after it.
    {.name = "QuickSecondInterruptDuringTheGraceIsTheSamePress",
     .signals = {{SIGTERM, 100ms}, {SIGINT, 200ms}, {SIGINT, 300ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "TermLeavesTheInterruptsWindowOpen",
     .signals = {{SIGINT, 100ms}, {SIGTERM, 100ms}, {SIGINT, 200ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "LowestNumberedEndsTheRun",
     .signals = {{SIGTERM, 0ms}, {SIGINT, 100ms}, {SIGHUP, 100ms}},
     .end = run_end::with_the_input, .ending = SIGHUP},
    // At once.
    {.name = "LateSecondInterruptEndsAtOnce", .runs_as = runners::plain_and_init,
     .signals = {{SIGINT, 0ms}, {SIGINT, 1300ms}}, .end = run_end::immediately, .ending = SIGINT},
    {.name = "LateSecondTermEndsAtOnce", .runs_as = runners::plain_and_init,
     .signals = {{SIGTERM, 0ms}, {SIGTERM, 1200ms}}, .end = run_end::immediately,
     .ending = SIGTERM},
    {.name = "LateSecondInterruptDuringTheGraceEndsAtOnce",
     .signals = {{SIGTERM, 0ms}, {SIGINT, 200ms}, {SIGINT, 1500ms}},
     .end = run_end::immediately, .ending = SIGINT},
    {.name = "LateSecondInterruptAcrossATermEndsAtOnce",
     .signals = {{SIGINT, 0ms}, {SIGTERM, 100ms}, {SIGINT, 1400ms}},
     .end = run_end::immediately, .ending = SIGINT},
    // Ctrl-\ as init, where its default action would not end the run (elsewhere it is left to
    // that action).
    {.name = "QuitEndsAtOnce", .runs_as = runners::init_only, .signals = {{SIGQUIT, 0ms}},
     .end = run_end::immediately, .ending = SIGQUIT},
    // The kind of input decides whether anything is held.
    {.name = "SocketHoldsInterrupt", .input = input_kind::socket, .signals = {{SIGINT, 0ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "SocketHoldsTerm", .input = input_kind::socket, .signals = {{SIGTERM, 0ms}},
     .end = run_end::with_the_input, .ending = SIGTERM},
    {.name = "FifoHoldsInterrupt", .input = input_kind::fifo, .signals = {{SIGINT, 0ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "FileInputEndsAtInterrupt", .input = input_kind::file, .signals = {{SIGINT, 0ms}},
     .end = run_end::immediately, .ending = SIGINT},
    {.name = "FileInputEndsAtTerm", .input = input_kind::file, .signals = {{SIGTERM, 0ms}},
     .end = run_end::immediately, .ending = SIGTERM},
    {.name = "DeviceInputEndsAtInterrupt", .input = input_kind::device,
     .runs_as = runners::plain_and_init, .signals = {{SIGINT, 0ms}}, .end = run_end::immediately,
     .ending = SIGINT},
    {.name = "DeviceInputEndsAtHangUp", .input = input_kind::device,
     .runs_as = runners::plain_and_init, .signals = {{SIGHUP, 0ms}}, .end = run_end::immediately,
     .ending = SIGHUP},
    {.name = "DeviceInputEndsAtTerm", .input = input_kind::device,
     .runs_as = runners::plain_and_init, .signals = {{SIGTERM, 0ms}},
     .end = run_end::immediately, .ending = SIGTERM},
    // What the parent left blocked is held, and unblocked: a second one still acts.
    {.name = "BlockedInterruptIsHeld", .inherited = {.blocked = {SIGINT}},
     .signals = {{SIGINT, 0ms}}, .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "BlockedHangUpIsHeld", .inherited = {.blocked = {SIGHUP}},
     .signals = {{SIGHUP, 0ms}}, .end = run_end::with_the_input, .ending = SIGHUP},
    {.name = "BlockedTermIsHeld", .inherited = {.blocked = {SIGTERM}},
     .signals = {{SIGTERM, 0ms}}, .end = run_end::with_the_input, .ending = SIGTERM},
    {.name = "BlockedTermLateSecondEndsAtOnce", .inherited = {.blocked = {SIGTERM}},
     .signals = {{SIGTERM, 0ms}, {SIGTERM, 1200ms}}, .end = run_end::immediately,
     .ending = SIGTERM},
    {.name = "BlockedInterruptLateSecondEndsAtOnce", .inherited = {.blocked = {SIGINT}},
     .signals = {{SIGINT, 0ms}, {SIGINT, 1300ms}}, .end = run_end::immediately, .ending = SIGINT},
    {.name = "PendingBlockedTermIsHeld",
     .inherited = {.blocked = {SIGTERM}, .pending = {SIGTERM}}, .signals = {},
     .end = run_end::with_the_input, .ending = SIGTERM},
    // The run's timer signal (the first real-time one) left blocked by the parent: the window
    // of a Ctrl-C still closes (the grace's end all the same: the grace's test).
    {.name = "BlockedTimerSignalLateSecondInterruptEndsAtOnce",
     .inherited = {.blocked = {SIGRTMIN}}, .signals = {{SIGINT, 0ms}, {SIGINT, 1500ms}},
     .end = run_end::immediately, .ending = SIGINT},
    // What the parent left ignored stays ignored; an alarm it left is none of the run's.
    {.name = "IgnoredSignalsLeaveNoTrace", .inherited = {.ignored = {SIGINT, SIGHUP, SIGTERM}},
     .signals = {{SIGINT, 0ms}, {SIGHUP, 0ms}, {SIGTERM, 0ms}}, .end = run_end::by_status},
    {.name = "PendingBlockedAlarmIsLeftAlone",
     .inherited = {.blocked = {SIGALRM}, .pending = {SIGALRM}}, .signals = {{0, 200ms}},
     .end = run_end::by_status},
    {.name = "BlockedAlarmThatFiresIsLeftAlone",
     .inherited = {.blocked = {SIGALRM}, .alarm_seconds = 1}, .signals = {{0, 1500ms}},
     .end = run_end::by_status},
    {.name = "BlockedAlarmThatFiresBesideAHeldInterrupt",
     .inherited = {.blocked = {SIGALRM}, .alarm_seconds = 1},
     .signals = {{SIGINT, 0ms}, {0, 1500ms}}, .end = run_end::with_the_input, .ending = SIGINT},
    // A message owed to standard error goes out before the end, whichever end it is; at an
    // end at once, standard error has a second for it.
    {.name = "OwedMessageBeforeAHeldInterrupt", .errors = error_stream::owes_a_message,
     .signals = {{SIGINT, 0ms}}, .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "OwedMessageBeforeALateSecondTerm", .errors = error_stream::owes_a_message,
     .signals = {{SIGTERM, 0ms}, {SIGTERM, 1200ms}}, .end = run_end::immediately,
     .ending = SIGTERM},
    {.name = "OwedMessageBeforeALateSecondInterrupt", .errors = error_stream::owes_a_message,
     .signals = {{SIGINT, 0ms}, {SIGINT, 1300ms}}, .end = run_end::immediately,
     .ending = SIGINT},
    {.name = "LateSecondTermCutsAWaitOnStandardError", .errors = error_stream::full_blocking,
     .signals = {{SIGTERM, 0ms}, {SIGTERM, 1200ms}}, .end = run_end::immediately,
     .ending = SIGTERM},
    // The open of a FIFO log waits for a reader; a signal ends the wait and the run, also one
    // that the parent left blocked.
    {.name = "InterruptEndsTheWaitForAFifoLog", .phase = phase_at_signal::opening,
     .runs_as = runners::plain_and_init, .signals = {{SIGINT, 0ms}}, .end = run_end::immediately,
     .ending = SIGINT},
    {.name = "TermEndsTheWaitForAFifoLog", .phase = phase_at_signal::opening,
     .runs_as = runners::plain_and_init, .signals = {{SIGTERM, 0ms}},
     .end = run_end::immediately, .ending = SIGTERM},
    {.name = "BlockedInterruptEndsTheWaitForAFifoLog", .phase = phase_at_signal::opening,
     .inherited = {.blocked = {SIGINT}}, .runs_as = runners::plain_and_init,
     .signals = {{SIGINT, 0ms}}, .end = run_end::immediately, .ending = SIGINT},
    {.name = "BlockedTermEndsTheWaitForAFifoLog", .phase = phase_at_signal::opening,
     .inherited = {.blocked = {SIGTERM}}, .runs_as = runners::plain_and_init,
     .signals = {{SIGTERM, 0ms}}, .end = run_end::immediately, .ending = SIGTERM},
    // Whatever the input: from a file or a device, which hold nothing, the blocked signal
    // still ends the wait.
    {.name = "BlockedInterruptEndsTheWaitForAFifoLogWithFileInput",
     .phase = phase_at_signal::opening, .input = input_kind::file,
     .inherited = {.blocked = {SIGINT}}, .runs_as = runners::plain_and_init,
     .signals = {{SIGINT, 0ms}}, .end = run_end::immediately, .ending = SIGINT},
    {.name = "BlockedTermEndsTheWaitForAFifoLogWithFileInput",
     .phase = phase_at_signal::opening, .input = input_kind::file,
     .inherited = {.blocked = {SIGTERM}}, .signals = {{SIGTERM, 0ms}},
     .end = run_end::immediately, .ending = SIGTERM},
    {.name = "BlockedInterruptEndsTheWaitForAFifoLogWithNullInput",
     .phase = phase_at_signal::opening, .input = input_kind::null_device,
     .inherited = {.blocked = {SIGINT}}, .signals = {{SIGINT, 0ms}},
     .end = run_end::immediately, .ending = SIGINT},
    {.name = "BlockedTermEndsTheWaitForAFifoLogWithNullInput",
     .phase = phase_at_signal::opening, .input = input_kind::null_device,
     .inherited = {.blocked = {SIGTERM}}, .runs_as = runners::plain_and_init,
     .signals = {{SIGTERM, 0ms}}, .end = run_end::immediately, .ending = SIGTERM},
    // The old log is emptied only once the signals are held.
    {.name = "InterruptWhileTheOldLogIsEmptiedIsHeld", .phase = phase_at_signal::emptying,
     .signals = {{SIGINT, 0ms}}, .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "TermWhileTheOldLogIsEmptiedIsHeld", .phase = phase_at_signal::emptying,
     .signals = {{SIGTERM, 0ms}}, .end = run_end::with_the_input, .ending = SIGTERM},
    // A signal that comes between two calls is taken all the same, though the call that
    // follows blocks: its window passes, and a late second Ctrl-C ends the run at once.
    // (strace hands the first one over only when the slowed write is done.)
    {.name = "LateSecondInterruptWhileTheLogIsWrittenEndsAtOnce",
     .phase = phase_at_signal::log_write, .signals = {{SIGINT, 0ms}, {SIGINT, 2000ms}},
     .end = run_end::immediately, .ending = SIGINT},
    // A signal that comes after the run's last look and before a read that blocks, the run
    // late by 50 ms, is taken at once all the same: its window passes, and a Ctrl-C a second
    // and a half after it ends the run at once. (Were it missed until the second woke the
    // run, the two would be one press, held.)
    {.name = "InterruptJustBeforeABlockingReadIsTaken", .late_reads = true,
     .signals = {{SIGINT, 25ms}, {SIGINT, 1500ms}}, .end = run_end::immediately,
     .ending = SIGINT},
    // The same where the system refuses a timer: the wait for input before each read lets the
    // signals in only inside it, so one that came just before it is still pending there.
    {.name = "InterruptJustBeforeTheWaitForInputIsTakenWithoutTimers",
     .timers = system_timers::refused, .late_reads = true,
     .signals = {{SIGINT, 25ms}, {SIGINT, 1500ms}},
     .end = run_end::immediately, .ending = SIGINT},
    // Without timers the rules are the same: the window, the grace and their ends.
    {.name = "InterruptHeldToTheEndWithoutTimers", .timers = system_timers::refused,
     .runs_as = runners::plain_and_init, .signals = {{SIGINT, 0ms}},
     .end = run_end::with_the_input, .ending = SIGINT},
    {.name = "LateSecondInterruptEndsAtOnceWithoutTimers", .timers = system_timers::refused,
     .runs_as = runners::plain_and_init, .signals = {{SIGINT, 0ms}, {SIGINT, 1500ms}},
     .end = run_end::immediately, .ending = SIGINT},
    {.name = "QuickSecondTermIsTheSameStopWithoutTimers", .timers = system_timers::refused,
     .signals = {{SIGTERM, 100ms}, {SIGTERM, 200ms}}, .end = run_end::with_the_input,
     .ending = SIGTERM},
    {.name = "LateSecondTermEndsAtOnceWithoutTimers", .timers = system_timers::refused,
     .runs_as = runners::plain_and_init, .signals = {{SIGTERM, 0ms}, {SIGTERM, 1200ms}},
     .end = run_end::immediately, .ending = SIGTERM},
    {.name = "LateSecondTermCutsAWaitOnStandardErrorWithoutTimers",
     .errors = error_stream::full_blocking, .timers = system_timers::refused,
     .signals = {{SIGTERM, 0ms}, {SIGTERM, 1200ms}}, .end = run_end::immediately,
     .ending = SIGTERM},
};

// The tests of `how`: every row that runs under it.
std::vector<table_run> runs_under(runner how)
{
    std::vector<table_run> runs;
    for (const signal_case& row : signal_rows) {
        const bool plain = row.runs_as != runners::init_only;
        const bool init = row.runs_as != runners::plain_only;
        if (how == runner::plain ? plain : init)
            runs.push_back({row, how});
    }
    return runs;
}

std::string row_name(const ::testing::TestParamInfo<table_run>& param_info)
{
    return param_info.param.row.name;
}

INSTANTIATE_TEST_SUITE_P(Plain, SignalTable, ::testing::ValuesIn(runs_under(runner::plain)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(NamespaceInit, SignalTable,
                         ::testing::ValuesIn(runs_under(runner::namespace_init)), row_name);

// ---------------------------------------------------------------------------------------------
// Beside the table: what a row's one sequence of signals cannot set up.

// After its input ended with a SIGTERM held, the run owes the console's failure to a full
// blocking standard error that nobody reads, and waits in that write; a second SIGTERM, more
// than a second after the first, ends that wait too: within the second that standard error
// has at an end at once, by SIGTERM.
TEST_F(DeferredSignals, LateSecondTermAfterTheInputEndsTheLastWaitOnStandardError)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(dir, log, {}, {}, run_timeout_ms, input_kind::pipe, error_stream::full_blocking);
    ASSERT_TRUE(write_all(run.input(), "before\n"));
    ASSERT_TRUE(wait_until([&] { return file_contents(log) == "before\n"; },
                           std::chrono::milliseconds(output_wait_ms)));
    ASSERT_TRUE(run.signal(SIGTERM));
    const auto first_sent = steady::now();
    ASSERT_TRUE(write_all(run.input(), "after\n"));
    ASSERT_TRUE(wait_until([&] { return file_contents(log) == "before\nafter\n"; },
                           std::chrono::milliseconds(output_wait_ms)));
    run.end_input();
    // The log closed, the run sits in its write to standard error.
    ASSERT_TRUE(wait_until([&] { return has_closed(run.target(), log); },
                           std::chrono::milliseconds(output_wait_ms)));
    wait_for_syscall(run.target(), {1, 64});  // write (x86-64, arm64)
    std::this_thread::sleep_until(first_sent + 1200ms);
    ASSERT_TRUE(running(run.target())) << "the run did not wait for standard error";
    const auto second_sent = steady::now();
    ASSERT_TRUE(run.signal(SIGTERM));
    const bool ended = wait_until([&] { return !running(run.target()); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      at_once + time_bound(1000ms)));
    if (!ended)
        run.kill_all();
    run.read_errors();
    EXPECT_TRUE(ended) << "the wait on standard error went on; killed";
    EXPECT_TRUE(killed_by(run.wait_status(), SIGTERM));
    EXPECT_LT(run.ended_at() - second_sent, at_once + time_bound(1000ms));
    EXPECT_EQ(file_contents(log), "before\nafter\n");
    // Full and given up: nothing came.
    EXPECT_EQ(run.errors(), "");
}

// A signal that the parent left blocked and already pending does not end the wait for a FIFO
// log's reader, as one sent during the wait does: the open waits for its reader, and then the
// signal is held like any other, and the run ends by it at the end of its input.
TEST_F(DeferredSignals, PendingBlockedSignalIsHeldPastTheWaitForAFifoLog)
{
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        scratch_dir dir;
        const std::string log = dir.file("log.fifo");
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0) << std::strerror(errno);
        live_run run(dir, log,
                     inherited_signals{.blocked = {signal_number}, .pending = {signal_number}});
        wait_for_syscall(run.target(), {257, 56, 2});  // openat (x86-64, arm64), open
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(running(run.target())) << "the pending signal ended the wait for a reader";
        unique_fd reader(open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(reader.get(), 0) << std::strerror(errno);
        ASSERT_TRUE(run.feed("one\n"));
        EXPECT_EQ(read_within(reader.get(), 4, output_wait_ms), "one\n");
        ASSERT_TRUE(run.feed("two\n"));
        run.end_input();
        EXPECT_EQ(run.console_rest(), "");
        EXPECT_TRUE(killed_by(run.wait_status(), signal_number));
        set_blocking(reader.get());
        EXPECT_EQ(read_to_end(reader.get()), "two\n");
        EXPECT_EQ(run.errors(), "");
    }
}

// The voluntary context switches of process `pid` so far, from /proc, or -1.
long voluntary_switches_of(pid_t pid)
{
    const std::string status = proc_file("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "\nvoluntary_ctxt_switches:";
    const std::size_t line = status.find(key);
    if (line == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + line + key.size(), nullptr, 10);
}

// A run held by a SIGTERM, its input open and silent, sleeps until its next deadline (the
// window's end, the grace's end) instead of waking on a tick: over 3 seconds it is woken a
// handful of times at the most, where a tick of a quarter second wakes it 12 times. The
// wakes are what /proc counts as the run's voluntary switches, which a loaded machine does
// not add to (it adds involuntary ones).
TEST_F(DeferredSignals, HeldRunSleepsUntilItsNextDeadline)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(dir, log);
    ASSERT_TRUE(run.feed("before\n"));
    ASSERT_TRUE(run.signal(SIGTERM));
    std::this_thread::sleep_for(200ms);
    const long before = voluntary_switches_of(run.target());
    ASSERT_GE(before, 0) << "/proc shows no voluntary_ctxt_switches";
    std::this_thread::sleep_for(3s);
    const long wakes = voluntary_switches_of(run.target()) - before;
    EXPECT_LE(wakes, 5) << "the held run woke " << wakes << " times in 3 s";
    ASSERT_TRUE(run.feed("after\n"));
    run.end_input();
    EXPECT_TRUE(killed_by(run.wait_status(), SIGTERM));
    EXPECT_EQ(file_contents(log), "before\nafter\n");
    EXPECT_EQ(run.errors(), "");
}

// ---------------------------------------------------------------------------------------------
// The settle in a shell's PID namespace.

// `unshare --pid --fork setsid sh -c 'cat | dualsink x.log'`: dualsink is the child of the
// namespace's init, a shell that leads dualsink's process group and waits for it. After a
// SIGINT to dualsink and the end of its input the run ends by SIGINT after its least settle,
// within 2 s instead of the settle's 10: the settle waits neither for that init nor for
// what a /proc that is not the namespace's own shows. That /proc is the outer one where
// unshare mounts none of its own (without --mount-proc): there, the numbers of the
// namespace's processes name others. The case that tells it makes the outer /proc one it
// controls: an outer namespace with a /proc of its own, whose init (a shell leading group 1
// there) has a helper in its group 1 that does not ignore SIGINT; the inner namespace's
// dualsink, whose own group is numbered 1 too, sees that /proc.
struct namespace_shell_case {
    const char* name;
    const char* outer_script;  // sh SCRIPT DUALSINK, from the scratch directory, its input ours
};

void PrintTo(const namespace_shell_case& c, std::ostream* os)
{
    *os << c.name;
}

// Whether a PID namespace with a /proc of its own can be made here: "" when it can, else why
// not. A chroot, as the fresh root's check runs the suite in, makes the namespace but not the
// mount namespace that --mount-proc needs.
const std::string& namespace_with_its_own_proc()
{
    static const std::string found = [] {
        if (!pid_namespace().unavailable.empty())
            return pid_namespace().unavailable;
        std::vector<std::string> words = pid_namespace().words;
        words.insert(words.end(), {"--mount-proc", "/bin/true"});
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int none[3] = {-1, -1, -1};
            set_standard_descriptors(none);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        if (pid < 0 || !exited_with(wait_status_of(pid), 0))
            return std::string("a PID namespace is made here, but no /proc of its own in it "
                               "(`unshare --pid --fork --mount-proc` failed: a chroot, say)");
        return std::string();
    }();
    return found;
}

class ShellInANamespace : public DeferredSignals,
                          public ::testing::WithParamInterface<namespace_shell_case> {
protected:
    void SetUp() override
    {
        if (!namespace_with_its_own_proc().empty())
            GTEST_SKIP() << namespace_with_its_own_proc();
    }
};

// The inner pipeline, the same in every case: its shell writes how dualsink ended.
constexpr const char* namespace_pipeline = "cat | \"$1\" x.log; echo $? > status\n";

TEST_P(ShellInANamespace, SettleEndsAfterItsLeastTime)
{
    const namespace_shell_case& c = GetParam();
    ASSERT_NE(find_on_path("setsid"), "");
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("pipeline.sh"), namespace_pipeline));
    ASSERT_TRUE(write_file(dir.file("outer.sh"), c.outer_script));
    // unshare as a wrapper: it runs `setsid sh outer.sh DUALSINK`, the shell leading a process
    // group and a session of its own, in the new namespace.
    std::vector<std::string> wrapper = pid_namespace().words;
    wrapper.insert(wrapper.end(),
                   {"--mount-proc", find_on_path("setsid"), "/bin/sh", dir.file("outer.sh")});
    pipe_ends input = make_pipe();
    pipe_ends console = make_pipe();
    pipe_ends errors = make_pipe();
    const pid_t pid = start_dualsink_in_own_group({}, input.read.get(), console.write.get(),
                                                  errors.write.get(), wrapper);
    child_watch watch(pid, run_timeout_ms);
    input.read.reset();
    console.write.reset();
    errors.write.reset();
    ASSERT_TRUE(write_all(input.write.get(), "before\n"));
    ASSERT_EQ(read_within(console.read.get(), 7, output_wait_ms), "before\n");
    // dualsink, the descendant that runs it.
    pid_t recorder = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> family = {pid};
            for (std::size_t i = 0; i < family.size(); ++i) {
                if (program_of(family[i]) == dualsink_path() && running(family[i]))
                    recorder = family[i];
                for (const pid_t child : children_of(family[i]))
                    family.push_back(child);
            }
            return recorder > 0;
        },
        std::chrono::milliseconds(output_wait_ms)));
    ASSERT_EQ(kill(recorder, SIGINT), 0);
    ASSERT_TRUE(write_all(input.write.get(), "after\n"));
    ASSERT_EQ(read_within(console.read.get(), 6, output_wait_ms), "after\n");
    input.write.reset();
    const auto ended_input = steady::now();
    const bool ended = wait_until([&] { return !running(recorder); },
                                  std::chrono::milliseconds(output_wait_ms + 2000));
    const auto ended_at = steady::now();
    EXPECT_TRUE(ended) << "dualsink was still running";
    EXPECT_GE(ended_at - ended_input, least_settle);
    EXPECT_LT(ended_at - ended_input, time_bound(2000ms)) << "the settle waited for more";
    EXPECT_TRUE(exited_with(watch.wait_status(), 0));
    EXPECT_EQ(read_to_end(console.read.get()), "");
    EXPECT_EQ(file_contents(dir.file("status")), "130\n") << "dualsink did not die of SIGINT";
    EXPECT_EQ(file_contents(dir.file("x.log")), "before\nafter\n");
    EXPECT_EQ(read_to_end(errors.read.get()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellInANamespace,
    ::testing::Values(
        // The namespace with its own /proc: dualsink's parent, the init, is process 1 there.
        namespace_shell_case{"ChildOfTheNamespacesInit",
                             "cd \"${0%/*}\" || exit\n"
                             "exec sh pipeline.sh \"$1\"\n"},
        // A namespace inside it, without a /proc of its own: the outer /proc, in which group 1
        // is the outer init's, with a helper that does not ignore SIGINT.
        namespace_shell_case{
            "OuterProcOfAnotherNamespace",
            "cd \"${0%/*}\" || exit\n"
            "env --default-signal=INT sleep 60 </dev/null >/dev/null 2>&1 &\n"
            "unshare --pid --fork setsid sh pipeline.sh \"$1\"\n"
            "kill $!\n"}),
    [](const ::testing::TestParamInfo<namespace_shell_case>& param_info) {
        return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// The settle after an interrupt.

// After its input ends with a SIGINT held, dualsink lives on for its settle time (250 ms)
// before it dies of the signal, so that the shell has reaped the logged command first and a
// script stops whatever the command did with the interrupt.
TEST_F(DeferredSignals, InterruptedRunSettlesBeforeItsEnd)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run run(dir, log);
    ASSERT_TRUE(run.feed("before\n"));
    ASSERT_TRUE(run.signal(SIGINT));
    ASSERT_TRUE(run.feed("after\n"));
    const auto ended_input = run.end_input();
    EXPECT_EQ(run.console_rest(), "");
    EXPECT_TRUE(killed_by(run.wait_status(), SIGINT));
    EXPECT_GE(run.ended_at() - ended_input, least_settle);
    EXPECT_LT(run.ended_at() - ended_input, at_once);
    EXPECT_EQ(file_contents(log), "before\nafter\n");
}

// The logged command of the settle's scripts: it prints a line every 50 ms, and on an interrupt
// prints its clean-up to standard error over a second and a half and exits 1.
constexpr const char* settle_job_py = "import sys, time\n"
                                      "n = 0\n"
                                      "try:\n"
                                      "    while True:\n"
                                      "        n += 1\n"
                                      "        print(f'working {n}', flush=True)\n"
                                      "        time.sleep(0.05)\n"
                                      "except KeyboardInterrupt:\n"
                                      "    for i in range(1, 4):\n"
                                      "        time.sleep(0.5)\n"
                                      "        print(f'cleanup {i}', file=sys.stderr, flush=True)\n"
                                      "sys.exit(1)\n";

// `python3 job.py | grep --line-buffered . | dualsink -q g.log; echo "step 2"` in a script,
// interrupted as a terminal's Ctrl-C does it (SIGINT to the job's process group): grep dies at
// once and ends dualsink's input while the command, which catches the interrupt, still prints
// its clean-up for a second and a half and exits 1. dualsink waits for it, a process of its
// job that the interrupt reached, and then dies of the interrupt, the last of the job: bash
// stops the script. Were dualsink to die first, bash would reap the command last, see it exit
// normally and go on with "step 2". So in jobs of every shape, also where the command is no
// child of dualsink's parent, or one among a thousand: dualsink waits for the processes of its
// process group that the interrupt reached, whoever their parent, and never for the shells that
// wait for it.
struct settle_case {
    const char* name;
    const char* script;  // bash -c SCRIPT bash DIRECTORY DUALSINK
    int bound_ms;        // before time_bound_ms: how long the script may take to start and end
};

void PrintTo(const settle_case& c, std::ostream* os)
{
    *os << c.name;
}

class SettleInAJob : public DeferredSignals, public ::testing::WithParamInterface<settle_case> {};

// Kills a process group when it goes out of scope: what a script left behind, if the test
// ends early too.
struct group_killer {
    pid_t group;
    explicit group_killer(pid_t leader) : group(leader) {}
    group_killer(const group_killer&) = delete;
    group_killer& operator=(const group_killer&) = delete;
    ~group_killer() { (void)kill(-group, SIGKILL); }
};

TEST_P(SettleInAJob, ScriptStopsOnceTheCommandHasCleanedUp)
{
    ASSERT_NE(find_on_path("python3"), "");
    ASSERT_NE(find_on_path("grep"), "");
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("job.py"), settle_job_py));
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        setpgid(0, 0);
        const int wanted[3] = {-1, out.write.get(), err.write.get()};
        set_standard_descriptors(wanted);
        for (const int signal_number : {SIGINT, SIGPIPE})
            ::signal(signal_number, SIG_DFL);
        execl("/bin/bash", "bash", "-c", GetParam().script, "bash", dir.path().c_str(),
              dualsink_path(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(shell, shell);
    const int script_timeout_ms = time_bound_ms(GetParam().bound_ms);
    child_watch watch(shell, script_timeout_ms);
    const group_killer leftovers{shell};
    out.write.reset();
    err.write.reset();
    ASSERT_TRUE(wait_until([&] { return file_contents(dir.file("g.log")).find("working 3\n") != std::string::npos; },
                           std::chrono::milliseconds(script_timeout_ms)));
    ASSERT_EQ(kill(-shell, SIGINT), 0);
    EXPECT_TRUE(killed_by(watch.wait_status(), SIGINT)) << "the script went on after the interrupt";
    EXPECT_EQ(read_to_end(out.read.get()), "");
    EXPECT_EQ(read_to_end(err.read.get()), "cleanup 1\ncleanup 2\ncleanup 3\n");
    // What reached the log before the interrupt is there in whole lines.
    const std::string log = file_contents(dir.file("g.log"));
    EXPECT_EQ(log.substr(0, 10), "working 1\n");
    EXPECT_TRUE(log.ends_with('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SettleInAJob,
    ::testing::Values(
        // The pipeline alone: the command is a child of dualsink's parent.
        settle_case{"BehindAFilter",
                    "cd \"$1\" && python3 job.py | grep --line-buffered . | \"$2\" -q g.log\n"
                    "echo \"step 2\"\n",
                    20000},
        // 1500 background helpers (SIGINT ignored, as a script's background has it) before the
        // pipeline: the shell's list of its children is long, the pipeline's processes last.
        settle_case{"BehindFifteenHundredHelpers",
                    "cd \"$1\" || exit\n"
                    "for i in $(seq 1500); do sleep 100 >/dev/null 2>&1 & done\n"
                    "python3 job.py | grep --line-buffered . | \"$2\" -q g.log\n"
                    "echo \"step 2\"\n",
                    // Forking 1500 helpers takes a loaded machine well over ten seconds.
                    60000},
        // dualsink inside a group: its parent is a subshell, whose only child it is, and
        // which waits for it.
        settle_case{"InsideABraceGroup",
                    "cd \"$1\" && python3 job.py | grep --line-buffered . | "
                    "{ \"$2\" -q g.log; true; }\n"
                    "echo \"step 2\"\n",
                    60000},
        // The same in a subshell.
        settle_case{"InsideASubshell",
                    "cd \"$1\" && python3 job.py | grep --line-buffered . | "
                    "( \"$2\" -q g.log; true )\n"
                    "echo \"step 2\"\n",
                    60000},
        // The pipeline run by sh -c under another program, which waits for it in the job's
        // process group: dualsink's parent is sh, and its ancestors are sh, timeout and bash.
        settle_case{"UnderShCUnderTimeout",
                    "cd \"$1\" && timeout --foreground 60 sh -c "
                    "'python3 job.py | grep --line-buffered . | \"$0\" -q g.log' \"$2\"\n"
                    "echo \"step 2\"\n",
                    60000}),
    [](const ::testing::TestParamInfo<settle_case>& param_info) {
        return std::string(param_info.param.name);
    });

// The suite's one wait for a whole grace, shared by every run that needs it, side by side
// (each kind of grace would otherwise cost its own 30 seconds): a SIGTERM to dualsink alone
// ends the recording by SIGTERM when its 30 seconds are over, whether the producer is silent
// or keeps writing, also when the parent left SIGALRM or the run's own timer signal (the first
// real-time one) blocked, and where the system refuses it its timers (prlimit --sigpending=0);
// as a PID namespace's init it exits with 143 then. Once the input has ended, the grace's end
// no longer decides the signal: a SIGINT 21 s after the SIGTERM, the input ending at 29.8 s,
// ends the run by SIGINT after its settle, though that settle ends past the 30 s. And signals
// inherited ignored stay ignored and leave no trace, even past the grace: that run records on
// and ends with status 0.
TEST_F(DeferredSignals, TermGraceEndsTheRecordingAfterThirtySeconds)
{
    ASSERT_NE(find_on_path("prlimit"), "") << "prlimit (util-linux) is not on PATH";
    ASSERT_EQ(timers_under_the_limit(), "") << "no way here to refuse dualsink its timers";
    scratch_dir dir;
    const int grace_timeout_ms = time_bound_ms(60000);
    live_run silent(dir, dir.file("silent.log"), {}, {}, grace_timeout_ms);
    live_run writing(dir, dir.file("writing.log"), inherited_signals{.blocked = {SIGALRM}}, {},
                     grace_timeout_ms);
    live_run timer_blocked(dir, dir.file("timer_blocked.log"),
                           inherited_signals{.blocked = {SIGRTMIN}}, {}, grace_timeout_ms);
    live_run timerless(dir, dir.file("timerless.log"), {}, refused_timers(), grace_timeout_ms);
    live_run crossing(dir, dir.file("crossing.log"), {}, {}, grace_timeout_ms);
    live_run ignoring(dir, dir.file("ignoring.log"),
                      inherited_signals{.ignored = {SIGINT, SIGHUP, SIGTERM}}, {},
                      grace_timeout_ms);
    // As init, where a namespace can be made; the rest of the test holds without it.
    std::unique_ptr<live_run> init;
    if (pid_namespace().unavailable.empty()) {
        init = std::make_unique<live_run>(dir, dir.file("init.log"), inherited_signals{},
                                          pid_namespace().words, grace_timeout_ms);
    } else {
        std::cout << "[ NOTE ] not run as a namespace's init: " << pid_namespace().unavailable
                  << "\n";
    }
    ASSERT_EQ(pending_signals_limit_of(timerless.target()), "0") << "dualsink runs with timers";
    if (init) {
        ASSERT_EQ(namespace_pid_of(init->target()), 1) << "dualsink is not the namespace's init";
    }
    // The runs that end at the grace's end, their producers silent but for their first line.
    std::vector<live_run*> silent_ones = {&silent, &timer_blocked, &timerless};
    if (init)
        silent_ones.push_back(init.get());
    for (live_run* run : silent_ones)
        ASSERT_TRUE(run->feed("one\n"));
    ASSERT_TRUE(writing.feed("start\n"));
    ASSERT_TRUE(crossing.feed("before\n"));
    ASSERT_TRUE(ignoring.feed("one\n"));
    std::map<live_run*, steady::time_point> sent;
    for (live_run* run : silent_ones) {
        ASSERT_TRUE(run->signal(SIGTERM));
        sent[run] = steady::now();
    }
    ASSERT_TRUE(writing.signal(SIGTERM));
    sent[&writing] = steady::now();
    ASSERT_TRUE(crossing.signal(SIGTERM));
    const auto crossing_sent = steady::now();
    for (const int signal_number : {SIGINT, SIGHUP, SIGTERM})
        ASSERT_TRUE(ignoring.signal(signal_number));
    // A tick every 50 ms until the write fails, the recorder gone.
    std::atomic<int> ticks{0};
    std::thread producer([&] {
        while (write_all(writing.input(), "tick\n")) {
            ++ticks;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::string writing_console = "start\n";
    std::thread console_reader([&] { writing_console += writing.console_rest(); });
    // The crossing run: a Ctrl-C 21 s into the grace, a line after it, and the input's end at
    // 29.8 s, when the least settle (a quarter second) takes the run past the grace's end.
    bool crossing_fed = false;
    steady::time_point crossing_input_ended{};
    std::thread crossing_job([&] {
        std::this_thread::sleep_until(crossing_sent + 21s);
        if (!crossing.signal(SIGINT))
            return;
        crossing_fed = crossing.feed("after\n");
        std::this_thread::sleep_until(crossing_sent + 29800ms);
        crossing_input_ended = crossing.end_input();
    });

    for (live_run* run : silent_ones) {
        if (run == init.get()) {
            EXPECT_TRUE(exited_with(run->wait_status(), 128 + SIGTERM)) << "as init";
        } else {
            EXPECT_TRUE(killed_by(run->wait_status(), SIGTERM))
                << (run == &silent          ? "silent producer"
                    : run == &timer_blocked ? "the timer signal blocked"
                                            : "without timers");
        }
    }
    EXPECT_TRUE(killed_by(writing.wait_status(), SIGTERM)) << "writing producer";
    producer.join();
    console_reader.join();
    crossing_job.join();
    // The alarm counts whole seconds.
    for (const auto& [run, when] : sent) {
        EXPECT_GE(run->ended_at() - when, term_grace - 1s);
        EXPECT_LT(run->ended_at() - when, term_grace + at_once);
    }
    for (live_run* run : silent_ones)
        EXPECT_EQ(run->console_rest(), "");
    for (const char* name : {"silent.log", "timer_blocked.log", "timerless.log"})
        EXPECT_EQ(file_contents(dir.file(name)), "one\n") << name;
    if (init) {
        EXPECT_EQ(file_contents(dir.file("init.log")), "one\n");
    }
    // Nothing of the recorder is left reading: the silent producer's next line, written with
    // SIGPIPE at its default as a shell's command has it, kills it by a broken pipe.
    const pid_t late_producer = fork();
    ASSERT_GE(late_producer, 0);
    if (late_producer == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        const ssize_t written = write(silent.input(), "two\n", 4);
        _exit(written == 4 ? 0 : 1);
    }
    EXPECT_TRUE(killed_by(wait_status_of(late_producer), SIGPIPE)) << "the silent producer";
    // Every tick that went in before the end is in the log, as on the console.
    const std::string writing_log = file_contents(dir.file("writing.log"));
    EXPECT_GT(ticks.load(), 100);
    EXPECT_EQ(writing_log, writing_console);
    std::string expected = "start\n";
    while (expected.size() < writing_log.size())
        expected += "tick\n";
    EXPECT_EQ(writing_log, expected);

    // The crossing run ended by the Ctrl-C, after its settle, past the grace's end. Were the
    // test's thread so late that the input ended only once the grace was over, the run would
    // rightly end by SIGTERM: that is said, not taken for the run's fault.
    EXPECT_TRUE(crossing_fed) << "the crossing run took no line after its Ctrl-C";
    EXPECT_LT(crossing_input_ended - crossing_sent, 29900ms)
        << "the test ended the crossing run's input late";
    EXPECT_TRUE(killed_by(crossing.wait_status(), SIGINT)) << "the settle across the grace's end";
    EXPECT_GE(crossing.ended_at() - crossing_input_ended, least_settle);
    EXPECT_GT(crossing.ended_at() - crossing_sent, term_grace);
    EXPECT_EQ(crossing.console_rest(), "");
    EXPECT_EQ(file_contents(dir.file("crossing.log")), "before\nafter\n");

    // The ignoring run outlived the grace and records on.
    EXPECT_TRUE(ignoring.feed("two\n"));
    ignoring.end_input();
    EXPECT_EQ(ignoring.console_rest(), "");
    EXPECT_TRUE(exited_with(ignoring.wait_status(), 0));
    EXPECT_EQ(file_contents(dir.file("ignoring.log")), "one\ntwo\n");
    std::vector<live_run*> all = {&silent, &writing, &timer_blocked, &timerless, &crossing,
                                  &ignoring};
    if (init)
        all.push_back(init.get());
    for (live_run* run : all)
        EXPECT_EQ(run->errors(), "");
}

// ---------------------------------------------------------------------------------------------
// A log belongs to one run.

// A second run on a log that a running dualsink holds fails to open it (EBUSY, status 1),
// while its console copy goes on, and leaves the first run's log alone; once the first run has
// ended, a run takes the log normally.
TEST_F(DeferredSignals, HeldLogFailsASecondRun)
{
    scratch_dir dir;
    const std::string log = dir.file("job.log");
    live_run first(dir, log);
    ASSERT_TRUE(first.feed("first\n"));
    const recorded_run second = run_dualsink({.args = {log}, .input = "second\n"});
    EXPECT_TRUE(exited_with(second.wait_status, 1));
    EXPECT_EQ(second.err, open_failed_message(log, std::strerror(EBUSY)));
    EXPECT_EQ(second.out, "second\n");
    EXPECT_EQ(file_contents(log), "first\n");
    EXPECT_TRUE(first.feed("more\n"));
    first.end_input();
    EXPECT_EQ(first.console_rest(), "");
    EXPECT_TRUE(exited_with(first.wait_status(), 0));
    EXPECT_EQ(file_contents(log), "first\nmore\n");
    EXPECT_EQ(first.errors(), "");

    const recorded_run third = run_dualsink({.args = {log}, .input = "third\n"});
    EXPECT_TRUE(exited_with(third.wait_status, 0));
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(file_contents(log), "third\n");
}

// Devices and FIFOs are never locked: two runs at once on /dev/null, or on one FIFO with one
// reader, both work.
TEST_F(DeferredSignals, DevicesAndFifosAreNeverLocked)
{
    scratch_dir dir;
    const std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // The reader is there before either run opens the FIFO, so neither open waits.
    unique_fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    for (const std::string& log : {std::string("/dev/null"), fifo}) {
        SCOPED_TRACE(log);
        live_run first(dir, log);
        ASSERT_TRUE(first.feed("first\n"));
        const recorded_run second = run_dualsink({.args = {log}, .input = "second\n"});
        EXPECT_TRUE(exited_with(second.wait_status, 0));
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.out, "second\n");
        first.end_input();
        EXPECT_TRUE(exited_with(first.wait_status(), 0));
        EXPECT_EQ(first.errors(), "");
    }
    EXPECT_EQ(read_within(reader.get(), 13, output_wait_ms), "first\nsecond\n");
}

// `timeout 2 sh -c './job.sh | dualsink -q t.log'` returns 124 at once, while dualsink goes on
// recording the job's clean-up of about 3 seconds; `echo retry | dualsink -q t.log` right after
// fails with the busy message and status 1, and t.log ends up exactly the first run's output
// (no "retry", no NUL bytes). The leftover recorder, orphaned when timeout's shell died, comes
// to the test, which sees it die of the SIGTERM at the end of its input. The job's shell may
// report its own children killed by timeout's SIGTERM ("Terminated"): that goes nowhere, so that
// standard error holds dualsink's words alone.
TEST_F(DeferredSignals, LeftoverRecorderKeepsItsLogFromARetry)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    ASSERT_NE(find_on_path("timeout"), "");
    scratch_dir dir;
    {
        unique_fd job(open(dir.file("job.sh").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_GE(job.get(), 0);
        ASSERT_TRUE(write_all(
            job.get(), "#!/bin/sh\n"
                       "trap 'i=1; while [ $i -le 30 ]; do echo \"cleanup $i\"; i=$((i+1)); "
                       "sleep 0.1; done; echo \"cleanup done\"; exit 0' TERM\n"
                       "i=0\n"
                       "while :; do i=$((i+1)); echo \"working $i\"; sleep 0.1 & wait $!; done\n"));
    }
    const std::string script =
        "timeout 2 sh -c './job.sh 2>/dev/null | \"$DUALSINK\" -q t.log'; echo \"timeout=$?\"\n"
        "echo retry | \"$DUALSINK\" -q t.log; echo \"retry=$?\"\n";
    // The test's environment and DUALSINK, made before the fork.
    std::string dualsink_variable = std::string("DUALSINK=") + dualsink_path();
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.push_back(*entry);
    environment.push_back(dualsink_variable.data());
    environment.push_back(nullptr);
    const char* const argv[] = {"bash", "-c", script.c_str(), nullptr};
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        const int wanted[3] = {-1, out.write.get(), err.write.get()};
        set_standard_descriptors(wanted);
        ::signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        execve("/bin/bash", const_cast<char* const*>(argv), environment.data());
        _exit(127);
    }
    out.write.reset();
    err.write.reset();
    const int shell_status = wait_status_of(shell);
    const auto shell_ended = steady::now();
    EXPECT_TRUE(exited_with(shell_status, 0));
    // Still there, as the shell's orphans: the recorder and the job.
    std::map<pid_t, std::string> orphans;
    for (const pid_t pid : children_of(getpid()))
        orphans[pid] = command_line_of(pid);
    pid_t recorder = -1;
    for (const auto& [pid, command] : orphans) {
        if (command.find(dualsink_path()) != std::string::npos)
            recorder = pid;
    }
    EXPECT_GT(recorder, 0) << "the first run's recorder had ended when the retry ran";
    const std::string shown = read_until_within(out.read.get(), "retry=1\n", output_wait_ms);
    EXPECT_EQ(shown, "timeout=124\nretry=1\n");
    for (const auto& [pid, command] : orphans) {
        const int status = wait_status_of(pid);
        if (pid == recorder) {
            EXPECT_TRUE(killed_by(status, SIGTERM)) << command;
        }
    }
    EXPECT_LT(steady::now() - shell_ended, time_bound(10000ms));
    EXPECT_EQ(read_to_end(err.read.get()), open_failed_message("t.log", std::strerror(EBUSY)));
    const std::string log = file_contents(dir.file("t.log"));
    std::string expected;
    for (int i = 1; expected.size() < log.size(); ++i) {
        const std::string line = "working " + std::to_string(i) + "\n";
        if (log.compare(expected.size(), line.size(), line) != 0)
            break;
        expected += line;
    }
    EXPECT_GE(expected.size(), 10U) << log;
    for (int i = 1; i <= 30; ++i)
        expected += "cleanup " + std::to_string(i) + "\n";
    expected += "cleanup done\n";
    EXPECT_EQ(log, expected);
}

}  // namespace
