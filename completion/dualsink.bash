# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Bash completion for dualsink. Stands alone: it uses only bash's own compgen and complete,
# not the helpers of the bash-completion package.

# Fills COMPREPLY for the word being completed on a dualsink command line: the options for a
# word that begins with a hyphen, file names until the log file path has been given, only
# the options once it has, and nothing after a help option, which ends the command line.
_dualsink()
{
    local current=${COMP_WORDS[COMP_CWORD]}
    local word index path_given=false
    COMPREPLY=()

    # The command line is scanned as dualsink scans it: any word that is not exactly an
    # option is the log file path, even one that begins with a hyphen.
    for ((index = 1; index < COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        case $word in
            -q | --quiet) ;;
            -h | --help) return 0 ;;
            *) path_given=true ;;
        esac
    done

    if [[ $current == -* || $path_given == true ]]; then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W '-q --quiet -h --help' -- "$current")
    fi
    # A second path would be a usage error, so file names are offered only for the first.
    if [[ $path_given == false ]]; then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$current")
    fi
    return 0
}

complete -o filenames -F _dualsink dualsink
