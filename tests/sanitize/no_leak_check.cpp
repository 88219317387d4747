// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Linked into dualsink in the sanitizer build only; see DUALSINK_SANITIZE in CMakeLists.txt.
// ASAN_OPTIONS in the environment still overrides it.

// AddressSanitizer's start-up defaults for this executable: no leak check at exit.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
