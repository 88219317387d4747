#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# The README's Quick start as a newcomer meets it. Builds a minimal Debian 12 root from this
# machine's apt sources, installs there only the packages of the Quick start's apt-get line,
# clones this repository's committed HEAD into it and runs the Quick start's first command,
# read from the README, exactly as it stands there; then checks the three lines it prints and
# demo.log. Unless --first-only is given, the README's second command (tests/check_all.sh, the
# test suite) runs in that root too, as root and without standard input: this is where CI runs
# the README's test command, on a machine that has nothing but what the README and the test
# command install.
#
# With --installed DEB, the Debian package DEB is then installed into the root with apt, as a
# user installs it, and the tests that run the dualsink executable run once more from the
# test command's build tree against /usr/bin/dualsink (DUALSINK_TEST_EXECUTABLE), as a
# distribution's as-installed tests do. The build tree's own dualsink is removed first, so that
# a test that would still run it fails instead of passing against the wrong executable.
#
# Each step is timed, and the run ends with a summary of them (tests/check_stages.sh).
#
# The root is built and entered in namespaces of this script's own, so that no mount and no
# process outlives it: as root, in a mount namespace; as a user (or as a root that may not
# mount), in a user namespace where the kernel allows one, with the subordinate ids of
# /etc/subuid and /etc/subgid mapped (newuidmap, from uidmap), so that the root's own users
# exist. Where neither can be made it fails and says what to run instead. It needs the Debian
# archive; the temporary folder (under $TMPDIR, else /var/tmp) is removed on every exit that
# runs the shell's traps.
#
# Usage: fresh_root_check.sh [--first-only | --installed DEB]
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

usage="usage: release/fresh_root_check.sh [--first-only | --installed DEB]"
first_only=false installed_deb=
case $# in
  0) ;;
  1) [ "$1" = --first-only ] || { echo "$usage" >&2; exit 2; }; first_only=true ;;
  2)
    if [ "$1" != --installed ] || [ ! -f "$2" ]; then echo "$usage" >&2; exit 2; fi
    # Made absolute here: the namespaces below start this script again from the clone's top.
    installed_deb=$(realpath "$2")
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
arguments=()
$first_only && arguments=(--first-only)
[ -z "$installed_deb" ] || arguments=(--installed "$installed_deb")

# Fails the step under way, which the summary then shows, and ends the run.
current_step=
fail() {
  echo "fresh_root_check: FAILED: $*" >&2
  if [ -n "$current_step" ]; then
    record_stage "$current_step" $((SECONDS - step_started)) 1 || true
    current_step=
  fi
  exit 1
}
note() { printf 'fresh_root_check: %s\n' "$*"; }

self=$(realpath "$0")
repo=$(realpath "$(dirname "$self")/..")
cd "$repo"

# chroot and friends live in sbin, which a user's search path may leave out.
PATH=$PATH:/usr/sbin:/sbin

# Everything below runs in a private mount namespace and a PID namespace: the mounts that the
# root needs vanish with the namespace, and no process started inside the root outlives us.
if [ -z "${DUALSINK_FRESH_ROOT_NAMESPACE:-}" ]; then
  for tool in mmdebstrap unshare mount umount chroot git; do
    command -v "$tool" >/dev/null ||
      fail "needs $tool, which release/release_checks.sh installs when run as root"
  done
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    export DUALSINK_FRESH_ROOT_NAMESPACE=mount
    exec unshare --mount --propagation private --pid --fork --kill-child -- "$self" \
      "${arguments[@]}"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    why="this root may not make a mount namespace (no CAP_SYS_ADMIN: a container?)"
  else
    why="it needs root"
  fi
  # The user's own id becomes the root's root, and the subordinate ids its other users (apt's
  # _apt, for one); root in the user namespace may mount what the root needs.
  userns_error=$(unshare --user --map-auto --map-root-user --mount true 2>&1) && {
    note "$why; building the root in a user namespace instead"
    export DUALSINK_FRESH_ROOT_NAMESPACE=user
    exec unshare --user --map-auto --map-root-user --mount --propagation private --pid --fork \
      --kill-child -- "$self" "${arguments[@]}"
  }
  fail "cannot build the root here: $why, and no user namespace with subordinate ids can be" \
    "made either (${userns_error//$'\n'/ }). Run release/release_checks.sh as root where mounts" \
    "are allowed (sudo release/release_checks.sh on a Debian 12 machine or VM), or as a user" \
    "where the kernel allows user namespaces, with uidmap installed and 65536 ids of your own" \
    "in /etc/subuid and /etc/subgid (sudo usermod --add-subuids 100000-165535" \
    "--add-subgids 100000-165535 \$USER); CI runs it as root"
