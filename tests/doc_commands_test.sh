#!/usr/bin/env bash
# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Runs every shell command that README.md, doc/FAQ.md, the manual page's examples,
# CONTRIBUTING.md and release/README.md show, and checks what it does: its exit status, the
# log's bytes and what reaches the console. Each
# command carries, in the document, the name of the check that runs it, so that a command is
# written once, where readers see it, and a command added there without a check fails this test.
#
# How the documents are read, all of them by one reader:
# - A command is a run of non-blank lines in a code block: in Markdown a fenced block (from a
#   line that begins with ``` to the next such line) or an indented block (lines indented by
#   four spaces after a blank line or a tag, without the four spaces); in the manual page a
#   block from .EX to .EE, with roff's escapes \- \& \e read as man shows them. A blank line
#   ends a command, so the next one needs a tag of its own: in Markdown a block of its own.
# - A command's tag is the line right before it, or right before the line that opens its block:
#   <!-- check: NAME --> in Markdown, .\" check: NAME in roff. Neither is shown to readers.
# - NAME is one of the checks in `checks` below, the shell function check_NAME. The test fails
#   when a command has no tag, a tag is not right before a command, a tag names no check, a
#   check is named by no tag, or a block holds what the reader cannot take as man or a Markdown
#   viewer shows it (a fence indented in a list, a roff request or an unknown escape); and when
#   man shows a line of the manual page's commands otherwise than the reader took it.
# The same command with the same check in several places is run once.
#
# Each case runs in a folder of its own under a scratch folder in $TMPDIR, removed at the end,
# with bash, standard input from /dev/null, the console (standard output) into a file, HOME in
# the scratch folder, and dualsink's folder first on PATH. Programs that are not there to run
# (make with a project, a long job) are stand-ins, first on PATH or in the case's folder, each
# marked STAND-IN below. The documented build commands all run as written in one copy of the
# source, one after the other: the Quick start's first, in a copy without a build as in a fresh
# clone, then the install, the Debian package and the source release in the tree it left, so
# that the source is compiled once; last, CONTRIBUTING.md's loop while editing, which builds the
# tests there too, and its runs of one test by name in that tree.
#
# A command that may not run here, the test command (which runs this test) or a release check
# (many minutes, roots and packages), is checked as far as it can be without running it: the
# script exists and is executable, its --help works, and its usage names what the command uses.
#
# The cases run side by side: the documented build commands one after the other in their copy,
# and beside them the rest, a few at a time, which mostly wait (a held-back line is waited for
# seconds). A part, `builds` or `commands`, runs only those; either reads and checks the
# documents and their tags whole.
#
# Usage: doc_commands_test.sh DUALSINK_EXECUTABLE SOURCE_DIR [builds|commands]
# DOC_BUILD_JOBS in the environment: the jobs of the build that compiles the tests (default: the
# processors, up to 6).
set -euo pipefail
# Functions exported by whatever started this (a release check's background stage, say) are
# none of this test's checks.
while read -r _ _ inherited; do unset -f "$inherited"; done < <(declare -F)

dualsink=$(realpath "$1") source_dir=$(realpath "$2") part=${3-}
case $part in
    "" | builds | commands) ;;
    *) echo "doc_commands_test: no part '$part': builds or commands" >&2; exit 1 ;;
esac

# shellcheck source=SCRIPTDIR/check_tally.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_tally.sh"

trap 'echo "doc_commands_test: stopped by a failing command at line $LINENO" >&2' ERR

for tool in man groff script realpath cmp tar; do
    command -v "$tool" >/dev/null || { echo "doc_commands_test: $tool is missing" >&2; exit 1; }
done
[ "$(basename "$dualsink")" = dualsink ] ||
    { echo "doc_commands_test: the executable must be named dualsink, as the docs call it" >&2; exit 1; }

# Every check, in the order its commands run: the build commands first, in the order that lets
# them share one copy of the source; then the rest, roughly as the documents show them.
build_checks=(quick_start install debian_package source_tarball fast_loop ctest_by_name test_program)
checks=(
    "${build_checks[@]}" apt_packages search_path usage_text
    make_build pager quiet pipefail pipestatus build_step_script
    grep_line_buffered stdbuf python_unbuffered script_terminal unbuffer
    colour_log less_colours strip_colours dated_log append_after group timestamps pipe_and
    filter_interrupt stop_trap two_logs carriage_returns long_script
)

# ---------------------------------------------------------------------------------------------
# The commands of the documents, with their tags and where each begins.

