#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks what dualsink installs and ships: `cmake --install` into a scratch prefix must lay
# out exactly the executable, the manual page, the bash completion, the README and the licence,
# with the executable's run-time search path intact. The Debian and RPM packages built by CPack
# must carry the same files under /usr, as each distribution wants them (compressed manual
# page, Debian's copyright file and changelog, RPM's licence in its place with its mark and
# changelog, both changelogs read back word for word as CHANGELOG.md has them), with their
# control fields; lintian --pedantic must find no error and no warning in the Debian package
# and rpmlint no error in the RPM package. The executable of each, unpacked with dpkg-deb or
# rpm2cpio and cpio (the machine's package databases are never touched), must run and record.
#
# A stage of release/release_checks.sh rather than a ctest test: building the packages installs the
# whole project and drives the build from inside, which does not belong in a test that ctest
# may run beside the others on the same build tree.
#
# Usage: package_check.sh BUILD_DIR
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")

# shellcheck source=SCRIPTDIR/../tests/check_tally.sh
source "$source_dir/tests/check_tally.sh"

for tool in cmake dpkg-deb dpkg-parsechangelog readelf file lintian rpm rpm2cpio cpio rpmlint gzip hardening-check; do
    command -v "$tool" >/dev/null || { echo "package_check: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package_check: no project version in $build/CMakeCache.txt" >&2; exit 1; }
maintainer=$(sed -n 's/^DUALSINK_MAINTAINER:[A-Z]*=//p' "$build/CMakeCache.txt")

installed_files=(
    bin/dualsink
    share/bash-completion/completions/dualsink
    share/doc/dualsink/LICENSE
    share/doc/dualsink/README.md
    share/man/man1/dualsink.1
)
# shellcheck disable=SC2016 # $ORIGIN is the loader's, kept as it is
runpath='$ORIGIN/../lib/quillbox'

# Prints the run-time search path entries (RPATH and RUNPATH) of the ELF file $1.
search_paths() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*: \[\(.*\)\]$/\1 \2/p'; }

# Debian's policy wants documentation larger than 4 KiB compressed: README.md.gz in the
# Debian package, then; RPM and cmake --install keep it as it is.
if [ "$(stat -c %s "$source_dir/README.md")" -gt 4096 ]; then
    deb_readme=README.md.gz deb_readme_form=compressed
else
    deb_readme=README.md deb_readme_form=plain
fi

# Checks that the file $1 is $2 compressed with gzip -9n (no name, no time stamp), for $3.
check_gzip_copy() {
    if gzip -dc "$1" | cmp -s - "$2"; then pass "$3 is $2, compressed"; else fail "$3 differs from $2"; fi
    # gzip -n: the header's flags byte names no file and its time stamp is zero.
    expect_equal "$3: gzip header" "$(od -A n -t x1 -j 3 -N 5 "$1" | tr -d ' ')" 0000000000
}

# Checks that the files in the tree $1, named without the prefix $2, are those a build of the
# project made: the man page as configured (gzip-compressed without name and date when $4 is
# "compressed"), the completion and the README as in the source (compressed the same way when
# $5 is "compressed").
check_shipped_copies() {
    local root=$1 prefix=$2 where=$3 man_form=${4:-plain} readme_form=${5:-plain}
    local man=$root/$prefix/share/man/man1/dualsink.1 readme=$root/$prefix/share/doc/dualsink/README.md
    if [ "$man_form" = compressed ]; then
        check_gzip_copy "$man.gz" "$build/doc/dualsink.1" "$where: the manual page"
    else
        if cmp -s "$man" "$build/doc/dualsink.1"; then
            pass "$where: the manual page is the configured one"
        else
            fail "$where: the manual page differs from $build/doc/dualsink.1"
        fi
    fi
    if cmp -s "$root/$prefix/share/bash-completion/completions/dualsink" "$source_dir/completion/dualsink.bash"; then
        pass "$where: the completion is completion/dualsink.bash"
    else
        fail "$where: the completion differs from completion/dualsink.bash"
    fi
    if [ "$readme_form" = compressed ]; then
        check_gzip_copy "$readme.gz" "$source_dir/README.md" "$where: the README"
    else
        if cmp -s "$readme" "$source_dir/README.md"; then pass "$where: the README is the project's"; else
            fail "$where: the README differs from README.md"; fi
    fi
    expect_equal "$where: run-time search path" "$(search_paths "$root/$prefix/bin/dualsink")" "RUNPATH $runpath"
}

