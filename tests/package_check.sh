#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks what dualsink installs and ships: `cmake --install` into a scratch prefix must lay
# out exactly the executable, the manual page, the bash completion and the README, with the
# executable's run-time search path intact; the Debian package built by CPack must carry the
# same files under /usr with its control fields, and its executable, unpacked with dpkg-deb
# (the machine's package database is never touched), must run.
#
# A stage of tests/check_all.sh rather than a ctest test: building the package installs the
# whole project and drives the build from inside, which does not belong in a test that ctest
# may run beside the others on the same build tree.
#
# Usage: package_check.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# Passes when "$2" equals "$3", naming the check $1.
expect_equal() {
    if [ "$2" = "$3" ]; then pass "$1"; else
        fail "$1:"$'\n'"  got:      ${2//$'\n'/$'\n'            }"$'\n'"  expected: ${3//$'\n'/$'\n'            }"
    fi
}

for tool in cmake dpkg-deb readelf file; do
    command -v "$tool" >/dev/null || { echo "package_check: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package_check: no project version in $build/CMakeCache.txt" >&2; exit 1; }

installed_files=(
    bin/dualsink
    share/bash-completion/completions/dualsink
    share/doc/dualsink/README.md
    share/man/man1/dualsink.1
)
runpath='$ORIGIN/../lib/quillbox'

# Prints the run-time search path entries (RPATH and RUNPATH) of the ELF file $1.
search_paths() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*: \[\(.*\)\]$/\1 \2/p'; }

# Checks that the files in the tree $1, named without the prefix $2, are those a build of the
# project made: the man page as configured, the completion and the README as in the source.
check_shipped_copies() {
    local root=$1 prefix=$2 where=$3
    cmp -s "$root/$prefix/share/man/man1/dualsink.1" "$build/doc/dualsink.1" &&
        pass "$where: the manual page is the configured one" ||
        fail "$where: the manual page differs from $build/doc/dualsink.1"
    cmp -s "$root/$prefix/share/bash-completion/completions/dualsink" "$source_dir/completion/dualsink.bash" &&
        pass "$where: the completion is completion/dualsink.bash" ||
        fail "$where: the completion differs from completion/dualsink.bash"
    cmp -s "$root/$prefix/share/doc/dualsink/README.md" "$source_dir/README.md" &&
        pass "$where: the README is the project's" ||
        fail "$where: the README differs from README.md"
    expect_equal "$where: run-time search path" "$(search_paths "$root/$prefix/bin/dualsink")" "RUNPATH $runpath"
}

# --- cmake --install

echo "--- cmake --install into a scratch prefix"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expect_equal "installed files" "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)" \
    "$(printf '%s\n' "${installed_files[@]}" | LC_ALL=C sort)"
check_shipped_copies "$prefix" . "install"

# --- the Debian package

echo "--- cmake --build $build --target package"
deb=$build/dualsink_${version}_amd64.deb
rm -f "$deb"
cmake --build "$build" --target package >/dev/null
[ -f "$deb" ] || { echo "package_check: $deb was not built" >&2; exit 1; }
pass "built $(basename "$deb")"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
expect_equal "Package" "$(field Package)" dualsink
expect_equal "Version" "$(field Version)" "$version"
expect_equal "Architecture" "$(field Architecture)" amd64
expect_equal "Section" "$(field Section)" utils
expect_equal "Maintainer" "$(field Maintainer)" "The dualsink project"
# Computed by dpkg-shlibdeps from the executable, which needs the C library and nothing else
# outside the package.
[[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] && pass "Depends: $(field Depends)" ||
    fail "Depends is '$(field Depends)', expected libc6 with a version"
mapfile -t description < <(field Description)
if [ "${#description[@]}" -ge 2 ] && [ -n "${description[0]}" ] && [ "${#description[0]}" -le 80 ]; then
    pass "Description: a summary line and ${#description[@]} lines in all"
else
    fail "Description needs a summary of at most 80 characters and a long text: ${description[*]}"
fi
too_long=$(printf '%s\n' "${description[@]}" | awk 'length($0) > 80')
expect_equal "no description line longer than 80 characters" "$too_long" ""

# Every file with its mode and owner; directories are left to dpkg-deb.
expect_equal "package contents" \
    "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)" \
    "$(printf '%s\n' \
        "-rwxr-xr-x root/root ./usr/bin/dualsink" \
        "-rw-r--r-- root/root ./usr/share/bash-completion/completions/dualsink" \
        "-rw-r--r-- root/root ./usr/share/doc/dualsink/README.md" \
        "-rw-r--r-- root/root ./usr/share/man/man1/dualsink.1" | LC_ALL=C sort -k3)"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
check_shipped_copies "$root" usr "package"
[[ $(file -b "$root/usr/bin/dualsink") == *", stripped"* ]] && pass "package: the executable is stripped" ||
    fail "package: the executable is not stripped: $(file -b "$root/usr/bin/dualsink")"

# The packaged executable runs and says what the built one says, apart from its own name.
packaged=$root/usr/bin/dualsink
status=0
packaged_help=$("$packaged" --help) || status=$?
expect_equal "package: dualsink --help exit status" "$status" 0
built_help=$("$build/dualsink" --help)
expect_equal "package: dualsink --help text" "${packaged_help//"$packaged"/dualsink}" \
    "${built_help//"$build/dualsink"/dualsink}"
status=0
console=$(printf 'one\ntwo\n' | "$packaged" "$scratch/packaged.log") || status=$?
expect_equal "package: a recording's exit status" "$status" 0
expect_equal "package: a recording's console copy" "$console" $'one\ntwo'
expect_equal "package: a recording's log file" "$(cat "$scratch/packaged.log")" $'one\ntwo'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