cmd_tags=() cmd_texts=() cmd_places=()
command_text="" command_tag="" command_place=""
pending_tag="" pending_place=""

add_command_line() {
    if [ -z "$command_text" ]; then
        command_place=$2 command_tag=$pending_tag pending_tag=""
    fi
    command_text+=${command_text:+$'\n'}$1
}
end_command() {
    [ -n "$command_text" ] || return 0
    if [ -n "$command_tag" ]; then
        cmd_tags+=("$command_tag") cmd_texts+=("$command_text") cmd_places+=("$command_place")
    else
        fail "$command_place shows a command without a tag naming its check:"$'\n'"$command_text"
    fi
    command_text="" command_tag=""
}
# Fails when a tag is still waiting for its command at a line ($1) that cannot be one.
no_pending_tag() {
    [ -n "$pending_tag" ] || return 0
    fail "$pending_place: the tag '$pending_tag' is not right before a command (but before $1)"
    pending_tag=""
}

# Prints the roff line $1 as man shows it; returns 1 for an escape it does not know.
roff_text() {
    local text=${1//\\e/$'\x01'}
    text=${text//\\-/-}
    text=${text//\\&/}
    [[ $text != *\\* ]] || return 1
    printf '%s' "${text//$'\x01'/\\}"
}

# Reads the commands of the document $1 (a path under the source), Markdown or roff by its name.
read_document() {
    local path=$1 markdown=true line number=0 block="" after_blank=true text
    local tag_form='<!-- check: NAME -->' tag_pattern='^<!-- check: ([a-z0-9_]+) -->$'
    local near_tag='^<!--[[:space:]]*check[[:space:]]*:'
    if [[ $path == *.[1-9].in || $path == *.[1-9] ]]; then
        markdown=false tag_form='.\" check: NAME' tag_pattern='^\.\\" check: ([a-z0-9_]+)$'
        near_tag='^\.\\"[[:space:]]*check[[:space:]]*:'
    fi
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        local place="$path:$number"
        if [ "$block" = fence ]; then
            if [[ $line == '```'* ]]; then end_command; no_pending_tag "the end of a block"; block=""
            elif [[ $line =~ ^[[:space:]]*$ ]]; then end_command
            else add_command_line "$line" "$place"; fi
            after_blank=false
            continue
        fi
        if [[ $line =~ $tag_pattern ]]; then
            end_command
            no_pending_tag "another tag"
            pending_tag=${BASH_REMATCH[1]} pending_place=$place
            [ "$block" != indented ] || block=""
            after_blank=false
            continue
        fi
        if [[ $line =~ $near_tag ]]; then
            fail "$place: a tag is written '$tag_form', NAME in lower case, not '$line'"
            continue
        fi
        if $markdown; then
            if [[ $line == '```'* ]]; then
                end_command
                block=fence
            elif [[ $line =~ ^[[:space:]]+\`\`\` ]]; then
                fail "$place: a fence indented like this is not read by this test; move it to the margin"
            elif [[ $line =~ ^[[:space:]]*$ ]]; then
                end_command
                no_pending_tag "a blank line"
                after_blank=true
                continue
            elif [[ $line == '    '* ]] &&
                { [ "$block" = indented ] || $after_blank || [ -n "$pending_tag" ]; }; then
                add_command_line "${line:4}" "$place"
                block=indented
            else
                end_command
                no_pending_tag "prose"
                block=""
            fi
        elif [ "$block" = roff ]; then
            if [ "$line" = .EE ]; then
                end_command
                no_pending_tag "the end of a block"
                block=""
            elif [[ $line =~ ^[[:space:]]*$ ]]; then
                end_command
            elif [[ $line == '.\"'* ]]; then
                : # a comment, which man does not show
            elif [[ $line == [.\']* ]]; then
                fail "$place: a request inside an example, which this test cannot read: $line"
            elif text=$(roff_text "$line"); then
                add_command_line "$text" "$place"
            else
                fail "$place: an escape that this test does not know how man shows: $line"
            fi
        elif [ "$line" = .EX ]; then
            block=roff
        else
            no_pending_tag "'$line'"
        fi
        after_blank=false
    done <"$source_dir/$path"
    end_command
    [ -z "$block" ] || [ "$block" = indented ] || fail "$path: a block that is never closed"
    no_pending_tag "the end of the file"
}

failed_before=$failed
for path in README.md doc/FAQ.md doc/dualsink.1.in CONTRIBUTING.md release/README.md; do
    found_before=${#cmd_texts[@]}
    read_document "$path"
    # A document that shows no command any more has lost its examples, or this test its way to
    # read them.
    [ "${#cmd_texts[@]}" -gt "$found_before" ] || fail "$path: no command found"
done

# The manual page's commands as man shows them: every line of each must be a line of the
# rendered page, so that what runs here is what its readers copy.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=1000 MANPAGER=cat PAGER=cat man -l "$source_dir/doc/dualsink.1.in" |
    sed 's/^ *//')
for c in "${!cmd_texts[@]}"; do
    [[ ${cmd_places[c]} == doc/dualsink.1.in:* ]] || continue
    while IFS= read -r line; do
        grep -q -x -F -e "$line" <<<"$rendered" ||
            fail "${cmd_places[c]}: man does not show this line as the test reads it: $line"
    done <<<"${cmd_texts[c]}"
done

# Each tag names a check, and each check is named by a tag.
used=" ${cmd_tags[*]} "
for c in "${!cmd_tags[@]}"; do
    [[ " ${checks[*]} " == *" ${cmd_tags[c]} "* ]] ||
        fail "${cmd_places[c]}: the tag names '${cmd_tags[c]}', which is not a check of this test"
done
for check in "${checks[@]}"; do
    [[ $used == *" $check "* ]] || fail "the check '$check' is named by no tag in the documents"
done

# ---------------------------------------------------------------------------------------------
# The scratch folder, the stand-ins and the environment every case runs in.

scratch=$(realpath "$(mktemp -d)")
# The cases' jobs (below), each a process group of its own, which a Ctrl-C to this test does not
# reach: they are stopped with it.
job_groups=()
stop_jobs() {
    local group
    for group in "${job_groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
}
trap 'stop_jobs; rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$scratch/standins" "$scratch/home"

# The jobs of the build that compiles the tests (check_fast_loop): the processors that ctest
# gives this test, DOC_BUILD_JOBS, or all there are, up to 6.
build_jobs=${DOC_BUILD_JOBS:-$(nproc)}
[[ $build_jobs =~ ^[1-9][0-9]*$ ]] || { echo "doc_commands_test: DOC_BUILD_JOBS is no count: $build_jobs" >&2; exit 1; }
[ "$build_jobs" -le 6 ] || build_jobs=6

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
# STANDIN_STATUS. With STANDIN_UNTIL_INTERRUPT set, it waits after its first lines for Ctrl-C
# or SIGTERM instead, and then cleans up as make does, for a second, with a line of its own and
# status 2.
cat >"$scratch/standins/make" <<EOF
#!/bin/bash
$watch_console_function
echo 'cc -c main.c'
echo "main.c:3:9: warning: unused variable 'x'" >&2
if [ -n "\${STANDIN_UNTIL_INTERRUPT-}" ]; then
    trap 'sleep 1; echo "make: *** Deleting file '\''app'\''"; exit 2' INT TERM
    while :; do sleep 0.1; done 2>/dev/null # without the shell's word on the sleep that SIGTERM ends
fi
watch_console
echo 'cc -o app main.o'
exit "\${STANDIN_STATUS:-0}"
EOF
build_output=$'cc -c main.c\nmain.c:3:9: warning: unused variable \'x\'\ncc -o app main.o\n'
interrupted_build_output=$'cc -c main.c\nmain.c:3:9: warning: unused variable \'x\'\nmake: *** Deleting file \'app\'\n'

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
# STAND-IN for a Python job that catches Ctrl-C: a warning, then it waits; at the interrupt it
# takes a second to clean up, says so with another warning and exits 1, as a program that
# handles KeyboardInterrupt does. It writes each line at once.
cat >"$scratch/cleanup-job.py" <<'EOF'
#!/usr/bin/env python3
import sys
import time

try:
    print("job: started", flush=True)
    print("job: warning: disk almost full", flush=True)
    time.sleep(60)
except KeyboardInterrupt:
    time.sleep(1)
    print("job: interrupted, cleaning up", flush=True)
    print("job: warning: 3 files left behind", flush=True)
    sys.exit(1)
EOF
chmod +x "$scratch/standins/make" "$scratch/long-job" "$scratch/nightly" "$scratch/job.py" \
    "$scratch/cleanup-job.py"

PATH="$scratch/standins:$(dirname "$dualsink"):$PATH"
export PATH
export HOME=$scratch/home SHELL=/bin/bash TERM=xterm LC_ALL=C.UTF-8
# What would change the commands' output from one user to the next.
unset PYTHONUNBUFFERED LS_COLORS GREP_COLORS GREP_COLOR CLICOLOR_FORCE NO_COLOR LESS LESSOPEN \
    LESSCLOSE MAKEFLAGS MFLAGS MAKELEVEL DESTDIR STANDIN_STATUS LONG_JOB_LINES WATCH_CONSOLE \
    STANDIN_UNTIL_INTERRUPT DUALSINK_TEST_EXECUTABLE DOC_BUILD_JOBS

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

# Runs the command $1 as a script with bash in the case's folder, in a process group of its own
# as a job at a terminal is, and once the file $2 there holds the text $3, sends SIGINT to the
# whole group, as Ctrl-C does; a last line of the script says whether it went on after the
# command. Its output into $out/console, standard error into $out/stderr; sets `status`, the
# script's.
run_interrupted() {
    status=0
    printf '%s\necho "the script went on"\n' "$1" >"$work/interrupted.sh"
    (
        set -m
        cd "$work"
        bash interrupted.sh </dev/null >"$out/console" 2>"$out/stderr" &
        wait_for_text "$work/$2" "$3"
        kill -INT -- "-$!"
        wait "$!"
    ) 2>"$out/job-control" || status=$?
}

# Skips the rest of the case when SIGINT came to this test ignored: its commands inherit that,
# and no interrupt can reach them.
need_sigint() {
    local ignored
    ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)
    (((16#${ignored:-0} & 2) == 0)) && return 0
    echo "skipped: $label: the test was started with SIGINT ignored, so no Ctrl-C can be sent"
    skipped+=("$label")
    return 1
}

# Passes when the interrupted script stopped, as a script does after Ctrl-C: killed by SIGINT
# and without running its last line.
expect_script_stopped() {
    expect_status "$1: the script" 130
    if grep -q -F 'the script went on' "$out/console"; then fail "$label: $1: the script went on"; else
        pass "$label: $1: the script stops after the command"; fi
}

# Runs as `run` does, without the stand-ins on PATH: CMake looks for the real make there.
run_build() { PATH=${PATH#"$scratch/standins:"} run "$@"; }

# Whether the source is the top of a git checkout (not an unpacked source release).
source_is_git() {
    command -v git >/dev/null &&
        [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$source_dir" ]
}

# Copies the files of the folder $1 into the folder $2, without git's data and build trees. The
# copy is the runner's own: tar run by root would otherwise give it, the folder itself included,
# the owner of the source (a user whose clone root tests), and git then refuses the copy as a
# repository owned by someone else, which fails the source release's `git archive`.
copy_tree() {
    tar -C "$1" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$2" --no-same-owner -xf -
}

# Sets `work` to the one copy of the source that every documented build command runs in, made on
# first use: a git clone of the source, from which the source release can be made, with the
# working tree's files laid over it, so that what is built is what is under test, changes not
# yet committed included; a plain copy when the source is no git checkout. Build trees and
# git's data are left out. Returns 1 when the copy cannot be made.
use_source_copy() {
    work=$scratch/source
    [ ! -e "$work.failed" ] || return 1
    [ ! -d "$work" ] || return 0
    if source_is_git; then
        if git clone -q "$source_dir" "$work" &&
            git -C "$source_dir" ls-files -z --deleted | (cd "$work" && xargs -0 -r rm -f --) &&
            copy_tree "$source_dir" "$work"; then
            return 0
        fi
    elif mkdir "$work" && copy_tree "$source_dir" "$work"; then
        return 0
    fi
    fail "$label: the copy of the source could not be made"
    touch "$work.failed"
    return 1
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
# The checks, one for each kind of command. Each runs the command in `text`, named `label` in
# messages, in the folder `work`, with `out` for what it prints.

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
    use_source_copy || return 0
    if [ -e "$work/build" ]; then fail "$label: the copy of the source has a build already"; return; fi
    run_build "$first"
    expect_status "the first line" 0
    tail -n 3 "$out/console" >"$out/last-lines"
    expect_bytes "the console ends with the last three numbers" "$out/last-lines" $'99998\n99999\n100000\n'
    expect_bytes "demo.log holds 1 to 100000" demo.log "$(seq 100000)"$'\n'
}

check_install() {
    local prefix file
    use_source_copy || return 0
    DESTDIR=$out/staged run_build "$text"
    expect_status "as written, with DESTDIR" 0
    prefix=$out/staged/usr/local
    for file in bin/dualsink share/man/man1/dualsink.1 share/bash-completion/completions/dualsink \
        share/doc/dualsink/README.md share/doc/dualsink/LICENSE; do
        if [ -f "$prefix/$file" ]; then pass "$label: installs $file"; else fail "$label: $file is not installed"; fi
    done
    if "$prefix/bin/dualsink" --help >/dev/null; then pass "$label: the installed dualsink runs"; else
        fail "$label: the installed dualsink --help fails"; fi
}

# The packages the Quick start names: apt-get, asked to simulate installing them, finds each
# and has nothing to add, since the build here needed them all.
check_apt_packages() {
    need apt-get apt && need dpkg-query dpkg || return 0
    local packages package
    if [[ ! $text =~ ^apt-get\ install(\ [a-z0-9][a-z0-9.+-]*)+$ ]]; then
        fail "$label: not an apt-get install line of package names"
        return
    fi
    read -r -a packages <<<"${text#apt-get install }"
    fresh
    run "apt-get --simulate ${text#apt-get }"
    expect_status "simulated" 0
    if grep -q -E '^[0-9]+ upgraded, 0 newly installed' "$out/console"; then
        pass "$label: every package named is installed here"
    else
        fail "$label: apt-get would install more:"$'\n'"$(cat "$out/console" "$out/stderr")"
    fi
    for package in "${packages[@]}"; do
        expect_equal "$label: $package is a package installed here" \
            "$(dpkg-query -W -f '${Status}' "$package" 2>&1)" "install ok installed"
    done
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
    use_source_copy || return 0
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
    if ! source_is_git; then
        # A checkout that git refuses (root in a user's clone, run without the trust that the
        # test command gives it) is no source release: its tarball can be made and must be.
        if [ -e "$source_dir/.git" ]; then
            fail "$label: git does not take $source_dir for a checkout: $(git -C "$source_dir" \
                rev-parse --show-toplevel 2>&1 | head -n 1)"
            return
        fi
        echo "skipped: $label: the source is not a git checkout"
        skipped+=("$label")
        return
    fi
    use_source_copy || return 0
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

# CONTRIBUTING.md's loop while editing, in the copy that the build commands left (configured
# without the tests): it must configure with them, build everything and run the units.
#
# The tests are compiled first, by the loop's own configure and a build that uses the processors
# this test has (build_jobs), so that the loop's -j2, meant for a laptop beside an editor, does
# not take half a minute here; the loop as written then configures and builds the same tree
# again, with nothing left to compile, and runs the units.
check_fast_loop() {
    use_source_copy || return 0
    local configure
    configure=${text%% && cmake --build build -j2 && *}
    if [ "$configure" = "$text" ] || [[ $configure != "cmake -S . -B build "* ]]; then
        fail "$label: no longer a configure, a build with -j2 and a run of ctest: this check must learn it"
        return
    fi
    run_build "$configure && cmake --build build -j$build_jobs"
    expect_status "configured as the loop does, built with $build_jobs jobs" 0
    run_build "$text"
    expect_status "as written" 0
    if grep -q -E '^100% tests passed, 0 tests failed out of [1-9][0-9]*$' "$out/console"; then
        pass "$label: $(grep -E '^100% tests passed' "$out/console")"
    else
        fail "$label: the units did not all run and pass:"$'\n'"$(tail -n 8 "$out/console")"
    fi
    if grep -q -E '^unit += ' "$out/console" && ! grep -E '^[a-z_]+ += ' "$out/console" | grep -v '^unit ' >/dev/null; then
        pass "$label: only tests labelled unit ran"
    else
        fail "$label: the label summary is not the units' alone:"$'\n'"$(grep -A 9 'Label Time Summary' "$out/console")"
    fi
}

# One test by name with ctest, in the tree that the loop built: every test that ran matches.
check_ctest_by_name() {
    use_source_copy || return 0
    local name ran others
    name=$(sed -n 's/.* -R \([^ ]*\).*/\1/p' <<<"$text")
    [ -n "$name" ] || { fail "$label: the command names no test with -R"; return; }
    run_build "$text"
    expect_status "as written" 0
    ran=$(grep -c -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$out/console" || true)
    others=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$out/console" | grep -c -v -e "$name" || true)
    if [ "$ran" -gt 0 ] && [ "$others" -eq 0 ]; then pass "$label: $ran tests ran, each matching $name"; else
        fail "$label: $ran tests ran, $others of them not matching $name"; fi
}

# A test program alone with a filter, in the tree that the loop built: it passes, and runs only
# the tests the filter names.
check_test_program() {
    use_source_copy || return 0
    local prefix ran others
    prefix=$(sed -n "s/.*--gtest_filter='\([^*']*\)\*'.*/\1/p" <<<"$text")
    [ -n "$prefix" ] || { fail "$label: the command has no filter of the form --gtest_filter='NAME*'"; return; }
    run_build "$text"
    expect_status "as written" 0
    ran=$(grep -c -F '[ RUN      ] ' "$out/console" || true)
    others=$(grep -F '[ RUN      ] ' "$out/console" | grep -c -v -F "[ RUN      ] $prefix" || true)
    if [ "$ran" -gt 0 ] && [ "$others" -eq 0 ] && grep -q -F '[  PASSED  ] ' "$out/console"; then
        pass "$label: $ran tests ran and passed, each one of $prefix*"
    else
        fail "$label: $ran tests ran, $others outside the filter:"$'\n'"$(tail -n 5 "$out/console")"
    fi
}

# A command that may not run here (the head says why), each of its lines a script of the source
# after any VARIABLE=value: the script is an executable file, its --help exits 0 with its usage,
# and the usage names every variable, option and PLACEHOLDER that the line uses.
check_long_script() {
    local line script usage word
    local -a words variables
    while IFS= read -r line; do
        read -r -a words <<<"$line"
        variables=()
        while [[ ${words[0]-} =~ ^[A-Z_][A-Z0-9_]*= ]]; do
            variables+=("${words[0]%%=*}")
            words=("${words[@]:1}")
        done
        script=${words[0]-}
        if [[ ! $script =~ ^(tests|release)/[a-z_]+\.sh$ ]]; then
            fail "$label: '$script' is not a script of tests/ or release/"
            continue
        fi
        if [ -f "$source_dir/$script" ] && [ -x "$source_dir/$script" ]; then
            pass "$label: $script is an executable file"
        else
            fail "$label: $script is not an executable file of the source"
            continue
        fi
        status=0
        usage=$("$source_dir/$script" --help 2>&1 </dev/null) || status=$?
        expect_status "$script --help" 0
        if [[ $usage == "Usage: ${script##*/}"* ]]; then pass "$label: $script --help prints its usage"; else
            fail "$label: $script --help prints no usage line:"$'\n'"$usage"; fi
        for word in "${variables[@]}" "${words[@]:1}"; do
            if [[ ! $word =~ ^(-[-a-z]+|[A-Z_][A-Z0-9_]*(\.\.\.)?)$ ]]; then
                fail "$label: '$word' is neither a variable, an option nor a PLACEHOLDER"
            elif grep -q -F -e "$word" <<<"$usage"; then
                pass "$label: the usage of $script names $word"
            else
                fail "$label: the usage of $script does not name $word:"$'\n'"$usage"
            fi
        done
    done <<<"$text"
}

# The usage text as the README shows it: what dualsink --help prints, started by that name.
check_usage_text() {
    fresh
    run 'dualsink --help'
    expect_status "dualsink --help" 0
    expect_bytes "the block is the usage text, line for line" "$out/console" "$text"$'\n'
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
expect_status_table() {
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
check_pipefail() { expect_status_table; }
check_build_step_script() { expect_status_table script; }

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
    # Ctrl-C: stdbuf leaves it to the command, whose clean-up reaches the log.
    need_sigint || return 0
    fresh
    STANDIN_UNTIL_INTERRUPT=1 run_interrupted "${text/.\/long-job/make}" job.log warning
    expect_script_stopped "Ctrl-C to a make under stdbuf"
    expect_bytes "Ctrl-C: make's clean-up is in the log" job.log "$interrupted_build_output"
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
    # Ctrl-C: unbuffer dies of it, and its terminal hangs the command up before the clean-up.
    need_sigint || return 0
    fresh
    STANDIN_UNTIL_INTERRUPT=1 run_interrupted "${text/.\/long-job/make}" job.log warning
    expect_script_stopped "Ctrl-C to a make under unbuffer"
    if grep -q -F 'cc -c main.c' "$work/job.log" && ! grep -q -F 'Deleting file' "$work/job.log"; then
        pass "$label: Ctrl-C: make's first lines are in the log, its clean-up is lost"
    else
        fail "$label: Ctrl-C: the log is not make's first lines without its clean-up:"$'\n'"$(sed -n l "$work/job.log")"
    fi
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
    # Ctrl-C: make cleans up for a second, and the loop, which ignores it, stamps that too.
    need_sigint || return 0
    fresh
    STANDIN_UNTIL_INTERRUPT=1 run_interrupted "$text" build.log warning
    expect_script_stopped "Ctrl-C"
    stamped=$(grep -c -E '^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ' "$work/build.log" || true)
    expect_equal "$label: Ctrl-C: every line has a time" "$stamped" 3
    cut -c 10- "$work/build.log" >"$out/unstamped"
    expect_bytes "Ctrl-C: after it, the build's lines and make's clean-up" "$out/unstamped" \
        "$interrupted_build_output"
    local control
    without "trap '' INT; " || return 0
    fresh
    STANDIN_UNTIL_INTERRUPT=1 run_interrupted "$control" build.log warning
    expect_script_stopped "Ctrl-C, a loop that dies of it"
    cut -c 10- "$work/build.log" >"$out/unstamped"
    expect_bytes "Ctrl-C, a loop that dies of it: make's clean-up is lost" "$out/unstamped" \
        "${interrupted_build_output%make:*}"
}

# Ctrl-C to a script whose job catches it: the filter that ignores it passes the clean-up on, and
# the script stops; one that dies of it loses the clean-up, and the script stops all the same.
check_filter_interrupt() {
    need python3 python3 && need_sigint || return 0
    local before=$'job: warning: disk almost full\n' after=$'job: warning: 3 files left behind\n'
    fresh
    cp "$scratch/cleanup-job.py" "$work/job.py"
    run_interrupted "$text" warnings.log 'disk almost full'
    expect_script_stopped "Ctrl-C"
    expect_bytes "Ctrl-C: the log holds the warnings from before and from the clean-up" \
        warnings.log "$before$after"
    local control
    without "trap '' INT; " || return 0
    fresh
    cp "$scratch/cleanup-job.py" "$work/job.py"
    run_interrupted "$control" warnings.log 'disk almost full'
    expect_script_stopped "Ctrl-C, a filter that dies of it"
    expect_bytes "Ctrl-C, a filter that dies of it: the clean-up is lost" warnings.log "$before"
}

# A program that stops the pipeline's shell with SIGTERM to its whole process group and waits for
# the shell alone, as Python's subprocess with os.killpg does, with sh and with bash: with the
# trap, the shell is back once the log holds make's clean-up, and ends with 143; without it, it
# is back at once, before the clean-up, which dualsink still records after it.
check_stop_trap() {
    need python3 python3 || return 0
    local shell control
    without "trap 'exit 143' TERM; " || return 0
    cat >"$out/stop.py" <<'EOF'
import os, signal, subprocess, sys, time
shell, command, log, report = sys.argv[1:5]
def wait_for(text):
    for _ in range(200):
        if os.path.exists(log) and text in open(log).read():
            return
        time.sleep(0.05)
with open(report + ".console", "w") as console:
    job = subprocess.Popen(command, shell=True, executable=shell, start_new_session=True,
                           stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
    wait_for("warning")
    os.killpg(job.pid, signal.SIGTERM)
    job.wait()
    with open(log) as now, open(report, "w") as out:
        out.write("%d\n%s" % (job.returncode, now.read()))
    wait_for("Deleting file")
EOF
    for shell in /bin/sh /bin/bash; do
        fresh
        (cd "$work" && STANDIN_UNTIL_INTERRUPT=1 python3 "$out/stop.py" "$shell" "$text" build.log "$out/report")
        expect_bytes "$shell: the shell is back with 143 once the log holds the clean-up" "$out/report" \
            "143"$'\n'"$interrupted_build_output"
        fresh
        (cd "$work" && STANDIN_UNTIL_INTERRUPT=1 python3 "$out/stop.py" "$shell" "$control" build.log "$out/report")
        expect_bytes "$shell, without the trap: the shell is back at once, killed, before the clean-up" \
            "$out/report" "-15"$'\n'"${interrupted_build_output%make:*}"
        expect_bytes "$shell, without the trap: dualsink records the clean-up after it" build.log \
            "$interrupted_build_output"
    done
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

[ "$failed" -gt "$failed_before" ] ||
    pass "the documents show ${#cmd_texts[@]} commands, each tagged with one of the ${#checks[@]} checks, each check used"

# Every check_ function is a check of the list, and the reverse.
while read -r _ _ function; do
    [[ $function != check_* ]] || [[ " ${checks[*]} " == *" ${function#check_} "* ]] ||
        fail "the function $function is not in the list of checks"
done < <(declare -F)

# Each check runs its commands, each different text once, in the order of `checks`. The cases
# run side by side, each in a job of its own, and print in that order once all have ended: the
# build commands, which share one copy of the source, one after the other in one job, and every
# other case in a job of its own, at most case_jobs at a time. Most of them wait (a held-back
# line for seconds) while the builds keep processors busy. Each job keeps its tally and its
# skipped cases in a file, which this shell adds up; a job that stopped without it (a failing
# command, which the ERR trap names) is a failure.
case_jobs=4
skipped=()
case_number=0
build_cases=() other_cases=()
declare -A case_check case_text case_places
for check in "${checks[@]}"; do
    declare -F "check_$check" >/dev/null || { fail "the check '$check' has no function check_$check"; continue; }
    is_build=false
    [[ " ${build_checks[*]} " != *" $check "* ]] || is_build=true
    case $part in
        builds) $is_build || continue ;;
        commands) ! $is_build || continue ;;
    esac
    ran=()
    for c in "${!cmd_tags[@]}"; do
        [ "${cmd_tags[c]}" = "$check" ] || continue
        text=${cmd_texts[c]} seen=false places=""
        for r in "${ran[@]}"; do [ "$r" != "$text" ] || seen=true; done
        $seen && continue
        ran+=("$text")
        for d in "${!cmd_tags[@]}"; do
            [ "${cmd_tags[d]}" != "$check" ] || [ "${cmd_texts[d]}" != "$text" ] ||
                places+=${places:+, }${cmd_places[d]}
        done
        case_number=$((case_number + 1))
        case_check[$case_number]=$check case_text[$case_number]=$text case_places[$case_number]=$places
        if $is_build; then build_cases+=("$case_number"); else other_cases+=("$case_number"); fi
    done
done

# Runs the cases named by their numbers, one after the other, each printing under a heading of
# its own, with a tally of their own that ends up in $scratch/tally-$1.
run_cases() {
    local tally=$scratch/tally-$1 n
    passed=0 failed=0 skipped_checks=0 skipped=()
    for n in "$@"; do
        text=${case_text[$n]} label=${text//$'\n'/ ; }
        [ "${#label}" -le 100 ] || label="${label:0:97}..."
        printf '\n=== %s\n    (check %s; %s)\n' "$label" "${case_check[$n]}" "${case_places[$n]}"
        work=$scratch/case-$n out=$scratch/out-$n
        mkdir -p "$out"
        "check_${case_check[$n]}"
    done
    declare -p passed failed skipped_checks skipped >"$tally"
}

# Job control, so that each job is a process group of its own, as a command typed at a shell
# is, and not a background list of a script, which would start with SIGINT ignored and take it
# to every command that it runs, which no Ctrl-C could reach then.
set -m
jobs_started=()
start_cases() { run_cases "$@" >"$scratch/log-$1" 2>&1 & jobs_started+=("$1") job_groups+=("$!"); }
[ "${#build_cases[@]}" -eq 0 ] || start_cases "${build_cases[@]}"
builds_job=${!-none} running=0
for n in "${other_cases[@]}"; do
    while [ "$running" -ge "$case_jobs" ]; do
        ended=""
        wait -n -p ended || true
        [ "$ended" = "$builds_job" ] || running=$((running - 1))
    done
    start_cases "$n"
    running=$((running + 1))
done
wait || true
set +m
job_groups=()
passed_here=$passed failed_here=$failed skipped_here=$skipped_checks skipped_here_cases=()
for n in "${jobs_started[@]}"; do
    cat "$scratch/log-$n"
    if [ -e "$scratch/tally-$n" ]; then
        # shellcheck disable=SC1090 # written by run_cases above
        source "$scratch/tally-$n"
        passed_here=$((passed_here + passed)) failed_here=$((failed_here + failed))
        skipped_here=$((skipped_here + skipped_checks)) skipped_here_cases+=("${skipped[@]}")
    else
        failed_here=$((failed_here + 1))
        echo "FAIL: the cases from case $n on stopped before their end (the lines above say where)"
    fi
done
passed=$passed_here failed=$failed_here skipped_checks=$skipped_here skipped=("${skipped_here_cases[@]}")

echo
[ "${#skipped[@]}" -eq 0 ] || printf 'skipped, with the reason above: %s\n' "${skipped[@]}"
finish_tally
