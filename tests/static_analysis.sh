#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Runs clang-tidy (with the checked-in .clang-tidy) and cppcheck over dualsink's own sources.
# Any finding fails the run; a missing tool fails it too, so that a machine without the tools
# cannot pass for a clean one.
# Usage: static_analysis.sh SOURCE_DIR BUILD_DIR (BUILD_DIR holds compile_commands.json)
set -euo pipefail

source_dir=$1
build_dir=$2

for tool in clang-tidy cppcheck; do
  command -v "$tool" >/dev/null || { echo "static_analysis: $tool is not installed" >&2; exit 1; }
done
[ -f "$build_dir/compile_commands.json" ] ||
  { echo "static_analysis: no compile_commands.json in $build_dir" >&2; exit 1; }

mapfile -t sources < <(find "$source_dir/src" -name '*.cpp' | sort)
[ "${#sources[@]}" -gt 0 ] ||
  { echo "static_analysis: no sources under $source_dir/src" >&2; exit 1; }

echo "clang-tidy: ${sources[*]}"
clang-tidy --quiet -p "$build_dir" "${sources[@]}" 2> >(grep -v "warnings generated" >&2)

echo "cppcheck: $source_dir/src"
cppcheck --quiet --std=c++20 --library=posix --enable=warning,style,performance,portability \
  --error-exitcode=1 --inline-suppr --suppress=missingIncludeSystem \
  -I "$source_dir/src" "$source_dir/src"
