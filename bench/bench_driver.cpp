// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Measures dualsink against reference_copy, the least program that does the same copy, and
// prints the results as a Markdown table followed by the targets and whether they hold.
//
//     bench_driver --dualsink PATH --reference PATH --launcher PATH [--quick] [--pairs N]
//                  [--dir DIR] [--only LETTERS] [--reference-name NAME]
//
// Every scenario runs the two programs as pairs, alternating which one goes first, and takes
// the median of the per-pair wall-time ratios, so that what the machine does meanwhile hits
// both sides alike. System calls are counted in a separate run under strace, never in a timed
// one. --quick shrinks every size so that the whole table takes a few seconds; its figures
// say nothing about speed. --only runs the scenarios of the given letters, e.g. --only ad.
// --reference-name names the second program in the table, for instance when it is another
// build of dualsink.
//
// The driver also serves as the producer and the consumer of the pipe scenarios, when started
// as `bench_driver --produce BYTES PIECE` or `bench_driver --consume BYTES`.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t gib = 1024 * mib;
constexpr std::size_t chunk_size = 65536;

// Files of the run, removed at the end, on SIGINT/SIGTERM and when the driver gives up.
struct Scratch {
    std::string dir;
    std::string input;
    std::string log;
    std::string counts;
};
Scratch scratch;

void remove_scratch()
{
    if (scratch.dir.empty())
        return;
    unlink(scratch.input.c_str());
    unlink(scratch.log.c_str());
    unlink(scratch.counts.c_str());
    rmdir(scratch.dir.c_str());
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
    remove_scratch();
    std::exit(2);
}

[[noreturn]] void fail_errno(const std::string& what)
{
    fail(what + ": " + std::strerror(errno));
}

// Writes all `count` bytes at `bytes` to `fd`. Returns false on a failed write.
bool write_whole(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// Producer mode: writes `bytes` bytes of 100-byte text lines to standard output, `piece`
// bytes per write. Returns the exit status.
int produce(std::uint64_t bytes, std::size_t piece)
{
    static char buffer[chunk_size];
    for (std::size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = i % 100 == 99 ? '\n' : static_cast<char>('a' + i % 26);
    if (piece == 0 || piece > sizeof buffer)
        return 2;
    // Whole pieces are taken from the start of the buffer so that every write of 100 bytes
    // is one line.
    const std::size_t per_fill = sizeof buffer / piece * piece;
    while (bytes > 0) {
        const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(per_fill, bytes));
        for (std::size_t offset = 0; offset < fill; offset += piece) {
            const std::size_t size = std::min(piece, fill - offset);
            if (!write_whole(STDOUT_FILENO, buffer + offset, size))
                return 1;
        }
        bytes -= fill;
    }
    return 0;
}

// Consumer mode: reads standard input to its end. Returns 0 when exactly `expected` bytes
// arrived, so that a pipe scenario that lost data cannot pass for a fast one.
int consume(std::uint64_t expected)
{
    static char buffer[chunk_size];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        total += static_cast<std::uint64_t>(count);
    }
    return total == expected ? 0 : 1;
}

struct Options {
    std::string dualsink;
    std::string reference;
    std::string reference_name = "reference";
    std::string launcher;
    std::string self;
    std::string dir = "/dev/shm";
    std::string only;  // scenario letters to run; empty for all
    int pairs = 15;
    bool quick = false;
};

enum class Input { regular_file, empty, pipe };
enum class Output { dev_null, consumer };

struct Scenario {
    std::string name;
    std::string setup;       // one line for the notes under the table
    Input input = Input::pipe;
    std::uint64_t bytes = 0;
    std::size_t piece = chunk_size;  // bytes per write of the producer
    Output output = Output::dev_null;
    bool log_on_tmpfs = true;        // otherwise the log is /dev/null
    long repeat = 1;                 // runs per sample, one after the other
    int pairs = 15;
    bool warm_up = true;
    std::optional<double> ratio_target;
};

void on_signal(int signal_number)
{
    remove_scratch();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Opens `path` with `flags`, or ends the driver.
int open_or_fail(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        fail_errno("open " + path);
    return fd;
}

std::array<int, 2> pipe_or_fail()
{
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0)
        fail_errno("pipe2");
    return ends;
}

