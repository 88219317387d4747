#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks that the Layout of CONTRIBUTING.md is true to the tree: every file under src/ (at any
# depth) and under release/ is named there, and every file it names under src/ or release/
# exists. A newcomer reads the Layout first, so a unit added without its line, or a line left
# for a unit that is gone, fails here.
#
# How the Layout is read: the section from the line "## Layout" to the next "## " heading, a
# list item (a line that begins with "- " and the indented lines that go on with it) at a time.
# A name is anything in backticks without a space. One with a slash is a path from the top of
# the tree (a folder when it ends with a slash); a bare file name (with a dot, without a slash)
# is in the folder of the last path or folder named before it in the same item, else at the top.
#
# Usage: guide_layout_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$(realpath "$1")
guide=CONTRIBUTING.md

# shellcheck source=SCRIPTDIR/check_tally.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_tally.sh"

# Prints the files that the Layout item $1 names, one path a line.
item_files() {
    local rest=$1 folder="" token
    while [[ $rest =~ \`([^\`[:space:]]+)\` ]]; do
        token=${BASH_REMATCH[1]}
        rest=${rest#*"\`$token\`"}
        if [[ $token == /* ]]; then
            continue # a path of the system's, such as /proc
        elif [[ $token == */ ]]; then
            folder=$token
        elif [[ $token == */* ]]; then
            echo "$token"
            folder=${token%/*}/
        elif [[ $token == *.* ]]; then
            echo "$folder$token"
        fi
    done
}

# The files the Layout names, one path a line.
named_files() {
    local line in_layout=false item=""
    while IFS= read -r line || [ -n "$line" ]; do
        if [ "$line" = "## Layout" ]; then in_layout=true; continue; fi
        $in_layout || continue
        [[ $line != '## '* ]] || break
        if [[ $line == '- '* ]]; then
            item_files "$item"
            item=$line
        elif [[ $line == ' '* ]] && [ -n "$item" ]; then
            item+=" $line"
        else
            item_files "$item"
            item=""
        fi
    done <"$source_dir/$guide"
    item_files "$item"
}

mapfile -t named < <(named_files | LC_ALL=C sort -u)
if [ "${#named[@]}" -gt 0 ]; then pass "$guide: the Layout names ${#named[@]} files"; else
    fail "$guide: no Layout section, or it names no file"; fi

# Every file under src/ and release/ has its line.
mapfile -t present < <(cd "$source_dir" && find src release -type f | LC_ALL=C sort)
[ "${#present[@]}" -gt 0 ] || fail "no file found under src/ or release/ in $source_dir"
# A set of the named files, looked up without a pipe: grep -q's early exit would meet
# printf's SIGPIPE, which pipefail takes for a failure now and then.
declare -A is_named=()
for file in "${named[@]}"; do is_named[$file]=1; done
for file in "${present[@]}"; do
    if [ -n "${is_named[$file]:-}" ]; then
        pass "$file is named in the Layout"
    else
        fail "$file is not named in the Layout of $guide: add a line that says what it owns"
    fi
done

# Every file the Layout names under src/ or release/ exists.
for file in "${named[@]}"; do
    [[ $file == src/* || $file == release/* ]] || continue
    if [ -f "$source_dir/$file" ]; then
        pass "$file, named in the Layout, exists"
    else
        fail "$guide names $file in its Layout, which is not in the tree"
    fi
done

finish_tally
