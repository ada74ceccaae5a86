#!/bin/sh
# Stands in for tessra when a test needs an answer that the real command tree never gives:
# records how the completion script called it, then prints $FAKE_ANSWER (printf %b escapes).
{
    for word in "$@"; do printf 'arg: %s\n' "$word"; done
    printf 'TESSRA_ACTIVE_HELP: %s\n' "${TESSRA_ACTIVE_HELP-unset}"
} >>"$FAKE_LOG"
echo "noise that the script must drop" >&2
printf '%b' "$FAKE_ANSWER"
