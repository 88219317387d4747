// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "job_processes.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int decimal = 10;

// "/proc/" and a pid's digits and "/stat".
constexpr std::size_t proc_path_size = 32;
// The kernel's stat line is some 350 bytes, and well under 1.5 KiB with every number at its
// widest and the longest command name.
constexpr std::size_t stat_size = 2048;
// One getdents64 call's worth of /proc's entries.
constexpr std::size_t entries_size = 8192;

// The fields of /proc/<pid>/stat read here, counted from 1 as proc(5) does: 2 is the command.
constexpr int state_field = 3;
constexpr int parent_field = 4;
constexpr int group_field = 5;
constexpr int ignored_field = 33;  // the ignored signals, a decimal bitmask

// How many of the run's ancestors are known; a longer chain is a walk through reused pids.
constexpr int ancestry_capacity = 64;

// What the settle needs of a process.
struct process_stat {
    char state;
    pid_t parent;
    pid_t group;
    unsigned long long ignored;
};

// Reads the whole file at `path` into `buffer` (null-terminated). Returns false when it cannot,
// or when the file fills the buffer: no line that is read here comes near its size.
bool read_whole_file(const char* path, char* buffer, std::size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t length = 0;
    ssize_t count = 0;
    do {
        count = read(fd, buffer + length, size - 1 - length);
        if (count > 0)
            length += static_cast<std::size_t>(count);
    } while ((count > 0 && length < size - 1) || (count < 0 && errno == EINTR));
    (void)close(fd);
    buffer[length] = '\0';
    return count == 0;
}

// The start of the field after the one at `at`, or nullptr when the line ends first.
const char* next_field(const char* at)
{
    while (*at != '\0' && *at != ' ')
        ++at;
    while (*at == ' ')
        ++at;
    return *at == '\0' || *at == '\n' ? nullptr : at;
}

// Reads what the settle needs of process `pid` from its /proc/<pid>/stat. Returns false when
// the process is gone (or never was), or its line cannot be read whole or makes no sense.
bool read_stat(pid_t pid, process_stat& process)
{
    char path[proc_path_size];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char line[stat_size];
    if (!read_whole_file(path, line, sizeof line))
        return false;
    // "pid (command) state ...": the command may hold anything, a ')' too, so the fields are
    // counted from the last one.
    const char* close_paren = std::strrchr(line, ')');
    if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0')
        return false;
    const char* field = close_paren + 2;
    process.state = *field;
    for (int number = state_field + 1; number <= ignored_field; ++number) {
        field = next_field(field);
        if (field == nullptr)
            return false;
        char* end = nullptr;
        errno = 0;
        if (number == parent_field || number == group_field) {
            const long value = std::strtol(field, &end, decimal);
            if (end == field || errno != 0 || value < 0 ||
                value > std::numeric_limits<pid_t>::max())
                return false;
            (number == parent_field ? process.parent : process.group) = static_cast<pid_t>(value);
        } else if (number == ignored_field) {
            process.ignored = std::strtoull(field, &end, decimal);
            if (end == field || errno != 0)
                return false;
        }
    }
    return true;
}

bool is_dead(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

bool ignores_interrupt(const process_stat& process)
{
    return (process.ignored & (1ULL << (SIGINT - 1))) != 0;
}

// Whether /proc is the run's own, and not that of an outer PID namespace, whose numbers are
// not the run's: it shows the run under the number the run has.
bool proc_is_runs()
{
    char line[stat_size];
    if (!read_whole_file("/proc/self/stat", line, sizeof line))
        return false;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(line, &end, decimal);
    return end != line && errno == 0 && pid == getpid();
}

// The run's ancestors, its parent first: the processes that wait for it.
struct ancestry {
    pid_t pids[ancestry_capacity];
    int count;
};

// Finds the run's ancestors, its parent (known without /proc), its parent's parent and so on up
// to process 1, as far as the run's own /proc tells.
ancestry run_ancestors()
{
    ancestry found{};
    const bool walkable = proc_is_runs();
    for (pid_t at = getppid(); at > 0 && found.count < ancestry_capacity;) {
        found.pids[found.count++] = at;
        process_stat ancestor{};
        if (!walkable || !read_stat(at, ancestor))
            break;
        at = ancestor.parent;
    }
    return found;
}

bool is_among(const ancestry& ancestors, pid_t pid)
{
    for (int i = 0; i < ancestors.count; ++i) {
        if (ancestors.pids[i] == pid)
            return true;
    }
    return false;
}

// Whether process `pid`, already known not to be one of the run's ancestors, is one that the
// settle waits for.
bool waited_for(pid_t pid, pid_t group)
{
    process_stat process{};
    return read_stat(pid, process) && process.group == group && !is_dead(process.state) &&
           !ignores_interrupt(process);
}

// The pid that the directory entry `name` of /proc names, or 0 when it names none.
pid_t pid_named(const char* name)
{
    long pid = 0;
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || pid > std::numeric_limits<pid_t>::max() / decimal)
            return 0;
        pid = pid * decimal + (*at - '0');
    }
    return pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

