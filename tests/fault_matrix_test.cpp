// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The fault matrix: the real dualsink runs under strace, which fails one of its system calls
// (at the first, a middle or the last call of its kind) with each error that call can really
// return. Every row checks what a person relies on: the exact messages, the exit status, the
// log file and the console copy byte for byte, the input read to its end, and, from strace's
// trace, that the fault really happened and that no switched-off sink was touched again.
//
// The input and the console are FIFOs at known paths, so that strace can tell their
// descriptors apart. The input comes in three pieces, each written only once the one before
// has been read and has come out, so that every piece is one read and one write to each
// active sink, and the call numbers that strace counts are known in advance. Without strace
// the program fails rather than skips.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/recorder_messages.h"
#include "support/scratch_files.h"
#include "support/strace_trace.h"
#include "support/test_data.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::vector<std::string> pieces = {random_bytes(1000, 1), random_bytes(3000, 2),
                                         random_bytes(2000, 3)};
constexpr int all_pieces = 3;

// The first `count` pieces, joined.
std::string first_pieces(int count)
{
    std::string joined;
    for (int i = 0; i < count; ++i)
        joined += pieces[static_cast<std::size_t>(i)];
    return joined;
}

// Whose descriptor a call acts on; `none` for a call on none of the three paths.
enum class target { log, console, input, either_sink, none };

// One fault that strace injects.
struct injection {
    std::string syscall;  // strace's name of the call: openat, fcntl, read, poll, write, close
    target on;            // whose descriptor the failed calls act on
    std::string fault;    // "error=ENOSPC", "retval=0"
    // strace's invocation numbers. strace counts the calls of each kind that touch any of the
    // traced paths, so the writes to the log file and to the console are counted together.
    std::string when;
    int count;  // how many calls fail in all; 0 where real would-block reads shift the numbers
};

injection log_open(const std::string& fault)
{
    return {"openat", target::log, fault, "1", 1};
}

// The duplication that moves the log file off a standard descriptor.
injection log_move(const std::string& fault)
{
    return {"fcntl", target::log, fault, "1", 1};
}

injection log_close(const std::string& fault)
{
    return {"close", target::log, fault, "1", 1};
}

// The k-th write to the log file; with the console copy on, each chunk is written to the log
// file first and then to the console.
injection log_write(const std::string& fault, int k)
{
    return {"write", target::log, fault, std::to_string(2 * k - 1), 1};
}

injection quiet_log_write(const std::string& fault, int k)
{
    return {"write", target::log, fault, std::to_string(k), 1};
}

injection console_write(const std::string& fault, int k)
{
    return {"write", target::console, fault, std::to_string(2 * k), 1};
}

// The k-th console write of a run without a log file.
injection console_write_without_log(const std::string& fault, int k)
{
    return {"write", target::console, fault, std::to_string(k), 1};
}

// The first wait for the console (the rows make one write of it fail with EAGAIN first).
injection console_poll(const std::string& fault)
{
    return {"poll", target::console, fault, "1", 1};
}

// The first look at the console's queue, after a wait that ended without room.
injection console_look(const std::string& fault)
{
    return {"ioctl", target::console, fault, "1", 1};
}

injection input_read(const std::string& fault, const std::string& when, int count)
{
    return {"read", target::input, fault, when, count};
}

injection input_poll(const std::string& fault)
{
    return {"poll", target::input, fault, "1", 1};
}

enum class message_kind {
    open_failed,
    read_failed,
    log_write_failed,
    console_failed,
    close_failed,
};

struct message {
    message_kind kind;
    std::string error;  // strerror text
};

std::string message_text(const message& m, const std::string& log_path)
{
    switch (m.kind) {
    case message_kind::open_failed:
        return open_failed_message(log_path, m.error);
    case message_kind::read_failed:
        return read_failed_message(m.error);
    case message_kind::log_write_failed:
        return log_write_message(log_path, m.error);
    case message_kind::console_failed:
        return console_failed_message(m.error);
    case message_kind::close_failed:
        return close_failed_message(log_path, m.error);
    }
    return {};
}

constexpr int no_log_file = -1;

