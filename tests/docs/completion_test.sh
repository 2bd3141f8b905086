#!/usr/bin/env bash
# The bash completion against the program: it offers exactly the options the
# program's --help names, completes arguments to directories only (names with
# spaces and below a typed directory too), and offers nothing after an option
# that ends the program.
# Usage: completion_test.sh PROGRAM COMPLETION_FILE
set -uo pipefail
program=$1
completion=$2

if ! complete -p >/dev/null 2>&1; then
    echo "SKIPPED: this bash has no programmable completion"
    exit 0
fi
# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: $completion does not load"; exit 1; }

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/alpha/inner" "$fixture/al pha" "$fixture/beta"
touch "$fixture/alfa.txt" "$fixture/alpha/file"
cd "$fixture" || exit 1

failures=0
# complete_line EXPECTED WORD... : completes the last WORD of "shellwatch
# WORD..." and compares the sorted candidates, one per line, with EXPECTED.
complete_line() {
    local expected=$1
    shift
    COMP_WORDS=(shellwatch "$@")
    COMP_CWORD=$(($# ))
    COMPREPLY=()
    _shellwatch
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort)
    if [[ $got != "$expected" ]]; then
        echo "FAIL: completing '$*': expected [${expected//$'\n'/, }], got [${got//$'\n'/, }]"
        failures=$((failures + 1))
    fi
}

# The options --help offers, read as the manual's check reads them: from its
# usage lines and from the lines its option list begins with an option, not
# from prose that mentions one in passing.
help_options=$("$program" --help | tr -d '\r' | awk '
    /^(Usage:)? *shellwatch / {
        for (i = 1; i <= NF; i++) if ($i ~ /^\[?--?[A-Za-z]/) print $i
        next
    }
    /^ +--?[A-Za-z]/ { for (i = 1; i <= NF && $i ~ /^--?[A-Za-z]/; i++) print $i }' |
    tr -d '[],|' | LC_ALL=C sort -u)
if [[ -z $help_options ]]; then
    echo "FAIL: no option found in '$program --help'"
    exit 1
fi
offered=$(COMP_WORDS=(shellwatch -); COMP_CWORD=1; _shellwatch; printf '%s\n' "${COMPREPLY[@]}")
for option in $help_options; do
    if ! grep -qxF -- "$option" <<<"$offered"; then
        echo "FAIL: --help names $option but the completion does not offer it"
        failures=$((failures + 1))
    fi
done

for option in $offered; do
    if ! grep -qxF -- "$option" <<<"$help_options"; then
        echo "FAIL: the completion offers $option, which --help does not name"
        failures=$((failures + 1))
    fi
done

complete_line '--recursive' --rec
complete_line $'al pha\nalpha' al
complete_line $'al pha\nalpha' --recursive al
complete_line 'al pha' 'al\ '
complete_line 'al pha' '"al p'
complete_line 'alpha/inner' alpha/
complete_line '' alfa
complete_line '' --help al
complete_line '' -h al
complete_line '' --version --rec

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "bash completion: options and directories as expected"
