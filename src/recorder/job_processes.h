// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The run's job as the system shows it (job_processes.cpp): its other processes, the run's
// ancestors and the terminal's foreground group. After an
// interrupt the run outlives the processes of its job that the interrupt reached, so that a
// shell sees the job die of it only once the logged command has ended. Whatever the job's shape
// (a shell with thousands of children, a `{ ...; }` or `( ... )` around the run, a pipeline
// that `sh -c` runs under another program), those are the processes of the run's process
// group, less the ones that wait for the run (its ancestors: waiting for them would wait for
// ever), the dead, and those that ignore SIGINT (a script's background helpers).
#pragma once

#include <sys/types.h>

// How many of the processes found a watch remembers; a job has a handful.
constexpr int job_watch_capacity = 64;

// The processes of the run's job that a settle waits for, as last found.
struct job_watch {
    pid_t found[job_watch_capacity];  // the first `count` of them
    int count;
};

// A watch that has found nothing yet.
constexpr job_watch new_job_watch = {{}, 0};

// Whether a process that the settle waits for still runs: one of the run's process group that
// is neither the run nor one of its ancestors, not a zombie, and does not ignore SIGINT.
// Returns 1 when one does, 0 when none does, -1 when /proc does not tell (none is mounted, or it
// is an outer PID namespace's, whose numbers are not the run's). errno may be changed.
// The processes remembered are looked at first; /proc is scanned whole only when none of them
// runs any more. A /proc/<pid>/stat too long for the line the kernel writes (2 KiB) is taken
// for a process gone meanwhile.
int job_still_running(job_watch& watch);

// The foreground process group of the run's controlling terminal, asked of a standard
// descriptor that is the terminal, else of /dev/tty; -1 when neither tells. errno may be changed.
pid_t terminal_foreground_group();

// Whether `group` is the process group of one of the run's ancestors (its parent, its parent's
// parent, ... process 1 too), that is of a process that waits for it. The parent's group is
// known without /proc, the others only from the run's own /proc. errno may be changed.
bool is_ancestors_group(pid_t group);
