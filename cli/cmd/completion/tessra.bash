# bash completion for tessra
# Load it with: source <(tessra completion bash)
# Needs the functions of the bash-completion package.

__tessra_log() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "$*" >>"$BASH_COMP_DEBUG_FILE"
    fi
}

# Fills COMPREPLY from candidate lines ("value" or "value<TAB>description") that begin with
# $cur. Several matches are shown with their descriptions; a single one is inserted bare.
__tessra_reply() {
    local line value width=0
    local -a values=() lines=()
    for line in "$@"; do
        value=${line%%$'\t'*}
        [[ $value == "$cur"* ]] || continue
        values+=("$value")
        lines+=("$line")
        ((${#value} > width)) && width=${#value}
    done
    if ((${#values[@]} < 2)) || [[ ${lines[*]} != *$'\t'* ]]; then
        COMPREPLY=("${values[@]}")
        return
    fi
    local i description shown
    for i in "${!values[@]}"; do
        shown=${values[i]}
        if [[ ${lines[i]} == *$'\t'* ]]; then
            description=${lines[i]#*$'\t'}
            printf -v shown '%-*s  (%s)' "$width" "${values[i]}" "$description"
        fi
        if [[ -n ${COLUMNS-} ]] && ((COLUMNS > 8 && ${#shown} >= COLUMNS)); then
            shown="${shown:0:COLUMNS-4}..."
        fi
        COMPREPLY+=("$shown")
    done
}

__tessra_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        # Keeps "--flag=value" and "a:b" in one word.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]} cword=$COMP_CWORD
        words=("${COMP_WORDS[@]}")
    fi
    COMPREPLY=()

    local program=${words[0]}
    [[ $program == '~/'* ]] && program=$HOME/${program#'~/'}
    local -a request=("$program" @REQUEST@ "${words[@]:1:cword-1}" "$cur")
    __tessra_log "request: ${request[*]}"

    local answer directive
    answer=$("${request[@]}" 2>/dev/null)
    directive=${answer##*$'\n'}
    if [[ ! $directive =~ ^:([0-9]+)$ ]]; then
        __tessra_log "no directive in the answer"
        return
    fi
    directive=${BASH_REMATCH[1]}
    local -a candidates=()
    if [[ $answer == *$'\n'* ]]; then
        mapfile -t candidates <<<"${answer%$'\n'*}"
    fi
    __tessra_log "directive $directive, ${#candidates[@]} candidate(s)"

    if ((directive & 1)); then
        compopt +o default
        return
    fi
    if ((directive & 2)); then
        compopt -o nospace
    fi
    if ((directive & 32)); then
        compopt -o nosort 2>/dev/null  # bash 4.4 and later
    fi
    if ((directive & 4)); then
        compopt +o default
    fi

    if ((directive & 8)); then
        # The candidates are the file extensions to offer.
        local IFS='|'
        _filedir "${candidates[*]}"
    elif ((directive & 16)); then
        # Directories only; inside the first candidate when there is one.
        if [[ -n ${candidates[0]-} ]]; then
            if pushd -- "${candidates[0]}" >/dev/null 2>&1; then
                _filedir -d
                popd >/dev/null 2>&1
            fi
        else
            _filedir -d
        fi
    else
        __tessra_reply "${candidates[@]}"
        # Readline replaces only the text after the last = or : of the word (when these break
        # words), so that part of the word must not be repeated.
        local breaks=${COMP_WORDBREAKS//[^=:]/}
        if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
            local before=${cur%"${cur##*["$breaks"]}"}
            COMPREPLY=("${COMPREPLY[@]#"$before"}")
        fi
    fi
    # With no candidates and no directive against it, "-o default" completes file names.
}

complete -o default -F __tessra_complete tessra
