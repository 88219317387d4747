#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks that a distribution's build flags win: builds dualsink as a Debian package is built
# (dpkg-buildpackage driving debhelper's cmake build system, which exports dpkg-buildflags'
# CPPFLAGS, CXXFLAGS and LDFLAGS, appends CPPFLAGS to CXXFLAGS for CMake and builds verbosely)
# from a copy of the working tree with a throw-away debian/ folder, and then requires:
#   - every compile command of dualsink's own sources to hold the distribution's flags, its
#     -D_FORTIFY_SOURCE as the only mention of _FORTIFY_SOURCE and its stack protector as the
#     only one, and -D_FILE_OFFSET_BITS=64;
#   - each source preprocessed again as compiled to be fortified at exactly the distribution's
#     level, and no -U_FORTIFY_SOURCE or other fortification level anywhere in the build log;
#   - the executable's link command to hold the distribution's LDFLAGS;
#   - blhc (build log hardening check) to find nothing in the build log;
#   - tests/hardening_check.sh to pass on the executable so built.
#
# A stage of release/release_checks.sh; it runs on its own as well. It needs cmake, g++, make,
# dpkg-dev, debhelper, blhc, devscripts (hardening-check) and binutils. It writes nothing into
# the clone: the copy and the build live in a temporary folder under $TMPDIR (else /tmp),
# removed at the end.
#
# Usage: distribution_flags_check.sh
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