# Checks the executable $1 of a package, named $2: stripped, without a .comment section, and
# it runs and says what the built one says, apart from its own name.
check_packaged_executable() {
    local packaged=$1 where=$2 status packaged_help built_help console sections
    if [[ $(file -b "$packaged") == *", stripped"* ]]; then pass "$where: the executable is stripped"; else
        fail "$where: the executable is not stripped: $(file -b "$packaged")"; fi
    # The section list is read whole first: with pipefail, grep -q ending the pipe early could
    # fail readelf on a broken pipe and read as "no such section".
    if ! sections=$(readelf -S -W "$packaged") || [ -z "$sections" ]; then
        fail "$where: readelf cannot list the executable's sections"
    elif grep -q -F ' .comment ' <<<"$sections"; then
        fail "$where: the executable has a .comment section"
    else
        pass "$where: the executable has no .comment section"
    fi
    # The packaged executable keeps the build's hardening; the build's own objects answer for
    # the one mark that Debian 12's start files drop (see tests/hardening_check.sh).
    if "$source_dir/tests/hardening_check.sh" --compiler "$compiler" \
        --compile-commands "$build/compile_commands.json" --sources "$source_dir/src" "$packaged" \
        "$build/CMakeFiles/dualsink.dir" "$build/librecorder.a"; then
        pass "$where: hardening-check finds the build's hardening"
    else
        fail "$where: hardening-check finds hardening missing (above)"
    fi
    status=0
    packaged_help=$("$packaged" --help) || status=$?
    expect_equal "$where: dualsink --help exit status" "$status" 0
    built_help=$("$build/dualsink" --help)
    expect_equal "$where: dualsink --help text" "${packaged_help//"$packaged"/dualsink}" \
        "${built_help//"$build/dualsink"/dualsink}"
    status=0
    console=$(printf 'one\ntwo\n' | "$packaged" "$scratch/$where.log") || status=$?
    expect_equal "$where: a recording's exit status" "$status" 0
    expect_equal "$where: a recording's console copy" "$console" $'one\ntwo'
    expect_equal "$where: a recording's log file" "$(cat "$scratch/$where.log")" $'one\ntwo'
}

# The changelogs are compared with CHANGELOG.md as the packaging tools read them back
# (dpkg-parsechangelog, rpm --changelog), release by release and item by item, each item's
# words with every run of blanks made one blank: the packages wrap the text anew, and nothing
# else may change, not one character. Each prints one line per item: "VERSION DATE | text".

# The releases of CHANGELOG.md: "## VERSION (YYYY-MM-DD)" and its "- " items; a paragraph of
# other text is an item too, as the conversion takes it.
markdown_changelog_items() {
    awk '
        function flush() {
            if (item != "") { gsub(/[ \t]+/, " ", item); sub(/^ /, "", item); sub(/ $/, "", item)
                print release " | " item }
            item = ""
        }
        /^## / {
            flush()
            release = $0; sub(/^## /, "", release); gsub(/[()]/, "", release); next
        }
        release == "" { next }
        /^- / { flush(); item = substr($0, 3); next }
        /^[ \t]*$/ { flush(); next }
        { item = item " " $0 }
        END { flush() }' "$source_dir/CHANGELOG.md"
}

# Converts the dates on standard input, one a line, to YYYY-MM-DD.
iso_dates() { while IFS= read -r day; do TZ=UTC date -d "$day" +%F; done; }

# The releases of the Debian changelog $1 as dpkg-parsechangelog reads them. Its Changes field
# holds each line of an entry behind one blank, " ." for an empty line; an item is a "  * "
# line and the lines indented by four blanks after it. Any other line is printed as it is, so
# that it shows in the comparison.
debian_changelog_items() {
    local parsed
    parsed=$(dpkg-parsechangelog -l "$1" --all --format rfc822) || return
    awk -v dates="$(sed -n 's/^Date: //p' <<<"$parsed" | iso_dates | paste -s -d ' ')" '
        BEGIN { split(dates, day, " ") }
        function flush() {
            if (item != "") { gsub(/[ \t]+/, " ", item); sub(/ $/, "", item); print release " | " item }
            item = ""
        }
        /^Version: / { flush(); entries++; release = substr($0, 10) " " day[entries]; next }
        /^Changes:$/ { changes = 1; next }
        /^[^ ]/ || /^$/ { flush(); changes = 0; next }
        !changes { next }
        /^ [^ ]/ || /^ \.$/ { flush(); next }
        /^   \* / { flush(); item = substr($0, 6); next }
        /^     [^ ]/ && item != "" { item = item " " substr($0, 6); next }
        { flush(); print release " | unexpected line: " $0 }
        END { flush() }' <<<"$parsed"
}

