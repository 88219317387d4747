#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Builds dualsink and runs every check it has, stopping at the first that fails. Packages that
# a fresh Debian machine lacks are installed first when we run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

required_packages=(cmake g++ libgtest-dev libgmock-dev strace valgrind binutils clang-tidy cppcheck)
# The manual page is rendered with groff and man; the Debian package is built with dpkg-dev
# and file (CPack computes its dependencies with them) and checked with readelf.
required_packages+=(groff-base man-db dpkg-dev file)
# hardening-check comes with devscripts; clang is the second compiler that builds everything.
required_packages+=(devscripts clang)

install_missing_packages() {
  local missing=() package
  for package in "${required_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "check_all: missing packages; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

stage() { printf '\n=== %s\n' "$*"; }

install_missing_packages

stage "build and run the test suite"
cmake -S . -B build
cmake --build build -j2
ctest --test-dir build --output-on-failure

# Everything once more with Debian's clang, warnings as errors as always, the checks of the
# built executable included.
stage "build with clang and run the test suite"
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-clang -j2
ctest --test-dir build-clang --output-on-failure

stage "install layout and Debian package"
tests/package_check.sh build

# The same tests once more with every process, dualsink and test programs alike, built under
# AddressSanitizer and UndefinedBehaviorSanitizer; the checks with outside tools stay out.
stage "build and run the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DDUALSINK_SANITIZE=ON -DDUALSINK_BENCH=OFF
cmake --build build-sanitize -j2
ctest --test-dir build-sanitize --output-on-failure
