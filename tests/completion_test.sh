#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks dualsink's bash completion: sourced into a bash that has no bash-completion package
# loaded, it registers itself for dualsink and offers the options, file names, or nothing,
# as each command line in the table below calls for.
#
# Usage: completion_test.sh COMPLETION_SCRIPT
set -euo pipefail

completion_script=$(realpath "$1")

# shellcheck source=SCRIPTDIR/check_tally.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_tally.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# A file whose name begins with a hyphen is a log file path to dualsink like any other.
touch build.log build.txt other -- -odd
mkdir 'notes dir'

# Sources the script into a fresh bash and completes the command line $1, whose last word is
# the one being completed; prints the offers sorted, one a line.
offers_for() {
    bash --norc --noprofile -c '
        set -u
        source "$1"
        registration=$(complete -p dualsink)
        function=${registration##*-F }
        function=${function%% *}
        read -r -a COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$2 COMP_POINT=${#2}
        "$function" dualsink "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' completion "$completion_script" "$1" | LC_ALL=C sort
}

registration=$(bash --norc --noprofile -c 'source "$1" && complete -p dualsink' completion "$completion_script")
if [[ $registration == *"-F "* && $registration == *"-o filenames"* ]]; then
    pass "registered: $registration"
else
    fail "registration is '$registration', expected a function with -o filenames"
fi
# Offers right in a bash without the package's helpers show that the script needs none; this
# shows that it does not load them either.
helpers=$(bash --norc --noprofile -c 'source "$1"
    for helper in _init_completion _comp_initialize _filedir _get_comp_words_by_ref; do
        declare -F "$helper" || true
    done' completion "$completion_script")
if [ -z "$helpers" ]; then pass "no bash-completion helper is loaded"; else
    fail "sourcing the script loads bash-completion helpers: $helpers"; fi

all_options='--help --quiet -h -q'
cases=(
    # command line being completed | expected offers, sorted and joined by "|"
    "dualsink |-odd|build.log|build.txt|notes dir|other"
    "dualsink -|--help|--quiet|-h|-odd|-q"
    "dualsink --|--help|--quiet"
    "dualsink --q|--quiet"
    "dualsink -h|-h"
    "dualsink -o|-odd"
    "dualsink bu|build.log|build.txt"
    "dualsink build.|build.log|build.txt"
    "dualsink no|notes dir"
    "dualsink nothing-like-this|"
    "dualsink -q |-odd|build.log|build.txt|notes dir|other"
    "dualsink -q --quiet bu|build.log|build.txt"
    "dualsink build.log |${all_options// /|}"
    "dualsink -odd |${all_options// /|}"
    "dualsink build.log --q|--quiet"
    "dualsink build.log -q bu|"
    "dualsink --help |"
    "dualsink -q -h bu|"
)
for c in "${cases[@]}"; do
    line=${c%%|*}
    expected=${c#*|}
    actual=$(offers_for "$line" | paste -s -d '|')
    if [ "$actual" = "$expected" ]; then pass "'$line' offers [$expected]"; else
        fail "'$line' offers [$actual], expected [$expected]"; fi
done

finish_tally