# The releases of the RPM package $1 as rpm prints its %changelog: "* DAY MON DD YYYY NAME -
# VERSION-RELEASE", then "- " items continued by lines indented by two blanks.
rpm_changelog_items() {
    local printed
    printed=$(rpm -q -p --changelog "$1") || return
    awk -v dates="$(sed -n 's/^\* [A-Z][a-z][a-z] \([A-Z][a-z][a-z] [0-9]* [0-9]*\) .*/\1/p' <<<"$printed" |
        iso_dates | paste -s -d ' ')" '
        BEGIN { split(dates, day, " ") }
        function flush() {
            if (item != "") { gsub(/[ \t]+/, " ", item); sub(/ $/, "", item); print release " | " item }
            item = ""
        }
        /^\* / {
            flush(); entries++
            release = $NF; sub(/-[^-]*$/, "", release); release = release " " day[entries]; next
        }
        /^- / { flush(); item = substr($0, 3); next }
        /^  [^ ]/ && item != "" { item = item " " substr($0, 3); next }
        /^$/ { flush(); next }
        { flush(); print release " | unexpected line: " $0 }
        END { flush() }' <<<"$printed"
}

# Passes when the items $2 read from a package equal those of CHANGELOG.md, naming the check $1;
# a failure shows where they differ.
expect_changelog_items() {
    local expected
    expected=$(markdown_changelog_items)
    if [ -z "$expected" ]; then
        fail "$1: CHANGELOG.md has no release with items"
    elif [ "$2" = "$expected" ]; then
        pass "$1: $(wc -l <<<"$expected") items, as CHANGELOG.md has them"
    else
        fail "$1: the items differ from CHANGELOG.md (- CHANGELOG.md, + package):"$'\n'"$(
            diff <(printf '%s\n' "$expected") <(printf '%s\n' "$2") | grep '^[<>]' |
                sed 's/^</-/; s/^>/+/')"
    fi
}

# --- cmake --install

echo "--- cmake --install into a scratch prefix"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expect_equal "installed files" "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)" \
    "$(printf '%s\n' "${installed_files[@]}" | LC_ALL=C sort)"
check_shipped_copies "$prefix" . "install"
if grep -q -x -F 'Copyright (c) The dualsink authors' "$prefix/share/doc/dualsink/LICENSE" &&
    cmp -s "$prefix/share/doc/dualsink/LICENSE" "$build/LICENSE"; then
    pass "install: the licence names the dualsink authors"
else
    fail "install: the licence is not $build/LICENSE with the project's copyright line"
fi

# --- the packages

echo "--- cmake --build $build --target package"
deb=$build/dualsink_${version}_amd64.deb
rpm_file=$build/dualsink-${version}-1.x86_64.rpm
rm -f "$deb" "$rpm_file"
cmake --build "$build" --target package >/dev/null
for package in "$deb" "$rpm_file"; do
    [ -f "$package" ] || { echo "package_check: $package was not built" >&2; exit 1; }
    pass "built $(basename "$package")"
done

echo "--- the Debian package"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
expect_equal "Package" "$(field Package)" dualsink
expect_equal "Version" "$(field Version)" "$version"
expect_equal "Architecture" "$(field Architecture)" amd64
expect_equal "Section" "$(field Section)" utils
expect_equal "Maintainer" "$(field Maintainer)" "$maintainer"
if [[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]]; then pass "the maintainer is a name with an address"; else
    fail "the maintainer '$maintainer' is not 'Name <address>'"; fi
# Computed by dpkg-shlibdeps from the executable, which needs the C library and nothing else
# outside the package.
if [[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]]; then pass "Depends: $(field Depends)"; else
    fail "Depends is '$(field Depends)', expected libc6 with a version"; fi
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
        "-rw-r--r-- root/root ./usr/share/doc/dualsink/$deb_readme" \
        "-rw-r--r-- root/root ./usr/share/doc/dualsink/changelog.gz" \
        "-rw-r--r-- root/root ./usr/share/doc/dualsink/copyright" \
        "-rw-r--r-- root/root ./usr/share/man/man1/dualsink.1.gz" | LC_ALL=C sort -k3)"

root=$scratch/deb-root
dpkg-deb -x "$deb" "$root"
check_shipped_copies "$root" usr "deb" compressed "$deb_readme_form"
check_packaged_executable "$root/usr/bin/dualsink" deb
if cmp -s "$root/usr/share/doc/dualsink/copyright" "$build/packaging/copyright"; then
    pass "deb: the copyright file is the one made from LICENSES/MIT.txt"
else
    fail "deb: the copyright file differs from $build/packaging/copyright"