fi

script=fresh_root_check
# shellcheck source=SCRIPTDIR/../tests/check_stages.sh
source tests/check_stages.sh

# A step that the next ones need: fail ends the run in it, end_step records it as passed.
step_started=$SECONDS
begin_step() {
  current_step=$1 step_started=$SECONDS
  printf '\n=== %s\n' "$1"
}
end_step() {
  record_stage "$current_step" $((SECONDS - step_started)) 0
  current_step=
}

# --- What the README says -------------------------------------------------------------------

head_commit=$(git rev-parse --verify HEAD)
# The committed README, the one the root's clone has.
readme=$(git show HEAD:README.md)
quick_start=$(awk '/^## / { inside = ($0 == "## Quick start") } inside' <<<"$readme")
[ -n "$quick_start" ] || fail "README.md has no \"## Quick start\" section"
# The first command is the first line of the section's first code block.
first_command=$(awk 'fence { print; exit } /^```/ { fence = 1 }' <<<"$quick_start")
[ -n "$first_command" ] || fail "the Quick start in README.md has no code block"
# The second is found as .ci/run finds it.
second_command=$(grep -m1 -E '^tests/check_all\.sh' <<<"$readme") ||
  fail "README.md has no line that starts with tests/check_all.sh"
# The prerequisites are the packages of the section's apt-get install line.
prerequisites=()
read -r -a prerequisites < <(sed -n -E '0,/^ *(sudo +)?apt-get +install +/s///p' <<<"$quick_start") ||
  true
[ "${#prerequisites[@]}" -gt 0 ] ||
  fail "the Quick start in README.md names no packages in an apt-get install line"
for package in "${prerequisites[@]}"; do
  [[ $package =~ ^[a-z0-9][a-z0-9.+-]*$ ]] ||
    fail "\"$package\" in the Quick start's apt-get install line is not a package name"
done