// A scan of /proc for the run `self` of process group `group`.
struct process_scan {
    pid_t self;
    pid_t group;
    ancestry ancestors;
};

// Takes the process that the /proc entry `name` names into `watch` if the settle waits for it.
// Returns false once the watch is full.
bool take_entry(job_watch& watch, const process_scan& scan, const char* name)
{
    const pid_t pid = pid_named(name);
    process_stat process{};
    if (pid <= 0 || pid == scan.self || !read_stat(pid, process) || process.group != scan.group ||
        is_dead(process.state) || ignores_interrupt(process) || is_among(scan.ancestors, pid))
        return true;
    watch.found[watch.count++] = pid;
    return watch.count < job_watch_capacity;
}

// As take_entry for each of the `size` bytes of entries that getdents64 gave.
bool take_entries(job_watch& watch, const process_scan& scan, const char* entries, ssize_t size)
{
    for (ssize_t offset = 0; offset < size;) {
        const char* entry = entries + offset;
        unsigned short entry_size = 0;
        std::memcpy(&entry_size, entry + offsetof(dirent64, d_reclen), sizeof entry_size);
        if (entry_size == 0)
            break;
        offset += entry_size;
        if (!take_entry(watch, scan, entry + offsetof(dirent64, d_name)))
            return false;
    }
    return true;
}

// Scans /proc whole for the processes that the settle waits for, and remembers them in `watch`
// (as many as it holds: the scan stops when it is full). Returns as job_still_running does.
int scan_processes(job_watch& watch)
{
    watch.count = 0;
    if (!proc_is_runs())
        return -1;
    const int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return -1;
    process_scan scan = {getpid(), getpgrp(), run_ancestors()};
    bool failed = false;
    alignas(dirent64) char entries[entries_size];
    for (;;) {
        const ssize_t size = getdents64(directory, entries, sizeof entries);
        failed = size < 0;
        if (size <= 0 || !take_entries(watch, scan, entries, size))
            break;
    }
    (void)close(directory);
    if (watch.count > 0)
        return 1;
    return failed ? -1 : 0;
}

}  // namespace

int job_still_running(job_watch& watch)
{
    const pid_t group = getpgrp();
    // One that was no ancestor when found is none now: the run's ancestors were there before it.
    for (int i = 0; i < watch.count; ++i) {
        if (waited_for(watch.found[i], group))
            return 1;
    }
    // None of those runs: one forked meanwhile, or beyond a full watch, would be found only here.
    return scan_processes(watch);
}

pid_t terminal_foreground_group()
{
    // A standard descriptor that is the terminal needs nothing opened, where /dev/tty may be
    // missing or no descriptor be left to open it with.
    for (const int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
        const pid_t group = tcgetpgrp(fd);
        if (group > 0)
            return group;
    }
    const int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal < 0)
        return -1;
    const pid_t group = tcgetpgrp(terminal);
    (void)close(terminal);
    return group;
}

bool is_ancestors_group(pid_t group)
{
    const ancestry ancestors = run_ancestors();
    for (int i = 0; i < ancestors.count; ++i) {
        if (getpgid(ancestors.pids[i]) == group)
            return true;
    }
    return false;
}