struct fault_row {
    std::string name;
    std::vector<injection> injections = {};
    // What must come of it.
    std::vector<message> messages = {};  // in this order, nothing else on standard error
    int status = 0;
    int log_pieces = all_pieces;      // the log file holds the first this many; no_log_file
    int console_pieces = all_pieces;  // the console received the first this many
    // How dualsink is started.
    bool quiet = false;
    bool nonblocking_input = false;
    int closed_standard_fd = -1;  // 0 or 1: started with that descriptor closed
    // The move of the log file meets a real descriptor limit (RLIMIT_NOFILE 4, descriptor 3
    // taken) instead of an injected failure.
    bool real_descriptor_limit = false;
};

// Prints the row's name in gtest's messages.
void PrintTo(const fault_row& row, std::ostream* os)
{
    *os << row.name;
}

struct error_case {
    const char* symbol;
    const char* text;
};

const char* ordinal_name(int k)
{
    return k == 1 ? "First" : k == 2 ? "Middle" : "Last";
}

std::vector<fault_row> matrix()
{
    std::vector<fault_row> rows;
    auto add = [&](fault_row row) { rows.push_back(std::move(row)); };

    // Opening the log file.
    for (const error_case e : {error_case{"EACCES", "Permission denied"},
                               {"ENOENT", "No such file or directory"},
                               {"EISDIR", "Is a directory"},
                               {"ENOSPC", "No space left on device"},
                               {"EMFILE", "Too many open files"}}) {
        add({.name = std::string("OpenLog_") + e.symbol,
             .injections = {log_open(std::string("error=") + e.symbol)},
             .messages = {{message_kind::open_failed, e.text}},
             .status = 1,
             .log_pieces = no_log_file});
    }
    // Both sinks off: both messages, in order, and the input is still read to its end.
    add({.name = "OpenLog_EACCES_ThenConsoleWrite_EPIPE_Middle",
         .injections = {log_open("error=EACCES"), console_write_without_log("error=EPIPE", 2)},
         .messages = {{message_kind::open_failed, "Permission denied"},
                      {message_kind::console_failed, "Broken pipe"}},
         .status = 1,
         .log_pieces = no_log_file,
         .console_pieces = 1});

    // Moving the log file off a standard descriptor. The open created the file, so it stays,
    // empty; the closed standard descriptor then fails in its own way.
    add({.name = "MoveLog_EMFILE_RealLimit_StdoutClosed",
         .messages = {{message_kind::open_failed, "Too many open files"},
                      {message_kind::console_failed, "Bad file descriptor"}},
         .status = 1,
         .log_pieces = 0,
         .console_pieces = 0,
         .closed_standard_fd = 1,
         .real_descriptor_limit = true});
    add({.name = "MoveLog_EMFILE_StdoutClosed",
         .injections = {log_move("error=EMFILE")},
         .messages = {{message_kind::open_failed, "Too many open files"},
                      {message_kind::console_failed, "Bad file descriptor"}},
         .status = 1,
         .log_pieces = 0,
         .console_pieces = 0,
         .closed_standard_fd = 1});
    add({.name = "MoveLog_EMFILE_StdinClosed",
         .injections = {log_move("error=EMFILE")},
         .messages = {{message_kind::open_failed, "Too many open files"},
                      {message_kind::read_failed, "Bad file descriptor"}},
         .status = 1,
         .log_pieces = 0,
         .console_pieces = 0,
         .closed_standard_fd = 0});

    // Reading the input: reads 1 to 3 bring the pieces, read 4 finds the end of the input.
    const std::pair<int, const char*> reads[] = {{1, "First"}, {2, "Middle"}, {4, "Last"}};
    for (const auto& [k, when_name] : reads) {
        add({.name = std::string("ReadInput_EINTR_") + when_name,
             .injections = {input_read("error=EINTR", std::to_string(k), 1)}});
    }
    add({.name = "ReadInput_EINTR_FiveTimesInARow",
         .injections = {input_read("error=EINTR", "2..6", 5)}});
    add({.name = "ReadInput_EINTR_EveryOther",
         .injections = {input_read("error=EINTR", "1+2", 4)}});
    for (const error_case e : {error_case{"EIO", "Input/output error"},
                               {"EBADF", "Bad file descriptor"}}) {
        for (const auto& [k, when_name] : reads) {
            // The copying ends at the failed read: what came before it is in both sinks.
            add({.name = std::string("ReadInput_") + e.symbol + "_" + when_name,
                 .injections = {input_read(std::string("error=") + e.symbol, std::to_string(k),
                                           1)},
                 .messages = {{message_kind::read_failed, e.text}},
                 .status = 1,
                 .log_pieces = k - 1,
                 .console_pieces = k - 1});
        }
    }
    // A non-blocking input that has nothing yet is waited for, not taken as an error. Real
    // would-block reads come between the pieces too, so the open-ended row counts loosely.
    for (int k = 1; k <= 2; ++k) {
        add({.name = std::string("ReadInput_EAGAIN_NonBlocking_") + ordinal_name(k),
             .injections = {input_read("error=EAGAIN", std::to_string(k), 1)},
             .nonblocking_input = true});
    }
    add({.name = "ReadInput_EAGAIN_NonBlocking_EveryOther",
         .injections = {input_read("error=EAGAIN", "1+2", 0)},
         .nonblocking_input = true});
    add({.name = "PollInput_EINTR",
         .injections = {input_read("error=EAGAIN", "1", 1), input_poll("error=EINTR")},
         .nonblocking_input = true});
    add({.name = "PollInput_ENOMEM",
         .injections = {input_read("error=EAGAIN", "1", 1), input_poll("error=ENOMEM")},
         .messages = {{message_kind::read_failed, "Cannot allocate memory"}},
         .status = 1,
         .log_pieces = 0,
         .console_pieces = 0,
         .nonblocking_input = true});

    // Writing the log file: writes 1 to 3, one per piece. An injected failure writes nothing,
    // so the log file holds exactly the pieces before the failed write.
    for (int k = 1; k <= 3; ++k) {
        add({.name = std::string("WriteLog_EINTR_") + ordinal_name(k),
             .injections = {log_write("error=EINTR", k)}});
    }
    for (const error_case e : {error_case{"ENOSPC", "No space left on device"},
                               {"EIO", "Input/output error"},
                               {"EFBIG", "File too large"}}) {
        for (int k = 1; k <= 3; ++k) {
            add({.name = std::string("WriteLog_") + e.symbol + "_" + ordinal_name(k),
                 .injections = {log_write(std::string("error=") + e.symbol, k)},
                 .messages = {{message_kind::log_write_failed, e.text}},
                 .status = 1,
                 .log_pieces = k - 1});
        }
    }
    // A write that takes nothing cannot be retried forever: the log file counts as failed.
    for (int k = 1; k <= 3; ++k) {
        add({.name = std::string("WriteLog_ReturnsZero_") + ordinal_name(k),
             .injections = {log_write("retval=0", k)},
             .messages = {{message_kind::log_write_failed, "Input/output error"}},
             .status = 1,
             .log_pieces = k - 1});
    }
    // Without the console copy nothing shows the pieces after the failure, and the input is
    // still read to its end.
    add({.name = "WriteLog_ENOSPC_Middle_Quiet",
         .injections = {quiet_log_write("error=ENOSPC", 2)},
         .messages = {{message_kind::log_write_failed, "No space left on device"}},
         .status = 1,
         .log_pieces = 1,
         .console_pieces = 0,
         .quiet = true});
    // Every first attempt of every write to either sink is interrupted.
    add({.name = "WriteEitherSink_EINTR_EveryFirstAttempt",
         .injections = {{"write", target::either_sink, "error=EINTR", "1+2", 6}}});

    // Writing the console: writes 1 to 3, each after the log file's write of the same piece.
    for (const error_case e : {error_case{"EPIPE", "Broken pipe"},
                               {"EBADF", "Bad file descriptor"},
                               {"EIO", "Input/output error"}}) {
        for (int k = 1; k <= 3; ++k) {
            add({.name = std::string("WriteConsole_") + e.symbol + "_" + ordinal_name(k),
                 .injections = {console_write(std::string("error=") + e.symbol, k)},
                 .messages = {{message_kind::console_failed, e.text}},
                 .console_pieces = k - 1});
        }
    }
    add({.name = "WriteConsole_ReturnsZero_Middle",
         .injections = {console_write("retval=0", 2)},
         .messages = {{message_kind::console_failed, "Input/output error"}},
         .console_pieces = 1});
    for (int k = 1; k <= 3; ++k) {
        const std::string when_name = ordinal_name(k);
        // The FIFO has room, so the wait ends at once and the write is made again.
        add({.name = "WriteConsole_EAGAIN_ThenWritable_" + when_name,
             .injections = {console_write("error=EAGAIN", k)}});
        // A wait that ends without room is no verdict, only the clock is: the queue is looked
        // at and the write made again, which the FIFO takes.
        add({.name = "WriteConsole_EAGAIN_ThenPollTimesOut_" + when_name,
             .injections = {console_write("error=EAGAIN", k), console_poll("retval=0")}});
        add({.name = "PollConsole_EINTR_" + when_name,
             .injections = {console_write("error=EAGAIN", k), console_poll("error=EINTR")}});
        // A queue that cannot be looked at only shows no progress.
        add({.name = "LookAtConsoleQueue_EIO_" + when_name,
             .injections = {console_write("error=EAGAIN", k), console_poll("retval=0"),
                            console_look("error=EIO")}});
        add({.name = "PollConsole_ENOMEM_" + when_name,
             .injections = {console_write("error=EAGAIN", k), console_poll("error=ENOMEM")},
             .messages = {{message_kind::console_failed, "Cannot allocate memory"}},
             .console_pieces = k - 1});
    }

    // Closing the log file: the delayed write errors of network and quota file systems.
    for (const error_case e : {error_case{"EIO", "Input/output error"},
                               {"ENOSPC", "No space left on device"}}) {
        add({.name = std::string("CloseLog_") + e.symbol,
             .injections = {log_close(std::string("error=") + e.symbol)},
             .messages = {{message_kind::close_failed, e.text}},
             .status = 1});
    }
    add({.name = "WriteLog_ENOSPC_Middle_ThenCloseLog_EIO",
         .injections = {log_write("error=ENOSPC", 2), log_close("error=EIO")},
         .messages = {{message_kind::log_write_failed, "No space left on device"},
                      {message_kind::close_failed, "Input/output error"}},
         .status = 1,
         .log_pieces = 1});
    return rows;
}