[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  note "note: the working tree has uncommitted changes; the root gets the committed HEAD only"

# --- The machine's apt sources and the settings it reaches the archive with -----------------

sources=()
[ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done
[ "${#sources[@]}" -gt 0 ] || fail "this machine has no apt sources to build the root from"

# Settings of this machine's apt that decide whether the archive can be reached at all (a proxy,
# or a clock that the Release files' dates do not fit) go into the root's apt as well.
apt_options=()
for key in Acquire::http::Proxy Acquire::https::Proxy Acquire::Check-Valid-Until \
  Acquire::Check-Date; do
  value=
  eval "$(apt-config shell value "$key")"
  [ -n "$value" ] && apt_options+=("--aptopt=$key \"$value\"")
done
# A root that fetches over https needs the certificates to check the archive's.
extra_packages=()
if grep -h -E '^[^#]*https://' "${sources[@]}" >/dev/null; then
  extra_packages+=(--include=ca-certificates)
fi

# --- The root -------------------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/var/tmp}/dualsink-fresh-root.XXXXXX")
root=$work/root
# apt fetches as its own user (_apt), which has to reach the root's lists through this folder.
chmod 0755 "$work"

cleanup() {
  local status=$? mount_point
  [ "${#stage_names[@]}" -eq 0 ] || finish_stages || status=1
  # Innermost first; a lazy unmount as a fallback for a mount that a process still holds.
  while read -r mount_point; do
    umount "$mount_point" 2>/dev/null || umount -l "$mount_point" ||
      { echo "fresh_root_check: cannot unmount $mount_point" >&2; status=1; }
  done < <(awk -v w="$work" '$5 == w || index($5, w "/") == 1 { print $5 }' \
    /proc/self/mountinfo | sort -r)
  if awk -v w="$work" 'index($5, w "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo; then
    echo "fresh_root_check: mounts remain under $work; it is left in place" >&2
    status=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

begin_step "a minimal Debian 12 root (mmdebstrap)"
note "building a minimal Debian 12 root in $root from ${sources[*]}"
# Root mode in both namespaces: in the user namespace this script is root too.
mmdebstrap --mode=root --variant=minbase "${apt_options[@]}" "${extra_packages[@]}" bookworm "$root" \
  "${sources[@]}" </dev/null ||
  fail "mmdebstrap could not build a Debian 12 root on this machine (see its messages above)"
[ -x "$root/usr/bin/apt-get" ] || fail "mmdebstrap left no usable root in $root"

# What a booted system has and the tests use: processes, devices with /dev/full and
# pseudo-terminals of the root's own, shared memory, and the name server.
mount -t proc proc "$root/proc"
# A user namespace may mount sysfs only with a network namespace of its own, which would cut
# the root off the archive, nor bind the host's apart from the mounts below it; neither the
# build nor the tests read /sys, so there it stays empty.
if ! mount -t sysfs -o ro sysfs "$root/sys" 2>/dev/null; then
  [ "$DUALSINK_FRESH_ROOT_NAMESPACE" = user ] || fail "cannot mount sysfs in the root"
  note "no sysfs in a user namespace without a network namespace: the root's /sys stays empty"
fi
mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
for node in null zero full random urandom tty; do
  : >"$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
rm -f "$root/etc/resolv.conf"
[ -e /etc/resolv.conf ] && cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# A login's environment and nothing of ours, but for the suite's time scale: a machine loaded
# enough to need it here needs it in the root too.
time_scale=()
[ -z "${DUALSINK_TEST_TIME_SCALE:-}" ] ||
  time_scale=("DUALSINK_TEST_TIME_SCALE=$DUALSINK_TEST_TIME_SCALE")
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive "${time_scale[@]}" "$@" </dev/null
}

end_step

begin_step "the Quick start's prerequisites installed in the root, and a clone of HEAD"
note "installing the Quick start's prerequisites, without recommended packages:" \
  "apt-get install ${prerequisites[*]}"
# apt's list of what it installs is shown; dpkg's progress only when something failed.
if ! in_root apt-get update -q >"$work/install.out" 2>&1 ||
  ! in_root apt-get install -q -y --no-install-recommends "${prerequisites[@]}" \
    >>"$work/install.out" 2>&1; then
  cat "$work/install.out"
  fail "apt-get install ${prerequisites[*]} failed in the root"
fi
sed -n '/^The following NEW packages/,/newly installed/p' "$work/install.out"
if in_root dpkg-query -W libgtest-dev >/dev/null 2>&1; then
  note "note: GoogleTest is installed in the root, so the first command's run without it is not shown"
fi

clone=/root/dualsink
note "cloning $repo at $head_commit into the root's $clone"
git clone --quiet --no-hardlinks "$repo" "$root$clone"
git -C "$root$clone" checkout --quiet --detach "$head_commit"
end_step

# --- The first command ----------------------------------------------------------------------

begin_step "the Quick start's first command: $first_command"
note "($(elapsed)) running the Quick start's first command in $clone:"
printf '  %s\n' "$first_command"
first_started=$SECONDS
status=0
in_root /bin/sh -c "cd $clone && $first_command" >"$work/first.out" 2>"$work/first.err" ||
  status=$?
note "it ended with status $status after $(minutes $((SECONDS - first_started))); its standard output:"
sed 's/^/  | /' "$work/first.out"
if [ -s "$work/first.err" ]; then
  note "its standard error:"
  sed 's/^/  | /' "$work/first.err"
fi
[ "$status" -eq 0 ] || fail "the Quick start's first command failed with status $status"
expected_lines=$'99998\n99999\n100000'
[ "$(tail -n 3 "$work/first.out")" = "$expected_lines" ] ||
  fail "the first command's last three lines are not 99998, 99999 and 100000"
[ -f "$root$clone/demo.log" ] || fail "the first command left no demo.log"
cmp <(seq 100000) "$root$clone/demo.log" || fail "demo.log is not the numbers 1 to 100000"
note "the first command printed 99998, 99999 and 100000, and demo.log holds 1 to 100000"
end_step

if $first_only; then
  note "($(elapsed)) passed; the second command was left out (--first-only)"
  exit 0
fi

# --- The second command as a user, before its packages are there -----------------------------

# A newcomer without root meets the test command here: it must name the packages it needs in a
# sudo apt-get install line and stop, having built nothing. Run as nobody in a copy of the
# clone that nobody owns, with the prerequisites alone installed.
begin_step "the README's test command as a user, without its packages: it names them and stops"
user_clone=/tmp/dualsink-as-user
if ! { rm -rf "$root$user_clone" && cp -a "$root$clone" "$root$user_clone" &&
  rm -rf "$root$user_clone/build" "$root$user_clone/demo.log" &&
  chown -R 65534:65534 "$root$user_clone"; }; then
  fail "cannot copy the clone for the user"
fi
status=0
in_root HOME=/tmp setpriv --reuid=65534 --regid=65534 --clear-groups \
  /bin/sh -c "cd $user_clone && $second_command" >"$work/user.out" 2>&1 || status=$?
sed 's/^/  | /' "$work/user.out"
[ "$status" -eq 1 ] || fail "as a user, the test command ended with status $status, not 1"
grep -q -E '^  sudo apt-get install [a-z0-9]' "$work/user.out" ||
  fail "as a user, the test command named no packages in a sudo apt-get install line"
if [ -e "$root$user_clone/build" ] || [ -e "$root$user_clone/build-sanitize" ]; then
  fail "as a user without the packages, the test command built something before stopping"
fi
rm -rf "$root$user_clone"
note "as a user it named the missing packages and stopped with status 1, building nothing"
end_step

# --- The release checks' packages ---------------------------------------------------------

# The release checks install their packages on a fresh machine as the test command does; here
# apt, with the root's lists, must find every one of them and a way to install them together.
packages_only=true
# shellcheck source=SCRIPTDIR/../tests/check_setup.sh
source tests/check_setup.sh
release_packages_resolve() {
  in_root apt-get install --simulate -q --no-install-recommends "${release_packages[@]}" \
    >"$work/simulate.out" 2>&1 ||
    { cat "$work/simulate.out"; return 1; }
  grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/simulate.out"
}
run_stage "the release checks' packages, resolved by apt on the root (apt-get --simulate)" \
  release_packages_resolve || true

# --- The second command: the test command ---------------------------------------------------

# A failed suite does not stop the installed package's tests, which need only its build.
note "($(elapsed)) running the Quick start's second command in $clone, as root, without input:"
printf '  %s\n' "$second_command"
run_stage "the README's test command in the root: $second_command" \
  in_root /bin/sh -c "cd $clone && $second_command" || true

# --- The installed package ------------------------------------------------------------------

# The tests that run the dualsink executable: all of these labels but the ones named below.
installed_labels='unit|recording|faults|signals|property|soak|tools'
# Left out, each for its reason; the summary names them.
left_out=(
  'WriteFullyTest\.'  "the full write's units: linked into the test program, no executable run"
  'ReportMessageTest\.'  "the diagnostics' units: linked into the test program, no executable run"
  'executable\.hardening$'  "reads the build tree's object files and compile commands"
  'static_analysis$'  "reads the sources and the build's compile commands, not the executable"
  'shell_lint$'  "reads the project's shell scripts, not the executable"
  'man_page_test$'  "compares the build tree's manual page with the build's executable"
  'completion_test$'  "runs the source's bash completion, not the executable"
)
left_out_pattern=
for ((i = 0; i < ${#left_out[@]}; i += 2)); do
  left_out_pattern+="${left_out_pattern:+|}^${left_out[$i]}"
done

# Installs the package with apt and runs the tests above against it.
installed_tests() {
  local deb_name version state
  deb_name=$(basename "$installed_deb")
  if ! version=$(dpkg-deb --field "$installed_deb" Version) ||
    ! cp "$installed_deb" "$root/tmp/$deb_name"; then
    echo "fresh_root_check: cannot read or copy $installed_deb" >&2
    return 1
  fi
  note "installing it in the root: apt-get install ./$deb_name"
  in_root /bin/sh -c "cd /tmp && apt-get install -q -y --no-install-recommends ./$deb_name" ||
    { echo "fresh_root_check: apt-get could not install $deb_name" >&2; return 1; }
  # shellcheck disable=SC2016 # dpkg-query's own fields, not the shell's
  state=$(in_root dpkg-query -W -f='${Status} ${Version}' dualsink) || state=missing
  [ "$state" = "install ok installed $version" ] ||
    { echo "fresh_root_check: dpkg says \"$state\" of dualsink" >&2; return 1; }
  [ -x "$root/usr/bin/dualsink" ] ||
    { echo "fresh_root_check: the package installed no /usr/bin/dualsink" >&2; return 1; }
  note "dualsink $version is installed; the build tree's own dualsink is removed"
  rm -f "$root$clone/build/dualsink" || return 1
  note "left out, by name:"
  for ((i = 0; i < ${#left_out[@]}; i += 2)); do
    printf '  %-26s %s\n' "${left_out[$i]}" "${left_out[$((i + 1))]}"
  done
  # Four tests per processor, as the test command runs them (tests/CMakeLists.txt).
  in_root DUALSINK_TEST_EXECUTABLE=/usr/bin/dualsink ctest --test-dir "$clone/build" \
    -j"$((4 * $(nproc)))" --output-on-failure --no-tests=error -L "$installed_labels" -E "$left_out_pattern"
}

if [ -n "$installed_deb" ]; then
  installed_stage="the tests that run dualsink, against $(basename "$installed_deb") installed in the root"
  if [ -f "$root$clone/build/CTestTestfile.cmake" ]; then
    note "($(elapsed)) the package $installed_deb:"
    run_stage "$installed_stage" installed_tests || true
  else
    skip_stage "$installed_stage" "the test command built no test tree"
  fi
fi
note "($(elapsed)) done"
