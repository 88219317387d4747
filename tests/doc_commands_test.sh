#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Runs every shell command that README.md, doc/FAQ.md and the manual page's EXAMPLES show, and
# checks what it does: its exit status, the log's bytes and what reaches the console. The
# commands are read from the documents themselves and compared with the table below, so that a
# command added, removed or edited there fails this test until the table says how to run it.
#
# How the documents are cut into commands, so that the table can be kept by hand:
# - Markdown: every fenced block (from a line that begins with ``` to the next such line) and
#   every indented block (lines indented by four spaces that follow a blank line, outside the
#   fences), without the four spaces. A fence that is itself indented (in a list) is not read,
#   and fails the test.
# - The manual page: its EXAMPLES section as man renders it on a wide terminal; the lines
#   indented deeper than the section's prose are the examples, without the indentation of the
#   first one.
# - Within a block, a blank line separates two commands: a run of non-blank lines is one
#   command however many lines it spans (a script, a pipefail block), and one case here.
# A command with the same text in several places is one entry of the table, run once.
#
# Each case runs in a folder of its own under a scratch folder in $TMPDIR, removed at the end,
# with bash, standard input from /dev/null, the console (standard output) into a file, HOME in
# the scratch folder, and dualsink's folder first on PATH. Programs that are not there to run
# (make with a project, a long job) are stand-ins, first on PATH or in the case's folder, each
# marked STAND-IN below and in the table.
#
# Usage: doc_commands_test.sh DUALSINK_EXECUTABLE SOURCE_DIR
set -euo pipefail

dualsink=$(realpath "$1") source_dir=$(realpath "$2")

# shellcheck source=SCRIPTDIR/check_tally.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_tally.sh"

trap 'echo "doc_commands_test: stopped by a failing command at line $LINENO" >&2' ERR

for tool in man groff script realpath cmp od; do
    command -v "$tool" >/dev/null || { echo "doc_commands_test: $tool is missing" >&2; exit 1; }
done
[ "$(basename "$dualsink")" = dualsink ] ||
    { echo "doc_commands_test: the executable must be named dualsink, as the docs call it" >&2; exit 1; }

# ---------------------------------------------------------------------------------------------
# The table: every command the documents show, once. An entry is a line "== HOW: NOTE" and the
# command's text, line for line as the documents show it, up to the next "==" line. HOW is the
# check_ function below that runs and checks it, or not_run, whose note says why it is not run.
# The note says how the command is run when that is not plainly as written.