// A call of strace's trace, and whose descriptor it acts on.
struct fault_call : traced_call {
    target on = target::none;
};

struct parsed_trace {
    std::vector<fault_call> calls;
    int exit_status = -1;
};

struct traced_paths {
    std::string log;
    std::string input;
    std::string console;
};

// Whose descriptor `call` acts on: its path shows as the descriptor's target (-y) or, in the
// open, as the quoted argument.
target target_of(const traced_call& call, const traced_paths& paths)
{
    auto mentions = [&](const std::string& path) {
        return !path.empty() && (call.line.find("<" + path + ">") != std::string::npos ||
                                 call.line.find("\"" + path + "\"") != std::string::npos);
    };
    if (mentions(paths.log))
        return target::log;
    if (mentions(paths.console))
        return target::console;
    if (mentions(paths.input))
        return target::input;
    return target::none;
}

// The calls of the trace (signals and the exit left out), each with its target.
parsed_trace parse_trace(const std::string& text, const traced_paths& paths)
{
    const strace_trace trace = parse_strace_trace(text);
    parsed_trace parsed;
    parsed.exit_status = trace.exit_status;
    for (const traced_call& call : trace.lines) {
        if (call.is_call)
            parsed.calls.push_back({call, target_of(call, paths)});
    }
    return parsed;
}

