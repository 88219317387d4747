#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# dualsink on every architecture that Debian 12 ships a cross compiler for: amd64 natively, and
# arm64, armel, armhf, i386, mips64el, mipsel, ppc64el, riscv64 and s390x with Debian's g++
# cross compilers (cmake/toolchains/). For each architecture it
#   - builds dualsink as a packager does, warnings as errors;
#   - runs the behaviour tests (everything of the suite that runs the dualsink executable:
#     the labels recording, faults, signals and property, and the command line tests) against
#     it, the test programs built once for the build machine, the foreign executable run
#     through qemu's user-mode emulator by a launcher (release/cross_launcher.cpp), every
#     wall-clock bound scaled by DUALSINK_TEST_TIME_SCALE; the few tests that cannot work under
#     the emulator are left out by name, each with its reason printed (emulator_exclusions);
#   - makes the Debian and RPM packages, which must name the architecture and the C library as
#     their dependency, pass lintian --pedantic and rpmlint, and hold a stripped executable
#     that runs and records;
#   - builds and packages again in a second clone, at another path and under another umask,
#     and the two Debian packages, and the two RPM packages, must be byte for byte the same;
#   - on i386 and armhf, checks that the log is opened for large files (O_LARGEFILE) and, on
#     i386, which this machine's kernel runs natively as a 32-bit process, that a recording
#     goes on past 2 GiB (skipped by name on a kernel without its 32-bit compatibility layer).
# The architectures run side by side (DUALSINK_CROSS_JOBS at a time): emulated tests mostly
# wait. Each one's output is shown whole when all are done, then a table of the results with
# each one's time, and the stage summary; any failure fails the run.
#
# Run as root, it first installs what is missing (the cross compilers, qemu-user-static, the
# packaging tools and what the test suite needs); as a user, it names it and stops. binfmt_misc
# is not needed: the emulator is always started explicitly.
#
# Usage: cross_check.sh [ARCHITECTURE...]   (default: all of them)
#   DUALSINK_CROSS_JOBS        architectures checked at the same time (default 4)
#   DUALSINK_TEST_TIME_SCALE   the factor for every wall-clock bound of the tests (default 5
#                              here: release/README.md says how it was chosen)
#   DUALSINK_CROSS_TEST_TREE   a build tree of the same commit with the tests built (the test
#                              command's build/, say), whose test programs are used instead of
#                              building them once more
# It checks the last commit, cloned twice (uncommitted changes are not seen), and the build
# trees live in the clones, in a temporary folder ($TMPDIR, else /var/tmp) removed at the end.
set -euo pipefail
# --help prints the usage above and does nothing else.
if [ "${1-}" = --help ]; then sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0; fi

script=cross_check
repo=$(realpath "$(dirname "$0")/..")
cd "$repo"
# shellcheck source=SCRIPTDIR/../tests/check_stages.sh
source tests/check_stages.sh
# shellcheck source=SCRIPTDIR/../tests/check_setup.sh
source tests/check_setup.sh

# Debian's name, the GNU triplet of its cross compiler, and qemu's name for the processor.
declare -A triplet=(
  [arm64]=aarch64-linux-gnu [armel]=arm-linux-gnueabi [armhf]=arm-linux-gnueabihf
  [i386]=i686-linux-gnu [mips64el]=mips64el-linux-gnuabi64 [mipsel]=mipsel-linux-gnu
  [ppc64el]=powerpc64le-linux-gnu [riscv64]=riscv64-linux-gnu [s390x]=s390x-linux-gnu)
declare -A qemu_cpu=(
  [arm64]=aarch64 [armel]=arm [armhf]=arm [i386]=i386 [mips64el]=mips64el [mipsel]=mipsel
  [ppc64el]=ppc64le [riscv64]=riscv64 [s390x]=s390x)
