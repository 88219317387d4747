// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include <cstdarg>

// A C-style variadic function: the one way into vfprintf, the only formatted output that the
// C library checks at run time under every compiler (see the declaration).
int print_message(std::FILE* stream, const char* format, ...)  // NOLINT(cert-dcl50-cpp)
{
    std::va_list arguments;
    va_start(arguments, format);
    // clang-tidy 14's va_list check calls this list, set up by va_start just above,
    // uninitialised: a false report, which comes and goes with the order of its input files.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int result = std::vfprintf(stream, format, arguments);
    va_end(arguments);
    return result;
}