// A look at a stalled console's queue: what it finds, or that it fails, is no verdict.
bool is_look(const traced_call& call)
{
    return call.name == "ioctl" || call.name == "fstat" || call.name == "newfstatat";
}

// A call after which dualsink gives its descriptor up: any error but an interrupted call or
// a would-block one, and a write that took nothing. A wait that ends without room is no
// verdict: the clock is, and the give-up shows only as the end of the console's calls.
bool is_failure(const traced_call& call)
{
    if (is_look(call))
        return false;
    const bool retried = call.error == "EINTR" || (call.error == "EAGAIN" && call.name != "poll");
    if (call.name == "write" && call.result == 0)
        return true;
    return call.result < 0 && !retried;
}

// The timeout of a traced poll on one entry, or -1 when the line shows none.
int poll_timeout(const traced_call& call)
{
    const std::string entries_end = "}], 1, ";
    const std::size_t at = call.line.find(entries_end);
    return at == std::string::npos ? -1 : std::atoi(call.line.c_str() + at + entries_end.size());
}

bool aimed_at(const fault_call& call, const injection& inj)
{
    if (call.name != inj.syscall)
        return false;
    if (inj.on == target::either_sink)
        return call.on == target::log || call.on == target::console;
    return call.on == inj.on;
}

std::vector<fault_call> calls_on(const parsed_trace& trace, target on)
{
    std::vector<fault_call> selected;
    for (const auto& call : trace.calls)
        if (call.on == on)
            selected.push_back(call);
    return selected;
}

