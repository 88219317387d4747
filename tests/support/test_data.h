// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Test support: seeded test data, and the comparisons of what came out with what went in.
#pragma once

#include <cstddef>
#include <gtest/gtest.h>
#include <string>

// Seeded pseudo-random bytes, every value from 0 to 255 alike; the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// `actual` equals `expected`; a failure tells the sizes and the first differing offset
// instead of dumping megabytes into the message.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
// `part` is the start of `whole` and shorter than it.
::testing::AssertionResult is_strict_prefix(const std::string& part, const std::string& whole);
