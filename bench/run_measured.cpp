// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Runs a program as a child and reports what it cost, in one of two ways:
//
//     run_measured RESULT_FD REPEAT PROGRAM [ARGUMENT...]
//     run_measured RESULT_FD memory PROGRAM [ARGUMENT...]
//
// The child inherits standard input, output and error. In the first form the program runs
// REPEAT times in a row and one line goes to RESULT_FD:
//
//     <wall ns> <user us> <system us> <failed runs>
//
// with the times summed over the runs and the number of runs that did not exit with status
// 0. In the second form the program runs once, stopped by ptrace as it exits, and the line is
//
//     <resident KiB at exit> <peak resident KiB> <failed runs>
//
// The first is read from /proc/PID/smaps_rollup, which walks the page tables and so is
// exact; what a program has at its exit is its peak too unless it unmapped something
// earlier. The second is ru_maxrss, which comes from counters that the kernel keeps per
// processor and folds in lazily, so that it reads some pages low.
//
// The memory run is made without address-space randomisation: where the loader puts a
// library decides which of its pages fault-around maps in, so with randomisation the same
// program's resident size moves by up to a hundred KiB from run to run; without it, it
// repeats to the KiB. The timed runs keep randomisation: a fixed layout would give each
// program one placement of its buffer and libraries for the whole benchmark, so that any
// effect of placement became a bias of one program instead of noise that the pairs even out.
//
// This exists because of how Linux accounts peak resident memory: a process's ru_maxrss
// also counts the peak of the address space it was spawned from. Spawned straight from the
// benchmark driver, a small program would report the driver's size. This launcher is linked
// statically and touches little, so its own peak stays well under that of the programs it
// measures.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

long long microseconds(const timeval& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

long long now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Returns the Rss field of /proc/`pid`/smaps_rollup in KiB, or -1 if it cannot be read.
long resident_kib(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[4096];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    const char* field = std::strstr(text, "\nRss:");
    return field != nullptr ? std::atol(field + 5) : -1;
}

// Runs `argv` once under ptrace, without address-space randomisation, and reads its
// resident size as it exits. Returns false if the program could not be traced to its end.
bool measure_memory(char* argv[], long& exit_kib, long& peak_kib, long& failed)
{
    // Where a sandbox forbids switching randomisation off, the figures merely repeat less well.
    const int persona = personality(0xffffffff);
    if (persona >= 0)
        personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    // The first stop is the trap after the exec.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return false;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    int pending_signal = 0;
    exit_kib = -1;
    rusage usage{};
    for (;;) {
        ptrace(PTRACE_CONT, child, nullptr, pending_signal);
        if (wait4(child, &status, 0, &usage) != child)
            return false;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        pending_signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            exit_kib = resident_kib(child);
        else if (WIFSTOPPED(status))
            pending_signal = WSTOPSIG(status);
    }
    peak_kib = usage.ru_maxrss;
    failed = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    return exit_kib >= 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fputs("usage: run_measured RESULT_FD REPEAT PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const int result_fd = std::atoi(argv[1]);
    const bool memory = std::strcmp(argv[2], "memory") == 0;
    const long repeat = memory ? 1 : std::atol(argv[2]);
    // The measured program must not inherit the result channel.
    if (fcntl(result_fd, F_SETFD, FD_CLOEXEC) != 0 || repeat < 1) {
        std::fputs("run_measured: bad result descriptor or repeat count\n", stderr);
        return 2;
    }
    char line[128];
    int length = 0;
    if (memory) {
        long exit_kib = 0;
        long peak_kib = 0;
        long failed = 0;
        if (!measure_memory(argv + 3, exit_kib, peak_kib, failed)) {
            std::fputs("run_measured: could not trace the program to its exit\n", stderr);
            return 2;
        }
        length = std::snprintf(line, sizeof line, "%ld %ld %ld\n", exit_kib, peak_kib, failed);
    } else {
        long long wall_ns = 0;
        long long user_us = 0;
        long long system_us = 0;
        long failed = 0;
        for (long run = 0; run < repeat; ++run) {
            const long long start = now_ns();
            pid_t child = 0;
            if (posix_spawn(&child, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
                std::perror("run_measured: posix_spawn");
                return 2;
            }
            int status = 0;
            rusage usage{};
            if (wait4(child, &status, 0, &usage) != child) {
                std::perror("run_measured: wait4");
                return 2;
            }
            wall_ns += now_ns() - start;
            user_us += microseconds(usage.ru_utime);
            system_us += microseconds(usage.ru_stime);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failed;
        }
        length = std::snprintf(line, sizeof line, "%lld %lld %lld %ld\n", wall_ns, user_us,
                               system_us, failed);
    }
    if (length <= 0 || write(result_fd, line, static_cast<std::size_t>(length)) != length)
        return 2;
    return 0;
}
