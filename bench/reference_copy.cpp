// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The floor that dualsink is measured against: the least a program can do to copy standard
// input into a file and onto standard output in 64 KiB chunks, each written whole to the
// file and then to standard output before the next read. No error messages, no retries of
// interrupted calls, no signal set-up: whatever dualsink costs beyond this is its own.

#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes all `count` bytes at `bytes` to `fd`, continuing short writes. Returns false on the
// first failed write.
bool write_whole(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    const int log_fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log_fd < 0)
        return 1;
    char chunk[65536];
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
        if (count == 0)
            return 0;
        if (count < 0)
            return 1;
        const auto size = static_cast<std::size_t>(count);
        if (!write_whole(log_fd, chunk, size) || !write_whole(STDOUT_FILENO, chunk, size))
            return 1;
    }
}
