// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: a pseudo-terminal pair, for the tests that need a real terminal on one side.
#pragma once

#include "descriptor_io.h"

#include <string>

enum class terminal_mode {
    // Bytes pass unchanged both ways: no echo, no line editing, no signal keys, no line-end
    // translation.
    raw,
    // As a terminal window gives a shell, whatever the system's defaults: canonical input
    // with echo, Ctrl-C, Ctrl-\ and Ctrl-D as the interrupt, quit and end-of-file keys (their
    // echo shown as ^C and ^\), the output flushed when they signal, and line feeds shown as
    // carriage return and line feed.
    interactive,
};

struct pseudo_terminal {
    unique_fd master;
    unique_fd slave;
    std::string failure;  // which step failed and why, when the slave is not open
};

// Opens a new pseudo-terminal, both sides close-on-exec and neither the test's controlling
// terminal, with the slave side opened with `slave_flags` added (O_NONBLOCK, say) and set to
// `mode`. On any failure the slave side is left closed.
pseudo_terminal open_pseudo_terminal(terminal_mode mode, int slave_flags = 0);
