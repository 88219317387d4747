// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: the diagnostics of the recorder, exactly as it prints them, line end
// included; `error` is the strerror text.
#pragma once

#include <string>

std::string open_failed_message(const std::string& log_path, const std::string& error);
std::string read_failed_message(const std::string& error);
std::string log_write_message(const std::string& log_path, const std::string& error);
std::string console_failed_message(const std::string& error);
std::string close_failed_message(const std::string& log_path, const std::string& error);
