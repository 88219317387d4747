// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: strace's trace of a run, as `strace [-f] -y -o FILE` writes it, line by line.
#pragma once

#include <string>
#include <vector>

// One line of the trace, such as `write(3</tmp/d/log>, "..."..., 65536) = 65536`, or with -f
// the same behind the process id.
struct traced_call {
    std::string line;  // the line, less the process id that -f puts first
    // A finished call: a name, arguments in parentheses and " = " with the result. Signals,
    // the exit and the halves of a call that another process interrupted are not.
    bool is_call = false;
    // The rest is set for a call only.
    std::string name;
    int fd = -1;            // the first argument when it is a descriptor number, else -1
    std::string fd_target;  // what -y shows in <...> behind that descriptor
    long size = -1;         // the last argument when it is a number, such as a byte count
    long result = 0;
    std::string error;      // the errno symbol when the result is -1
    bool injected = false;  // the result was made up by strace's inject=
};

struct strace_trace {
    std::vector<traced_call> lines;  // every line, in order
    int exit_status = -1;            // from `+++ exited with N +++`, -1 without one
};

strace_trace parse_strace_trace(const std::string& text);
