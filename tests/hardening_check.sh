#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Checks that a built or packaged dualsink carries the hardening of the build: runs
# hardening-check (devscripts) on it and fails on any "no", with one exception that it checks
# on its own terms, and checks the stack clash probes that hardening-check cannot recognise.
#
# Usage: hardening_check.sh [--compiler CXX] [--fortify yes|no]
#          [--compile-commands JSON --sources DIR] BINARY OBJECT...
#   BINARY     the executable to check
#   OBJECT     dualsink's own object files it was linked from: object files, static libraries
#              or directories searched for *.o (for a build tree: CMakeFiles/dualsink.dir and
#              librecorder.a)
#   --compiler the compiler that linked BINARY, asked for its start files (default: $CXX or c++)
#   --fortify  no for an unoptimised build, which is not fortified (default: yes)
#   --compile-commands, --sources
#              the build's compile_commands.json and the folder of dualsink's own sources
#              (src/): each of those sources is preprocessed again exactly as it was compiled,
#              and the C library's headers must have turned fortification on for it
#
# Fortification is judged from what was compiled. hardening-check judges it from the
# executable alone: "yes" once one checked variant (__*_chk) is called. Under GCC the usage
# text's fprintf is one, and its "yes" is required. clang cannot check fprintf at all (the C
# library's checked wrapper for it needs __builtin_va_arg_pack, which clang lacks), and where
# the other calls that have checked variants (read, poll) pass sizes known at compile time,
# the compiler proves them instead of checking them at run time; so a clang build may have no
# __*_chk call to show, and there hardening-check's "no" is accepted only when the compile
# commands show every source fortified.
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
compile_commands='' sources=''
while [ $# -gt 0 ]; do
  case $1 in
  --compiler) compiler=$2; shift 2 ;;
  --fortify) fortify=$2; shift 2 ;;
  --compile-commands) compile_commands=$2; shift 2 ;;
  --sources) sources=$2; shift 2 ;;
  *) break ;;
  esac
done
if [ $# -lt 2 ] || { [ "$fortify" != yes ] && [ "$fortify" != no ]; } ||
  { [ -n "$compile_commands" ] && [ -z "$sources" ]; }; then
  sed -n 's/^# \(Usage:.*\)/\1/p' "$0" >&2
  exit 2
fi
binary=$1
shift

for tool in hardening-check readelf objdump perl; do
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

# Prints, for each compile command in the JSON file $1 of a source under the folder $2, the
# fortification level that the C library's headers chose for it (__USE_FORTIFY_LEVEL, 0 when
# they chose none), whether it was optimised (__OPTIMIZE__: 1 or 0) and the source: the command is run again in its own folder, preprocessing
# only (-E -dM, its output and dependency files left out), so that whatever decides the level
# counts (-D and -U in their order, the optimisation, the compiler's own defaults). Prints
# nothing when no source lies under $2. perl's JSON::PP and Text::ParseWords come with perl,
# which hardening-check needs anyway.
fortify_levels() {
  perl -MJSON::PP -MText::ParseWords -MCwd=realpath -e '
    my ($json, $sources) = @ARGV;
    open(my $in, "<", $json) or die "cannot read $json: $!\n";
    my $entries = JSON::PP->new->decode(do { local $/; <$in> });
    $sources = realpath($sources) . "/";
    for my $entry (@$entries) {
      my $file = realpath($entry->{file} =~ m{^/} ? $entry->{file} : "$entry->{directory}/$entry->{file}");
      next unless defined $file && index($file, $sources) == 0;
      my @words = exists $entry->{arguments} ? @{$entry->{arguments}} : shellwords($entry->{command});
      my @command;
      while (@words) {
        my $word = shift @words;
        if ($word =~ /^-(o|MF|MT|MQ)$/) { shift @words; next }
        next if $word =~ /^-(o.+|MF.+|MD|MMD)$/;
        push @command, $word;
      }
      chdir $entry->{directory} or die "cannot enter $entry->{directory}: $!\n";
      open(my $macros, "-|", @command, "-E", "-dM") or die "cannot run $command[0]: $!\n";
      my ($level, $optimised) = (0, 0);
      while (<$macros>) {
        $level = $1 if /^#define __USE_FORTIFY_LEVEL (\d+)$/;
        $optimised = 1 if /^#define __OPTIMIZE__ 1$/;
      }
      close($macros) or die "preprocessing $file again failed\n";
      print "$level $optimised $file\n";
    }' "$1" "$2"
}

if [ "$fortify" = no ]; then
  echo "hardening_check: not optimised, so not fortified; that line is not judged"
else
  compiled_fortified=false
  if [ -n "$compile_commands" ]; then
    if ! levels=$(fortify_levels "$compile_commands" "$sources"); then
      fail "cannot read the fortification of the sources from $compile_commands"
    elif [ -z "$levels" ]; then
      fail "$compile_commands has no compile command for a source under $sources"
    else
      # Whoever chose the level (the project's flags or a distribution's), 2 is the least; a
      # source compiled without the optimiser says so, since fortification needs it.
      unfortified=$(awk '$1 < 2 { print "  level " $1 ($2 ? "" : " (not optimised)") ": " $3 }' \
        <<<"$levels")
      if [ -z "$unfortified" ]; then
        compiled_fortified=true
        echo "hardening_check: every source under $sources was compiled with fortification" \
          "(levels: $(cut -d ' ' -f 1 <<<"$levels" | sort -u | paste -s -d ,))"
      else
        fail "sources compiled without _FORTIFY_SOURCE at level 2 or more:"$'\n'"$unfortified"
      fi
    fi
  fi
  fortify_source=$(value_of "Fortify Source functions")
  compiler_version=$("$compiler" --version 2>/dev/null || true)
  compiler_version=${compiler_version%%$'\n'*}
  if [[ $fortify_source == yes* ]]; then
    :
  elif $compiled_fortified && [[ $compiler_version == *clang* ]]; then
    echo "hardening_check: no __*_chk call, as clang has no checked fprintf and proves the" \
      "sizes it knows at compile time; the compile commands show the fortification instead"
  else
    fail "Fortify Source functions: $fortify_source"
  fi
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
