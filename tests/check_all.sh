#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# The test command that a contributor runs before every change: builds dualsink with the default
# compiler and runs the whole test suite, then builds everything again under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs the suite there. It ends with a summary of the stages.
#
# Run as root, it first installs the Debian packages that the tests need and that are missing
# (test_packages in tests/check_stages.sh); as a user, it names them with the command that
# installs them and stops. Root is not needed otherwise: the few tests that need it (mounting a
# tmpfs) say so in one line and skip, and so do they where root may not mount (a container).
#
# It writes build/ and build-sanitize/ in the clone and nothing else; run by root in a clone
# of someone else's (with sudo, say), it gives them back to the clone's owner at the end.
# The release checks (packages, reproducibility, source tarball, clang, the Quick start on a
# fresh Debian 12 root) are tests/release_checks.sh.
set -euo pipefail

script=check_all
repo=$(realpath "$(dirname "$0")/..")
cd "$repo"
# shellcheck source=check_stages.sh
source tests/check_stages.sh
trap give_clone_back EXIT

install_missing_packages "${test_packages[@]}"

jobs=$(nproc)

# ON: a missing GoogleTest fails here instead of leaving the tests out.
build_default() {
  cmake -S . -B build -DDUALSINK_TESTS=ON && cmake --build build -j"$jobs"
}
# Every process, dualsink and the test programs alike, under the sanitizers; the checks with
# outside tools look at the ordinary build and stay out (tests/CMakeLists.txt).
build_sanitize() {
  cmake -S . -B build-sanitize -DDUALSINK_TESTS=ON -DDUALSINK_SANITIZE=ON -DDUALSINK_BENCH=OFF &&
    cmake --build build-sanitize -j"$jobs"
}

if run_stage "build with the default compiler in build/" build_default; then
  run_stage "test suite in build/" ctest --test-dir build --output-on-failure || true
else
  skip_stage "test suite in build/" "the build failed"
fi
if run_stage "build under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/" \
  build_sanitize; then
  run_stage "test suite under the sanitizers in build-sanitize/" \
    ctest --test-dir build-sanitize --output-on-failure || true
else
  skip_stage "test suite under the sanitizers in build-sanitize/" "the build failed"
fi

finish_stages
