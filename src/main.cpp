// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// dualsink: copies its standard input, unchanged, into a log file and, live, to its standard
// output.

#include "recorder/recorder.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes the usage text to `stream`, naming the program `program_name`. A failure to write is
// ignored: there is nowhere left to report it.
void show_usage(const char* program_name, std::FILE* stream)
{
    static constexpr char options_text[] =
        "Copy the standard input to <log-file> and, live, to the standard output.\n"
        "  -q, --quiet  write only the log file, without the live console copy\n"
        "  -h, --help   print this help and exit\n";
    (void)std::fprintf(stream, "Usage: %s [-q|--quiet] <log-file>\n", program_name);
    (void)std::fwrite(options_text, 1, sizeof options_text - 1, stream);
}

bool is_option(const char* argument, const char* short_form, const char* long_form)
{
    return std::strcmp(argument, short_form) == 0 || std::strcmp(argument, long_form) == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Without a name of its own (the kernel turns an empty argument list into one empty
    // argument) the usage text still names the tool.
    const char* program_name = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0'
                                   ? argv[0]
                                   : "dualsink";
    const char* log_path = nullptr;
    bool console_wanted = true;

    // Strictly left to right: anything that is not exactly one of the options is the path.
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (is_option(argument, "-q", "--quiet")) {
            console_wanted = false;
        } else if (is_option(argument, "-h", "--help")) {
            show_usage(program_name, stdout);
            return 0;
        } else if (log_path != nullptr) {
            show_usage(program_name, stderr);
            return 2;
        } else {
            log_path = argument;
        }
    }
    if (log_path == nullptr) {
        show_usage(program_name, stderr);
        return 2;
    }
    return run_recording(log_path, console_wanted);
}
