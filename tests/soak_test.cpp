// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// A long recording through the real executable: more than 4 GiB, generated as it is written
// and checked byte for byte as it arrives on the console and in the log, with dualsink's
// resident memory sampled all along. Nothing is stored: the log file is a FIFO that the test
// reads, so the run needs no disk space. VmRSS is sampled every 50 ms and may not grow by more
// than 1 MiB.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/scratch_files.h"
#include "support/test_data.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The stream is made of blocks: a fixed random block whose first eight bytes are replaced by
// the block's number, so that a block lost, repeated or swapped shows up. The odd tail keeps
// the end off every boundary.
constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::uint64_t total_size = (std::uint64_t{4} << 30) + 12345;
constexpr std::size_t block_number_bytes = sizeof(std::uint64_t);

// Larger pipes than the default 64 KiB spare the three processes a wake-up per chunk.
constexpr int pipe_size = 1 << 20;

// Memory is sampled once the run is in its stride (its buffer touched, its libraries paged
// in), every sample_interval until the end.
constexpr std::uint64_t sampling_starts_after = std::uint64_t{64} << 20;
constexpr auto sample_interval = std::chrono::milliseconds(50);
// dualsink holds one 64 KiB chunk and allocates nothing, so its resident memory should not
// move at all over the run. The bound allows for a few pages the kernel or the C library may
// still fault in; anything that grew with the data (a leak of even 16 bytes per chunk over
// the 65,536 chunks of the run, or any buffering) would cross it.
constexpr long rss_growth_bound_kib = 1024;

// A run still going after this long has hung; it is killed and the test fails.
const int run_timeout_ms = time_bound_ms(110000);

// The random block that every block of the stream repeats.
const std::string& base_block()
{
    static const std::string block = random_bytes(block_size, 4242);
    return block;
}

// Checks a stream piece by piece against the generated input.
struct stream_check {
    std::uint64_t received = 0;
    std::uint64_t first_difference = UINT64_MAX;  // UINT64_MAX while none was found
};

// The input's byte at `offset`.
char expected_byte(std::uint64_t offset)
{
    const std::uint64_t block = offset / block_size;
    const std::size_t within = static_cast<std::size_t>(offset % block_size);
    if (within < block_number_bytes)
        return static_cast<char>((block >> (8 * within)) & 0xff);
    return base_block()[within];
}

// Compares the next `size` bytes of a stream with the input and notes the first difference.
void check_piece(stream_check& check, const char* data, std::size_t size)
{
    const std::string& base = base_block();
    std::size_t done = 0;
    while (done < size && check.first_difference == UINT64_MAX) {
        const std::uint64_t offset = check.received + done;
        const std::size_t within = static_cast<std::size_t>(offset % block_size);
        const std::size_t length = std::min(size - done, block_size - within);
        // The block number is compared byte by byte, the rest of the block in one go.
        const std::size_t plain_from = std::max(within, block_number_bytes);
        bool same = true;
        for (std::size_t i = within; i < std::min(within + length, block_number_bytes); ++i)
            same = same && data[done + i - within] == expected_byte(offset + i - within);
        if (same && within + length > plain_from)
            same = std::memcmp(data + done + (plain_from - within), base.data() + plain_from,
                               within + length - plain_from) == 0;
        if (!same) {
            for (std::size_t i = 0; i < length; ++i) {
                if (data[done + i] != expected_byte(offset + i)) {
                    check.first_difference = offset + i;
                    break;
                }
            }
        }
        done += length;
    }
    check.received += size;
}

// Reads `fd` to its end, checking everything; `progress` follows the bytes received.
void read_and_check(int fd, stream_check& check, std::atomic<std::uint64_t>* progress = nullptr)
{
    std::vector<char> buffer(block_size);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        check_piece(check, buffer.data(), static_cast<std::size_t>(n));
        if (progress != nullptr)
            progress->store(check.received, std::memory_order_relaxed);
    }
}

// Writes the whole generated input to `fd`. False when a write failed.
bool produce(int fd)
{
    std::string block = base_block();
    for (std::uint64_t offset = 0; offset < total_size;) {
        const std::uint64_t number = offset / block_size;
        for (std::size_t i = 0; i < block_number_bytes; ++i)
            block[i] = static_cast<char>((number >> (8 * i)) & 0xff);
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_size, total_size - offset));
        // Only the last block is cut short.
        block.resize(size);
        if (!write_all(fd, block))
            return false;
        offset += size;
    }
    return true;
}

