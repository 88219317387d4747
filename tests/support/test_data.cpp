// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "test_data.h"

#include <algorithm>
#include <climits>
#include <random>

// Makes repeatable input for the tests and checks output against it, reporting sizes and offsets
// so that a failure message stays short however large the buffers are.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, UCHAR_MAX);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(byte(generator));
    return data;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // With both ends given, the search stops at the end of the shorter string: "abc" against
    // "abcd" reports offset 3, the length of the common start.
    const auto [at, unused] = std::mismatch(actual.begin(), actual.end(), expected.begin(),
                                           expected.end());
    return ::testing::AssertionFailure()
           << "got " << actual.size() << " bytes, expected " << expected.size()
           << ", first difference at offset " << (at - actual.begin());
}

::testing::AssertionResult is_strict_prefix(const std::string& part, const std::string& whole)
{
    // The size test rules out equal strings; an empty `part` passes against a `whole` that is not
    // empty.
    if (part.size() < whole.size() && whole.compare(0, part.size(), part) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << part.size() << " bytes are not a strict prefix of the " << whole.size()
           << "-byte input";
}