# RPM's names, as cmake/packaging.cmake gives them.
declare -A rpm_arch=(
  [amd64]=x86_64 [arm64]=aarch64 [armel]=armv5tel [armhf]=armv7hl [i386]=i686
  [mips64el]=mips64el [mipsel]=mipsel [ppc64el]=ppc64le [riscv64]=riscv64 [s390x]=s390x)
all_architectures=(amd64 arm64 armel armhf i386 mips64el mipsel ppc64el riscv64 s390x)

# The tests that cannot work with the executable behind the emulator, as ctest -E patterns, each
# with its reason. Natively (amd64) every test runs.
emulator_exclusions=(
  'Faults/FaultMatrix\.'
  "fails each of dualsink's system calls in turn through strace's fault injection: under qemu, strace sees the emulator's own host calls, not the guest's"
  'Runs/CopyLoopCalls\.'
  "counts dualsink's system calls per chunk in strace's trace: under qemu, strace counts the emulator's host calls"
  'ProducerOutsideTheJobNeedsCtrlBackslash'
  "checks the terminal byte for byte after dualsink dies of Ctrl-\\ (SIGQUIT): qemu writes 'qemu: uncaught target signal 3 (Quit) - core dumped' there whenever its guest dies of a core-dumping signal"
  'WhileTheOldLogIsEmptied'
  "delays dualsink's emptying of its old log through strace's fault injection and finds it asleep there in /proc: under qemu, strace and /proc see the emulator's own host calls, not the guest's"
  'WhileTheLogIsWritten'
  "delays one of dualsink's writes to its log through strace's fault injection and finds it asleep there in /proc: under qemu, strace and /proc see the emulator's own host calls, not the guest's"
  'JustBefore'
  "preloads a shared object of the test's own into dualsink to start its reads late: under qemu the guest's loader cannot load a library built for the host"
  'ShellInANamespace'
  "finds dualsink among the processes of a PID namespace by its command line: under qemu the guest runs as the emulator, whose command line names the emulator"
  'NamespaceInit'
  "runs dualsink as the init of a PID namespace, which the kernel does not let die of its own signals: behind qemu these cases hang until their time-out (seen on arm64, i386 and s390x), as qemu ends a guest that dies of a signal by sending that signal to itself, which a namespace's init does not receive"
  'CommandLine\.UsageNamesTheProgramAsInvoked'
  "starts dualsink with no argv[0] at all: qemu cannot start a guest without one (it passes the executable's path)"
)
behaviour_labels='recording|faults|signals|property'

jobs=${DUALSINK_CROSS_JOBS:-4}
export DUALSINK_TEST_TIME_SCALE=${DUALSINK_TEST_TIME_SCALE:-5}

if [ "$#" -gt 0 ]; then architectures=("$@"); else architectures=("${all_architectures[@]}"); fi
for arch in "${architectures[@]}"; do
  [ "$arch" = amd64 ] || [ -n "${triplet[$arch]:-}" ] ||
    { echo "$script: unknown architecture '$arch' (known: ${all_architectures[*]})" >&2; exit 2; }
done

work=
finish() {
  stop_architectures
  [ -z "$work" ] || rm -rf "$work"
  give_clone_back
}
running_pids=()
# Ends the architectures still being checked, each with every process it started: for a run
# that ends early.
stop_architectures() {
  local pid
  for pid in "${running_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
  running_pids=()
}
trap finish EXIT

# The test suite's packages, since its test programs are built here; the packaging tools, as
# release/package_check.sh needs them; qemu-user-static; strace for the large-file check; and a
# cross compiler for each foreign architecture.
cross_packages=("${test_packages[@]}" dpkg-dev file rpm rpm2cpio cpio rpmlint lintian git
  qemu-user-static strace)
for arch in "${architectures[@]}"; do
  [ "$arch" = amd64 ] || cross_packages+=("g++-${triplet[$arch]}")