bool expects(const fault_row& row, message_kind kind)
{
    for (const auto& m : row.messages)
        if (m.kind == kind)
            return true;
    return false;
}

// The trace must show every injected fault where it was aimed, and a run that keeps its
// promises: no switched-off sink touched again, every wait where it belongs, the input read to
// its end (or not at all after a failed read), and the log file closed once.
void check_trace(const parsed_trace& trace, const fault_row& row, bool console_traced,
                 bool input_traced)
{
    EXPECT_EQ(trace.exit_status, row.status) << "exit status in the trace";

    int injected_total = 0;
    for (const auto& call : trace.calls)
        injected_total += call.injected ? 1 : 0;
    int injected_expected = 0;
    bool open_ended = false;
    for (const auto& inj : row.injections) {
        int hits = 0;
        for (const auto& call : trace.calls)
            hits += call.injected && aimed_at(call, inj) ? 1 : 0;
        if (inj.count > 0) {
            EXPECT_EQ(hits, inj.count) << "injected " << inj.syscall << ":" << inj.fault;
        } else {
            EXPECT_GE(hits, 1) << "injected " << inj.syscall << ":" << inj.fault;
            open_ended = true;
        }
        injected_expected += inj.count;
    }
    if (!open_ended) {
        EXPECT_EQ(injected_total, injected_expected) << "a fault hit a call it was not aimed at";
    }
    if (row.real_descriptor_limit) {
        bool real_failure = false;
        for (const auto& call : trace.calls)
            real_failure |= call.name == "fcntl" && call.on == target::log &&
                            call.error == "EMFILE" && !call.injected;
        EXPECT_TRUE(real_failure) << "the move of the log file did not meet the real limit";
    }

    // The log file: nothing written after it failed; closed exactly once if it was opened,
    // and nothing after that.
    const std::vector<fault_call> log = calls_on(trace, target::log);
    bool log_opened = false;
    bool log_off = false;
    int log_closes = 0;
    for (const auto& call : log) {
        SCOPED_TRACE(call.line);
        if (call.name == "openat") {
            log_opened = call.result >= 0;
            log_off = !log_opened;
        } else if (call.name == "close") {
            ++log_closes;
        } else {
            EXPECT_FALSE(log_off) << "the log file was used after it was switched off";
            EXPECT_EQ(log_closes, 0) << "the log file was used after it was closed";
            if (is_failure(call)) {
                log_off = true;
                if (call.name == "write") {
                    EXPECT_TRUE(expects(row, message_kind::log_write_failed)) << "log write failed";
                }
            }
        }
    }
    EXPECT_EQ(log_closes, log_opened ? 1 : 0) << "closes of the log file";
    if (expects(row, message_kind::log_write_failed)) {
        EXPECT_TRUE(log_off) << "no failed write of the log file in the trace";
    }

    // The console: nothing after it failed; every would-block write is followed by a wait of
    // at most the second's time left, and every wait, interrupted or not, by a write, with
    // only looks at the queue between.
    if (console_traced) {
        const std::vector<fault_call> console = calls_on(trace, target::console);
        if (row.quiet) {
            EXPECT_TRUE(console.empty()) << "the console was touched in quiet mode";
        }
        bool console_off = false;
        for (std::size_t i = 0; i < console.size(); ++i) {
            const traced_call& call = console[i];
            SCOPED_TRACE(call.line);
            EXPECT_FALSE(console_off) << "the console was used after it was switched off";
            const bool last = i + 1 == console.size();
            std::size_t next = i + 1;
            while (next < console.size() && is_look(console[next]))
                ++next;
            if (call.name == "write" && call.error == "EAGAIN") {
                EXPECT_FALSE(last) << "a would-block write was not followed by a wait";
                if (!last) {
                    EXPECT_EQ(console[i + 1].name, "poll");
                    EXPECT_NE(console[i + 1].line.find("events=POLLOUT}], 1, "),
                              std::string::npos)
                        << console[i + 1].line;
                    const int timeout = poll_timeout(console[i + 1]);
                    EXPECT_GE(timeout, 1) << console[i + 1].line;
                    EXPECT_LE(timeout, 1000) << console[i + 1].line;
                }
            }
            if (call.name == "poll" && !is_failure(call)) {
                EXPECT_LT(next, console.size()) << "a wait was not followed by a write";
                if (next < console.size()) {
                    EXPECT_EQ(console[next].name, "write") << "the wait was repeated";
                }
                // Only a wait that ended without room is followed by a look at the queue.
                if (call.result > 0 && i + 1 < console.size()) {
                    EXPECT_FALSE(is_look(console[i + 1])) << console[i + 1].line;
                }
            }
            if (is_look(call)) {
                EXPECT_GT(i, 0u) << "a look at the queue before any wait";
            }
            console_off = is_failure(call);
        }
        EXPECT_EQ(console_off, expects(row, message_kind::console_failed))
            << "the console's last call in the trace";
    }

    // The input: read to its end, each byte once, or not read again after a failed read.
    if (input_traced) {
        const std::vector<fault_call> input = calls_on(trace, target::input);
        ASSERT_FALSE(input.empty()) << "no read of the input in the trace";
        long bytes_read = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const traced_call& call = input[i];
            SCOPED_TRACE(call.line);
            const bool last = i + 1 == input.size();
            if (call.name == "read" && call.result > 0)
                bytes_read += call.result;
            if (is_failure(call)) {
                EXPECT_TRUE(last) << "the input was read after a failed read";
            }
            if (call.name == "read" && call.error == "EAGAIN") {
                EXPECT_FALSE(last) << "an empty non-blocking input was not waited for";
                if (!last) {
                    EXPECT_EQ(input[i + 1].name, "poll") << "an empty input was not waited for";
                    EXPECT_NE(input[i + 1].line.find("events=POLLIN"), std::string::npos);
                }
            }
        }
        if (expects(row, message_kind::read_failed)) {
            EXPECT_TRUE(is_failure(input.back())) << "the last use of the input did not fail";
            EXPECT_EQ(bytes_read, static_cast<long>(first_pieces(row.log_pieces).size()));
        } else {
            EXPECT_EQ(input.back().name, "read");
            EXPECT_EQ(input.back().result, 0) << "the input was not read to its end";
            EXPECT_EQ(bytes_read, static_cast<long>(first_pieces(all_pieces).size()));
        }
    }
}