if [ $# -ne 0 ]; then
    sed -n 's/^# \(Usage:.*\)/\1/p' "$0" >&2
    exit 2
fi
source_dir=$(realpath "$(dirname "$0")/..")

# shellcheck source=SCRIPTDIR/../tests/check_tally.sh
source "$source_dir/tests/check_tally.sh"

for tool in cmake c++ make dpkg-buildpackage dpkg-buildflags dpkg-architecture dh blhc \
    hardening-check readelf objdump perl; do
    command -v "$tool" >/dev/null ||
        { echo "distribution_flags_check: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dualsink-distribution-flags.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The working tree as it stands, committed or not, without build trees or the repository; the
# copy is the runner's own, even when root copies a user's clone.
version=$(sed -n 's/^project(dualsink VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || { echo "distribution_flags_check: no version in CMakeLists.txt" >&2; exit 1; }
package_dir=$scratch/dualsink-$version
mkdir "$package_dir"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$package_dir" --no-same-owner -xf -

# The least debian/ folder with which dh builds the package: the cmake build system at
# debhelper's compatibility level of Debian 12, warnings as errors and the tests built, so that
# every compile command of the project shows up in the log; running them is the test suite's
# business, so nocheck below.
mkdir "$package_dir/debian"
cat >"$package_dir/debian/control" <<'EOF'
Source: dualsink
Section: utils
Priority: optional
Maintainer: The dualsink project <maintainers@dualsink.invalid>
Build-Depends: debhelper-compat (= 13), cmake, libgtest-dev, libgmock-dev
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: dualsink
Architecture: any
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: record standard input into a log file with a live console copy
 Built by release/distribution_flags_check.sh to check the distribution's flags.
EOF
cat >"$package_dir/debian/changelog" <<EOF
dualsink ($version-1) unstable; urgency=medium

  * Built with the distribution's flags.

 -- The dualsink project <maintainers@dualsink.invalid>  Thu, 01 Jan 2026 00:00:00 +0000
EOF
{
    echo '#!/usr/bin/make -f'
    echo '%:'
    printf '\t%s\n' 'dh $@'
    echo 'override_dh_auto_configure:'
    printf '\t%s\n' 'dh_auto_configure -- -DDUALSINK_WERROR=ON -DDUALSINK_TESTS=ON'
} >"$package_dir/debian/rules"
chmod +x "$package_dir/debian/rules"

# The flags that dpkg-buildpackage exports there (the file prefix map names the package folder).
cd "$package_dir"
echo "--- dpkg-buildflags --export=sh (in $package_dir)"
dpkg-buildflags --export=sh
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
fortify=$(grep -o -- '-D_FORTIFY_SOURCE=[0-9]*' <<<"$cppflags" || true)
stack_protector=$(grep -o -- '-fstack-protector[^ ]*' <<<"$cxxflags" || true)
if [ -z "$fortify" ] || [ -z "$stack_protector" ]; then
    echo "distribution_flags_check: dpkg-buildflags gives no -D_FORTIFY_SOURCE or stack" \
        "protector here (CPPFLAGS: $cppflags; CXXFLAGS: $cxxflags)" >&2
    exit 1
fi

log=$scratch/dualsink_${version}-1_build.log
echo "--- dpkg-buildpackage -b (log: $log)"
if DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -b --no-sign -d >"$log" 2>&1; then
    pass "dpkg-buildpackage builds the package with debhelper's cmake build system"
else
    tail -n 60 "$log"
    fail "dpkg-buildpackage fails (the end of its log above)"
    finish_tally
fi
build=$package_dir/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)

# Prints, for each compile command in $1/compile_commands.json of a source under src/, a
# line "LEVEL<tab>FILE<tab>COMMAND": the fortification level that the C library's headers chose
# when the command is run again, preprocessing only (as tests/hardening_check.sh does), the
# source, and the command on one line.
compile_commands() {
    perl -MJSON::PP -MText::ParseWords -e '
        my ($json, $sources) = @ARGV;
        open(my $in, "<", $json) or die "cannot read $json: $!\n";
        for my $entry (@{JSON::PP->new->decode(do { local $/; <$in> })}) {
            next unless index($entry->{file}, $sources) == 0;
            my @words = shellwords($entry->{command});
            my @command;
            while (@words) {
                my $word = shift @words;
                if ($word =~ /^-(o|MF|MT|MQ)$/) { shift @words; next }
                next if $word =~ /^-(MD|MMD)$/;
                push @command, $word;
            }
            chdir $entry->{directory} or die "cannot enter $entry->{directory}: $!\n";
            open(my $macros, "-|", @command, "-E", "-dM") or die "cannot run $command[0]: $!\n";
            my $level = 0;
            while (<$macros>) { $level = $1 if /^#define __USE_FORTIFY_LEVEL (\d+)$/ }
            close($macros) or die "preprocessing $entry->{file} again failed\n";
            print "$level\t$entry->{file}\t$entry->{command}\n";
        }' "$1/compile_commands.json" "$package_dir/src/"
}

optimisation=$(grep -o -- '-O[^ ]*' <<<"$cxxflags" | paste -s -d ' ')
# Checks the compile commands of dualsink's own sources in the build tree $1, made as $2 says:
# the distribution's flags all there, and its choices of fortification, stack protector and
# optimisation the only ones; 64-bit file offsets; the fortification level, as compiled, the
# distribution's. Shows the command of src/main.cpp.
check_sources() {
    local commands level file command name missing flag
    echo "--- the compile commands of dualsink's own sources, $2"
    commands=$(compile_commands "$1") || commands=''
    if [ -z "$commands" ]; then
        fail "$2: no compile command of a source under src/ in $1/compile_commands.json"
        return
    fi
    while IFS=$'\t' read -r level file command; do
        name=${file#"$package_dir/"}
        [ "$name" != src/main.cpp ] || echo "$name: $command"
        missing=''
        for flag in $cppflags $cxxflags; do
            [[ " $command " == *" $flag "* ]] || missing+=" $flag"
        done
        expect_equal "$2: $name: flags of the distribution's missing from the command" \
            "$missing" ''
        expect_equal "$2: $name: the mentions of _FORTIFY_SOURCE" \
            "$(grep -o -- '-[DU][^ ]*_FORTIFY_SOURCE[^ ]*' <<<"$command" | paste -s -d ' ')" \
            "$fortify"
        expect_equal "$2: $name: the stack protector options" \
            "$(grep -o -- '-f[^ ]*stack-protector[^ ]*' <<<"$command" | paste -s -d ' ')" \
            "$stack_protector"
        expect_equal "$2: $name: the optimisation options" \
            "$(grep -o -- ' -O[^ ]*' <<<"$command" | cut -c 2- | paste -s -d ' ')" "$optimisation"
        expect_equal "$2: $name: the mentions of _FILE_OFFSET_BITS" \
            "$(grep -o -- '-[DU][^ ]*_FILE_OFFSET_BITS[^ ]*' <<<"$command" | paste -s -d ' ')" \
            -D_FILE_OFFSET_BITS=64
        expect_equal "$2: $name: the C library's fortification level, preprocessed as compiled" \
            "$level" "${fortify#-D_FORTIFY_SOURCE=}"
    done <<<"$commands"
}

check_sources "$build" "dpkg-buildpackage"

# The same flags in the environment of a configure by hand, with CPPFLAGS appended to CXXFLAGS as
# release/README.md says and no build type, which the given -O2 makes None rather than
# RelWithDebInfo; configuring is enough to have the compile commands.
by_hand=$scratch/by-hand
if (
    export CPPFLAGS="$cppflags" CXXFLAGS="$cxxflags $cppflags" LDFLAGS="$ldflags"
    cmake -S "$package_dir" -B "$by_hand" -DDUALSINK_TESTS=OFF -DDUALSINK_WERROR=ON \
        >"$scratch/by-hand.log" 2>&1
); then
    pass "cmake configures with the distribution's flags in the environment"
    expect_equal "cmake by hand: its warnings" \
        "$(grep -A 4 'CMake Warning' "$scratch/by-hand.log" || true)" ''
    check_sources "$by_hand" "cmake by hand"
else
    cat "$scratch/by-hand.log"
    fail "cmake does not configure with the distribution's flags in the environment (above)"
fi

# Every compiler command of the build, the test programs' included, as the log shows them
# (some behind a "cd DIR &&").
compiler_lines=$(grep -E '(^|&& )[^ ]*(c|g)\+\+(-[0-9.]+)? ' "$log" || true)
echo "--- $(wc -l <<<"$compiler_lines") compiler commands in the build log"
expect_equal "no -U_FORTIFY_SOURCE and no other fortification level in the build log" \
    "$(grep -o -- '-[DU][^ ]*_FORTIFY_SOURCE[^ ]*' <<<"$compiler_lines" | sort -u)" "$fortify"
link=$(grep -E -- ' -o dualsink( |$)' <<<"$compiler_lines" || true)
echo "link: $link"
missing=''
for flag in $ldflags; do
    [[ " $link " == *" $flag "* ]] || missing+=" $flag"
done
if [ -n "$link" ]; then
    expect_equal "the executable's link command: the distribution's LDFLAGS missing" "$missing" ''
else
    fail "no link command of dualsink in the build log"
fi

echo "--- blhc --arch=$(dpkg-architecture -qDEB_HOST_ARCH) $log"
status=0
blhc_output=$(blhc --arch="$(dpkg-architecture -qDEB_HOST_ARCH)" "$log" 2>&1) || status=$?
[ -z "$blhc_output" ] || printf '%s\n' "$blhc_output"
expect_equal "blhc: exit status" "$status" 0
expect_equal "blhc: its report" "$blhc_output" ''

echo "--- tests/hardening_check.sh on $build/dualsink"
if "$source_dir/tests/hardening_check.sh" --compiler c++ \
    --compile-commands "$build/compile_commands.json" --sources "$package_dir/src" \
    "$build/dualsink" "$build/CMakeFiles/dualsink.dir" "$build/librecorder.a"; then
    pass "hardening_check.sh passes on the executable built with the distribution's flags"
else
    fail "hardening_check.sh fails on the executable built with the distribution's flags (above)"
fi

finish_tally
