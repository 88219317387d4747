#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks that the packages can be reproduced: the last commit is cloned twice, at two
# different paths, under two different umasks, and built and packaged in each clone a minute
# apart, with SOURCE_DATE_EPOCH unset so that the build takes it from the commit. The two
# Debian packages must be byte for byte the same, and so must the two RPM packages; the
# manual page inside must carry the commit's date. When they differ, diffoscope (if installed)
# shows where.
#
# A stage of release/release_checks.sh: it builds two more trees and waits for the clock.
#
# Usage: reproducible_check.sh [SOURCE_DIR]
#   DUALSINK_REPRODUCIBLE_DELAY  seconds from the start of the first packaging to the start of
#                                the second (default 60)
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

source_dir=$(realpath "${1:-$(dirname "$0")/..}")
delay=${DUALSINK_REPRODUCIBLE_DELAY:-60}

# shellcheck source=SCRIPTDIR/../tests/check_tally.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/check_tally.sh"

for tool in git cmake dpkg-deb rpmbuild sha256sum; do
    command -v "$tool" >/dev/null || { echo "reproducible_check: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset SOURCE_DATE_EPOCH

commit=$(git -C "$source_dir" rev-parse HEAD)
commit_time=$(git -C "$source_dir" log -1 --format=%ct "$commit")
commit_day=$(TZ=UTC git -C "$source_dir" log -1 --date=format-local:%Y-%m-%d --format=%cd "$commit")
echo "commit $commit, committed at $commit_time ($commit_day)"

# Clones the commit into $1 and makes its packages there, all under the umask $2.
build_packages() {
    local clone=$1 mask=$2
    (
        umask "$mask"
        mkdir -p "$(dirname "$clone")"
        git clone --quiet --no-local --no-checkout "$source_dir" "$clone"
        git -C "$clone" checkout --quiet --detach "$commit"
        cmake -S "$clone" -B "$clone/build" -DDUALSINK_TESTS=OFF -DDUALSINK_BENCH=OFF \
            -DDUALSINK_WERROR=ON >/dev/null
        cmake --build "$clone/build" -j2 >/dev/null
        cmake --build "$clone/build" --target package >/dev/null
    )
}

first=$scratch/one/dualsink
second=$scratch/two/a/longer/path/dualsink-copy
started=$SECONDS
echo "--- packaging in $first (umask 022)"
build_packages "$first" 022
wait_for=$((delay - (SECONDS - started)))
if [ "$wait_for" -gt 0 ]; then
    echo "--- waiting $wait_for s so that the second packaging starts $delay s after the first"
    sleep "$wait_for"
fi
echo "--- packaging in $second (umask 077)"
build_packages "$second" 077

# Compares the one package matching the glob $1 in both build trees.
compare_packages() {
    local pattern=$1 kind=$2 a b
    a=$(compgen -G "$first/build/$pattern" || true)
    b=$(compgen -G "$second/build/$pattern" || true)
    if [ -z "$a" ] || [ -z "$b" ] || [[ $a == *$'\n'* ]] || [[ $b == *$'\n'* ]]; then
        fail "$kind: expected one $pattern in each build tree, found '$a' and '$b'"
        return
    fi
    sha256sum "$a" "$b"
    if cmp -s "$a" "$b"; then
        pass "$kind: the two packages are byte for byte the same"
    else
        fail "$kind: the two packages differ"
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$a" "$b" | head -n 200 || true
        fi
    fi
}
compare_packages 'dualsink_*_amd64.deb' "Debian package"
compare_packages 'dualsink-*.x86_64.rpm' "RPM package"

# The dates inside come from the commit, not from the build.
deb=$(compgen -G "$first/build/dualsink_*_amd64.deb")
root=$scratch/root
dpkg-deb -x "$deb" "$root"
man_date=$(gzip -dc "$root/usr/share/man/man1/dualsink.1.gz" | sed -n 's/^\.TH [^ ]* [^ ]* "\([^"]*\)".*/\1/p')
if [ "$man_date" = "$commit_day" ]; then pass "the manual page is dated $man_date, the commit's day"; else
    fail "the manual page is dated '$man_date', the commit's day is $commit_day"; fi
other_times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -t -v --full-time --numeric-owner |
    awk -v when="$(TZ=UTC date -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')" '$4 " " $5 != when')
if [ -z "$other_times" ]; then pass "every file in the Debian package is dated at the commit"; else
    fail "files of the Debian package dated otherwise:"$'\n'"$other_times"; fi

finish_tally
