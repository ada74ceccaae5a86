# powershell completion for tessra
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
