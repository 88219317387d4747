#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks of the built dualsink executable with valgrind and readelf, one check per call, so
# that each is a test of its own. A missing tool fails the check.
# Usage: executable_checks.sh CHECK DUALSINK
#   DUALSINK_TEST_EXECUTABLE, when set and not empty, names the dualsink checked instead of
#   DUALSINK (an installed one, as the test programs take it too)
#   memcheck-both-sinks-fail  valgrind memcheck over a run whose log and console both fail:
#                             no error, no leak, both messages once, the input read to its end
#   no-heap                   a whole recording under valgrind takes nothing from the heap
#   needs-only-libc           the only shared library the executable names is libc.so.6
set -euo pipefail

check=$1
dualsink=${DUALSINK_TEST_EXECUTABLE:-$2}
echo "executable_checks: $check on $dualsink"

# Fails the check unless the command $1 is installed.
need() {
  command -v "$1" >/dev/null || { echo "executable_checks: $1 is not installed" >&2; exit 1; }
}

# Ends the check as failed, saying why.
fail() {
  echo "executable_checks: $check: $*" >&2
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dualsink-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Leaks are errors too, so that the exit status alone tells a clean run.
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
  --show-leak-kinds=all --errors-for-leak-kinds=all --log-file="$scratch/valgrind.txt")

# Several chunks' worth, so that the run goes on reading after both sinks are off.
input_size=1000000

case $check in
memcheck-both-sinks-fail)
  need valgrind
  # A console pipe whose reader is gone: open the FIFO for reading and writing, open a writer
  # beside it, then drop the reading side. (A closed standard output will not do: valgrind's
  # own log file would take descriptor 1 and receive the console copy.)
  mkfifo "$scratch/console"
  exec {both}<>"$scratch/console"
  exec {writer}>"$scratch/console"
  exec {both}>&-
  set +e
  head -c "$input_size" /dev/urandom |
    "${memcheck[@]}" "$dualsink" /dev/full 1>&"$writer" 2>"$scratch/stderr"
  statuses=("${PIPESTATUS[@]}")
  set -e
  exec {writer}>&-
  grep -E 'ERROR SUMMARY|heap usage|no leaks|definitely lost' "$scratch/valgrind.txt" || true
  [ "${statuses[1]}" -ne 99 ] || fail "memcheck found errors or leaks"
  [ "${statuses[1]}" -eq 1 ] || fail "exit status ${statuses[1]}, expected 1"
  # head ends with SIGPIPE if dualsink stopped reading before the end.
  [ "${statuses[0]}" -eq 0 ] || fail "the input was not read to its end (producer: ${statuses[0]})"
  grep -q 'ERROR SUMMARY: 0 errors from 0 contexts' "$scratch/valgrind.txt" ||
    fail "memcheck reported errors"
  grep -q 'All heap blocks were freed -- no leaks are possible' "$scratch/valgrind.txt" ||
    fail "memcheck reported a leak"
  expected_stderr='dualsink: error writing the log file "/dev/full": No space left on device. The log is not updated anymore, but the logged command is not interrupted.
dualsink: the console copy failed (Broken pipe). The live console copy is disabled, the log file goes on.'
  [ "$(cat "$scratch/stderr")" = "$expected_stderr" ] ||
    fail "unexpected standard error: $(cat "$scratch/stderr")"
  ;;
no-heap)
  need valgrind
  head -c "$input_size" /dev/urandom >"$scratch/input"
  set +e
  # shellcheck disable=SC2002 # the input is a pipe, as at the end of a pipeline, not the file
  cat "$scratch/input" |
    "${memcheck[@]}" "$dualsink" "$scratch/log" >"$scratch/console" 2>"$scratch/stderr"
  status=${PIPESTATUS[1]}
  set -e
  grep -E 'ERROR SUMMARY|heap usage' "$scratch/valgrind.txt" || true
  grep -q 'total heap usage: 0 allocs, 0 frees, 0 bytes allocated' "$scratch/valgrind.txt" ||
    fail "the run took memory from the heap"
  [ "$status" -eq 0 ] || fail "exit status $status, expected 0"
  [ ! -s "$scratch/stderr" ] || fail "unexpected standard error: $(cat "$scratch/stderr")"
  cmp "$scratch/input" "$scratch/log" || fail "the log differs from the input"
  cmp "$scratch/input" "$scratch/console" || fail "the console copy differs from the input"
  ;;
needs-only-libc)
  need readelf
  needed=$(readelf -d "$dualsink" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  echo "NEEDED: $needed"
  [ "$needed" = "libc.so.6" ] ||
    fail "NEEDED entries are: ${needed//$'\n'/ }, expected libc.so.6 alone"
  ;;
*)
  echo "executable_checks: unknown check $check" >&2
  exit 2
  ;;
esac
echo "executable_checks: $check: passed"
