// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The log file (log_file.cpp): opened, taken for the run, closed once; the recording run writes
// it chunk by chunk. A regular file is taken under an open file description lock, so
// that another process still writing it (most often another dualsink, left recording a job's
// clean-up) keeps its log whole, and it is then emptied and written in append mode: whoever
// truncates it while the run records (a rotation's copy and truncate), the run goes on at the
// file's new end instead of leaving a hole of NUL bytes up to its own offset. Devices and FIFOs
// are neither locked, nor emptied, nor switched to append mode.
#pragma once

// Opens the log file at `log_path` for writing, created if missing with mode 0644 before the
// umask, neither emptied nor locked yet (it may still be another process's), on a descriptor
// of 3 or more, never standard input, output or error. The open of a FIFO waits for a reader,
// and a signal with a handler ends that wait. Returns the descriptor, or -1 with errno from the
// open (EINTR when a signal ended the wait) or from moving the descriptor.
int open_log(const char* log_path);

// Takes the log open on `fd` for this run: a regular file is locked, emptied, and from then on
// appended to; a file system without locks leaves it unlocked. Returns false with errno EBUSY
// when another process holds a lock on any part of it (flock locks are not seen), or with errno
// from fstat, ftruncate or fcntl; the caller then closes it.
bool take_log(int fd);

// Closes the log on `fd`, once. Returns false with errno from close: the file system may report
// only now that what was written did not reach it.
bool close_log(int fd);
