#!/usr/bin/env bash
# Runs the completion function of a generated bash script over one command line, as bash does
# when TAB is pressed at its end, and prints what it offers: "reply: <entry>" for each entry
# of COMPREPLY, then "option: <arguments>" for each compopt call.
# Usage: complete_in_bash.sh SCRIPT LINE
set -u
script=$1 line=$2

source /usr/share/bash-completion/bash_completion
source "$script"
options=()
# The real compopt works only while bash itself is completing.
compopt() {
    local IFS=' '
    options+=("$*")
}

# Split the line as bash does: at blanks, and around "=" (one of COMP_WORDBREAKS).
read -ra blanks <<<"$line"
[[ $line == *' ' ]] && blanks+=("")
COMP_WORDS=()
for word in "${blanks[@]}"; do
    if [[ $word == ?*=* ]]; then
        COMP_WORDS+=("${word%%=*}" "=")
        [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
    else
        COMP_WORDS+=("$word")
    fi
done
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}

__tessra_complete tessra "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
for entry in "${COMPREPLY[@]}"; do printf 'reply: %s\n' "$entry"; done
for option in "${options[@]}"; do printf 'option: %s\n' "$option"; done
