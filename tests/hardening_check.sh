#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks that a built or packaged dualsink carries the hardening of the build: runs
# hardening-check (devscripts) on it and fails on any "no", with one exception that it checks
# on its own terms, and checks the stack clash probes that hardening-check cannot recognise.
#
# Usage: hardening_check.sh [--compiler CXX] [--fortify yes|no] BINARY OBJECT...
#   BINARY     the executable to check
#   OBJECT     dualsink's own object files it was linked from: object files, static libraries
#              or directories searched for *.o (for a build tree: CMakeFiles/dualsink.dir and
#              librecorder.a)
#   --compiler the compiler that linked BINARY, asked for its start files (default: $CXX or c++)
#   --fortify  no for an unoptimised build, which is not fortified (default: yes)
#
# The exception: control-flow protection (IBT and shadow stacks) is marked in an executable
# only when every object linked into it carries the mark, start files included. The C library
# of Debian 12 ships Scrt1.o, crti.o and crtn.o without it, so the linker drops it from every
# executable there (/bin/ls too), and forcing it with -z ibt would claim protection that
# _init in crti.o, which has no endbr64, does not have. The missing mark is accepted only when
# the start files really lack it, and then every object of dualsink's own must carry it.
set -euo pipefail

compiler=${CXX:-c++}
fortify=yes
while [ $# -gt 0 ]; do
  case $1 in
  --compiler) compiler=$2; shift 2 ;;
  --fortify) fortify=$2; shift 2 ;;
  *) break ;;
  esac
done
if [ $# -lt 2 ] || { [ "$fortify" != yes ] && [ "$fortify" != no ]; }; then
  sed -n 's/^# \(Usage:.*\)/\1/p' "$0" >&2
  exit 2
fi
binary=$1
shift

for tool in hardening-check readelf objdump; do
  command -v "$tool" >/dev/null || { echo "hardening_check: $tool is not installed" >&2; exit 1; }
done

failures=0
fail() {
  echo "hardening_check: FAIL: $*" >&2
  failures=$((failures + 1))
}

# The object files among the arguments; a static library is listed member by member.
objects=()
for argument in "$@"; do
  if [ -d "$argument" ]; then
    mapfile -t -O "${#objects[@]}" objects < <(find "$argument" -name '*.o' | sort)
  elif [ -f "$argument" ]; then
    objects+=("$argument")
  else
    fail "no object file or directory $argument"
  fi
done
[ "${#objects[@]}" -gt 0 ] || fail "no object files given"

# Prints each object (each member of a static library) of $1 that lacks the IBT and SHSTK
# mark. readelf heads the notes of every member of an archive with its own "File:" line.
objects_without_cet() {
  readelf -n "$1" | awk -v file="$1" '
    function flush() { if (name != "" && !marked) print name }
    /^File: / { flush(); name = substr($0, 7); marked = 0; next }
    /Properties: x86 feature: IBT, SHSTK/ { marked = 1 }
    END { if (name == "") name = file; flush() }'
}

report=$(hardening-check "$binary" || true)
echo "$report"
# "Name: value" for each feature that hardening-check judged.
value_of() {
  sed -n "s/^ *$1: //p" <<<"$report"
}
features=$(grep -c ': ' <<<"$report" || true)
[ "$features" -ge 7 ] || fail "hardening-check judged $features features, expected 7"

for feature in "Position Independent Executable" "Stack protected" "Read-only relocations" \
  "Immediate binding"; do
  [[ $(value_of "$feature") == yes* ]] || fail "$feature: $(value_of "$feature")"
done

if [ "$fortify" = yes ]; then
  [[ $(value_of "Fortify Source functions") == yes* ]] ||
    fail "Fortify Source functions: $(value_of "Fortify Source functions")"
else
  echo "hardening_check: not optimised, so not fortified; that line is not judged"
fi

# hardening-check looks for GCC's probe loop only as some versions of GCC lay it out, so it
# often says "unknown". Either way the probes are looked for here: a frame larger than a page
# (dualsink's 64 KiB buffer) is entered one page at a time, each page touched before the next.
stack_clash=$(value_of "Stack clash protection")
[[ $stack_clash == yes* || $stack_clash == unknown* ]] || fail "Stack clash protection: $stack_clash"
# shellcheck disable=SC2016 # the dollar signs are objdump's, for immediate operands
probes=$(objdump -d --no-show-raw-insn "$binary" | grep -A1 -E 'sub +\$0x1000,%rsp$' |
  grep -cE '(orq|movq) +\$0x0,\(%rsp\)$' || true)
if [ "$probes" -gt 0 ]; then
  echo "hardening_check: stack clash probes: $probes (sub \$0x1000,%rsp then a store to (%rsp))"
else
  fail "no stack clash probes (sub \$0x1000,%rsp followed by a store to (%rsp)) in $binary"
fi

control_flow=$(value_of "Control flow integrity")
if [[ $control_flow != yes* ]]; then
  unmarked_start_files=()
  for start_file in Scrt1.o crti.o crtn.o; do
    path=$("$compiler" -print-file-name="$start_file")
    if [ ! -f "$path" ]; then
      fail "$compiler does not know where $start_file is"
    elif [ -n "$(objects_without_cet "$path")" ]; then
      unmarked_start_files+=("$path")
    fi
  done
  if [ "${#unmarked_start_files[@]}" -eq 0 ]; then
    fail "Control flow integrity: $control_flow, although the C library's start files carry it"
  else
    echo "hardening_check: the C library's start files carry no IBT/SHSTK mark:" \
      "${unmarked_start_files[*]}"
    unmarked_objects=()
    for object in "${objects[@]}"; do
      mapfile -t -O "${#unmarked_objects[@]}" unmarked_objects < <(objects_without_cet "$object")
    done
    if [ "${#unmarked_objects[@]}" -eq 0 ]; then
      echo "hardening_check: every object of dualsink's own carries it: ${objects[*]}"
    else
      fail "objects without the IBT/SHSTK mark: ${unmarked_objects[*]}"
    fi
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "hardening_check: $binary: $failures failure(s)" >&2
  exit 1
fi
echo "hardening_check: $binary: passed"
