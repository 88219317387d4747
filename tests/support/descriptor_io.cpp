// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "descriptor_io.h"

#include "test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// These helpers create pipe and FIFO ends as owning descriptors and move bytes through them,
// either until end of file or until a deadline. The deadline readers poll before each read and
// recompute the time left, so interruptions and small deliveries do not restart the timeout. Setup
// failures abort, while failed transfers are reported through the return value or a test
// expectation. Move assignment closes the descriptor held so far before taking the other's, leaves
// -1 behind, and skips self-assignment, which would otherwise close the descriptor it is meant to
// keep.
unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void unique_fd::reset()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

pipe_ends make_pipe()
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

pipe_ends open_fifo(const std::string& path)
{
    // The read end opened without blocking lets the write end open at once.
    unique_fd read_end(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unique_fd write_end(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (read_end.get() < 0 || write_end.get() < 0 ||
        fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        std::abort();
    return {std::move(read_end), std::move(write_end)};
}

pipe_ends make_fifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        std::abort();
    return open_fifo(path);
}

void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        std::abort();
}

void set_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        std::abort();
}

namespace {

// read_to_end's loop, keeping no more than the first `keep` bytes of what it reads.
std::string read_to_end_keeping(int fd, const std::vector<std::size_t>& piece_sizes,
                                std::size_t keep)
{
    // The size list must not be empty, and a zero in it would make read return 0, which ends the
    // loop like end of file. The sizes repeat: {1, 3, 7} asks for 1, 3, 7, then 1 again.
    std::string data;
    std::string piece(*std::max_element(piece_sizes.begin(), piece_sizes.end()), '\0');
    for (std::size_t turn = 0;; ++turn) {
        const ssize_t n = read(fd, piece.data(), piece_sizes[turn % piece_sizes.size()]);
        // Reading goes on after the cap is reached, so the writer is still drained and does not
        // block on a full pipe. With keep 65536, 65000 bytes held and 1000 read, 536 are appended,
        // and later reads append none.
        if (n > 0)
            data.append(piece, 0, std::min(static_cast<std::size_t>(n), keep - data.size()));
        else if (n == 0 || errno != EINTR)
            return data;
    }
}

}  // namespace

std::string read_to_end(int fd, const std::vector<std::size_t>& piece_sizes)
{
    return read_to_end_keeping(fd, piece_sizes, std::string::npos);
}

std::string read_to_end_capped(int fd)
{
    return read_to_end_keeping(fd, {65536}, 65536);
}

std::string fill_pipe(int nonblocking_write_fd)
{
    const std::string chunk = random_bytes(4096, 7);
    std::string written;
    for (;;) {
        // A write may take only part of the chunk, so just the n accepted bytes are recorded; the
        // next write starts at the head of the chunk again.
        const ssize_t n = write(nonblocking_write_fd, chunk.data(), chunk.size());
        if (n < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "errno " << errno;
            return written;
        }
        written.append(chunk, 0, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure, since retrying without progress could loop forever. On
        // a non-blocking descriptor, EAGAIN also ends here, with part of the data possibly
        // written.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_in_pieces(int fd, const std::string& data, unsigned seed, std::size_t max_piece,
                     std::chrono::milliseconds pause)
{
    std::mt19937 generator(seed);
    // max_piece must be at least 1, or the range is invalid.
    std::uniform_int_distribution<std::size_t> piece_size(1, max_piece);
    std::size_t done = 0;
    while (done < data.size()) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        // The last piece is cut to what remains: a draw of 4 with 2 bytes left writes 2.
        const std::size_t size = std::min(piece_size(generator), data.size() - done);
        if (!write_all(fd, data.substr(done, size)))
            return false;
        done += size;
    }
    return true;
}

namespace {

// Milliseconds left until `deadline`, never negative.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which only
    // checks.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `fd` to become readable (or hung up) before `deadline`.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

std::string read_within(int fd, std::size_t count, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buffer[65536];
    while (data.size() < count && wait_readable(fd, deadline)) {
        // Asking for no more than is missing leaves later bytes in the descriptor for the next
        // reader. For a count of 100000, the first read asks for 65536 and, if that is filled, the
        // second for 34464.
        const std::size_t wanted = std::min(sizeof buffer, count - data.size());
        const ssize_t n = read(fd, buffer, wanted);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return data;
}

std::string read_until_within(int fd, const std::string& wanted, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buffer[4096];
    // The search covers all the data gathered, so a match split between two reads is found. An
    // empty `wanted` matches at once and nothing is read.
    while (data.find(wanted) == std::string::npos && wait_readable(fd, deadline)) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return data;
}
