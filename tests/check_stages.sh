# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Times and stage summaries, sourced by every script that runs stages (tests/check_all.sh,
# release/release_checks.sh, release/fresh_root_check.sh) and by .ci/run: each stage with its
# result and its time, and the summary that ends the run, so that all of them read alike.
#
# The sourcing script sets `script`, its name in messages.
: "${script:?names the script that sources this file}"

stage_names=() stage_results=() stage_times=()
# Lines that the summary prints under the stages: what failed inside a failed stage, by name,
# and where its output is kept (note_failure).
stage_notes=()
run_started=$SECONDS

# Prints $1 seconds as minutes and seconds (4m05s).
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
# Prints the time since the sourcing script began, as minutes does.
elapsed() { minutes $((SECONDS - run_started)); }

# Runs the stage named $1, the command that follows, and records whether it passed and how long
# it took; returns the command's status, so that a later stage that needs this one can be left
# out. A failure does not end the run: the stages that do not depend on it still run.
run_stage() {
  local name=$1 started=$SECONDS status=0
  shift
  printf '\n=== %s\n' "$name"
  "$@" || status=$?
  record_stage "$name" $((SECONDS - started)) "$status"
}

# Records that the stage named $1 ran for $2 seconds and ended with status $3; returns $3.
record_stage() {
  stage_names+=("$1")
  stage_times+=("$(minutes "$2")")
  if [ "$3" -eq 0 ]; then
    stage_results+=(passed)
  else
    stage_results+=("FAILED")
    printf '%s: "%s" failed (status %d)\n' "$script" "$1" "$3" >&2
  fi
  return "$3"
}

# Starts the stage named $1, the shell function $2 (exported, with the variables it reads), in
# the background at the lowest CPU priority, its output kept for later; wait_for_stage ends it.
# For a build beside a test run that mostly waits: the build takes what the tests leave of the
# processors, and the tests, some of which time what they watch, keep the processors whenever
# they want them. It runs in a process group of its own, so that stop_background_stage can end
# it with every compiler it started.
# Its time is its own, from its start to its end, which its last output line gives: waiting
# for it begins only once the suite beside it is done.
background_stage='' background_pid='' background_log=''
start_stage_in_background() {
  background_stage=$1
  background_log=$(mktemp "${TMPDIR:-/tmp}/dualsink-stage.XXXXXX")
  printf '\n=== %s: started in the background\n' "$background_stage"
  export -f "${2:?}"
  # shellcheck disable=SC2016 # expanded by the stage's own shell
  setsid nice -n 19 bash -c "$2"' && status=0 || status=$?; echo "stage seconds: $SECONDS"
    exit "$status"' >"$background_log" 2>&1 &
  background_pid=$!
}

# Ends the stage started in the background, if it still runs: for a run that ends early.
stop_background_stage() {
  [ -n "$background_pid" ] || return 0
  # Its status is of no interest here, and must not end the shell's own exit (errexit).
  kill -- "-$background_pid" 2>/dev/null || true
  wait "$background_pid" 2>/dev/null || true
  rm -f "$background_log"
  background_pid=
}

# Waits for the stage started in the background, shows its output and records it as run_stage
# does, with the time from its start to its end; returns its status.
# Nothing is left for it to yield to by then, so it gets back the ordinary priority, which
# matters on a machine that others load: there the lowest priority is next to none. Only root
# may raise a priority; for a user it stays as it was.
wait_for_stage() {
  local status=0 seconds
  renice -n 0 -g "$background_pid" >/dev/null 2>&1 || true
  wait "$background_pid" || status=$?
  background_pid=
  printf '\n=== %s (ran in the background)\n' "$background_stage"
  grep -v '^stage seconds: ' "$background_log" || true
  seconds=$(sed -n 's/^stage seconds: \([0-9]*\)$/\1/p' "$background_log" | tail -n 1)
  rm -f "$background_log"
  record_stage "$background_stage" "${seconds:-0}" "$status"
}

# Adds the line $1 to the summary's notes on what failed.
note_failure() { stage_notes+=("$1"); }

# Records the stage named $1 as not run, because the stage it needs failed.
skip_stage() {
  printf '\n=== %s\nnot run: %s\n' "$1" "$2"
  stage_names+=("$1")
  stage_times+=(-)
  stage_results+=("not run")
}

# Prints every stage with its result and time, then the count; returns 0 only when every stage
# ran and passed, so that a run can never pass with a stage left out.
finish_stages() {
  local i passed=0 failed=0
  printf '\n=== %s: summary\n' "$script"
  for i in "${!stage_names[@]}"; do
    printf '%-8s %6s  %s\n' "${stage_results[$i]}" "${stage_times[$i]}" "${stage_names[$i]}"
    if [ "${stage_results[$i]}" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
  [ "${#stage_notes[@]}" -eq 0 ] || printf '%s\n' "${stage_notes[@]}"
  echo "total time: $(elapsed)"
  echo "$script: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}
