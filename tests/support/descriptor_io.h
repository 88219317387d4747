// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: the descriptors the tests make (pipes, FIFOs) and the ways they read and write
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Owns one descriptor and closes it on destruction.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};

// A close-on-exec pipe; aborts the test program if none can be made.
pipe_ends make_pipe();
// Makes a FIFO at `path` and opens both of its ends, blocking, without waiting for a partner;
// aborts the test program if it cannot.
pipe_ends make_fifo(const std::string& path);
// Opens both ends of the existing FIFO at `path`, as make_fifo does.
pipe_ends open_fifo(const std::string& path);
// Puts the open file behind `fd` in non-blocking mode; aborts the test program if it cannot.
void set_nonblocking(int fd);
// Puts the open file behind `fd` back in blocking mode (after fill_pipe, say, for a full pipe
// whose writer then blocks); aborts the test program if it cannot.
void set_blocking(int fd);

// Reads the blocking `fd` until end of file (or an error other than EINTR) and returns what
// was read. The reads ask for `piece_sizes` bytes in turn, so that a writer meets a reader
// that takes odd amounts.
std::string read_to_end(int fd, const std::vector<std::size_t>& piece_sizes = {65536});
// As read_to_end, but keeps only the first 64 KiB: a run that repeats a message endlessly
// must fail with a readable report, not eat the memory.
std::string read_to_end_capped(int fd);

// Fills the pipe behind the non-blocking `nonblocking_write_fd` to the brim and returns what
// went in, so that the next write to it meets a real would-block error; a write that fails
// otherwise fails the test.
std::string fill_pipe(int nonblocking_write_fd);

// Writes all of `data` to `fd`, resuming after short and interrupted writes; false (with
// errno) on failure.
bool write_all(int fd, const std::string& data);

// Writes `data` in pieces of seeded random sizes from 1 to `max_piece` bytes, pausing before
// each piece, so that the reads on the other side meet odd boundaries and, with a pause, an
// empty pipe. False when a write failed.
bool write_in_pieces(int fd, const std::string& data, unsigned seed, std::size_t max_piece,
                     std::chrono::milliseconds pause);

// Reads from `fd` until `count` bytes have arrived, end of file, an error, or `timeout_ms`
// has passed, and returns what was read.
std::string read_within(int fd, std::size_t count, int timeout_ms);

// Reads from `fd` until what was read contains `wanted`, end of file, an error, or
// `timeout_ms` has passed, and returns everything read (which may go beyond `wanted`).
std::string read_until_within(int fd, const std::string& wanted, int timeout_ms);
