#!/usr/bin/env zsh
# Runs the completion function of a generated zsh script over one command line, as zsh does
# when TAB is pressed at its end. The completion system's functions are replaced by stand-ins
# that print what they are given: for _describe "describe: <options> | <compadd options>"
# and "candidate: <entry>" lines, for _files "files: <arguments>", for compset
# "compset: <arguments>".
# Usage: complete_in_zsh.zsh SCRIPT LINE
script=$1 line=$2

compdef() { print -r -- "compdef: $*" }
_describe() {
    local -a order
    while [[ $1 != -t ]]; do order+=("$1"); shift; done
    local array=$4
    print -r -- "describe: ${order[*]} | ${@[5,-1]}"
    local entry
    for entry in "${(@P)array}"; do print -r -- "candidate: $entry"; done
    (( ${#${(P)array}} ))
}
_files() { print -r -- "files: $*" }
compset() { print -r -- "compset: $*" }

source "$script" >/dev/null
words=("${(@z)line}")
[[ $line == *' ' ]] && words+=("")
CURRENT=${#words}
_tessra
