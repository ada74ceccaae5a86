#compdef tessra
# zsh completion for tessra
# Load it with: source <(tessra completion zsh)

__tessra_log() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        print -r -- "$*" >>"$BASH_COMP_DEBUG_FILE"
    fi
}

_tessra() {
    local program=${(Q)words[1]}
    [[ $program == '~/'* ]] && program=$HOME/${program#'~/'}
    # (Q) takes off the quoting as typed; nothing is evaluated.
    local -a request=("$program" @REQUEST@ "${(@Q)words[2,CURRENT-1]}" "${(Q)words[CURRENT]}")
    __tessra_log "request: ${(j: :)request}"

    local -a answer=("${(@f)$("${request[@]}" 2>/dev/null)}")
    local directive=${answer[-1]}
    if [[ $directive != :<-> ]]; then
        __tessra_log "no directive in the answer"
        return 1
    fi
    directive=${directive#:}
    local -a candidates=("${(@)answer[1,-2]}")
    __tessra_log "directive $directive, ${#candidates} candidate(s)"

    if (( directive & 1 )); then
        return 1
    fi
    if (( directive & 8 )); then
        # The candidates are the file extensions to offer.
        _files -g "*.(${(j:|:)candidates})"
        return
    fi
    if (( directive & 16 )); then
        # Directories only; inside the first candidate when there is one.
        if [[ -n ${candidates[1]-} ]]; then
            _files -W "${candidates[1]}" -/
        else
            _files -/
        fi
        return
    fi

    local line value
    local -a described order suffix
    for line in "${candidates[@]}"; do
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            described+=("$value:${line#*$'\t'}")
        else
            described+=("$value")
        fi
    done
    (( directive & 2 )) && suffix=(-S '')
    (( directive & 32 )) && order=(-V)
    if (( ${#described} )) &&
        _describe "${order[@]}" -t tessra-candidates 'tessra' described "${suffix[@]}"; then
        return 0
    fi
    if (( directive & 4 )); then
        return 1
    fi
    # Nothing matched: file names, after any "--flag=".
    [[ ${words[CURRENT]} == -*=* ]] && compset -P '*='
    _files
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _tessra "$@"
else
    compdef _tessra tessra
fi
