# fish completion for tessra
# Load it with: tessra completion fish | source

function __tessra_log
    if test -n "$BASH_COMP_DEBUG_FILE"
        printf '%s\n' "$argv" >>"$BASH_COMP_DEBUG_FILE"
    end
end

function __tessra_has_bit -a directive bit
    test (math "bitand($directive, $bit)") -ne 0
end

# Asks the program for candidates and leaves them in $__tessra_candidates. Fails when fish
# should complete file names itself instead.
function __tessra_prepare
    set -g __tessra_candidates
    set -g __tessra_directive 0
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l program $words[1]
    set -e words[1]
    __tessra_log "request: $program @REQUEST@ $words $current"
    set -l answer (TESSRA_ACTIVE_HELP=0 $program @REQUEST@ $words $current 2>/dev/null)
    if not string match -qr -- '^:[0-9]+$' "$answer[-1]"
        __tessra_log "no directive in the answer"
        return 1
    end
    set -l directive (string sub -s 2 -- $answer[-1])
    set -e answer[-1]
    set -g __tessra_directive $directive
    __tessra_log "directive $directive, "(count $answer)" candidate(s)"

    if __tessra_has_bit $directive 1
        return 0
    end
    if __tessra_has_bit $directive 8
        # The candidates are the file extensions to offer.
        set -l extensions (string join '|' -- (string escape --style=regex -- $answer))
        set -g __tessra_candidates (__fish_complete_path $current | string match -r -- "^.*(?:/|\.(?:$extensions))\t.*\$")
        return 0
    end
    if __tessra_has_bit $directive 16
        # Directories only; inside the first candidate when there is one.
        if set -q answer[1]
            if pushd -- $answer[1] 2>/dev/null
                set -g __tessra_candidates (__fish_complete_directories $current)
                popd
            end
        else
            set -g __tessra_candidates (__fish_complete_directories $current)
        end
        return 0
    end

    set -g __tessra_candidates $answer
    if test (count $answer) -eq 1; and __tessra_has_bit $directive 2
        # fish ends a single match with a space; a second, longer candidate prevents that.
        set -a __tessra_candidates (string split -m1 \t -- $answer[1])[1].
    end
    if test (count $answer) -eq 0; and not __tessra_has_bit $directive 4
        return 1
    end
    return 0
end

function __tessra_keeps_order
    __tessra_has_bit $__tessra_directive 32
end

complete -c tessra -e
complete -c tessra -f -n '__tessra_prepare; and not __tessra_keeps_order' -a '$__tessra_candidates'
complete -c tessra -f -k -n '__tessra_prepare; and __tessra_keeps_order' -a '$__tessra_candidates'
