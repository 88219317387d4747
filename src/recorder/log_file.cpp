// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The log's permissions before the umask: read and write for the owner, read for the others.
constexpr mode_t log_mode = 0644;

}  // namespace

int open_log(const char* log_path)
{
    // Not truncated by the open: the file may still be another run's, which take_log finds out.
    int fd = open(log_path, O_WRONLY | O_CREAT, log_mode);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // A standard descriptor was closed when we started; the log must not stand in for it.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved_errno = errno;
    (void)close(fd);
    errno = saved_errno;
    return moved;
}

bool take_log(int fd)
{
    struct stat log {};
    if (fstat(fd, &log) != 0)
        return false;
    if (!S_ISREG(log.st_mode))
        return true;
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole_file) != 0 && (errno == EAGAIN || errno == EACCES)) {
        errno = EBUSY;
        return false;
    }
    // Append mode only now: the emptying above is the run's own, and from here on every write
    // lands at the file's end, wherever an outside truncation left it. F_SETFL sets the status
    // flags whole; the open gave none of them, so only O_APPEND is set.
    return ftruncate(fd, 0) == 0 && fcntl(fd, F_SETFL, O_APPEND) == 0;
}

bool close_log(int fd)
{
    return close(fd) == 0;
}
