#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks the source release: the dist target's dualsink-VERSION.tar.gz must hold exactly the
# files tracked in the last commit, under one top directory, as they are in the commit (the
# commit time filled into cmake/commit_time.cmake), whatever build trees lie in the source
# tree. Unpacked elsewhere, with git out of reach, it must configure and build everything (the
# tests and the benchmark too), pass the part of the suite that a build from a release is for,
# and date its manual page by the commit.
#
# That part is the units, which show the test programs built from the tarball at work, and the
# documents' commands, which run the README's build, install and package commands in the
# unpacked release, where no git is, as a user of the release meets them. The rest of the suite
# runs in the test command on a clone of the same commit, whose files the tarball holds
# exactly: repeating it here would test the same executable again.
#
# A stage of release/release_checks.sh.
#
# Usage: source_release_check.sh BUILD_DIR
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")

# shellcheck source=SCRIPTDIR/../tests/check_tally.sh
source "$source_dir/tests/check_tally.sh"

for tool in git cmake ctest tar gzip; do
    command -v "$tool" >/dev/null || { echo "source_release_check: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
top=dualsink-$version
tarball=$build/$top.tar.gz

echo "--- cmake --build $build --target dist"
rm -f "$tarball"
cmake --build "$build" --target dist >/dev/null
[ -f "$tarball" ] || { echo "source_release_check: $tarball was not made" >&2; exit 1; }
pass "made $(basename "$tarball") ($(stat -c %s "$tarball") bytes)"

# Files only: tar lists the directories too, git does not.
expect_equal "the tarball holds exactly the tracked files" \
    "$(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort)" \
    "$(git -C "$source_dir" ls-tree -r --name-only HEAD | sed "s|^|$top/|" | LC_ALL=C sort)"

unpacked=$scratch/elsewhere
mkdir -p "$unpacked"
tar -xzf "$tarball" -C "$unpacked"
differing=$(git -C "$source_dir" ls-tree -r --name-only HEAD | while read -r path; do
    git -C "$source_dir" show "HEAD:$path" | cmp -s - "$unpacked/$top/$path" || echo "$path"
done)
expect_equal "every file but the commit time's is as in the commit" "$differing" cmake/commit_time.cmake
commit_time=$(git -C "$source_dir" log -1 --format=%ct HEAD)
expect_equal "the tarball records the commit time" \
    "$(sed -n 's/^set(dualsink_archive_commit_time "\(.*\)")$/\1/p' "$unpacked/$top/cmake/commit_time.cmake")" \
    "$commit_time"

# git is kept out of reach: a git that always fails stands first on the search path, and the
# tree lies outside any repository.
mkdir -p "$scratch/no-git"
printf '#!/bin/sh\necho "git is not available here" >&2\nexit 1\n' >"$scratch/no-git/git"
chmod +x "$scratch/no-git/git"
release_build=$scratch/release-build
echo "--- configure, build and test the unpacked tarball without git"
# Each step only after the one before it passed: a configure that fails leaves no tests, and
# ctest fails on an empty tree instead of passing it.
if (
    export PATH=$scratch/no-git:$PATH
    unset SOURCE_DATE_EPOCH
    cd "$scratch" &&
        cmake -S "$unpacked/$top" -B "$release_build" -DDUALSINK_TESTS=ON -DDUALSINK_BENCH=ON \
            -DDUALSINK_WERROR=ON >/dev/null &&
        cmake --build "$release_build" -j"$(nproc)" >/dev/null &&
        ctest --test-dir "$release_build" -j"$(nproc)" --output-on-failure --no-tests=error \
            -L 'unit|docs'
); then
    pass "the unpacked tarball configures and builds without git, and passes its units and the documents' commands"
else
    fail "the unpacked tarball does not configure, build or pass its units and the documents' commands without git"
fi

commit_day=$(TZ=UTC git -C "$source_dir" log -1 --date=format-local:%Y-%m-%d --format=%cd HEAD)
expect_equal "the manual page of the release build is dated by the commit" \
    "$(sed -n 's/^\.TH [^ ]* [^ ]* "\([^"]*\)".*/\1/p' "$release_build/doc/dualsink.1")" "$commit_day"

finish_tally
