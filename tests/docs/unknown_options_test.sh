#!/usr/bin/env bash
# An argument that begins with "-" and is no option of the program's: one
# line on standard error names it (with the option it comes near, when it
# does), and everything else is as without it - the watch, standard output,
# the exit status. Options the program knows, and --help or --version beside
# an unknown one, leave standard error empty.
# Usage: unknown_options_test.sh PROGRAM
set -uo pipefail
program=$1

# With job control each background job has its own process group and keeps
# SIGINT, which a shell without it would have the program ignore.
set -m
work=$(mktemp -d)
trap 'kill -KILL "${pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home  # no desktop: a run that wrongly looked for one fails
mkdir -p "$HOME"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# wait_for FILE PATTERN: until a line of FILE matches PATTERN (grep -E), for
# up to ten seconds.
wait_for() {
    local i
    for i in $(seq 1 100); do
        grep -qE -- "$2" "$1" && return 0
        sleep 0.1
    done
    return 1
}

# stop NAME: Ctrl+C to the program started last; it must end in order, 0.
stop() {
    kill -INT "$pid"
    wait "$pid"
    local rc=$?
    ((rc == 0)) || fail "$1: ended with $rc after Ctrl+C"
    [[ $(tail -n 1 "$work/out") == quit ]] || fail "$1: the last line is not quit"
}

# watch_case ARG EXPECTED_STDERR: "PROGRAM ARG DIR" watches DIR as a plain,
# not recursive, watch: a change below a subdirectory gives no line, a file
# made in DIR its SHCNE_CREATE, and nothing else is reported.
watch_case() {
    local arg=$1 expected=$2 dir=$work/w
    rm -rf "$dir" && mkdir -p "$dir/sub"
    "$program" "$arg" "$dir" >"$work/out" 2>"$work/err" &
    pid=$!
    if ! wait_for "$work/out" '^_BeginRead$'; then
        fail "'$arg': the watch of $dir did not start"
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
        return
    fi
    touch "$dir/sub/deep" "$dir/f"
    wait_for "$work/out" "^SHChangeNotify: SHCNE_CREATE, '$dir/f', '\(null\)'$" ||
        fail "'$arg': no SHCNE_CREATE of $dir/f"
    stop "'$arg'"
    local notified
    notified=$(grep '^SHChangeNotify:' "$work/out")
    [[ $notified == "SHChangeNotify: SHCNE_CREATE, '$dir/f', '(null)'" ]] ||
        fail "'$arg': not a plain watch of $dir; its notifications:"$'\n'"$notified"
    grep -qx "count: 2" "$work/out" || fail "'$arg': the listing of $dir is not its two entries"
    [[ $(cat "$work/err") == "$expected" ]] ||
        fail "'$arg': standard error is [$(cat "$work/err")], not [$expected]"
}

prefix="shellwatch: unknown option"
watch_case -r "$prefix '-r' ignored; did you mean --recursive?"
watch_case -R "$prefix '-R' ignored; did you mean --recursive?"
watch_case --recusive "$prefix '--recusive' ignored; did you mean --recursive?"
watch_case --RECURSIV "$prefix '--RECURSIV' ignored; did you mean --recursive?"
watch_case -recursive "$prefix '-recursive' ignored; did you mean --recursive?"
watch_case --HELP "$prefix '--HELP' ignored; did you mean --help?"
watch_case --verison "$prefix '--verison' ignored; did you mean --version?"
watch_case -x "$prefix '-x' ignored"
watch_case --recursive=yes "$prefix '--recursive=yes' ignored"
watch_case - "$prefix '-' ignored"

# A recursive watch: the option is known, nothing on standard error.
dir=$work/r
mkdir -p "$dir/sub"
"$program" --Recursive "$dir" >"$work/out" 2>"$work/err" &
pid=$!
if wait_for "$work/out" '^_BeginRead$'; then
    touch "$dir/sub/deep"
    wait_for "$work/out" "^SHChangeNotify: SHCNE_UPDATEDIR, '$dir'$" ||
        fail "--Recursive: no SHCNE_UPDATEDIR of $dir for a change below it"
    stop --Recursive
    [[ ! -s $work/err ]] || fail "--Recursive: standard error is [$(cat "$work/err")]"
else
    fail "--Recursive: the watch of $dir did not start"
fi

# Only unknown options: each named, in order, and nothing is watched.
"$program" -r -x >"$work/out" 2>"$work/err" &
pid=$!
if wait_for "$work/out" '^thread_proc: sleep$'; then
    stop "-r -x"
    grep -q '^count: ' "$work/out" && fail "-r -x: something was listed"
    [[ $(cat "$work/err") == "$prefix '-r' ignored; did you mean --recursive?"$'\n'"$prefix '-x' ignored" ]] ||
        fail "-r -x: standard error is [$(cat "$work/err")]"
else
    fail "-r -x: no worker line"
fi

# --help and --version stand alone, on standard error too.
for args in "--help -x" "-r --version" "--recusive -h"; do
    # shellcheck disable=SC2086
    "$program" $args >"$work/out" 2>"$work/err"
    rc=$?
    ((rc == 0)) || fail "$args: exited with $rc"
    [[ -s $work/out ]] || fail "$args: printed nothing"
    [[ ! -s $work/err ]] || fail "$args: standard error is [$(cat "$work/err")]"
done

if ((failures > 0)); then
    echo "$failures unknown-option check(s) failed"
    exit 1
fi
echo "unknown options: named on standard error, the watch as without them"
