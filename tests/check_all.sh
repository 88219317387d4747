#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Builds dualsink and runs every check it has, stopping at the first that fails. Packages that
# a fresh Debian machine lacks are installed first when we run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

# make is the generator CMake uses by default; it only comes as a recommendation of cmake.
required_packages=(cmake g++ make libgtest-dev libgmock-dev strace valgrind binutils clang-tidy
  cppcheck)
# The manual page is rendered with groff and man; the Debian package is built with dpkg-dev
# and file (CPack computes its dependencies with them) and checked with readelf.
required_packages+=(groff-base man-db dpkg-dev file)
# The licensing is checked with reuse; the RPM package is built with rpm and checked with
# rpm2cpio, cpio and rpmlint, the Debian package with lintian; the reproducibility and source
# release checks clone and archive with git.
required_packages+=(reuse rpm rpm2cpio cpio rpmlint lintian git)
# The Quick start on a fresh Debian 12 root (tests/fresh_root_check.sh): mmdebstrap builds the
# root and needs mount and gpg for it; git (above) clones this repository into it.
required_packages+=(mmdebstrap mount gpg)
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

stage "licensing (reuse lint)"
reuse lint

stage "build and run the test suite"
# ON: a missing GoogleTest fails here instead of leaving the tests out.
cmake -S . -B build -DDUALSINK_TESTS=ON
cmake --build build -j2
ctest --test-dir build --output-on-failure

# Everything once more with Debian's clang, warnings as errors as always, the checks of the
# built executable included.
stage "build with clang and run the test suite"
cmake -S . -B build-clang -DDUALSINK_TESTS=ON -DCMAKE_CXX_COMPILER=clang++
cmake --build build-clang -j2
ctest --test-dir build-clang --output-on-failure

stage "install layout, Debian and RPM packages"
tests/package_check.sh build

stage "reproducible packages: two clones, a minute apart, under two umasks"
tests/reproducible_check.sh

stage "source release tarball: exactly the tracked files; built and tested elsewhere without git"
tests/source_release_check.sh build

# The same tests once more with every process, dualsink and test programs alike, built under
# AddressSanitizer and UndefinedBehaviorSanitizer; the checks with outside tools stay out.
stage "build and run the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DDUALSINK_TESTS=ON -DDUALSINK_SANITIZE=ON -DDUALSINK_BENCH=OFF
cmake --build build-sanitize -j2
ctest --test-dir build-sanitize --output-on-failure

# The README's Quick start as a newcomer meets it: a minimal Debian 12 root with only the
# prerequisites the README names, a clone of this commit, its first command, then this script.
stage "the Quick start on a fresh Debian 12 root"
if [ -n "${DUALSINK_IN_FRESH_ROOT:-}" ]; then
  echo "skipped: this run is the one inside the fresh root, which builds no root of its own"
else
  tests/fresh_root_check.sh
fi
