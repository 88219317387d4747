# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# What tests/check_all.sh and tests/release_checks.sh share, sourced by both: the packages they
# install (as root) or name (as a user), their stages with a time each, the summary that ends
# every run, and the clone handed back to its owner when root ran them in someone else's clone.
#
# The sourcing script sets `script` (its name in messages) and `repo` (the clone's top folder),
# and is in `repo` already.

# Installs the packages given as arguments that are missing, as root; as a user, names them
# with the command that installs them and ends the run, since nothing can pass without them.
install_missing_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: missing packages; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "$script: installing the missing packages: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# What the test suite runs: the compiler and GoogleTest; strace for the fault matrix and the
# system call guard; valgrind and readelf (binutils) for the checks of the executable;
# clang-tidy and cppcheck for the static analysis; groff and man for the manual page's test;
# hardening-check from devscripts for the executable's hardening. make is the generator CMake
# uses by default and only comes as a recommendation of cmake; the pseudo-terminal tests drive
# GNU make too. less is the pager of the README's example that doc_commands_test runs.
test_packages=(cmake g++ make libgtest-dev libgmock-dev strace valgrind binutils clang-tidy
  cppcheck groff-base man-db devscripts less)

# --- Stages ----------------------------------------------------------------------------------

stage_names=() stage_results=() stage_times=()
run_started=$SECONDS

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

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
background_stage= background_pid= background_log=
start_stage_in_background() {
  background_stage=$1
  background_log=$(mktemp "${TMPDIR:-/tmp}/dualsink-stage.XXXXXX")
  printf '\n=== %s: started in the background\n' "$background_stage"
  export -f "$2"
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
wait_for_stage() {
  local status=0 seconds
  wait "$background_pid" || status=$?
  background_pid=
  printf '\n=== %s (ran in the background)\n' "$background_stage"
  grep -v '^stage seconds: ' "$background_log" || true
  seconds=$(sed -n 's/^stage seconds: \([0-9]*\)$/\1/p' "$background_log" | tail -n 1)
  rm -f "$background_log"
  record_stage "$background_stage" "${seconds:-0}" "$status"
}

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
  echo "total time: $(minutes $((SECONDS - run_started)))"
  echo "$script: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}

# --- Root in someone else's clone --------------------------------------------------------------

# The clone's owner, as uid:gid.
repo_owner=$(stat -c %u:%g "$repo")

# Run by root in a user's clone (with sudo, say), git refuses the repository as owned by
# someone else, and it keeps settings given in the environment from the git that a local clone
# starts; so this run's git commands read a global configuration of their own, which trusts this
# one clone and nothing else (the personal one is of no use to the checks).
git_trust_file=
if [ "$(id -u)" -eq 0 ] && [ "${repo_owner%%:*}" != 0 ]; then
  git_trust_file=$(mktemp "${TMPDIR:-/tmp}/dualsink-gitconfig.XXXXXX")
  printf '[safe]\n\tdirectory = %s\n\tdirectory = %s/.git\n' "$repo" "$repo" >"$git_trust_file"
  export GIT_CONFIG_GLOBAL=$git_trust_file
fi

# Gives whatever root made in the clone back to the clone's owner, so that the owner's next
# build can write there (CPack, for one, removes and remakes its folders in build/). Nothing
# to do unless root runs in a clone of someone else's. Run at the end of every run.
give_clone_back() {
  [ -z "$git_trust_file" ] || rm -f "$git_trust_file"
  [ "$(id -u)" -eq 0 ] && [ "${repo_owner%%:*}" != 0 ] || return 0
  find "$repo" -xdev -user 0 -exec chown -h "$repo_owner" {} + ||
    echo "$script: could not give every file in $repo back to its owner ($repo_owner)" >&2
}
