# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The tally that the check scripts keep, sourced by them: each check passes or fails with a
# line of its own, the run goes on after a failure, and finish_tally ends it with the count.

passed=0 failed=0 skipped_checks=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# For a check that this machine cannot make, with the reason; it is counted apart.
skip() { skipped_checks=$((skipped_checks + 1)); echo "SKIP: $*"; }
# Passes when "$2" equals "$3", naming the check $1; a failure shows both, line by line.
expect_equal() {
    if [ "$2" = "$3" ]; then pass "$1"; else
        fail "$1:"$'\n'"  got:      ${2//$'\n'/$'\n'            }"$'\n'"  expected: ${3//$'\n'/$'\n'            }"
    fi
}
# Prints the count; returns 0 when no check failed.
finish_tally() {
    if [ "$skipped_checks" -gt 0 ]; then
        echo "$passed passed, $failed failed, $skipped_checks skipped"
    else
        echo "$passed passed, $failed failed"
    fi
    [ "$failed" -eq 0 ]
}
