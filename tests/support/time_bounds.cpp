// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "time_bounds.h"

#include <cmath>
#include <cstdlib>

// Reads the scale factor from the environment once, on the first call, and stretches time limits
// by it; changing the variable later in the same process has no effect.
double time_scale()
{
    static const double factor = [] {
        const char* text = std::getenv("DUALSINK_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0')
            return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        // The whole text must parse: "2x" leaves `end` at the x and gives 1, as do "0.5", "nan"
        // and "inf".
        return *end == '\0' && value >= 1.0 && std::isfinite(value) ? value : 1.0;
    }();
    return factor;
}

std::chrono::milliseconds time_bound(std::chrono::milliseconds bound)
{
    // A bound of 5 ms at factor 1.5 is 7.5 and becomes 8 ms.
    return std::chrono::milliseconds(
        static_cast<long long>(std::ceil(static_cast<double>(bound.count()) * time_scale())));
}

int time_bound_ms(int bound_ms)
{
    return static_cast<int>(time_bound(std::chrono::milliseconds(bound_ms)).count());
}