// VmRSS in KiB from the status file of the process whose /proc directory is `proc_dir`, or
// -1 once the process has ended.
long resident_kib(int proc_dir)
{
    const int fd = openat(proc_dir, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::string status = read_to_end(fd);
    close(fd);
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

TEST(Soak, FourGibibytesKeepBothCopiesExactAndMemoryFlat)
{
    scratch_dir dir;
    const std::string log_path = dir.file("log");
    ASSERT_EQ(mkfifo(log_path.c_str(), 0600), 0);
    // Opened before dualsink, so that its open does not wait; the keeper stands in for
    // dualsink's writing end until the first byte shows that dualsink has it, so that the
    // reader does not see an end of file before dualsink has even opened the log.
    const int log_read = open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int log_keeper = open(log_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(log_read, 0);
    ASSERT_GE(log_keeper, 0);
    ASSERT_EQ(fcntl(log_read, F_SETFL, 0), 0);

    pipe_ends in = make_pipe();
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    for (const int fd : {in.write.get(), out.write.get(), log_read})
        ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, pipe_size), pipe_size);

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_dualsink({log_path}, in.read.get(), out.write.get(), err.write.get());
    ASSERT_GT(pid, 0);
    // Taken before anyone can reap the child, so it names this process and no later one.
    const int proc_dir =
        open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc_dir, 0);
    child_watch watch(pid, run_timeout_ms);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    bool input_accepted = false;
    std::thread producer([&] {
        input_accepted = produce(in.write.get());
        in.write.reset();
    });
    std::string err_text;
    std::thread error_reader([&] { err_text = read_to_end_capped(err.read.get()); });
    stream_check log_check;
    std::thread log_reader([&] {
        std::vector<char> first(1);
        ssize_t n = -1;
        while ((n = read(log_read, first.data(), 1)) < 0 && errno == EINTR) {
        }
        close(log_keeper);
        if (n == 1) {
            check_piece(log_check, first.data(), 1);
            read_and_check(log_read, log_check);
        }
    });

    std::atomic<std::uint64_t> console_progress{0};
    std::atomic<bool> console_done{false};
    std::vector<long> samples;
    std::thread sampler([&] {
        while (console_progress.load() < sampling_starts_after && !console_done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!console_done.load()) {
            const long kib = resident_kib(proc_dir);
            if (kib < 0)
                return;
            samples.push_back(kib);
            std::this_thread::sleep_for(sample_interval);
        }
    });

    stream_check console_check;
    read_and_check(out.read.get(), console_check, &console_progress);
    console_done.store(true);
    sampler.join();
    producer.join();
    error_reader.join();
    log_reader.join();
    const int status = watch.status();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.read.reset();
    err.read.reset();
    close(log_read);
    close(proc_dir);

    ASSERT_FALSE(watch.timed_out()) << "dualsink hung and was killed";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err_text, "");
    EXPECT_TRUE(input_accepted) << "dualsink stopped reading its input";
    const std::pair<const char*, const stream_check*> copies[] = {{"console", &console_check},
                                                                   {"log", &log_check}};
    for (const auto& [name, check] : copies) {
        SCOPED_TRACE(name);
        EXPECT_EQ(check->received, total_size);
        EXPECT_EQ(check->first_difference, UINT64_MAX)
            << "first difference at offset " << check->first_difference;
    }

    // Enough samples to speak for the whole run, or the check would say nothing.
    ASSERT_GE(samples.size(), 10U);
    const auto [min_kib, max_kib] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_LE(*max_kib - samples.front(), rss_growth_bound_kib)
        << "resident memory grew from " << samples.front() << " KiB to " << *max_kib << " KiB";
    std::printf("%.2f GiB in %.1f s (%.0f MiB/s); %zu VmRSS samples: first %ld KiB, min %ld "
                "KiB, max %ld KiB\n",
                static_cast<double>(total_size) / (1 << 30), seconds,
                static_cast<double>(total_size) / (1 << 20) / seconds, samples.size(),
                samples.front(), *min_kib, *max_kib);
}

}  // namespace