done
run_stage "packages for the cross builds" install_missing_packages "${cross_packages[@]}"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/dualsink-cross.XXXXXX")
echo "$script: build trees in $work (removed at the end)"
echo "$script: DUALSINK_TEST_TIME_SCALE=$DUALSINK_TEST_TIME_SCALE, $jobs architectures at a time"
commit=$(git rev-parse HEAD)
clone_one=$work/one/dualsink
clone_two=$work/two/a/longer/path/dualsink-copy
host_tree=${DUALSINK_CROSS_TEST_TREE:+$(realpath "$DUALSINK_CROSS_TEST_TREE")}
host_tree=${host_tree:-$clone_one/build-host}

# Clones the commit into $1 under the umask $2. The packages are compared between the clones,
# as release/reproducible_check.sh does for the build machine's.
make_clone() {
  (
    umask "$2"
    mkdir -p "${1%/*}"
    git clone --quiet --no-local --no-checkout "$repo" "$1" &&
      git -C "$1" checkout --quiet --detach "$commit"
  )
}
make_clones() { make_clone "$clone_one" 022 && make_clone "$clone_two" 077; }

# The test programs, for the build machine, once; their dualsink is amd64's.
build_host_tests() {
  cmake -S "$clone_one" -B "$host_tree" -DDUALSINK_TESTS=ON -DDUALSINK_BENCH=OFF \
    -DDUALSINK_WERROR=ON >/dev/null && cmake --build "$host_tree" -j2 >/dev/null
}

# --- one architecture ----------------------------------------------------------------------
# Each runs in a subshell of its own, with its own tally; its table row goes to $work/ARCH/row.

# Configures and builds the architecture $1 from the clone $2 in its folder build-$1, under the
# umask $3, packages included.
build_tree() {
  local arch=$1 source=$2 mask=$3 tree=$2/build-$1 toolchain=()
  [ "$arch" = amd64 ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/$arch.cmake")
  (
    umask "$mask"
    cmake -S "$source" -B "$tree" "${toolchain[@]}" -DDUALSINK_TESTS=OFF -DDUALSINK_BENCH=OFF \
      -DDUALSINK_WERROR=ON >"$tree.configure.log" 2>&1 &&
      cmake --build "$tree" -j1 >"$tree.build.log" 2>&1 &&
      cmake --build "$tree" --target package >"$tree.package.log" 2>&1
  ) || { tail -n 40 "$tree".*.log; return 1; }
}

# Writes the ctest files of the host build's tests into the folder $1, each test's TIMEOUT
# scaled as the test's own bounds are: ctest can then run them from there, one architecture
# beside the other, each with a Testing/ folder of its own.
scaled_test_tree() {
  local run=$1 file
  mkdir -p "$run/tests"
  grep -v '^subdirs("bench")' "$host_tree/CTestTestfile.cmake" >"$run/CTestTestfile.cmake"
  for file in "$host_tree"/tests/CTestTestfile.cmake "$host_tree"/tests/*_include.cmake \
    "$host_tree"/tests/*_tests.cmake; do
    FROM="$host_tree/tests/" TO="$run/tests/" SCALE=$DUALSINK_TEST_TIME_SCALE perl -pe '
      s/\Q$ENV{FROM}\E([^"\/]*_(?:include|tests)\.cmake)/$ENV{TO}$1/g;
      s/(TIMEOUT "?)(\d+)/$1 . int($2 * $ENV{SCALE} + 0.5)/ge' "$file" >"$run/tests/${file##*/}"
  done
}

