#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# The release checks, which CI runs after tests/check_all.sh on every submission: the
# licensing (reuse lint), the whole suite built with clang, the install layout and the Debian
# and RPM packages (lintian, rpmlint, hardening-check), their reproducibility, the source
# tarball, and the README's Quick start on a fresh Debian 12 root. Every stage runs, whatever
# an earlier one did, unless it needs a tree whose build failed; the run ends with a summary
# and passes only when every stage ran and passed.
#
# Run as root, it first installs the Debian packages it needs that are missing; as a user, it
# names them with the command that installs them and stops. The fresh root is built as root,
# or, for a user, in a user namespace where the kernel allows it (release/fresh_root_check.sh);
# where neither is possible that stage fails and says what to run instead.
#
# Its build trees live in a temporary folder outside the clone ($TMPDIR, else /var/tmp),
# removed at the end: it writes nothing into the clone. The checks that start from the last
# commit (reproducibility, source tarball, fresh root) see committed changes only.
set -euo pipefail

script=release_checks
repo=$(realpath "$(dirname "$0")/..")
cd "$repo"
# shellcheck source=SCRIPTDIR/../tests/check_stages.sh
source tests/check_stages.sh
# shellcheck source=SCRIPTDIR/../tests/check_setup.sh
source tests/check_setup.sh
work=
finish() {
  [ -z "$work" ] || rm -rf "$work"
  give_clone_back
}
trap finish EXIT

# Besides what the test suite needs: clang, the second compiler; reuse for the licensing;
# dpkg-dev and file, with which CPack makes the Debian package, rpm for the RPM package,
# rpm2cpio, cpio and rpmlint to check it and lintian the Debian one; git, with which the
# reproducibility, source release and fresh root checks clone and archive the last commit;
# mmdebstrap, with mount and gpg, for the fresh root, and uidmap (newuidmap) to build it as a
# user.
release_packages=("${test_packages[@]}" clang reuse dpkg-dev file rpm rpm2cpio cpio rpmlint
  lintian git mmdebstrap mount gpg uidmap)
install_missing_packages "${release_packages[@]}"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/dualsink-release.XXXXXX")
echo "$script: build trees in $work (removed at the end)"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "$script: note: uncommitted changes; the checks of the last commit do not see them"

jobs=$(nproc)
clang_tree=$work/clang
release_tree=$work/release

# Every build here takes warnings as errors, as the test command's do.
# Everything once more with Debian's clang, the checks of the built executable included.
build_clang() {
  cmake -S . -B "$clang_tree" -DDUALSINK_TESTS=ON -DDUALSINK_BENCH=ON -DDUALSINK_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ &&
    cmake --build "$clang_tree" -j"$jobs"
}
# The tree that the packages and the source tarball are made from, as a packager builds it.
build_release() {
  cmake -S . -B "$release_tree" -DDUALSINK_TESTS=OFF -DDUALSINK_BENCH=OFF -DDUALSINK_WERROR=ON &&
    cmake --build "$release_tree" -j"$jobs"
}

run_stage "licensing (reuse lint)" reuse lint || true

if run_stage "build with clang" build_clang; then
  run_stage "test suite built with clang" ctest --test-dir "$clang_tree" --output-on-failure \
    --no-tests=error || true
else
  skip_stage "test suite built with clang" "the clang build failed"
fi

if run_stage "build for the packages with the default compiler" build_release; then
  run_stage "install layout, Debian and RPM packages" release/package_check.sh "$release_tree" ||
    true
  run_stage "source release tarball: the tracked files, built and tested elsewhere without git" \
    release/source_release_check.sh "$release_tree" || true
else
  skip_stage "install layout, Debian and RPM packages" "the build failed"
  skip_stage "source release tarball: the tracked files, built and tested elsewhere without git" \
    "the build failed"
fi

run_stage "reproducible packages: two clones, a minute apart, under two umasks" \
  release/reproducible_check.sh || true

# The README's two commands as a newcomer meets them: a minimal Debian 12 root with only the
# prerequisites the README names and a clone of the last commit.
run_stage "the Quick start on a fresh Debian 12 root" release/fresh_root_check.sh || true

finish_stages
