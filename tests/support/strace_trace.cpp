// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "strace_trace.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

bool starts_with(const std::string& text, const std::string& start)
{
    // A text shorter than start just compares as unequal, so no length check is needed.
    return text.compare(0, start.size(), start) == 0;
}

bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The unsigned number that starts at `at`, or -1 when none does.
long number_at(const std::string& text, std::size_t at)
{
    if (at >= text.size() || !is_digit(text[at]))
        return -1;
    return std::strtol(text.c_str() + at, nullptr, 10);
}

// Fills in what a finished call's line says; false when the line is no finished call.
bool parse_call(traced_call& call)
{
    const std::string& line = call.line;
    const std::size_t paren = line.find('(');
    // Searched from the end, because the arguments may hold " = " themselves. In
    // write(1</tmp/log>, "a = b", 5) = 5 the last one precedes the result.
    const std::size_t equals = line.rfind(" = ");
    if (starts_with(line, "---") || starts_with(line, "+++") || paren == std::string::npos ||
        equals == std::string::npos)
        return false;
    // Looks backwards from the equals sign, so parentheses in the error text after it are not
    // taken for the end of the arguments.
    const std::size_t closing = line.rfind(')', equals);
    if (closing == std::string::npos || closing < paren)
        return false;

    call.name = line.substr(0, paren);
    std::size_t after_fd = paren + 1;
    while (after_fd < closing && is_digit(line[after_fd]))
        ++after_fd;
    if (after_fd > paren + 1) {
        call.fd = static_cast<int>(number_at(line, paren + 1));
        if (line[after_fd] == '<') {
            // The target ends at whichever of ">," and ">)" comes first. npos is the largest
            // value, so min picks the one that was found. The example above gives fd 1 and
            // "/tmp/log".
            const std::size_t target_end = std::min(line.find(">,", after_fd),
                                                    line.find(">)", after_fd));
            if (target_end != std::string::npos)
                call.fd_target = line.substr(after_fd + 1, target_end - after_fd - 1);
        }
    }
    // The size is taken from the last argument, 5 in that example. It becomes -1 if that argument
    // does not start with a digit, and stays untouched for a call with a single argument.
    const std::size_t last_comma = line.rfind(", ", closing);
    if (last_comma != std::string::npos && last_comma > paren)
        call.size = number_at(line, last_comma + 2);

    char* rest = nullptr;
    call.result = std::strtol(line.c_str() + equals + 3, &rest, 10);
    // For "= -1 EPIPE (Broken pipe)" the parse stops at the space after -1, and the word up to the
    // next space, EPIPE, is the error.
    if (call.result == -1 && rest != nullptr && *rest == ' ') {
        const std::string tail = rest + 1;
        call.error = tail.substr(0, tail.find(' '));
    }
    call.injected = line.find("(INJECTED)") != std::string::npos;
    return true;
}

}  // namespace

strace_trace parse_strace_trace(const std::string& text)
{
    strace_trace trace;
    std::size_t start = 0;
    // Each line becomes one entry, in order, whether it is a call or not. A last line without a
    // line feed is taken too, since end then falls on the end of the text.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        traced_call call;
        call.line = text.substr(start, end - start);
        start = end + 1;
        // strace -f puts the process id first, then spaces.
        const std::size_t after_pid = call.line.find_first_not_of("0123456789");
        // The id must go before parse_call runs, which takes everything up to the first
        // parenthesis as the name.
        if (after_pid != std::string::npos && after_pid > 0 && call.line[after_pid] == ' ')
            call.line.erase(0, call.line.find_first_not_of(' ', after_pid));
        const std::string exited = "+++ exited with ";
        if (starts_with(call.line, exited))
            trace.exit_status = std::atoi(call.line.c_str() + exited.size());
        // Lines about signals and exits get false here but keep their text, so they can still be
        // found between the calls.
        call.is_call = parse_call(call);
        trace.lines.push_back(std::move(call));
    }
    return trace;
}
