// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// The argument scan, as a table of command lines, each run through the real executable in an
// empty directory: the exit status, which stream got the usage text, and which file was
// created.
#include "support/child_process.h"
#include "support/descriptor_io.h"
#include "support/scratch_files.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The exact text expected from dualsink, shared by the tests below: on standard output with status
// 0 when help was asked for, on standard error with status 2 when the arguments were wrong. A
// change to the program's wording, even of a space, has to be made here as well.
std::string usage_text(const std::string& program_name)
{
    return "Usage: " + program_name + " [-q|--quiet] <log-file>\n"
           "Copy the standard input to <log-file> and, live, to the standard output.\n"
           "  -q, --quiet  write only the log file, without the live console copy\n"
           "  -h, --help   print this help and exit\n";
}

// Sorted, because readdir gives names in no set order and callers compare the result with a whole
// list. A directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> directory_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        // Copied into a string, since the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Runs each case in an empty directory of its own, so that relative paths such as "-" or
// "--" land there and every file the run created can be listed.
class CommandLine : public ::testing::Test {
protected:
    // The old directory is saved before the change, so that TearDown can go back to it. TearDown
    // runs before the fixture's members are destroyed, so the process has left the directory by
    // the time dir_ goes.
    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

    scratch_dir dir_;

private:
    char saved_cwd_[4096] = {};
};

// The two recorded outcomes differ in the console copy alone: the whole input, or nothing.
enum class outcome { help, usage_error, recorded, recorded_quietly };

struct command_line_case {
    std::vector<std::string> args;
    outcome expected;
    // Compared whole with directory_entries. A recorded row needs at least one name, since the
    // first is read back as the log; an empty list asserts that the run left no file behind.
    std::vector<std::string> files_created;  // sorted
};

// Two rows traced: in "--quiet", "--", "-q" the middle word is no option and so becomes the path,
// and the quiet run creates a file named "--". In "a", "-q", "b", "--help" the second path "b"
// ends the scan with a usage error before "--help" is reached.
const command_line_case command_line_cases[] = {
    // Malformed: no path, or a second path before any help option.
    {{}, outcome::usage_error, {}},
    {{"-q"}, outcome::usage_error, {}},
    {{"--quiet"}, outcome::usage_error, {}},
    {{"-q", "--quiet", "-q"}, outcome::usage_error, {}},
    {{"a", "b"}, outcome::usage_error, {}},
    {{"a", "b", "-h"}, outcome::usage_error, {}},
    {{"--", "log"}, outcome::usage_error, {}},
    {{"a", "-q", "b", "--help"}, outcome::usage_error, {}},
    // Help wins wherever it comes before a second path; nothing behind it is looked at.
    {{"-h"}, outcome::help, {}},
    {{"--help"}, outcome::help, {}},
    {{"log", "-h"}, outcome::help, {}},
    {{"-h", "a", "b"}, outcome::help, {}},
    {{"-q", "log", "--help", "x", "y"}, outcome::help, {}},
    // Anything that is not exactly an option is the log file path.
    {{"log"}, outcome::recorded, {"log"}},
    {{"-v"}, outcome::recorded, {"-v"}},
    {{"--QUIET"}, outcome::recorded, {"--QUIET"}},
    {{"-Q"}, outcome::recorded, {"-Q"}},
    {{"-qh"}, outcome::recorded, {"-qh"}},
    {{"--qui"}, outcome::recorded, {"--qui"}},
    {{"--quiet=yes"}, outcome::recorded, {"--quiet=yes"}},
    {{"--"}, outcome::recorded, {"--"}},
    {{"-"}, outcome::recorded, {"-"}},
    {{"-H"}, outcome::recorded, {"-H"}},
    // Options may stand before or after the path, and repeat.
    {{"-q", "log"}, outcome::recorded_quietly, {"log"}},
    {{"log", "--quiet"}, outcome::recorded_quietly, {"log"}},
    {{"-q", "log", "-q"}, outcome::recorded_quietly, {"log"}},
    {{"--quiet", "--", "-q"}, outcome::recorded_quietly, {"--"}},
};

TEST_F(CommandLine, ScansArgumentsLeftToRight)
{
    const std::string input = "line one\nline two\n";
    for (const auto& c : command_line_cases) {
        std::string shown;
        for (const auto& arg : c.args)
            shown += "[" + arg + "] ";
        SCOPED_TRACE("arguments: " + shown);

        const recorded_run result = run_dualsink({.args = c.args, .input = input});
        switch (c.expected) {
        case outcome::help:
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, usage_text(dualsink_path()));
            EXPECT_EQ(result.err, "");
            break;
        case outcome::usage_error:
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, usage_text(dualsink_path()));
            break;
        case outcome::recorded:
        case outcome::recorded_quietly:
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, c.expected == outcome::recorded ? input : "");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(file_contents(dir_.file(c.files_created.at(0))), input);
            break;
        }
        // Checks for extra files too: after "a" "b" the directory must be empty, so the first path
        // may not have been created before the second was rejected.
        EXPECT_EQ(directory_entries(dir_.path()), c.files_created);
        // The rows share one directory, so a log left behind would show up in the next row's
        // listing. A failed removal therefore stops the whole table.
        for (const auto& name : c.files_created)
            ASSERT_EQ(unlink(dir_.file(name).c_str()), 0);
    }
}

// An empty argument counts as a path given, so the run ends with status 1 for a failed open, not 2
// for wrong usage, and the input still reaches the console.
TEST_F(CommandLine, EmptyArgumentIsAPathThatCannotBeOpened)
{
    const recorded_run result = run_dualsink({.args = {""}, .input = "data\n"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "data\n");
    EXPECT_EQ(result.err, "dualsink: cannot open log file \"\": No such file or directory\n");
    EXPECT_TRUE(directory_entries(dir_.path()).empty());
}

// The table shows that help creates no file; this shows that it spares an existing one. Opening
// the log before the scan reached "--help" could have emptied it.
TEST_F(CommandLine, HelpAfterPathTruncatesNothing)
{
    const int fd = open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "kept"));
    close(fd);
    const recorded_run result = run_dualsink({.args = {"log", "--help"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(file_contents(dir_.file("log")), "kept");
}

// The usage line shows the program name as the process received it, or "dualsink" when it
// received none.
TEST_F(CommandLine, UsageNamesTheProgramAsInvoked)
{
    struct name_case {
        const char* argv0;
        std::string shown;
    };
    // No arguments follow the name, so each run lacks a path and prints the usage text to standard
    // error with status 2.
    const name_case cases[] = {
        {"./some/dir/dualsink", "./some/dir/dualsink"},
        {"recorder", "recorder"},
        {"", "dualsink"},
        {nullptr, "dualsink"},  // no arguments at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0 == nullptr ? "no argv" : c.argv0);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(null_fd, 0);
        const pid_t pid = start_dualsink_with_argv0(c.argv0, {}, null_fd, null_fd, err[1]);
        // The parent's copy of the write end must go before the read below, which otherwise would
        // never meet the end of the pipe.
        close(err[1]);
        close(null_fd);
        EXPECT_EQ(read_to_end(err[0]), usage_text(c.shown));
        close(err[0]);
        EXPECT_EQ(wait_exit_status(pid), 2);
    }
}

}  // namespace
