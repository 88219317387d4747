#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script of the project: the *.sh files, the bash completion
# (*.bash, which has no shebang and is read as bash), and every other file that starts with a
# shell's #! line (.ci/run). Sourced files are followed from the scripts that source them. Any
# finding fails the run, and so do a missing shellcheck and a tree without scripts, so that
# neither can pass for a clean one.
# Usage: shell_lint.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
command -v shellcheck >/dev/null || { echo "shell_lint: shellcheck is not installed" >&2; exit 1; }
cd "$source_dir"

scripts=() completions=()
while IFS= read -r -d '' file; do
  case $file in
  *.bash) completions+=("$file") ;;
  *.sh) scripts+=("$file") ;;
  *)
    first_line=
    IFS= read -r first_line <"$file" || true
    if [[ $first_line =~ ^#!\ */(usr/)?bin/(env\ +)?(ba)?sh(\ |$) ]]; then scripts+=("$file"); fi
    ;;
  esac
done < <(find . \( -name .git -o -path './build*' \) -prune -o -type f -print0 | sort -z)
if [ "${#scripts[@]}" -eq 0 ] || [ "${#completions[@]}" -eq 0 ]; then
  echo "shell_lint: no shell scripts or no completion found under $source_dir" >&2
  exit 1
fi

echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${scripts[*]} ${completions[*]}"
status=0
shellcheck --external-sources "${scripts[@]}" || status=1
shellcheck --shell=bash "${completions[@]}" || status=1
exit "$status"