# Runs ctest in the folder $1 with the further arguments; adds its counts to tests_passed and
# tests_failed.
tests_passed=0 tests_failed=0
run_ctest() {
  local run=$1 status=0 output counts
  shift
  output=$(ctest --test-dir "$run" --output-on-failure --no-tests=error "$@" 2>&1) || status=$?
  printf '%s\n' "$output" | grep -v -E '^ *(Start|[0-9]+/[0-9]+ Test) ' || true
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' \
    <<<"$output")
  if [ -n "$counts" ]; then
    tests_failed=$((tests_failed + ${counts% *}))
    tests_passed=$((tests_passed + ${counts#* } - ${counts% *}))
  fi
  return "$status"
}

check_architecture() {
  local arch=$1 dir=$work/$1 started=$SECONDS
  local one=$clone_one/build-$1 two=$clone_two/build-$1 executable launcher
  local built=no behaviour=- packaged=- lintian_result=- reproducible=- large_file=-
  # shellcheck source=SCRIPTDIR/../tests/check_tally.sh
  source "$repo/tests/check_tally.sh"
  mkdir -p "$dir/tmp"

  echo "--- $arch: build and packages in $one (umask 022)"
  if build_tree "$arch" "$clone_one" 022; then
    built=yes
    pass "$arch: built and packaged"
  else
    fail "$arch: the build or the packaging failed (above)"
  fi

  if [ "$built" = yes ]; then
    executable=$one/dualsink
    launcher=$executable
    if [ "$arch" != amd64 ]; then
      # Named dualsink, as the tests expect to find the executable they start.
      launcher=$dir/launcher/dualsink
      mkdir -p "${launcher%/*}"
      g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror \
        -DCROSS_QEMU="\"$(command -v "qemu-${qemu_cpu[$arch]}-static")\"" \
        -DCROSS_SYSROOT="\"/usr/${triplet[$arch]}\"" -DCROSS_GUEST="\"$executable\"" \
        "$clone_one/release/cross_launcher.cpp" -o "$launcher"
    fi

    echo "--- $arch: behaviour tests against $launcher"
    scaled_test_tree "$dir/ctest"
    local exclude=() i
    if [ "$arch" != amd64 ]; then
      for ((i = 0; i < ${#emulator_exclusions[@]}; i += 2)); do
        exclude+=("${emulator_exclusions[$i]}")
        echo "left out under the emulator: ${emulator_exclusions[$i]}: ${emulator_exclusions[$((i + 1))]}"
      done
    fi
    local exclude_regex
    exclude_regex=$(IFS='|'; echo "${exclude[*]:-^$}")
    # Both runs, whatever the first found.
    local labelled=0 command_line=0
    TMPDIR=$dir/tmp DUALSINK_TEST_EXECUTABLE=$launcher run_ctest "$dir/ctest" \
      -L "$behaviour_labels" -E "$exclude_regex" || labelled=$?
    TMPDIR=$dir/tmp DUALSINK_TEST_EXECUTABLE=$launcher run_ctest "$dir/ctest" \
      -R '^CommandLine\.' -E "$exclude_regex" || command_line=$?
    if [ "$labelled" -eq 0 ] && [ "$command_line" -eq 0 ]; then
      pass "$arch: $tests_passed behaviour tests passed"
    else
      fail "$arch: behaviour tests: $tests_failed failed, $tests_passed passed (above)"
    fi
    local left_out=0
    if [ "${#exclude[@]}" -gt 0 ]; then
      left_out=$(($(ctest --test-dir "$dir/ctest" -N -L "$behaviour_labels" -R "$exclude_regex" |
        sed -n 's/^Total Tests: //p') + $(ctest --test-dir "$dir/ctest" -N -R "$exclude_regex" |
        grep -c ' CommandLine\.' || true)))
    fi
    behaviour="$tests_passed passed, $tests_failed failed, $left_out left out"

    check_packages "$arch" "$one" "$launcher"
    packaged=$package_result lintian_result=$lint_result

    echo "--- $arch: the same packages built again in $two (umask 077)"
    if build_tree "$arch" "$clone_two" 077 && compare_packages "$arch" "$one" "$two"; then
      reproducible=yes
    else
      reproducible=NO
    fi

    case $arch in
      i386 | armhf)
        if check_large_file "$arch" "$executable"; then large_file=yes; else large_file=NO; fi
        ;;
    esac
  fi

  printf '%s|%s|%s|%s|%s|%s|%s|%s\n' "$arch" "$built" "$behaviour" "$packaged" \
    "$lintian_result" "$reproducible" "$large_file" "$(minutes $((SECONDS - started)))" >"$dir/row"
  echo $((SECONDS - started)) >"$dir/seconds"
  finish_tally
}

# Checks the packages of the tree $2 for the architecture $1, the packaged executable run
# through the launcher $3's emulator; sets package_result and lint_result for the table.
package_result=NO lint_result=-
check_packages() {
  local arch=$1 tree=$2 launcher=$3 deb rpm_file root output status version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$tree/CMakeCache.txt")
  deb=$tree/dualsink_${version}_$arch.deb
  rpm_file=$tree/dualsink-$version-1.${rpm_arch[$arch]}.rpm
  echo "--- $arch: the packages"
  if [ ! -f "$deb" ] || [ ! -f "$rpm_file" ]; then
    fail "$arch: expected $deb and $rpm_file"
    return
  fi
  package_result="deb, rpm"
  expect_equal "$arch: deb Architecture" "$(dpkg-deb --field "$deb" Architecture)" "$arch"
  # The C library, and on some architectures GCC's run-time library for what the processor
  # lacks (64-bit division on 32-bit ARM, say), both with a version and without an
  # architecture qualifier.
  local depends
  depends=$(dpkg-deb --field "$deb" Depends)
  if [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)(,\ libgcc-s1\ \(\>=\ [0-9.]+\))?$ ]]; then
    pass "$arch: deb Depends: $depends"
  else
    fail "$arch: deb Depends is '$depends', expected libc6 with a version"
  fi
  expect_equal "$arch: rpm architecture" "$(rpm -q -p --queryformat '%{ARCH}' "$rpm_file")" \
    "${rpm_arch[$arch]}"
  expect_equal "$arch: rpm Requires outside rpm's own" \
    "$(rpm -q -p --requires "$rpm_file" | grep -v -E '^(rpmlib|rtld)\(' | sed 's/(.*//' | sort -u |
      grep -v -x -E 'ld[-.a-z0-9_]*\.so\.[0-9]+|libgcc_s\.so\.1')" libc.so.6

  root=$work/$arch/deb-root
  dpkg-deb -x "$deb" "$root"
  if [[ $(file -b "$root/usr/bin/dualsink") == *", stripped"* ]]; then
    pass "$arch: the packaged executable is stripped"
  else
    fail "$arch: the packaged executable is not stripped: $(file -b "$root/usr/bin/dualsink")"
  fi
  # The packaged executable, behind the same emulator, records.
  local packaged_launcher=$root/usr/bin/dualsink
  if [ "$launcher" != "$tree/dualsink" ]; then
    packaged_launcher=$work/$arch/launcher/packaged-dualsink
    g++ -std=c++20 -O2 -DCROSS_QEMU="\"$(command -v "qemu-${qemu_cpu[$arch]}-static")\"" \
      -DCROSS_SYSROOT="\"/usr/${triplet[$arch]}\"" -DCROSS_GUEST="\"$root/usr/bin/dualsink\"" \
      "$clone_one/release/cross_launcher.cpp" -o "$packaged_launcher"
  fi
  status=0
  output=$(printf 'one\ntwo\n' | "$packaged_launcher" "$work/$arch/packaged.log") || status=$?
  expect_equal "$arch: the packaged executable records: status, console, log" \
    "$status|$output|$(cat "$work/$arch/packaged.log" 2>/dev/null)" $'0|one\ntwo|one\ntwo'

  output=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v '^running with root privileges' ||
    true)
  printf '%s\n' "${output:-(lintian printed no tag)}"
  if [ -z "$(grep -E '^[EW]: ' <<<"$output" || true)" ]; then
    lint_result=clean
    pass "$arch: lintian --pedantic: no error and no warning"
  else
    lint_result=NO
    fail "$arch: lintian --pedantic found errors or warnings (above)"
  fi
  status=0
  output=$(rpmlint -c "$repo/release/rpmlint.toml" "$rpm_file" 2>&1) || status=$?
  printf '%s\n' "$output"
  if [ "$status" -eq 0 ] && ! grep -q -E ': E: ' <<<"$output"; then
    lint_result+="/clean"
    pass "$arch: rpmlint: no error"
  else
    lint_result+="/NO"
    fail "$arch: rpmlint found errors (above)"
  fi
}

# Passes when the packages of the trees $2 and $3 of the architecture $1 are the same.
compare_packages() {
  local arch=$1 a b same=0 kind
  for kind in deb rpm; do
    a=$(compgen -G "$2/dualsink*.$kind" || true)
    b=$(compgen -G "$3/dualsink*.$kind" || true)
    if [ -z "$a" ] || [ -z "$b" ] || [[ $a$b == *$'\n'* ]]; then
      fail "$arch: expected one .$kind in each tree, found '$a' and '$b'"
      same=1
      continue
    fi
    sha256sum "$a" "$b"
    if cmp -s "$a" "$b"; then
      pass "$arch: the two .$kind packages are byte for byte the same"
    else
      fail "$arch: the two .$kind packages differ"
      same=1
    fi
  done
  return "$same"
}

# The 32-bit large-file check of the executable $2 for the architecture $1. A 32-bit program
# built without 64-bit file offsets opens its log without O_LARGEFILE, and the kernel then
# refuses to write past 2 GiB - 1 (EFBIG, "File too large"). Under qemu-user the host kernel
# sees a 64-bit process, for which it sets O_LARGEFILE itself, so the emulator can show the
# flag the guest asked for (qemu -strace decodes it) but not the limit: that needs a real
# 32-bit process, which this machine's kernel runs for i386 when it has its 32-bit
# compatibility layer.
check_large_file() {
  local arch=$1 executable=$2 dir=$work/$1/large-file sysroot=/usr/${triplet[$1]} trace
  mkdir -p "$dir"
  echo "--- $arch: the log opened for large files"
  printf 'x\n' | "qemu-${qemu_cpu[$arch]}-static" -strace -L "$sysroot" "$executable" -q \
    "$dir/small.log" 2>"$dir/qemu-strace" >/dev/null || true
  trace=$(grep -a -F "\"$dir/small.log\"" "$dir/qemu-strace" || true)
  echo "qemu -strace: ${trace:-(no open of the log)}"
  local flag_missing=0
  if [[ $trace == *O_LARGEFILE* ]]; then
    pass "$arch: qemu -strace shows the log opened with O_LARGEFILE"
  else
    fail "$arch: qemu -strace shows the log opened without O_LARGEFILE"
    flag_missing=1
  fi
  [ "$arch" = i386 ] || return "$flag_missing"

  # A kernel built without its 32-bit compatibility layer runs no i386 program at all: its exec
  # fails with ENOEXEC. That leaves the flag above as the proof, and the run is named skipped.
  local loader=$sysroot/lib/ld-linux.so.2 loader_status=0 loader_err
  loader_err=$("$loader" --version 2>&1 >/dev/null) || loader_status=$?
  if [ "$loader_status" -eq 126 ] && [[ $loader_err == *"Exec format error"* ]]; then
    skip "$arch: 2 GiB + 1 MiB recorded natively as a 32-bit process: this machine's kernel" \
      "runs no 32-bit x86 program (no IA32 compatibility layer: $loader_err)"
    return "$flag_missing"
  fi
  if ! "$loader" --library-path "$sysroot/lib" "$executable" --help >/dev/null 2>&1; then
    echo "$arch: this kernel does not run 32-bit x86 programs; the 2 GiB run needs one"
    fail "$arch: cannot run the i386 executable natively for the 2 GiB run"
    return 1
  fi
  # 2 GiB and 1 MiB, in memory where the machine has room for it (tmpfs), else on disk; the
  # log is removed at once.
  local size=$((2 * 1024 * 1024 * 1024 + 1024 * 1024)) where=$dir available status=0 err
  available=$(df -P -k /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [ -n "$available" ] && [ "$available" -gt $((3 * 1024 * 1024)) ]; then
    where=$(mktemp -d /dev/shm/dualsink-cross.XXXXXX)
  fi
  echo "--- $arch: 2 GiB + 1 MiB recorded natively as a 32-bit process, log in $where"
  err=$(head -c "$size" /dev/zero | strace -f -e trace=open,openat -o "$dir/strace" \
    "$loader" --library-path "$sysroot/lib" "$executable" -q "$where/big.log" 2>&1) || status=$?
  local written
  written=$(stat -c %s "$where/big.log" 2>/dev/null || echo none)
  rm -f "$where/big.log"
  [ "$where" = "$dir" ] || rmdir "$where"
  echo "strace: $(grep -F "big.log" "$dir/strace" || echo '(no open of the log)')"
  expect_equal "$arch: a 32-bit recording past 2 GiB: status, standard error, log size" \
    "$status|$err|$written" "0||$size"
  [ "$flag_missing" -eq 0 ] && [ "$status" -eq 0 ] && [ -z "$err" ] && [ "$written" = "$size" ]
}

# --- the run ---------------------------------------------------------------------------------

if [ -n "${DUALSINK_CROSS_TEST_TREE:-}" ]; then
  [ -f "$host_tree/tests/CTestTestfile.cmake" ] ||
    { echo "$script: $host_tree has no tests built (DUALSINK_CROSS_TEST_TREE)" >&2; exit 2; }
  echo "$script: the test programs of $host_tree"
fi
if ! run_stage "clones of the last commit" make_clones || { [ -z "${DUALSINK_CROSS_TEST_TREE:-}" ] &&
  ! run_stage "test programs for the build machine" build_host_tests; }; then
  finish_stages || true
  exit 1
fi

declare -A arch_pid=()
for arch in "${architectures[@]}"; do
  # At most $jobs at a time: wait for one to end before starting the next.
  while [ "$(jobs -r -p | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  mkdir -p "$work/$arch"
  echo "$script: $arch started at $(elapsed)"
  setsid bash -c "$(declare -f); $(declare -p triplet qemu_cpu rpm_arch emulator_exclusions \
    behaviour_labels work repo clone_one clone_two host_tree tests_passed tests_failed package_result lint_result)
    export DUALSINK_TEST_TIME_SCALE=$DUALSINK_TEST_TIME_SCALE
    set -euo pipefail; check_architecture $arch" >"$work/$arch/log" 2>&1 &
  arch_pid[$arch]=$!
  running_pids+=("$!")
done

for arch in "${architectures[@]}"; do
  status=0
  wait "${arch_pid[$arch]}" || status=$?
  printf '\n=== %s\n' "$arch"
  cat "$work/$arch/log"
  seconds=$(cat "$work/$arch/seconds" 2>/dev/null || echo 0)
  record_stage "$arch: build, behaviour tests, packages, reproducibility" "$seconds" "$status" ||
    true
done
running_pids=()

printf '\n=== %s: architectures (each one'"'"'s time beside the others)\n' "$script"
{
  echo "architecture|built|behaviour tests|packages|lintian/rpmlint|reproducible|large file|time"
  for arch in "${architectures[@]}"; do
    cat "$work/$arch/row" 2>/dev/null || echo "$arch|NO|-|-|-|-|-|-"
  done
} | awk -F '|' '{ printf "%-13s %-6s %-36s %-9s %-16s %-13s %-11s %s\n", $1, $2, $3, $4, $5, $6, $7, $8 }'

finish_stages