// Starts `arguments` with `in`, `out` and, when not negative, `fd3` as its descriptors 0, 1
// and 3; every other descriptor of ours is close-on-exec. Returns the child's process id.
pid_t spawn(const std::vector<std::string>& arguments, int in, int out, int fd3 = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        fail_errno("spawn " + arguments[0]);
    }
    return child;
}

// Waits for `child`. Returns true when it exited with status 0.
bool wait_success(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            fail_errno("waitpid");
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Sample {
    double wall_seconds = 0;  // per run
    double cpu_seconds = 0;   // per run
};

struct Memory {
    long exit_kib = 0;  // exact, from the page tables as the program exits
    long peak_kib = 0;  // ru_maxrss
};

// Runs `command` (the measured program and its log path, possibly behind strace) under the
// launcher in the set-up of `scenario`: input from the regular file, /dev/null or a producer,
// output to /dev/null or a consumer. Returns the fields of the launcher's result line: wall
// ns, user us, system us; or, with `memory`, KiB at exit and peak KiB.
std::vector<long long> run_setup(const Options& options, const Scenario& scenario,
                                 const std::vector<std::string>& command, bool memory = false)
{
    unlink(scratch.log.c_str());

    std::vector<pid_t> helpers;
    int in = -1;
    switch (scenario.input) {
    case Input::regular_file:
        in = open_or_fail(scratch.input, O_RDONLY);
        break;
    case Input::empty:
        in = open_or_fail("/dev/null", O_RDONLY);
        break;
    case Input::pipe: {
        const auto ends = pipe_or_fail();
        const int null_in = open_or_fail("/dev/null", O_RDONLY);
        helpers.push_back(spawn({options.self, "--produce", std::to_string(scenario.bytes),
                                 std::to_string(scenario.piece)},
                                null_in, ends[1]));
        close(null_in);
        close(ends[1]);
        in = ends[0];
        break;
    }
    }
    int out = -1;
    if (scenario.output == Output::consumer) {
        const auto ends = pipe_or_fail();
        const int null_out = open_or_fail("/dev/null", O_WRONLY);
        helpers.push_back(
            spawn({options.self, "--consume", std::to_string(scenario.bytes)}, ends[0], null_out));
        close(null_out);
        close(ends[0]);
        out = ends[1];
    } else {
        out = open_or_fail("/dev/null", O_WRONLY);
    }

    const auto result = pipe_or_fail();
    std::vector<std::string> launch = {
        options.launcher, "3", memory ? "memory" : std::to_string(scenario.repeat)};
    launch.insert(launch.end(), command.begin(), command.end());
    const pid_t launcher = spawn(launch, in, out, result[1]);
    close(in);
    close(out);
    close(result[1]);

    std::string line;
    char buffer[256];
    for (;;) {
        const ssize_t count = read(result[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(count));
    }
    close(result[0]);
    const bool launched = wait_success(launcher);
    bool helpers_ok = true;
    for (const pid_t helper : helpers)
        helpers_ok = wait_success(helper) && helpers_ok;

    std::vector<long long> fields;
    const char* cursor = line.c_str();
    for (;;) {
        char* end = nullptr;
        const long long field = std::strtoll(cursor, &end, 10);
        if (end == cursor)
            break;
        fields.push_back(field);
        cursor = end;
    }
    const std::size_t expected_fields = memory ? 3 : 4;
    if (!launched || fields.size() != expected_fields)
        fail("the launcher failed in scenario " + scenario.name + " for " + command[0]);
    const long long failed = fields.back();
    fields.pop_back();
    if (failed != 0)
        fail(command[0] + " failed " + std::to_string(failed) + " run(s) in scenario " +
             scenario.name);
    if (!helpers_ok)
        fail("the producer or consumer failed in scenario " + scenario.name + " for " +
             command[0] + " (lost or extra data?)");
    if (scenario.log_on_tmpfs) {
        struct stat log_status {};
        if (stat(scratch.log.c_str(), &log_status) != 0 ||
            static_cast<std::uint64_t>(log_status.st_size) != scenario.bytes)
            fail("the log of " + command[0] + " has the wrong size in scenario " + scenario.name);
    }

    return fields;
}

std::string log_argument(const Scenario& scenario)
{
    return scenario.log_on_tmpfs ? scratch.log : "/dev/null";
}

bool strace_available()
{
    return access("/usr/bin/strace", X_OK) == 0;
}

// Counts the system calls of one run of `program` (with its children, of which it has none)
// under `strace -c -f`. Returns nothing when strace is missing or its summary unreadable.
std::optional<long long> count_system_calls(const Options& options, const Scenario& scenario,
                                            const std::string& program)
{
    if (!strace_available())
        return std::nullopt;
    Scenario once = scenario;
    once.repeat = 1;
    unlink(scratch.counts.c_str());
    run_setup(options, once,
              {"/usr/bin/strace", "-f", "-c", "-U", "calls,name", "-o", scratch.counts, program,
               log_argument(scenario)});
    std::FILE* summary = std::fopen(scratch.counts.c_str(), "r");
    if (summary == nullptr)
        return std::nullopt;
    std::optional<long long> total;
    char line[256];
    while (std::fgets(line, sizeof line, summary) != nullptr) {
        long long calls = 0;
        char name[64];
        if (std::sscanf(line, "%lld %63s", &calls, name) == 2 && std::strcmp(name, "total") == 0)
            total = calls;
    }
    std::fclose(summary);
    return total;
}

// Runs `command` in the set-up of `scenario` and returns its wall and CPU time per run.
Sample timed_run(const Options& options, const Scenario& scenario,
                 const std::vector<std::string>& command)
{
    const std::vector<long long> fields = run_setup(options, scenario, command);
    const auto runs = static_cast<double>(scenario.repeat);
    return {static_cast<double>(fields[0]) / 1e9 / runs,
            static_cast<double>(fields[1] + fields[2]) / 1e6 / runs};
}

// Runs `program` once in the set-up of `scenario`, stopped at its exit to read its
// resident size.
Memory memory_run(const Options& options, const Scenario& scenario, const std::string& program)
{
    Scenario once = scenario;
    once.repeat = 1;
    const std::vector<long long> fields =
        run_setup(options, once, {program, log_argument(scenario)}, true);
    return {static_cast<long>(fields[0]), static_cast<long>(fields[1])};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct ProgramResult {
    std::vector<Sample> samples;
    std::optional<long long> calls_per_run;
    Memory memory;

    double median_wall() const
    {
        std::vector<double> walls;
        for (const Sample& sample : samples)
            walls.push_back(sample.wall_seconds);
        return median(walls);
    }
    double median_cpu() const
    {
        std::vector<double> cpus;
        for (const Sample& sample : samples)
            cpus.push_back(sample.cpu_seconds);
        return median(cpus);
    }
};

struct ScenarioResult {
    Scenario scenario;
    ProgramResult dualsink;
    ProgramResult reference;
    std::vector<double> ratios;      // dualsink wall / reference wall, one per pair
    std::vector<double> cpu_ratios;  // the same for CPU time
};

ScenarioResult run_scenario(const Options& options, const Scenario& scenario)
{
    std::fprintf(stderr, "bench_driver: %s ...\n", scenario.name.c_str());
    ScenarioResult result{scenario, {}, {}, {}, {}};
    const std::vector<std::string> dualsink = {options.dualsink, log_argument(scenario)};
    const std::vector<std::string> reference = {options.reference, log_argument(scenario)};
    if (scenario.warm_up) {
        timed_run(options, scenario, dualsink);
        timed_run(options, scenario, reference);
    }
    for (int pair = 0; pair < scenario.pairs; ++pair) {
        Sample ours;
        Sample theirs;
        if (pair % 2 == 0) {
            ours = timed_run(options, scenario, dualsink);
            theirs = timed_run(options, scenario, reference);
        } else {
            theirs = timed_run(options, scenario, reference);
            ours = timed_run(options, scenario, dualsink);
        }
        result.dualsink.samples.push_back(ours);
        result.reference.samples.push_back(theirs);
        result.ratios.push_back(ours.wall_seconds / theirs.wall_seconds);
        // The tiny runs of --quick can take less CPU than the clock's microsecond.
        if (theirs.cpu_seconds > 0)
            result.cpu_ratios.push_back(ours.cpu_seconds / theirs.cpu_seconds);
    }
    result.dualsink.memory = memory_run(options, scenario, options.dualsink);
    result.reference.memory = memory_run(options, scenario, options.reference);
    result.dualsink.calls_per_run = count_system_calls(options, scenario, options.dualsink);
    result.reference.calls_per_run = count_system_calls(options, scenario, options.reference);
    unlink(scratch.log.c_str());
    return result;
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string format_size(std::uint64_t bytes)
{
    if (bytes == 0)
        return "0";
    if (bytes % gib == 0)
        return std::to_string(bytes / gib) + " GiB";
    if (bytes % mib == 0)
        return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes / kib) + " KiB";
}

std::string format_time(double seconds)
{
    if (seconds < 1e-3)
        return format("%.0f µs", seconds * 1e6);
    if (seconds < 1)
        return format("%.2f ms", seconds * 1e3);
    return format("%.3f s", seconds);
}

void print_row(const ScenarioResult& result, const char* name, const ProgramResult& program,
               bool ours)
{
    const Scenario& scenario = result.scenario;
    const double wall = program.median_wall();
    const double cpu = program.median_cpu();
    const double mib_count = static_cast<double>(scenario.bytes) / static_cast<double>(mib);
    const double gib_count = static_cast<double>(scenario.bytes) / static_cast<double>(gib);
    const std::string throughput = scenario.bytes > 0 ? format("%.0f", mib_count / wall) : "—";
    const std::string cpu_per_gib = scenario.bytes > 0 ? format("%.3f", cpu / gib_count) : "—";
    std::string calls = "n/a";
    std::string calls_per_mib = "n/a";
    if (program.calls_per_run) {
        calls = std::to_string(*program.calls_per_run);
        calls_per_mib = scenario.bytes > 0
                            ? format("%.2f", static_cast<double>(*program.calls_per_run) / mib_count)
                            : "—";
    }
    const auto [lowest, highest] = std::minmax_element(result.ratios.begin(), result.ratios.end());
    const std::string ratio = ours ? format("%.3f", median(result.ratios)) + " (" +
                                         std::to_string(result.ratios.size()) + " pairs, " +
                                         format("%.2f", *lowest) + "–" +
                                         format("%.2f", *highest) + ")"
                                   : "1";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %ld | %ld | %s | %s | %s |\n",
                scenario.name.c_str(), name, format_size(scenario.bytes).c_str(),
                format_time(wall).c_str(), throughput.c_str(), cpu_per_gib.c_str(),
                format_time(cpu).c_str(), program.memory.peak_kib, program.memory.exit_kib, calls.c_str(),
                calls_per_mib.c_str(), ratio.c_str());
}

void print_table(const std::vector<ScenarioResult>& results, const std::string& reference_name)
{
    std::printf("| scenario | program | input | wall/run | MiB/s | CPU s/GiB | CPU/run | "
                "peak RSS KiB | RSS at exit KiB | syscalls/run | syscalls/MiB | "
                "wall ratio to %s |\n",
                reference_name.c_str());
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const ScenarioResult& result : results) {
        print_row(result, "dualsink", result.dualsink, true);
        print_row(result, reference_name.c_str(), result.reference, false);
    }
    std::printf("\nWall and CPU are medians per run of the timed runs. Peak RSS (ru_maxrss) and "
                "RSS at exit (exact, from the page tables via smaps_rollup) come from one "
                "separate run stopped at its exit, without address-space randomisation. System "
                "calls come from one separate run under `strace -f -c`. The ratio is the median "
                "of the per-pair ratios of wall times, with the lowest and highest pair.\n\n");
    for (const ScenarioResult& result : results)
        std::printf("- %s: %s\n", result.scenario.name.c_str(), result.scenario.setup.c_str());
}

// Memory may exceed the reference by this much (the fixed buffer lives on the stack in both).
constexpr long memory_allowance_kib = 128;
// "Flat" means the peak does not move with the size of the input by more than this.
constexpr long flat_allowance_kib = 64;

// Prints the two memory targets for the measure that `kib_of` takes from a program's result;
// with a verdict when `judged`, otherwise for information.
template <typename Measure>
void print_memory_targets(const std::vector<ScenarioResult>& results, const char* measure_name,
                          Measure kib_of, bool judged)
{
    const auto verdict = [judged](bool holds) {
        return judged ? (holds ? "holds" : "MISSED") : "for information";
    };
    long worst_excess = 0;
    std::string worst_name;
    for (const ScenarioResult& result : results) {
        const long excess = kib_of(result.dualsink) - kib_of(result.reference);
        if (worst_name.empty() || excess > worst_excess) {
            worst_excess = excess;
            worst_name = result.scenario.name;
        }
    }
    std::printf("- %s at most the reference's + %ld KiB in every scenario: largest excess "
                "%+ld KiB (%s): %s\n",
                measure_name, memory_allowance_kib, worst_excess, worst_name.c_str(),
                verdict(worst_excess <= memory_allowance_kib));

    long lowest = -1;
    long highest = -1;
    std::string sizes;
    for (const ScenarioResult& result : results) {
        if (result.scenario.name.rfind("(e)", 0) != 0)
            continue;
        const long kib_used = kib_of(result.dualsink);
        lowest = lowest < 0 ? kib_used : std::min(lowest, kib_used);
        highest = std::max(highest, kib_used);
        sizes += (sizes.empty() ? "" : ", ") + format_size(result.scenario.bytes) + " " +
                 std::to_string(kib_used) + " KiB";
    }
    if (highest >= 0)
        std::printf("- %s flat over the growth sizes (spread at most %ld KiB): %s; spread "
                    "%ld KiB: %s\n",
                    measure_name, flat_allowance_kib, sizes.c_str(), highest - lowest,
                    verdict(highest - lowest <= flat_allowance_kib));
}

void print_targets(const std::vector<ScenarioResult>& results)
{
    std::printf("\nTargets:\n\n");
    for (const ScenarioResult& result : results) {
        if (!result.scenario.ratio_target)
            continue;
        const double ratio = median(result.ratios);
        std::printf("- %s: median wall ratio %.3f, target at most %.2f: %s (median CPU ratio "
                    "%.3f, for information)\n",
                    result.scenario.name.c_str(), ratio, *result.scenario.ratio_target,
                    ratio <= *result.scenario.ratio_target ? "holds" : "MISSED",
                    result.cpu_ratios.empty() ? 0.0 : median(result.cpu_ratios));
    }
    const auto peak = [](const ProgramResult& program) { return program.memory.peak_kib; };
    const auto at_exit = [](const ProgramResult& program) { return program.memory.exit_kib; };
    print_memory_targets(results, "RSS at exit (exact)", at_exit, true);
    // The kernel folds a process's resident count in from per-processor counters in batches
    // of 32 pages, so ru_maxrss can read that much low for each processor, run by run.
    print_memory_targets(results, "peak RSS (ru_maxrss)", peak, false);
    std::printf("  (ru_maxrss can read up to 32 pages per processor low, as the kernel folds its "
                "per-processor counts in lazily; the memory targets are judged on the exact "
                "RSS at exit, which for these programs is their peak)\n");
}

// Writes the shared input file of the regular-file scenario.
void create_input(std::uint64_t bytes)
{
    const int fd = open_or_fail(scratch.input, O_WRONLY | O_CREAT | O_TRUNC);
    const int saved_stdout = dup(STDOUT_FILENO);
    if (saved_stdout < 0 || dup2(fd, STDOUT_FILENO) < 0)
        fail_errno("dup2");
    const int status = produce(bytes, chunk_size);
    if (dup2(saved_stdout, STDOUT_FILENO) < 0)
        fail_errno("dup2");
    close(saved_stdout);
    if (status != 0 || close(fd) != 0)
        fail("cannot write " + scratch.input);
}

std::vector<Scenario> scenarios(const Options& options)
{
    const bool quick = options.quick;
    const int pairs = quick ? 1 : options.pairs;
    std::vector<Scenario> list;

    Scenario file;
    file.name = "(a) file";
    file.input = Input::regular_file;
    file.bytes = quick ? mib : gib;
    file.setup = "input a regular file on tmpfs, log on tmpfs, console to /dev/null";
    file.pairs = pairs;
    file.ratio_target = 1.03;
    list.push_back(file);

    Scenario piped;
    piped.name = "(b) pipes";
    piped.bytes = quick ? mib : gib;
    piped.output = Output::consumer;
    piped.setup = "producer (64 KiB writes) | program | consumer; log on tmpfs";
    piped.pairs = pairs;
    piped.ratio_target = 1.03;
    list.push_back(piped);

    Scenario lines;
    lines.name = "(c) 100-byte lines";
    lines.bytes = quick ? 64 * kib : 64 * mib;
    lines.piece = 100;
    lines.output = Output::consumer;
    lines.setup = "producer writing 100-byte lines, one write each | program | consumer; log on "
                  "tmpfs; the system call count depends on how the pieces bunch up in the pipe";
    lines.pairs = pairs;
    list.push_back(lines);

    Scenario start;
    start.name = "(d) start-up";
    start.input = Input::empty;
    start.repeat = quick ? 5 : 500;
    start.setup = "empty input (/dev/null), log on tmpfs, console to /dev/null; each sample is " +
                  std::to_string(start.repeat) + " runs in a row";
    start.pairs = pairs;
    start.ratio_target = 1.05;
    list.push_back(start);

    const std::vector<std::uint64_t> growth_sizes =
        quick ? std::vector<std::uint64_t>{64 * kib, mib}
              : std::vector<std::uint64_t>{mib, 64 * mib, gib, 8 * gib};
    for (const std::uint64_t bytes : growth_sizes) {
        Scenario growth;
        growth.name = "(e) growth " + format_size(bytes);
        growth.bytes = bytes;
        growth.log_on_tmpfs = false;
        growth.setup = "producer (64 KiB writes) | program, log /dev/null, console /dev/null; "
                       "nothing stored anywhere";
        // The largest size is the slowest by far; a few pairs show its memory and rate.
        growth.pairs = bytes > gib ? std::min(pairs, 3) : pairs;
        growth.warm_up = bytes <= gib;
        list.push_back(growth);
    }
    return list;
}

std::uint64_t parse_count(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        fail(std::string("bad number: ") + text);
    return value;
}

Options parse_options(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--quick") {
            options.quick = true;
        } else if (argument == "--dualsink" && has_value) {
            options.dualsink = argv[++i];
        } else if (argument == "--reference" && has_value) {
            options.reference = argv[++i];
        } else if (argument == "--reference-name" && has_value) {
            options.reference_name = argv[++i];
        } else if (argument == "--launcher" && has_value) {
            options.launcher = argv[++i];
        } else if (argument == "--dir" && has_value) {
            options.dir = argv[++i];
        } else if (argument == "--only" && has_value) {
            options.only = argv[++i];
        } else if (argument == "--pairs" && has_value) {
            options.pairs = static_cast<int>(std::max<std::uint64_t>(1, parse_count(argv[++i])));
        } else {
            fail("usage: bench_driver --dualsink PATH --reference PATH --launcher PATH "
                 "[--quick] [--pairs N] [--dir DIR] [--only LETTERS] [--reference-name NAME]");
        }
    }
    if (options.dualsink.empty() || options.reference.empty() || options.launcher.empty())
        fail("--dualsink, --reference and --launcher are required");
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        fail_errno("readlink /proc/self/exe");
    options.self.assign(self, static_cast<std::size_t>(length));
    return options;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--produce") == 0)
        return produce(parse_count(argv[2]), static_cast<std::size_t>(parse_count(argv[3])));
    if (argc == 3 && std::strcmp(argv[1], "--consume") == 0)
        return consume(parse_count(argv[2]));

    Options options = parse_options(argc, argv);
    // Without tmpfs at /dev/shm the figures say less, but the benchmark still runs.
    if (access(options.dir.c_str(), W_OK) != 0 && options.dir == "/dev/shm") {
        const char* temporary = std::getenv("TMPDIR");
        options.dir = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
        std::fprintf(stderr, "bench_driver: /dev/shm is not writable; using %s\n",
                     options.dir.c_str());
    }
    std::string dir_template = options.dir + "/dualsink-bench.XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr)
        fail_errno("mkdtemp in " + options.dir);
    scratch = {dir_template, dir_template + "/input", dir_template + "/log",
               dir_template + "/strace-counts"};
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const std::vector<Scenario> list = scenarios(options);
    std::vector<ScenarioResult> results;
    for (const Scenario& scenario : list) {
        // Names begin with the letter in parentheses: "(a) file".
        if (!options.only.empty() && options.only.find(scenario.name[1]) == std::string::npos)
            continue;
        if (scenario.input == Input::regular_file)
            create_input(scenario.bytes);
        results.push_back(run_scenario(options, scenario));
        if (scenario.input == Input::regular_file)
            unlink(scratch.input.c_str());
    }
    remove_scratch();

    std::printf("dualsink benchmark%s: %d pair(s) per scenario unless noted, strace %s\n\n",
                options.quick ? " (quick: tiny sizes, figures mean nothing)" : "",
                options.quick ? 1 : options.pairs,
                strace_available() ? "found" : "missing (no system call counts)");
    print_table(results, options.reference_name);
    print_targets(results);
    return 0;
}
