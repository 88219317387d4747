#include "recorder/recorder.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
extern "C" ssize_t __real_write(int, const void*, size_t);
extern "C" int __real_poll(pollfd*, nfds_t, int);
extern "C" ssize_t __wrap_write(int fd, const void* b, size_t n) { return __real_write(fd, b, n); }
extern "C" int __wrap_poll(pollfd* f, nfds_t n, int t) { return __real_poll(f, n, t); }
TEST(WriteFully, Placeholder) { EXPECT_TRUE(write_fully(-1, "", 0)); }
