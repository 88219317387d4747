#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks the manual page against the program itself, so that the two cannot drift apart: the
# usage text that `dualsink --help` prints and the five diagnostics, each provoked for real,
# must stand word for word in the page, with the page's placeholders in place of the parts
# that vary from run to run. Also checks that groff has nothing to warn about and that the
# footer names the version.
#
# Usage: man_page_test.sh DUALSINK_EXECUTABLE MAN_PAGE VERSION
set -euo pipefail

dualsink=$1 man_page=$2 version=$3

# shellcheck source=SCRIPTDIR/check_tally.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_tally.sh"

for tool in man groff strace perl realpath; do
    command -v "$tool" >/dev/null || { echo "man_page_test: $tool is missing" >&2; exit 1; }
done

scratch=$(realpath "$(mktemp -d)")
trap 'rm -rf "$scratch"' EXIT

# --- groff and the footer

warnings=$(groff -man -ww -z "$man_page" 2>&1) || fail "groff exited with status $?"
if [ -z "$warnings" ]; then pass "groff -man -ww -z prints no warning"; else
    fail "groff warns:"$'\n'"$warnings"; fi

# Wide enough that no paragraph, option tag or message is broken across lines.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=1000 MANPAGER=cat PAGER=cat man -l "$man_page")

footer=$(printf '%s\n' "$rendered" | grep -v '^$' | tail -n 1)
if [[ $footer == "dualsink $version "* ]]; then pass "the footer names dualsink $version"; else
    fail "footer is '$footer', expected it to begin with 'dualsink $version'"; fi

# Prints the lines of the rendered section titled $1, without the title.
section() {
    printf '%s\n' "$rendered" | awk -v title="$1" '
        /^[^ ]/ { inside = ($0 == title); next }
        inside'
}
# Prints $1 without its leading blanks.
strip() { local text=$1; printf '%s' "${text#"${text%%[! ]*}"}"; }

# --- the usage text

help_text=$("$dualsink" --help) || fail "dualsink --help exited with status $?"
mapfile -t usage <<<"$help_text"
if [ "${#usage[@]}" -ne 4 ]; then
    fail "the usage text has ${#usage[@]} lines; this test knows 4 (synopsis, summary, two options)"
fi

# The program shows the name it was started under and <log-file>; the page shows dualsink
# and an italic log-file, which renders without the angle brackets.
synopsis=${usage[0]}
if [[ $synopsis == "Usage: $dualsink "* ]]; then
    synopsis="dualsink ${synopsis#"Usage: $dualsink "}"
    synopsis=${synopsis//<log-file>/log-file}
    page_synopsis=$(strip "$(section SYNOPSIS | head -n 1)")
    if [ "$synopsis" = "$page_synopsis" ]; then pass "synopsis: $synopsis"; else
        fail "synopsis: the program says '$synopsis', the page '$page_synopsis'"; fi
else
    fail "the first usage line '$synopsis' does not begin with 'Usage: $dualsink '"
fi

summary=${usage[1]//<log-file>/log-file}
page_description=$(strip "$(section DESCRIPTION | head -n 1)")
if [[ -n $summary && $page_description == "$summary"* ]]; then pass "description opens with: $summary"; else
    fail "the description does not open with the usage summary '$summary'"; fi

# Each option line of the usage text, "  -x, --long  what it does", must be an option of the
# page whose text opens with the same words, capitalised, as a sentence.
options_section=$(section OPTIONS)
program_tags=()
for line in "${usage[@]:2}"; do
    if [[ ! $line =~ ^\ \ (-[^ ,]+,\ --[^ ]+)\ +([^ ].*)$ ]]; then
        fail "usage line '$line' is not an option line"
        continue
    fi
    tag=${BASH_REMATCH[1]} text=${BASH_REMATCH[2]}
    program_tags+=("$tag")
    sentence="${text^}."
    body=$(printf '%s\n' "$options_section" | grep -x -A 1 -F "       $tag" | sed -n 2p) || true
    if [[ $(strip "$body") == "$sentence"* ]]; then pass "option $tag: $sentence"; else
        fail "option $tag: the page says '$(strip "$body")', the program '$sentence'"; fi
done
page_tags=$(printf '%s\n' "$options_section" | grep -E '^ {7}-' | sed 's/^ *//' | sort)
program_tag_list=$(printf '%s\n' "${program_tags[@]}" | sort)
if [ "$page_tags" = "$program_tag_list" ]; then pass "the page lists exactly the program's options"; else
    fail "options: the page lists [${page_tags//$'\n'/; }], the program [${program_tag_list//$'\n'/; }]"; fi

# --- the diagnostics

# Runs dualsink so that it prints the diagnostic named $1, logging to the path in $log.
provoke() {
    case $1 in
        open)
            log=$scratch/a-directory
            mkdir -p "$log"
            printf 'x' | "$dualsink" "$log" >/dev/null ;;
        read)
            log=$scratch/read.log
            "$dualsink" "$log" <&- >/dev/null ;;
        write)
            log=/dev/full
            printf 'x' | "$dualsink" "$log" >/dev/null ;;
        console)
            log=$scratch/console.log
            printf 'x' | "$dualsink" "$log" >&- ;;
        close)
            # strace tells the log file's descriptor by its path, so the path must be canonical.
            log=$scratch/close.log
            printf 'x' | strace -f -qq -o /dev/null -P "$log" -e trace=close \
                -e inject=close:error=EIO "$dualsink" "$log" >/dev/null ;;
    esac
}

cases=(
    # diagnostic  errno   status
    "open         EISDIR  1"
    "read         EBADF   1"
    "write        ENOSPC  1"
    "console      EBADF   0"
    "close        EIO     1"
)
program_messages=()
for c in "${cases[@]}"; do
    read -r name errno want_status <<<"$c"
    status=0
    provoke "$name" 2>"$scratch/stderr" || status=$?
    mapfile -t err_lines <"$scratch/stderr"
    if [ "$status" -ne "$want_status" ] || [ "${#err_lines[@]}" -ne 1 ]; then
        fail "$name: status $status (expected $want_status), stderr: $(cat "$scratch/stderr")"
        continue
    fi
    error_text=$(perl -MPOSIX -e "print strerror($errno)")
    message=${err_lines[0]//"\"$log\""/\"log-file\"}
    message=${message//"$error_text"/error}
    program_messages+=("$message")
    # Not through a pipe: grep -q leaves at the first match, and under pipefail the writer's
    # SIGPIPE, when it still had some of the page to write, would fail the check.
    if grep -q -x -F "       $message" <<<"$rendered"; then pass "$name: $message"; else
        fail "$name: the page has no entry '$message' (the program printed '${err_lines[0]}')"; fi
done
page_messages=$(section DIAGNOSTICS | grep -E '^ {7}dualsink:' | sed 's/^ *//' | sort)
program_message_list=$(printf '%s\n' "${program_messages[@]}" | sort)
if [ "$page_messages" = "$program_message_list" ]; then
    pass "the page lists exactly the program's ${#program_messages[@]} diagnostics"
else
    fail "diagnostics: the page lists"$'\n'"$page_messages"$'\n'"the program printed"$'\n'"$program_message_list"
fi

finish_tally
