# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What tests/check_all.sh and release/release_checks.sh share besides their stages
# (tests/check_stages.sh), sourced by both: the packages they install (as root) or name (as a
# user), kept here in two lists so that every package the pipeline needs is named in one file,
# and the clone handed back to its owner when root ran them in someone else's clone.

# What the test suite runs: the compiler and GoogleTest; strace for the fault matrix and the
# system call guard; valgrind and readelf (binutils) for the checks of the executable;
# clang-tidy and cppcheck for the static analysis; groff and man for the manual page's test;
# hardening-check from devscripts for the executable's hardening; shellcheck for the shell
# scripts' lint (shell_lint). make is the generator CMake uses by default and only comes as a
# recommendation of cmake; the pseudo-terminal tests drive GNU make too, and watch, from procps,
# start their shells in namespaces of their own with unshare (util-linux) and mount, and run
# dualsink under sudo.
# less and python3 run the pager and the Python example of the documents in doc_commands_test,
# and expect brings the unbuffer of their live-output answer.
# shellcheck disable=SC2034 # for the sourcing scripts
test_packages=(cmake g++ make libgtest-dev libgmock-dev strace valgrind binutils clang-tidy
  cppcheck groff-base man-db devscripts shellcheck less python3 procps util-linux mount
  sudo expect)

# What the release checks run besides the test suite: clang, the second compiler; reuse for the
# licensing; dpkg-dev and file, with which CPack makes the Debian package, rpm for the RPM
# package, rpm2cpio, cpio and rpmlint to check it and lintian the Debian one; git, with which the
# reproducibility, source release and fresh root checks clone and archive the last commit;
# mmdebstrap, with mount and gpg, for the fresh root, and uidmap (newuidmap) to build it as a
# user; debhelper and blhc, with which the distribution's build flags are checked (dpkg-dev
# brings dpkg-buildpackage and dpkg-buildflags).
# shellcheck disable=SC2034 # for the sourcing scripts
release_packages=("${test_packages[@]}" clang reuse dpkg-dev file rpm rpm2cpio cpio rpmlint
  lintian git mmdebstrap mount gpg uidmap debhelper blhc)

# A script that wants the lists alone (release/fresh_root_check.sh) sets packages_only=true.
[ "${packages_only:-}" != true ] || return 0

# The sourcing script sets `script` (its name in messages) and `repo` (the clone's top folder),
# and is in `repo` already.
: "${script:?names the script that sources this file}" "${repo:?names the top folder of the clone}"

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
  if [ "$(id -u)" -ne 0 ] || [ "${repo_owner%%:*}" = 0 ]; then return 0; fi
  find "$repo" -xdev -user 0 -exec chown -h "$repo_owner" {} + ||
    echo "$script: could not give every file in $repo back to its owner ($repo_owner)" >&2
}