fi
if grep -q -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$root/usr/share/doc/dualsink/copyright" && grep -q -x 'License: MIT' "$root/usr/share/doc/dualsink/copyright"; then
    pass "deb: the copyright file is machine-readable and names MIT"
else
    fail "deb: the copyright file lacks the format line or 'License: MIT'"
fi
if gzip -dc "$root/usr/share/doc/dualsink/changelog.gz" | cmp -s - "$build/packaging/changelog.Debian"; then
    pass "deb: changelog.gz is the one made from CHANGELOG.md"
else
    fail "deb: changelog.gz differs from $build/packaging/changelog.Debian"
fi
expect_equal "deb: the changelog's first line" \
    "$(gzip -dc "$root/usr/share/doc/dualsink/changelog.gz" | head -n 1)" \
    "dualsink ($version) unstable; urgency=medium"
gzip -dc "$root/usr/share/doc/dualsink/changelog.gz" >"$scratch/changelog.Debian"
expect_equal "deb: dpkg-parsechangelog reads the changelog without a warning" \
    "$(dpkg-parsechangelog -l "$scratch/changelog.Debian" --all 2>&1 >/dev/null)" ""
expect_changelog_items "deb: the changelog" "$(debian_changelog_items "$scratch/changelog.Debian")"

echo "--- lintian --pedantic"
lintian_output=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v '^running with root privileges' || true)
printf '%s\n' "${lintian_output:-(lintian $(lintian --version | sed 's/^Lintian v//') printed no tag)}"
expect_equal "lintian --pedantic: no error and no warning" \
    "$(printf '%s\n' "$lintian_output" | grep -E '^[EW]: ' || true)" ""

echo "--- the RPM package"
rpm -q -p -i "$rpm_file"
query() { rpm -q -p --queryformat "$1" "$rpm_file"; }
expect_equal "rpm: Name" "$(query '%{NAME}')" dualsink
expect_equal "rpm: Version" "$(query '%{VERSION}')" "$version"
expect_equal "rpm: License" "$(query '%{LICENSE}')" MIT
expect_equal "rpm: Packager" "$(query '%{PACKAGER}')" "$maintainer"
# Generated by rpmbuild from the executable: the C library, and nothing else outside rpm's
# own features.
expect_equal "rpm: Requires" "$(rpm -q -p --requires "$rpm_file" | grep -v -E '^(rpmlib|rtld)\(' | sed 's/(.*//' | sort -u)" \
    libc.so.6
expect_equal "rpm: files, modes and owners" \
    "$(query '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' | LC_ALL=C sort -k3)" \
    "$(printf '%s\n' \
        "-rwxr-xr-x root/root /usr/bin/dualsink" \
        "-rw-r--r-- root/root /usr/share/bash-completion/completions/dualsink" \
        "drwxr-xr-x root/root /usr/share/doc/dualsink" \
        "-rw-r--r-- root/root /usr/share/doc/dualsink/README.md" \
        "drwxr-xr-x root/root /usr/share/licenses/dualsink" \
        "-rw-r--r-- root/root /usr/share/licenses/dualsink/LICENSE" \
        "-rw-r--r-- root/root /usr/share/man/man1/dualsink.1.gz" | LC_ALL=C sort -k3)"
expect_equal "rpm: the licence is marked as such" \
    "$(query '[%{FILEFLAGS:fflags}|%{FILENAMES}\n]' | awk -F '|' '$1 ~ /l/ { print $2 }')" \
    /usr/share/licenses/dualsink/LICENSE
expect_changelog_items "rpm: the changelog" "$(rpm_changelog_items "$rpm_file")"

root=$scratch/rpm-root
mkdir -p "$root"
(cd "$root" && rpm2cpio "$rpm_file" | cpio -i -d -m --quiet)
check_shipped_copies "$root" usr "rpm" compressed
check_packaged_executable "$root/usr/bin/dualsink" rpm
if cmp -s "$root/usr/share/licenses/dualsink/LICENSE" "$build/LICENSE"; then
    pass "rpm: the licence is LICENSES/MIT.txt with the project's copyright line"
else
    fail "rpm: the licence differs from $build/LICENSE"
fi

echo "--- rpmlint"
status=0
rpmlint_output=$(rpmlint -c "$source_dir/release/rpmlint.toml" "$rpm_file" 2>&1) || status=$?
printf '%s\n' "$rpmlint_output"
expect_equal "rpmlint: exit status" "$status" 0
expect_equal "rpmlint: no error" "$(printf '%s\n' "$rpmlint_output" | grep -E ': E: ' || true)" ""

finish_tally
