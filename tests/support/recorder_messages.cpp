// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "recorder_messages.h"

// Builds the expected diagnostics by joining fixed text with the path and error it is given, which
// go in unescaped, so a test can compare them with real output byte for byte. A change of wording
// in the recorder must be repeated here.
std::string open_failed_message(const std::string& log_path, const std::string& error)
{
    return "dualsink: cannot open log file \"" + log_path + "\": " + error + "\n";
}

std::string read_failed_message(const std::string& error)
{
    return "dualsink: error reading the input: " + error + "\n";
}

std::string log_write_message(const std::string& log_path, const std::string& error)
{
    return "dualsink: error writing the log file \"" + log_path + "\": " + error +
           ". The log is not updated anymore, but the logged command is not interrupted.\n";
}

// Takes no path, as the text names the log file only in general.
std::string console_failed_message(const std::string& error)
{
    return "dualsink: the console copy failed (" + error +
           "). The live console copy is disabled, the log file goes on.\n";
}

std::string close_failed_message(const std::string& log_path, const std::string& error)
{
    return "dualsink: error closing the log file \"" + log_path + "\": " + error + "\n";
}
