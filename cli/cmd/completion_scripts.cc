#include "cli/cmd/completion_scripts.h"

namespace tessra::cmd {
namespace {

// In the texts below, @REQUEST@ stands for the request command's name. The scripts pass the
// typed words to the program as they are and never evaluate them: completing a command line
// must not run anything that the line spells.

constexpr std::string_view kBash = R"SCRIPT(# bash completion for tessra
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
)SCRIPT";

constexpr std::string_view kZsh = R"SCRIPT(#compdef tessra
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
)SCRIPT";

constexpr std::string_view kFish = R"SCRIPT(# fish completion for tessra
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
)SCRIPT";

constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for tessra
# Load it with: tessra completion powershell | Out-String | Invoke-Expression

function __tessra_log {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

Register-ArgumentCompleter -Native -CommandName 'tessra' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the one under the cursor, without their quotes; nothing is evaluated.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |
        ForEach-Object {
            if ($_ -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $_.Value }
            else { $_.Extent.Text }
        })
    $program = $words[0]
    $typed = @($words | Select-Object -Skip 1)
    # Before PowerShell 7.3 an empty argument does not reach a native program unless quoted.
    $current = $WordToComplete
    if ($current -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or
            $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }
    __tessra_log "request: $program @REQUEST@ $typed $current"

    $savedActiveHelp = $env:TESSRA_ACTIVE_HELP
    $env:TESSRA_ACTIVE_HELP = 0
    $answer = @(& $program @REQUEST@ @typed $current 2>$null)
    $env:TESSRA_ACTIVE_HELP = $savedActiveHelp

    if ($answer.Count -eq 0 -or $answer[-1] -notmatch '^:(\d+)$') {
        __tessra_log "no directive in the answer"
        return
    }
    $directive = [int]$Matches[1]
    $lines = @($answer | Select-Object -SkipLast 1)
    __tessra_log "directive $directive, $($lines.Count) candidate(s)"

    if ($directive -band 1) {
        # Nothing at all; an empty result keeps PowerShell from offering paths.
        ''
        return
    }
    if ($directive -band (8 + 16)) {
        # Extension and directory filters are left to PowerShell's own path completion.
        return
    }

    $candidates = @($lines | ForEach-Object {
        $value, $description = $_ -split "`t", 2
        if (-not $description) { $description = $value }
        [pscustomobject]@{ Value = $value; Description = $description }
    } | Where-Object { $_.Value.StartsWith($WordToComplete, [System.StringComparison]::Ordinal) })
    if (-not ($directive -band 32)) {
        $candidates = @($candidates | Sort-Object -Property Value)
    }
    if ($candidates.Count -eq 0) {
        if ($directive -band 4) { '' }
        return
    }
    foreach ($candidate in $candidates) {
        $text = $candidate.Value
        if ($text -match '[\s$`"''(){};,|&<>@#]') {
            $text = "'" + ($text -replace "'", "''") + "'"
        }
        if ($candidates.Count -eq 1 -and -not ($directive -band 2)) {
            $text += ' '
        }
        [System.Management.Automation.CompletionResult]::new(
            $text, $candidate.Value, 'ParameterValue', $candidate.Description)
    }
}
)SCRIPT";

std::string WithRequest(std::string_view script, std::string_view request) {
  constexpr std::string_view kMark = "@REQUEST@";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = script.find(kMark, from)) != std::string_view::npos;
       from = at + kMark.size()) {
    out.append(script.substr(from, at - from)).append(request);
  }
  return out.append(script.substr(from));
}

}  // namespace

std::string CompletionScript(std::string_view shell, bool descriptions) {
  const std::string_view request = descriptions ? "__complete" : "__completeNoDesc";
  if (shell == "bash") return WithRequest(kBash, request);
  if (shell == "zsh") return WithRequest(kZsh, request);
  if (shell == "fish") return WithRequest(kFish, request);
  if (shell == "powershell") return WithRequest(kPowerShell, request);
  return {};
}

}  // namespace tessra::cmd