table=$(cat <<'TABLE'
== check_make_build: STAND-IN make
make 2>&1 | dualsink build.log
== check_quick_start: the first line as written, in a copy of the source; not the second, the test command, which runs this test
cmake -S . -B build && cmake --build build --target dualsink && seq 100000 | ./build/dualsink demo.log | tail -n 3
tests/check_all.sh
== not_run: installs packages on this machine
apt-get install cmake g++ make
== check_install: in a copy of the source, with DESTDIR set so that the second line installs into the case's folder, not into /usr/local
cmake -S . -B build -DDUALSINK_TESTS=OFF && cmake --build build
cmake --install build --prefix /usr/local
== check_search_path: with HOME a folder whose ~/.local/bin holds dualsink and PATH=/usr/bin:/bin, then command -v dualsink
export PATH="$HOME/.local/bin:$PATH"
== check_debian_package: the first line in a copy of the source (skipped without dpkg-dev and file); not the second, which installs on this machine: the package it names is checked instead
cmake -S . -B build -DDUALSINK_TESTS=OFF && cmake --build build --target package
dpkg -i build/dualsink_*_amd64.deb
== check_source_tarball: in a git clone of the source (skipped when the source is not a git checkout)
cmake -S . -B build && cmake --build build --target dist
== check_synopsis: not a command but the synopsis: compared with the usage line of dualsink --help
dualsink [-q|--quiet] <log-file>
== check_pager: STAND-IN ./long-job; under script, a terminal for less, with q typed once less shows the first line, and the pipeline's statuses printed after it
./long-job 2>&1 | dualsink job.log | less
== check_quiet: STAND-IN ./nightly
./nightly 2>&1 | dualsink --quiet nightly.log
echo "log status: $?"
== check_pipefail: STAND-IN make
set -o pipefail
make 2>&1 | dualsink build.log    # fails when make fails or the log does
== check_pipefail: STAND-IN make
set -o pipefail
make 2>&1 | dualsink build.log
== check_pipestatus: STAND-IN make
make 2>&1 | dualsink build.log
statuses=("${PIPESTATUS[@]}")
echo "make: ${statuses[0]}, log: ${statuses[1]}"
== check_build_step_script: saved as build-step.sh and run as ./build-step.sh; STAND-IN make
#!/usr/bin/env bash
set -euo pipefail
make 2>&1 | dualsink build.log
== check_grep_line_buffered: STAND-IN make
make 2>&1 | grep --line-buffered warning | dualsink warnings.log
== check_stdbuf: STAND-IN ./long-job, which writes through stdio
stdbuf -oL ./long-job 2>&1 | dualsink job.log
== check_python_unbuffered: STAND-IN job.py (skipped without python3)
python3 -u job.py 2>&1 | dualsink job.log
== check_script_terminal: STAND-IN ./long-job, which writes through stdio
script -q -e -c ./long-job /dev/null | dualsink job.log
== check_unbuffer: STAND-IN ./long-job, which writes through stdio (skipped without expect's unbuffer)
unbuffer ./long-job | dualsink job.log
== check_colour_log: in a folder src with two files that hold TODO
grep --color=always -rn TODO src | dualsink todo.log
== check_less_colours: under script, a terminal for less, with q typed once less shows the file; todo.log as the command above makes it
less -R todo.log
== check_strip_colours: todo.log as the command above makes it
sed 's/\x1b\[[0-9;]*[mK]//g' todo.log > todo.txt
== check_dated_log: STAND-IN make
make 2>&1 | dualsink "build-$(date +%Y%m%d-%H%M%S).log"
== check_append_after: STAND-IN make; run twice
make 2>&1 | dualsink build.log
cat build.log >> all-builds.log
== check_group: STAND-IN make
{ date; make; make check; } 2>&1 | dualsink build.log
== check_timestamps: STAND-IN make
make 2>&1 | while IFS= read -r line || [ -n "$line" ]; do printf '%(%H:%M:%S)T %s\n' -1 "$line"; done | dualsink build.log
== check_pipe_and: STAND-IN make
make |& dualsink build.log
== check_two_logs: STAND-IN make
make 2>&1 | dualsink build.log | dualsink build-copy.log
== check_carriage_returns: build.log holding a progress bar and lines ended by a terminal
sed 's/\r$//; s/.*\r//' build.log
TABLE
)

entry_hows=() entry_notes=() entry_texts=()
while IFS= read -r line; do
    if [[ $line =~ ^==\ ([a-z_]+):\ (.*)$ ]]; then
        entry_hows+=("${BASH_REMATCH[1]}") entry_notes+=("${BASH_REMATCH[2]}") entry_texts+=("")
    else
        last=$((${#entry_texts[@]} - 1))
        entry_texts[last]+=${entry_texts[last]:+$'\n'}$line
    fi
done <<<"$table"

# ---------------------------------------------------------------------------------------------
# The commands the documents show, with where each begins.

doc_texts=() doc_places=() command_text="" command_place=""
add_command_line() {
    [ -n "$command_text" ] || command_place=$2
    command_text+=${command_text:+$'\n'}$1
}
end_command() {
    if [ -n "$command_text" ]; then doc_texts+=("$command_text") doc_places+=("$command_place"); fi
    command_text=""
}

# Reads the commands of the Markdown file $1, named $2 in messages.
indented_fence='^[[:space:]]+```'
read_markdown() {
    local name=$2 line number=0 fence=false code=false after_blank=true
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        if $fence; then
            if [[ $line == '```'* ]]; then
                end_command
                fence=false after_blank=false
            elif [[ $line =~ ^[[:space:]]*$ ]]; then
                end_command
            else
                add_command_line "$line" "$name:$number"
            fi
        elif [[ $line == '```'* ]]; then
            end_command
            fence=true code=false
        elif [[ $line =~ $indented_fence ]]; then
            fail "$name:$number: a fence indented like this is not read by this test; move it to the margin"
        elif [[ $line =~ ^[[:space:]]*$ ]]; then
            end_command
            after_blank=true
        elif [[ $line == '    '* ]] && { $code || $after_blank; }; then
            add_command_line "${line:4}" "$name:$number"
            code=true after_blank=false
        else
            end_command
            code=false after_blank=false
        fi
    done <"$1"
    end_command
}

# Reads the commands of the manual page's EXAMPLES section, rendered as man shows it.
read_man_examples() {
    local name=$2 rendered line number=0 inside=false prose_indent="" code_indent="" indent
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=1000 MANPAGER=cat PAGER=cat man -l "$1")
    while IFS= read -r line; do
        number=$((number + 1))
        if [[ $line =~ ^[^[:space:]] ]]; then
            end_command
            inside=false
            [ "$line" != EXAMPLES ] || inside=true
            continue
        fi
        $inside || continue
        if [[ $line =~ ^[[:space:]]*$ ]]; then end_command; continue; fi
        indent=${line%%[! ]*}
        [ -n "$prose_indent" ] || prose_indent=${#indent}
        if [ "${#indent}" -gt "$prose_indent" ]; then
            [ -n "$code_indent" ] || code_indent=${#indent}
            add_command_line "${line:code_indent}" "$name, EXAMPLES (line $number as man renders it)"
        else
            end_command
        fi
    done <<<"$rendered"
    end_command
}

# A document that shows no command any more has lost its examples, or this test its way to read
# them.
failed_before=$failed
for document in "README.md read_markdown" "doc/FAQ.md read_markdown" \
    "doc/dualsink.1.in read_man_examples"; do
    read -r path reader <<<"$document"
    found_before=${#doc_texts[@]}
    "$reader" "$source_dir/$path" "$path"
    [ "${#doc_texts[@]}" -gt "$found_before" ] || fail "$path: no command found"
done

# Where each table entry is shown; a command the table lacks fails.
entry_places=()
for i in "${!entry_texts[@]}"; do entry_places+=(""); done
for d in "${!doc_texts[@]}"; do
    found=""
    for i in "${!entry_texts[@]}"; do
        if [ "${doc_texts[d]}" = "${entry_texts[i]}" ]; then found=$i; break; fi
    done
    if [ -n "$found" ]; then
        entry_places[found]+=${entry_places[found]:+, }${doc_places[d]}
    else
        fail "${doc_places[d]} shows a command that the table lacks (add it, or edit the entry it replaces):"$'\n'"${doc_texts[d]}"
    fi
done
for i in "${!entry_texts[@]}"; do
    for ((j = 0; j < i; j++)); do
        [ "${entry_texts[i]}" != "${entry_texts[j]}" ] || fail "the table has this command twice:"$'\n'"${entry_texts[i]}"
    done
    [ -n "${entry_places[i]}" ] ||
        fail "no document shows this command of the table any more (remove or edit its entry):"$'\n'"${entry_texts[i]}"
done
[ "$failed" -gt "$failed_before" ] ||
    pass "the documents show ${#doc_texts[@]} commands, ${#entry_texts[@]} different ones, each in the table"

# ---------------------------------------------------------------------------------------------
# The scratch folder, the stand-ins and the environment every case runs in.

scratch=$(realpath "$(mktemp -d)")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/standins" "$scratch/home"

# How long a stand-in waits for its first line to reach the console before it takes it as held
# back: far longer than a line takes through a pipeline that passes it on, however loaded the
# machine; a command that holds its output back holds it until it ends.
live_wait_steps=60 # of 0.05 s

# With WATCH_CONSOLE naming the console's file, waits until something has reached it and notes
# in WATCH_CONSOLE.verdict whether that happened while the stand-in ran ("live") or not.
watch_console_function="watch_console() {
    [ -n \"\${WATCH_CONSOLE-}\" ] || return 0
    local step
    for ((step = 0; step < $live_wait_steps; step++)); do
        [ -s \"\$WATCH_CONSOLE\" ] && break
        sleep 0.05
    done
    if [ -s \"\$WATCH_CONSOLE\" ]; then echo live; else echo 'held back'; fi >\"\$WATCH_CONSOLE.verdict\"
}"

# STAND-IN for make, which would need a project to build: a build's lines on standard output
# and standard error, its first lines before it waits for the console, and the exit status in
# STANDIN_STATUS.
cat >"$scratch/standins/make" <<EOF
#!/bin/bash
$watch_console_function
echo 'cc -c main.c'
echo "main.c:3:9: warning: unused variable 'x'" >&2
watch_console
echo 'cc -o app main.o'
exit "\${STANDIN_STATUS:-0}"
EOF
build_output=$'cc -c main.c\nmain.c:3:9: warning: unused variable \'x\'\ncc -o app main.o\n'

# STAND-IN for a long job that writes through C's stdio, as most programs do: its lines go
# through sed, which holds them in a block while its output is a pipe and not a terminal. Then
# a line on standard error, once those are out; LONG_JOB_LINES more lines in between.
cat >"$scratch/long-job" <<EOF
#!/bin/bash
$watch_console_function
{
    echo 'job: started'
    watch_console
    [ "\${LONG_JOB_LINES:-0}" -eq 0 ] || seq -f 'job: line %.0f' "\$LONG_JOB_LINES"
    echo 'job: finished'
} | sed ''
echo 'job: 1 warning' >&2
exit "\${STANDIN_STATUS:-0}"
EOF
job_output=$'job: started\njob: finished\njob: 1 warning\n'

# STAND-IN for a nightly job: a line on each output stream.
cat >"$scratch/nightly" <<'EOF'
#!/bin/bash
echo 'nightly: backup done'
echo 'nightly: 2 files skipped' >&2
EOF

# STAND-IN for a Python job: prints as Python programs do, and waits for the console as the
# other stand-ins.
cat >"$scratch/job.py" <<EOF
#!/usr/bin/env python3
import os
import time

print("job: started")
watch = os.environ.get("WATCH_CONSOLE")
if watch:
    for _ in range($live_wait_steps):
        if os.path.getsize(watch) > 0:
            break
        time.sleep(0.05)
    with open(watch + ".verdict", "w") as verdict:
        verdict.write("live\n" if os.path.getsize(watch) > 0 else "held back\n")
print("job: finished")
EOF
chmod +x "$scratch/standins/make" "$scratch/long-job" "$scratch/nightly" "$scratch/job.py"

PATH="$scratch/standins:$(dirname "$dualsink"):$PATH"
export PATH
export HOME=$scratch/home SHELL=/bin/bash TERM=xterm LC_ALL=C.UTF-8
# What would change the commands' output from one user to the next.
unset PYTHONUNBUFFERED LS_COLORS GREP_COLORS GREP_COLOR CLICOLOR_FORCE NO_COLOR LESS LESSOPEN \
    LESSCLOSE MAKEFLAGS MFLAGS MAKELEVEL DESTDIR STANDIN_STATUS LONG_JOB_LINES WATCH_CONSOLE

# ---------------------------------------------------------------------------------------------
# How a case runs. Each sets `work` (its folder) and `out` (where its console and standard
# error go, outside the case's folder), and `text`, its command.

# Empties the case's folder and puts the named stand-ins of the scratch folder into it.
fresh() {
    rm -rf "$work"
    mkdir -p "$work"
    local standin
    for standin in "$@"; do cp "$scratch/$standin" "$work/"; done
}

# Runs the command $1 with bash in the case's folder: the console into $out/console, standard
# error into $out/stderr, the stand-ins watching the console; sets `status`.
run() {
    status=0
    rm -f "$out/console.verdict"
    (cd "$work" && WATCH_CONSOLE=$out/console exec bash -c "$1") \
        </dev/null >"$out/console" 2>"$out/stderr" || status=$?
}

# Waits until the file $1 holds the text $2, or 10 s.
wait_for_text() {
    local step
    for ((step = 0; step < 200; step++)); do
        grep -q -F -e "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
}

# Runs the command $1 under script, a terminal, and types q once the terminal has shown the
# text $2, as a reader quits a pager; the terminal's transcript goes into $out/console.
run_at_terminal() {
    status=0
    # The keys wait for what the terminal has shown so far, in the transcript being written.
    # shellcheck disable=SC2094 # read while script writes it, on purpose
    (cd "$work" && { wait_for_text "$out/console" "$2"; printf q; } | script -q -c "$1" /dev/null) \
        >"$out/console" 2>"$out/stderr" || status=$?
}

# Runs as `run` does, without the stand-ins on PATH: CMake looks for the real make there.
run_build() { PATH=${PATH#"$scratch/standins:"} run "$@"; }

# Copies the source into the case's folder, without its git data and build trees.
copy_source() {
    fresh
    tar -C "$source_dir" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work" -xf -
}

# Skips the rest of the case when the command $1 is missing, naming the package $2.
need() {
    command -v "$1" >/dev/null && return 0
    echo "skipped: $label: needs $1 (package $2), which is not installed"
    skipped+=("$label")
    return 1
}

# Passes when the file $2 (relative to the case's folder) holds exactly the bytes $3.
expect_bytes() {
    local file=$2
    [[ $file == /* ]] || file=$work/$file
    if cmp -s "$file" <(printf '%s' "$3"); then pass "$label: $1"; else
        fail "$label: $1:"$'\n'"  got:"$'\n'"$(sed -n l "$file" 2>&1 | head -n 12)"$'\n'"  expected:"$'\n'"$(printf '%s' "$3" | sed -n l | head -n 12)"
    fi
}
expect_status() { expect_equal "$label: $1: exit status" "$status" "$2"; }
expect_verdict() {
    expect_equal "$label: $1" "$(cat "$out/console.verdict" 2>/dev/null || echo 'no verdict')" "$2"
}
# Sets `control` to the command $text with $1 taken out, for a run without it; fails when $text
# lacks $1.
without() {
    [[ $text == *"$1"* ]] || { fail "$label: the command no longer holds '$1'"; return 1; }
    control=${text/"$1"/}
}

# ---------------------------------------------------------------------------------------------
# The checks, one for each kind of command in the table.

check_make_build() {
    fresh
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log holds the build's output, both streams" build.log "$build_output"
    expect_bytes "the console shows the same" "$out/console" "$build_output"
    expect_bytes "nothing on standard error" "$out/stderr" ""
    expect_verdict "the first line reaches the console while make runs" live
    fresh
    STANDIN_STATUS=2 run "$text"
    expect_status "make fails: the pipeline has dualsink's status" 0
}

check_quick_start() {
    local first second
    first=$(head -n 1 <<<"$text") second=$(tail -n +2 <<<"$text")
    expect_equal "$label: the second line is the test command, not run here" "$second" tests/check_all.sh
    copy_source
    run_build "$first"
    expect_status "the first line" 0
    tail -n 3 "$out/console" >"$out/last-lines"
    expect_bytes "the console ends with the last three numbers" "$out/last-lines" $'99998\n99999\n100000\n'
    expect_bytes "demo.log holds 1 to 100000" demo.log "$(seq 100000)"$'\n'
}

check_install() {
    local prefix
    copy_source
    DESTDIR=$work/staged run_build "$text"
    expect_status "as written, with DESTDIR" 0
    prefix=$work/staged/usr/local
    local file
    for file in bin/dualsink share/man/man1/dualsink.1 share/bash-completion/completions/dualsink \
        share/doc/dualsink/README.md share/doc/dualsink/LICENSE; do
        if [ -f "$prefix/$file" ]; then pass "$label: installs $file"; else fail "$label: $file is not installed"; fi
    done
    if "$prefix/bin/dualsink" --help >/dev/null; then pass "$label: the installed dualsink runs"; else
        fail "$label: the installed dualsink --help fails"; fi
}

check_search_path() {
    fresh
    mkdir -p "$work/home/.local/bin"
    ln -s "$dualsink" "$work/home/.local/bin/dualsink"
    HOME=$work/home PATH=/usr/bin:/bin run "$text"$'\n''command -v dualsink'
    expect_status "as written" 0
    expect_bytes "the shell finds dualsink in ~/.local/bin" "$out/console" "$work/home/.local/bin/dualsink"$'\n'
}

check_debian_package() {
    need dpkg-shlibdeps dpkg-dev && need file file || return 0
    local first second packages
    first=$(head -n 1 <<<"$text") second=$(tail -n +2 <<<"$text")
    [[ $second == "dpkg -i "* ]] || { fail "$label: the second line is not a dpkg -i line"; return; }
    copy_source
    run_build "$first"
    expect_status "the first line" 0
    # The path of the second line, expanded as its shell would.
    mapfile -t packages < <(cd "$work" && compgen -G "${second#dpkg -i }")
    expect_equal "$label: the second line names one file" "${#packages[@]}" 1
    [ "${#packages[@]}" -eq 1 ] || return 0
    expect_equal "$label: it is the Debian package dualsink" \
        "$(dpkg-deb -f "$work/${packages[0]}" Package 2>&1)" dualsink
}

check_source_tarball() {
    need git git || return 0
    if ! git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
        echo "skipped: $label: the source is not a git checkout"
        skipped+=("$label")
        return
    fi
    rm -rf "$work"
    git clone -q "$source_dir" "$work" || { fail "$label: git clone of the source failed"; return; }
    run_build "$text"
    expect_status "as written" 0
    local tarballs listed tracked
    mapfile -t tarballs < <(cd "$work" && compgen -G 'build/dualsink-*.tar.gz')
    expect_equal "$label: one tarball" "${#tarballs[@]}" 1
    [ "${#tarballs[@]}" -eq 1 ] || return 0
    listed=$(tar -tzf "$work/${tarballs[0]}" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)
    tracked=$(git -C "$work" ls-files | LC_ALL=C sort)
    expect_equal "$label: the tarball holds exactly the files tracked in git" "$listed" "$tracked"
}

check_synopsis() {
    local usage
    usage=$("$dualsink" --help | head -n 1)
    expect_equal "$label: the synopsis is the usage line" "$text" "dualsink ${usage#"Usage: $dualsink "}"
}

check_pager() {
    fresh long-job
    # shellcheck disable=SC2016 # expanded by the case's shell
    LONG_JOB_LINES=200000 run_at_terminal "$text"$'\n''echo "statuses: ${PIPESTATUS[*]}"' 'job: started'
    expect_status "script" 0
    local lines last
    lines=$(wc -l <"$work/job.log") last=$(tail -n 1 "$work/job.log")
    expect_equal "$label: the job ran to its end and the log holds all of it" "$lines $last" \
        "200003 job: 1 warning"
    expect_equal "$label: dualsink says once that the console copy stopped" \
        "$(grep -a -c -F 'dualsink: the console copy failed (Broken pipe)' "$out/console" || true)" 1
    if grep -a -q -F 'statuses: 0 0 0' "$out/console"; then pass "$label: the job, dualsink and less end with 0"; else
        fail "$label: the statuses are: $(grep -a 'statuses:' "$out/console" || echo none)"; fi
}

check_quiet() {
    fresh nightly
    run "$text"
    expect_status "as written" 0
    expect_bytes "the console shows only the status" "$out/console" $'log status: 0\n'
    expect_bytes "the log holds both streams" nightly.log $'nightly: backup done\nnightly: 2 files skipped\n'
    fresh nightly
    mkdir "$work/nightly.log"
    run "$text"
    expect_bytes "the log cannot be written: status 1" "$out/console" $'log status: 1\n'
    if grep -q -F 'dualsink: cannot open log file "nightly.log"' "$out/stderr"; then
        pass "$label: dualsink says why"; else fail "$label: standard error: $(cat "$out/stderr")"; fi
}

# The status of the command, make's or dualsink's, with a failing make (2) and a log file that
# cannot be opened (a folder).
status_table=(
    # make  log    status
    "0      fine   0"
    "2      fine   2"
    "0      folder 1"
    "2      folder 1"
)
check_statuses() {
    local row make_status log want
    for row in "${status_table[@]}"; do
        read -r make_status log want <<<"$row"
        fresh
        [ "$log" = fine ] || mkdir "$work/build.log"
        if [ "${1-}" = script ]; then
            printf '%s\n' "$text" >"$work/build-step.sh"
            chmod +x "$work/build-step.sh"
            STANDIN_STATUS=$make_status run ./build-step.sh
        else
            STANDIN_STATUS=$make_status run "$text"
        fi
        expect_status "make $make_status, log $log" "$want"
        [ "$log" = folder ] || expect_bytes "make $make_status: the log" build.log "$build_output"
    done
}
check_pipefail() { check_statuses; }
check_build_step_script() { check_statuses script; }

check_pipestatus() {
    fresh
    STANDIN_STATUS=2 run "$text"
    expect_bytes "make fails" "$out/console" "$build_output"$'make: 2, log: 0\n'
    fresh
    mkdir "$work/build.log"
    run "$text"
    expect_bytes "the log cannot be opened" "$out/console" "$build_output"$'make: 0, log: 1\n'
}

check_grep_line_buffered() {
    local control
    fresh
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log holds the warning" warnings.log "main.c:3:9: warning: unused variable 'x'"$'\n'
    expect_verdict "the warning reaches the console while make runs" live
    without '--line-buffered ' || return 0
    fresh
    run "$control"
    expect_verdict "without --line-buffered, grep holds it back" "held back"
}

check_stdbuf() {
    local control
    fresh long-job
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log" job.log "$job_output"
    expect_verdict "the job's first line reaches the console while it runs" live
    without 'stdbuf -oL ' || return 0
    fresh long-job
    run "$control"
    expect_verdict "without stdbuf, the job holds it back" "held back"
}

check_python_unbuffered() {
    need python3 python3 || return 0
    fresh job.py
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log" job.log $'job: started\njob: finished\n'
    expect_verdict "the first line reaches the console while the job runs" live
    local control
    without ' -u' || return 0
    # Each way the answer names, and stdbuf, which it says does not help Python.
    local -a variants=(
        # console          command
        "held back|$control"
        "held back|stdbuf -oL $control"
        "live|PYTHONUNBUFFERED=1 $control"
    )
    local variant
    for variant in "${variants[@]}"; do
        fresh job.py
        run "${variant#*|}"
        expect_verdict "${variant#*|}: the first line ${variant%%|*}" "${variant%%|*}"
    done
}

check_script_terminal() {
    fresh long-job
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log: both streams, lines ended as at a terminal" job.log "${job_output//$'\n'/$'\r\n'}"
    expect_verdict "the job's first line reaches the console while it runs" live
    fresh long-job
    STANDIN_STATUS=3 run "set -o pipefail; $text"
    expect_status "with pipefail, a job that fails" 3
    local control
    without '-e ' || return 0
    fresh long-job
    STANDIN_STATUS=3 run "set -o pipefail; $control"
    expect_status "without -e, script ends with 0 all the same" 0
}

check_unbuffer() {
    need unbuffer expect || return 0
    fresh long-job
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log: both streams" job.log "$job_output"
    expect_verdict "the job's first line reaches the console while it runs" live
    fresh long-job
    STANDIN_STATUS=3 run "set -o pipefail; $text"
    expect_status "with pipefail, a job that fails" 3
}

# Two source files with a TODO each, and todo.log as grep --color=always makes it; sets
# `plain_todos` to grep's lines without colours.
make_todos() {
    mkdir -p "$work/src"
    echo 'int main(void) { return 0; } // TODO: read the options' >"$work/src/main.c"
    echo '/* TODO: free the buffer */' >"$work/src/util.c"
    plain_todos=$(cd "$work" && grep --color=never -rn TODO src)$'\n'
    [ "${1-}" = with-log ] || return 0
    (cd "$work" && grep --color=always -rn TODO src >todo.log)
}
match_colour=$'\e[01;31m'

check_colour_log() {
    fresh
    make_todos
    run "$text"
    expect_status "as written" 0
    expect_equal "$label: both lines of the log colour TODO" \
        "$(grep -c -F "$match_colour"$'\e[KTODO' "$work/todo.log" || true) $(wc -l <"$work/todo.log")" "2 2"
    expect_bytes "the console shows the same" "$out/console" "$(cat "$work/todo.log")"$'\n'
}

check_less_colours() {
    fresh
    make_todos with-log
    run_at_terminal "$text" todo.log
    expect_status "script" 0
    if grep -a -q -F "$match_colour"TODO "$out/console"; then pass "$label: the terminal gets the colours"; else
        fail "$label: the terminal shows no colour:"$'\n'"$(sed -n l "$out/console" | head -n 12)"; fi
    local control
    without ' -R' || return 0
    run_at_terminal "$control" todo.log
    if grep -a -q -F "$match_colour" "$out/console"; then fail "$label: less without -R passes colours on too"; else
        pass "$label: without -R, less does not show them"; fi
}

check_strip_colours() {
    fresh
    make_todos with-log
    run "$text"
    expect_status "as written" 0
    expect_bytes "todo.txt holds grep's lines without colours" todo.txt "$plain_todos"
}

check_dated_log() {
    local before after logs
    fresh
    before=$(date +%Y%m%d)
    run "$text"
    after=$(date +%Y%m%d)
    expect_status "as written" 0
    mapfile -t logs < <(cd "$work" && compgen -G 'build-*.log')
    expect_equal "$label: one log" "${#logs[@]}" 1
    [ "${#logs[@]}" -eq 1 ] || return 0
    if [[ ${logs[0]} =~ ^build-($before|$after)-[0-2][0-9][0-5][0-9][0-6][0-9]\.log$ ]]; then
        pass "$label: named ${logs[0]}"
    else
        fail "$label: the log's name ${logs[0]} has not today's date and time in it"
    fi
    expect_bytes "the log" "${logs[0]}" "$build_output"
}

check_append_after() {
    fresh
    run "$text"
    run "$text"
    expect_status "as written" 0
    expect_bytes "all-builds.log holds both runs" all-builds.log "$build_output$build_output"
    expect_bytes "build.log the last" build.log "$build_output"
    fresh
    STANDIN_STATUS=2 run "$text"
    expect_status "make fails: the lines' status is cat's" 0
}

check_group() {
    fresh
    run "$text"
    expect_status "as written" 0
    local first
    first=$(head -n 1 "$work/build.log")
    if [ -n "$first" ]; then pass "$label: the log begins with date's line"; else fail "$label: no date line"; fi
    tail -n +2 "$work/build.log" >"$out/after-date"
    expect_bytes "then both makes" "$out/after-date" "$build_output$build_output"
}

check_timestamps() {
    fresh
    run "$text"
    expect_status "as written" 0
    local stamped
    stamped=$(grep -c -E '^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ' "$work/build.log" || true)
    expect_equal "$label: every line has a time" "$stamped" 3
    cut -c 10- "$work/build.log" >"$out/unstamped"
    expect_bytes "after it, the build's lines" "$out/unstamped" "$build_output"
    expect_verdict "the first line reaches the console while make runs" live
}

check_pipe_and() {
    fresh
    run "$text"
    expect_status "as written" 0
    expect_bytes "the log holds both streams" build.log "$build_output"
    local control
    without '&' || return 0
    fresh
    run "$control"
    expect_bytes "a plain | leaves standard error out" build.log $'cc -c main.c\ncc -o app main.o\n'
    status=0
    (cd "$work" && sh -c "$text") </dev/null >/dev/null 2>"$out/stderr" || status=$?
    expect_status "sh rejects it" 2
}

check_two_logs() {
    fresh
    run "$text"
    expect_status "as written" 0
    expect_bytes "the first log" build.log "$build_output"
    expect_bytes "the second log" build-copy.log "$build_output"
    expect_bytes "the console" "$out/console" "$build_output"
    fresh
    mkdir "$work/build.log"
    # shellcheck disable=SC2016 # expanded by the case's shell
    run "$text"$'\n''echo "${PIPESTATUS[*]}"'
    expect_bytes "the first log cannot be opened: the second records all the same" build-copy.log "$build_output"
    expect_equal "$label: each one's status tells about its own log" "$(tail -n 1 "$out/console")" "0 1 0"
}

check_carriage_returns() {
    fresh
    printf 'fetching  10%%\rfetching  50%%\rfetching 100%%\ndone\r\nplain\n' >"$work/build.log"
    run "$text"
    expect_status "as written" 0
    expect_bytes "each line as the terminal showed it in the end" "$out/console" \
        $'fetching 100%\ndone\nplain\n'
}

# ---------------------------------------------------------------------------------------------

skipped=()
for i in "${!entry_texts[@]}"; do
    [ -n "${entry_places[i]}" ] || continue
    label=${entry_texts[i]//$'\n'/ ; }
    [ "${#label}" -le 100 ] || label="${label:0:97}..."
    printf '\n=== %s\n    (%s; %s)\n' "$label" "${entry_places[i]}" "${entry_notes[i]}"
    if [ "${entry_hows[i]}" = not_run ]; then
        echo "not run: ${entry_notes[i]}"
        continue
    fi
    if ! declare -F "${entry_hows[i]}" >/dev/null; then
        fail "$label: the table names ${entry_hows[i]}, which this test does not have"
        continue
    fi
    work=$scratch/case-$i out=$scratch/out-$i text=${entry_texts[i]}
    mkdir -p "$out"
    "${entry_hows[i]}"
done

echo
[ "${#skipped[@]}" -eq 0 ] || printf 'skipped, with the reason above: %s\n' "${skipped[@]}"
finish_tally
