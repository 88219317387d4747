#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# The release checks, which CI runs on every submission (.ci/run): the licensing (reuse lint),
# the suite built with clang, the install layout and the Debian and RPM packages (lintian,
# rpmlint, hardening-check), their reproducibility, the source tarball, a build with the
# distribution's flags (release/distribution_flags_check.sh), dualsink for every other Debian 12
# architecture under qemu-user (release/cross_check.sh), and the README's Quick
# start on a fresh Debian 12 root, where the README's test command runs and then the tests that
# run dualsink run again against the Debian package installed there. Every stage runs, whatever
# an earlier one did, unless it needs a tree whose build failed; the run ends with a summary
# and passes only when every stage ran and passed.
#
# The suite runs once per build, each run checking what the others do not: the whole suite,
# and again under the sanitizers, in the fresh root (the test command); the clang build's
# executable and test programs in the clang stage; the unpacked tarball's build in the source
# release stage; the installed package in the fresh root. release/README.md says what each
# leaves to the others.
#
# Run as root, it first installs the Debian packages it needs that are missing; as a user, it
# names them with the command that installs them and stops. The fresh root is built as root,
# or, for a user, in a user namespace where the kernel allows it (release/fresh_root_check.sh);
# where neither is possible that stage fails and says what to run instead.
#
# Its build trees live in a temporary folder outside the clone ($TMPDIR, else /var/tmp),
# removed at the end: it writes nothing into the clone. The checks that start from the last
# commit (reproducibility, source tarball, fresh root) see committed changes only.
#
# Usage: release_checks.sh
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

script=release_checks
repo=$(realpath "$(dirname "$0")/..")
cd "$repo"
# shellcheck source=SCRIPTDIR/../tests/check_stages.sh
source tests/check_stages.sh
# shellcheck source=SCRIPTDIR/../tests/check_setup.sh
source tests/check_setup.sh
work=
finish() {
  stop_background_stage
  [ -z "$work" ] || rm -rf "$work"
  give_clone_back
}
trap finish EXIT

install_missing_packages "${release_packages[@]}"

# Every run of the suite here tests the executable its stage chose (its own build's, or the
# installed package's); one named from outside would take the place of the builds' own.
unset DUALSINK_TEST_EXECUTABLE

work=$(mktemp -d "${TMPDIR:-/var/tmp}/dualsink-release.XXXXXX")
echo "$script: build trees in $work (removed at the end)"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "$script: note: uncommitted changes; the checks of the last commit do not see them"

jobs=$(nproc)
clang_tree=$work/clang
release_tree=$work/release

# Every build here takes warnings as errors, as the test command's do.
# Everything once more with Debian's clang, the benchmark too, for clang's warnings.
build_clang() {
  cmake -S . -B "$clang_tree" -DDUALSINK_TESTS=ON -DDUALSINK_BENCH=ON -DDUALSINK_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++ &&
    cmake --build "$clang_tree" -j"$jobs"
}
# The clang build's own part of the suite: every test that runs what clang compiled (the
# executable, the test programs, the benchmark's driver), the checks of the executable with
# valgrind, readelf and hardening-check included. Left to the test command: the documents'
# commands, which build with the default compiler, and the checks that read only the sources
# (clang-tidy and cppcheck, shellcheck, the bash completion), whose result no compiler changes.
clang_suite() {
  ctest --test-dir "$clang_tree" -j"$jobs" --output-on-failure --no-tests=error -LE docs \
    -E '^(static_analysis|shell_lint|completion_test)$'
}
# The tree that the packages and the source tarball are made from, as a packager builds it.
build_release() {
  cmake -S . -B "$release_tree" -DDUALSINK_TESTS=OFF -DDUALSINK_BENCH=OFF -DDUALSINK_WERROR=ON &&
    cmake --build "$release_tree" -j"$jobs"
}
# Two clones packaged a minute apart: most of it is the wait, so it runs beside the clang suite.
check_reproducible() { release/reproducible_check.sh; }

run_stage "licensing (reuse lint)" reuse lint || true

reproducible_stage="reproducible packages: two clones, a minute apart, under two umasks"
if run_stage "build with clang" build_clang; then
  start_stage_in_background "$reproducible_stage" check_reproducible
  run_stage "test suite built with clang (its executable and test programs)" clang_suite || true
  wait_for_stage || true
else
  skip_stage "test suite built with clang (its executable and test programs)" \
    "the clang build failed"
  run_stage "$reproducible_stage" check_reproducible || true
fi

package_stage="install layout, Debian and RPM packages"
tarball_stage="source release tarball: the tracked files, built and tested elsewhere without git"
deb=
if run_stage "build for the packages with the default compiler" build_release; then
  if run_stage "$package_stage" release/package_check.sh "$release_tree"; then
    deb=$(compgen -G "$release_tree/dualsink_*_$(dpkg --print-architecture).deb") || deb=
  fi
  run_stage "$tarball_stage" release/source_release_check.sh "$release_tree" || true
else
  skip_stage "$package_stage" "the build failed"
  skip_stage "$tarball_stage" "the build failed"
fi

# dualsink built as Debian builds its packages, with the distribution's flags, which must win.
run_stage "the distribution's build flags (dpkg-buildpackage, blhc, hardening-check)" \
  release/distribution_flags_check.sh || true

# dualsink for every other Debian 12 architecture, its packages and its behaviour tests under
# qemu's user-mode emulator. This machine's own, amd64, is left out: its packages, their
# reproducibility and the behaviour tests against its packaged executable are the stages
# above and the fresh root's. The test programs, which run here, are the clang build's, when
# it built, instead of a build of their own.
cross_architectures=(arm64 armel armhf i386 mips64el mipsel ppc64el riscv64 s390x)
cross_check() {
  if [ -f "$clang_tree/tests/CTestTestfile.cmake" ]; then
    DUALSINK_CROSS_TEST_TREE=$clang_tree release/cross_check.sh "${cross_architectures[@]}"
  else
    release/cross_check.sh "${cross_architectures[@]}"
  fi
}
run_stage "the other Debian 12 architectures: built, packaged and tested under qemu-user" \
  cross_check || true

# The README's two commands as a newcomer meets them, on a minimal Debian 12 root with only
# the prerequisites the README names and a clone of the last commit; then the package as a
# user installs it there, with the suite's tests that run dualsink.
fresh_root_stage="the Quick start and the test command on a fresh Debian 12 root"
if [ -n "$deb" ]; then
  run_stage "$fresh_root_stage, then the installed package's tests" \
    release/fresh_root_check.sh --installed "$deb" || true
else
  run_stage "$fresh_root_stage" release/fresh_root_check.sh || true
  skip_stage "the installed package's tests on the fresh root" "no Debian package was made"
fi

finish_stages
