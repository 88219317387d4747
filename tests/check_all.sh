#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# The test command that a contributor runs before every change: builds dualsink, its tests and
# the benchmark with the default compiler and runs the whole test suite, then builds everything
# again under AddressSanitizer and UndefinedBehaviorSanitizer and runs the suite there. Each
# suite runs its tests in parallel, four per processor. It ends with a summary of the stages.
#
# Run as root, it first installs the Debian packages that the tests need and that are missing
# (test_packages in tests/check_setup.sh); as a user, it names them with the command that
# installs them and stops. Root is not needed otherwise: the few tests that need it (mounting a
# tmpfs) say so in one line and skip, and so do they where root may not mount (a container).
#
# It writes build/ and build-sanitize/ in the clone and nothing else; run by root in a clone
# of someone else's (with sudo, say), it gives them back to the clone's owner at the end.
# The release checks (packages, reproducibility, source tarball, clang, the Quick start on a
# fresh Debian 12 root) are release/release_checks.sh.
#
# A test that fails now and then shows itself in a loop of this command, each run on a fresh
# clone of the commit, in the way it failed (as root, as a user, beside a second build); the
# loop stops at the first failed run and leaves its clone, with its failed-suite.log:
#   for run in 1 2 3 4 5; do
#     rm -rf /tmp/dualsink-loop && git clone -q . /tmp/dualsink-loop &&
#       (cd /tmp/dualsink-loop && tests/check_all.sh) >"/tmp/dualsink-loop-$run.log" 2>&1 ||
#       { echo "run $run failed: /tmp/dualsink-loop-$run.log"; break; }
#   done
# Such a test is mended where the failure comes from (a shared file or tree, a race, a bound
# that a slower machine misses), never with a retry, a wider bound for one test or a skip.
#
# Usage: check_all.sh
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

script=check_all
repo=$(realpath "$(dirname "$0")/..")
cd "$repo"
# shellcheck source=SCRIPTDIR/check_stages.sh
source tests/check_stages.sh
# shellcheck source=SCRIPTDIR/check_setup.sh
source tests/check_setup.sh
trap 'stop_background_stage; give_clone_back' EXIT

install_missing_packages "${test_packages[@]}"

# The suites test the executable that they build; an executable named from outside (an
# installed one, say) is for the release checks' runs, not for this one.
if [ -n "${DUALSINK_TEST_EXECUTABLE:-}" ]; then
  echo "$script: ignoring DUALSINK_TEST_EXECUTABLE=$DUALSINK_TEST_EXECUTABLE: the test command" \
    "tests the dualsink it builds"
  unset DUALSINK_TEST_EXECUTABLE
fi

# Exported for the build that runs in the background. The suites run four tests per processor
# at once: most of them only wait, and those that keep a processor busy or are timed against
# the wall clock ask ctest for their share of the processors (tests/CMakeLists.txt).
export build_jobs
build_jobs=$(nproc)
test_jobs=$((4 * build_jobs))

# DUALSINK_TESTS=ON: a missing GoogleTest fails here instead of leaving the tests out. Both
# builds take warnings as errors, so that no change lands with one. The benchmark is built here
# (it is left out by default), so that its smoke test runs with the suite.
build_default() {
  cmake -S . -B build -DDUALSINK_TESTS=ON -DDUALSINK_BENCH=ON -DDUALSINK_WERROR=ON &&
    cmake --build build -j"$build_jobs"
}
# Every process, dualsink and the test programs alike, under the sanitizers; the checks with
# outside tools look at the ordinary build and stay out (tests/CMakeLists.txt). Unoptimised
# (Debug): the sanitizers' checks are made at any level, while -O2 under them takes about four
# times the processor time to compile, which the suite beside it would lose.
build_sanitize() {
  cmake -S . -B build-sanitize -DDUALSINK_TESTS=ON -DDUALSINK_SANITIZE=ON -DDUALSINK_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DDUALSINK_WERROR=ON &&
    cmake --build build-sanitize -j"$build_jobs"
}

# Runs the test suite in the build tree $1. When tests fail, the summary names them and the log
# that keeps the whole output of each test of the run, copied out of ctest's way (its next run
# in the tree, even of one test, writes LastTest.log anew) into $1/failed-suite.log.
run_suite() {
  local tree=$1 status=0 failed_list
  failed_list=$tree/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_list" "$tree/failed-suite.log"
  ctest --test-dir "$tree" -j"$test_jobs" --output-on-failure --no-tests=error || status=$?
  [ "$status" -ne 0 ] || return 0
  if [ -s "$failed_list" ]; then
    note_failure "failed in $tree/: $(sed 's/^[0-9]*://' "$failed_list" | paste -s -d ' ')"
  else
    note_failure "failed in $tree/: ctest itself (status $status), before or around the tests"
  fi
  if cp "$tree/Testing/Temporary/LastTest.log" "$tree/failed-suite.log"; then
    note_failure "  every test's output of that run: $repo/$tree/failed-suite.log"
  fi
  return "$status"
}

sanitize_build="build under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/"
sanitize_suite="test suite under the sanitizers in build-sanitize/"
if run_stage "build with the default compiler in build/" build_default; then
  # The suite spends most of its time waiting (on slow readers, stalls, timeouts), so the
  # sanitizer build runs beside it, at the lowest priority, instead of after it.
  start_stage_in_background "$sanitize_build" build_sanitize
  run_stage "test suite in build/" run_suite build || true
  sanitize_built=true
  wait_for_stage || sanitize_built=false
else
  skip_stage "test suite in build/" "the build failed"
  sanitize_built=true
  run_stage "$sanitize_build" build_sanitize || sanitize_built=false
fi
if $sanitize_built; then
  run_stage "$sanitize_suite" run_suite build-sanitize || true
else
  skip_stage "$sanitize_suite" "the build failed"
fi

finish_stages