// Size of the file at `path`, or 0 when there is none.
std::size_t file_size(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

bool wait_for_log_size(const std::string& path, std::size_t wanted, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (file_size(path) < wanted) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until the pipe behind `fd` (either end) is empty, that is until dualsink has read
// everything that was written into it.
bool wait_until_read(int fd, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0)
            return false;
        if (waiting == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class FaultMatrix : public ::testing::TestWithParam<fault_row> {};

TEST_P(FaultMatrix, Row)
{
    const fault_row& row = GetParam();
#ifdef DUALSINK_SANITIZED
    if (row.real_descriptor_limit)
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own and cannot start "
                        "under a limit of four; the injected rows cover the same path here";
#endif
    const std::string strace = find_on_path("strace");
    ASSERT_FALSE(strace.empty()) << "strace must be installed to inject the faults "
                                    "(tests/check_all.sh installs it)";

    scratch_dir dir;
    const traced_paths paths = {dir.canonical_file("log"), dir.canonical_file("input"),
                                dir.canonical_file("console")};
    const std::string trace_file = dir.canonical_file("trace");

    const bool input_open = row.closed_standard_fd != 0;
    const bool console_open = row.closed_standard_fd != 1;
    pipe_ends input;
    if (input_open) {
        input = make_fifo(paths.input);
        if (row.nonblocking_input)
            set_nonblocking(input.read.get());
    }
    pipe_ends console;
    if (console_open)
        console = make_fifo(paths.console);
    pipe_ends err = make_pipe();

    std::vector<std::string> wrapper = {strace, "-f", "-y", "-s", "1", "-o", trace_file,
                                        "-P", paths.log};
    for (const std::string* path : {&paths.input, &paths.console}) {
        if (file_exists(*path))
            wrapper.insert(wrapper.end(), {"-P", *path});
    }
    wrapper.insert(wrapper.end(), {"-e", "trace=%desc"});
    for (const auto& inj : row.injections)
        wrapper.insert(wrapper.end(),
                       {"-e", "inject=" + inj.syscall + ":" + inj.fault + ":when=" + inj.when});
    if (row.real_descriptor_limit) {
        // Descriptor 3 taken and no room above it: the duplication onto 3 or more finds none.
        wrapper.insert(wrapper.end(),
                       {"/bin/sh", "-c", "exec 3</dev/null && ulimit -n 4 && exec \"$0\" \"$@\""});
    }
    std::vector<std::string> args = {paths.log};
    if (row.quiet)
        args.insert(args.begin(), "-q");

    const pid_t pid = start_dualsink_in_own_group(args, input.read.get(), console.write.get(),
                                                  err.write.get(), wrapper);
    input.read.reset();
    console.write.reset();
    err.write.reset();
    child_watch watch(pid, run_timeout_ms);

    std::string errors;
    std::thread error_reader([&] { errors = read_to_end_capped(err.read.get()); });

    // Each piece is sent once the one before has been read and has come out where it is
    // expected to, so that it is read alone. Nothing is read after a failed read, so the
    // pieces from the failed one on are sent at once.
    const bool read_fails = expects(row, message_kind::read_failed);
    bool input_accepted = true;
    std::string console_seen;
    if (input_open) {
        for (int i = 1; i <= all_pieces; ++i) {
            input_accepted &= write_all(input.write.get(), pieces[static_cast<std::size_t>(i - 1)]);
            if (read_fails && i > row.log_pieces)
                continue;
            const std::size_t console_wanted =
                console_open ? first_pieces(std::min(i, row.console_pieces)).size() : 0;
            const std::size_t log_wanted = first_pieces(std::min(i, row.log_pieces)).size();
            const bool read = wait_until_read(input.write.get(), output_wait_ms);
            if (console_wanted > console_seen.size())
                console_seen += read_within(console.read.get(),
                                            console_wanted - console_seen.size(), output_wait_ms);
            const bool log_reached = wait_for_log_size(paths.log, log_wanted, output_wait_ms);
            if (!read || console_seen.size() < console_wanted || !log_reached) {
                ADD_FAILURE() << "piece " << i << " was not read or did not come out";
                break;
            }
        }
        input.write.reset();
    }
    if (console_open)
        console_seen += read_to_end(console.read.get());
    error_reader.join();
    const int status = watch.status();
    EXPECT_FALSE(watch.timed_out()) << "dualsink hung and was killed";

    std::string expected_errors;
    for (const auto& m : row.messages)
        expected_errors += message_text(m, paths.log);
    EXPECT_EQ(errors, expected_errors);
    EXPECT_EQ(status, row.status);
    if (row.log_pieces == no_log_file) {
        EXPECT_FALSE(file_exists(paths.log)) << "a log file was created";
    } else {
        EXPECT_TRUE(same_bytes(file_contents(paths.log), first_pieces(row.log_pieces)))
            << "the log file";
    }
    if (console_open) {
        EXPECT_TRUE(same_bytes(console_seen, first_pieces(row.console_pieces))) << "the console";
    }
    // A failed read ends the copying by design; otherwise the producer is never cut off.
    if (input_open && !expects(row, message_kind::read_failed)) {
        EXPECT_TRUE(input_accepted) << "the producer's write failed";
    }

    const std::string trace_text = file_contents(trace_file);
    SCOPED_TRACE("strace's trace:\n" + trace_text);
    check_trace(parse_trace(trace_text, paths), row, console_open, input_open);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<fault_row>& row_info) {
                             return row_info.param.name;
                         });

}  // namespace
