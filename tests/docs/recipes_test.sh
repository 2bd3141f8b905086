#!/usr/bin/env bash
# The recipes in the README and in the manual's EXAMPLES, run as a reader
# would copy them: the sed and awk ones on a fixture of trace lines whose
# paths hold quotes, commas and the "', '" a rename's two paths are printed
# with; the awk one also live, against the program, with the system's awk,
# where it must print each rename while the program runs; the filter must
# pass a failure on; the coprocess one against the program itself, which it
# must end after the first change with status 0; the one of the paths
# changed under a tree on the fixture, and live against --subtree, where
# paths at every depth must come, a rename's both and a removed tree's.
# Usage: recipes_test.sh PROGRAM README MANUAL
set -uo pipefail
program=$1
readme=$2
manual=$3

work=$(mktemp -d)
trap 'kill "${toucher:-}" 2>/dev/null; rm -rf "$work"' EXIT
fixture=$work/lines
cat >"$fixture" <<'LINES'
Press Ctrl+C to quit

count: 1
items[0]: |/tmp/notes
thread_proc: sleep
SHChangeNotify: SHCNE_CREATE, '/tmp/notes/it's, odd', '(null)'
SHChangeNotify: SHCNE_RENAMEFOLDER, '/tmp/notes/d', '/tmp/notes/e'
SHChangeNotify: SHCNE_RENAMEITEM, '/tmp/notes/o', 'ld', '/tmp/notes/n', 'ew'
SHChangeNotify: SHCNE_RENAMEITEM, '/tmp/it', 's/o', '/tmp/it', 's/n'
SHChangeNotify: SHCNE_RENAMEITEM, '/tmp/notes/a', '/tmp/notes/b', '(null)'
SHChangeNotify: SHCNE_CREATE, '/tmp/notes/c', '(null)', '(null)'
SHChangeNotify: SHCNE_UPDATEDIR, '/tmp/notes'
quit
LINES
sed_expected=$(printf '%s\t%s\n' SHCNE_CREATE "/tmp/notes/it's, odd"
    printf '%s\t%s\t%s\n' SHCNE_RENAMEFOLDER /tmp/notes/d /tmp/notes/e
    printf '%s\t%s\t%s\n' SHCNE_RENAMEITEM "/tmp/notes/o', 'ld" "/tmp/notes/n', 'ew"
    printf '%s\t%s\t%s\n' SHCNE_RENAMEITEM "/tmp/it', 's/o" "/tmp/it', 's/n"
    printf '%s\t%s\t%s\n' SHCNE_RENAMEITEM /tmp/notes/a "/tmp/notes/b', '(null)"
    printf '%s\t%s\n' SHCNE_CREATE "/tmp/notes/c', '(null)"
    printf '%s\t%s\n' SHCNE_UPDATEDIR /tmp/notes)
awk_expected="/tmp/notes/d -> /tmp/notes/e
/tmp/notes/o', 'ld -> /tmp/notes/n', 'ew
/tmp/it', 's/o -> /tmp/it', 's/n
/tmp/notes/a -> /tmp/notes/b', '(null)"

subtree_expected=$(printf '%s\n' "/tmp/notes/it's, odd" /tmp/notes/d /tmp/notes/e \
    "/tmp/notes/o', 'ld" "/tmp/notes/n', 'ew" "/tmp/it', 's/o" "/tmp/it', 's/n" \
    /tmp/notes/a "/tmp/notes/b', '(null)" "/tmp/notes/c', '(null)" /tmp/notes | sort -u)

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# block TEXT FIRST LAST: the lines of TEXT from the first that begins (after
# its indent) with FIRST up to the first after it that LAST matches, with the
# indent of the first line taken off every line.
block() {
    # Through the environment, which awk takes without undoing backslashes.
    FIRST=$2 LAST=$3 awk '
        !on && index($0, ENVIRON["FIRST"]) { match($0, /^ */); cut = RLENGTH; on = 1 }
        on { print substr($0, cut + 1); if ($0 ~ ENVIRON["LAST"]) exit }' <<<"$1"
}

# check_live_awk NAME RECIPE: the awk recipe against the program. It must
# print a rename while the program still runs, a few lines after it: an awk
# that reads its input in blocks would sit on them until some kilobytes have
# come or the program has ended. A rename made before the watch was armed
# is missed, so up to three are made, each given two seconds.
check_live_awk() {
    local name=$1 recipe=$2 dir=$work/live-$name out=$work/live-$name.out
    mkdir -p "$dir"
    bash -c "${recipe/shellwatch \/tmp\/notes/\"\$1\" \"\$2\"}" recipe "$program" "$dir" \
        >"$out" 2>/dev/null &
    local pipeline=$! i j
    for i in 1 2 3; do
        touch "$dir/a$i" && mv "$dir/a$i" "$dir/b$i"
        for j in $(seq 1 20); do
            [[ -s $out ]] && break 2
            sleep 0.1
        done
    done
    local got
    got=$(head -n 1 "$out")
    pkill -TERM -P "$pipeline" 2>/dev/null
    wait "$pipeline" 2>/dev/null
    if [[ ! $got =~ ^$dir/a[0-9]\ -\>\ $dir/b[0-9]$ ]]; then
        fail "$name: the awk recipe printed no rename while the program ran (got '$got')"
    fi
}

# check_filter NAME TEXT: the first recipe keeps the notifications and the
# line that says why a directory cannot be watched.
check_filter() {
    local name=$1 text=$2 recipe got
    recipe=$(block "$text" 'shellwatch --recursive ~/src | grep' '.')
    if [[ -z $recipe ]]; then
        fail "$name: no filter recipe found"
        return
    fi
    got=$(timeout 20 bash -c "${recipe/shellwatch --recursive \~\/src/\"\$1\" --recursive \"\$2\"}" \
        recipe "$program" "$work/no such directory")
    if [[ $got != "CreateFileW failed: error "[23]", '$work/no such directory'" ]]; then
        fail "$name: the filter recipe gives for a missing directory:"$'\n'"$got"
    fi
}

# check_subtree NAME TEXT: the recipe of the paths changed under a tree, on
# the fixture, then for a few seconds against the program, while a chain is
# made and filled at once, renamed, and a tree of the start removed.
check_subtree() {
    local name=$1 text=$2 recipe got
    local head='timeout --preserve-status -s INT 60 shellwatch --subtree ~/src'
    recipe=$(block "$text" "$head" 'sort -u$')
    if [[ -z $recipe ]]; then
        fail "$name: no recipe of the paths changed under a tree found"
        return
    fi
    got=$(bash -c "${recipe/"$head"/cat \"\$1\"}" recipe "$fixture")
    [[ $got == "$subtree_expected" ]] || fail "$name: the tree's recipe gives:"$'\n'"$got"

    local dir=$work/tree-$name
    mkdir -p "$dir/old/deep"
    touch "$dir/old/deep/x"
    local live=${recipe/"$head"/timeout --preserve-status -s INT 6 \"\$1\" --subtree \"\$2\"}
    bash -c "$live" recipe "$program" "$dir" >"$work/tree-$name.out" 2>/dev/null &
    local pipeline=$!
    sleep 2
    # Apart, so that the rename comes after the chain's lines, whichever way
    # the chain was told.
    mkdir -p "$dir/a/b/c" && touch "$dir/a/b/c/f"
    sleep 0.5
    mv "$dir/a/b" "$dir/a/B" && rm -r "$dir/old"
    wait "$pipeline"
    local want
    want=$(printf "$dir/%s\n" a a/b a/b/c a/b/c/f a/B old old/deep old/deep/x | sort -u)
    got=$(cat "$work/tree-$name.out")
    [[ $got == "$want" ]] || fail "$name: the tree's recipe, live, gives:"$'\n'"$got"
}

# check_recipes NAME TEXT: runs the recipes of one document.
check_recipes() {
    local name=$1 text=$2 recipe got
    check_filter "$name" "$text"
    check_subtree "$name" "$text"
    recipe=$(block "$text" 'shellwatch /tmp/notes | sed' '[^\\]$')
    if [[ -z $recipe ]]; then
        fail "$name: no sed recipe found"
    else
        got=$(bash -c "${recipe/shellwatch \/tmp\/notes/cat \"\$1\"}" recipe "$fixture")
        [[ $got == "$sed_expected" ]] || fail "$name: the sed recipe gives:"$'\n'"$got"
    fi

    recipe=$(block "$text" 'shellwatch /tmp/notes | awk' "^ *}'$")
    if [[ -z $recipe ]]; then
        fail "$name: no awk recipe found"
    else
        got=$(bash -c "${recipe/shellwatch \/tmp\/notes/cat \"\$1\"}" recipe "$fixture")
        [[ $got == "$awk_expected" ]] || fail "$name: the awk recipe gives:"$'\n'"$got"
        check_live_awk "$name" "$recipe"
    fi

    recipe=$(block "$text" 'coproc SW' 'wait')
    if [[ -z $recipe ]]; then
        fail "$name: no coprocess recipe found"
        return
    fi
    local dir=$work/watched-$name
    mkdir -p "$dir"
    # New names until the recipe has ended: the first may come before the
    # watch has started, and a change after the first must not be needed.
    (for i in $(seq 1 200); do touch "$dir/f$i"; sleep 0.1; done) &
    toucher=$!
    # A recipe that does not end the program would wait for it for ever: it
    # gets a minute, and then the program is ended with it.
    local guard='trap '\''kill -KILL "$SW_PID" 2>/dev/null; exit 124'\'' TERM'
    got=$(timeout 60 bash -c "$guard"$'\n'"${recipe/shellwatch \/tmp\/notes/\"\$1\" \"\$2\"}" \
        recipe "$program" "$dir")
    local rc=$?
    kill "$toucher" 2>/dev/null
    wait "$toucher" 2>/dev/null
    if ((rc != 0)) || [[ ! $got =~ ^SHChangeNotify:\ SHCNE_CREATE,\ \'$dir/f[0-9]+\',\ \'\(null\)\'$ ]]; then
        fail "$name: the coprocess recipe ended with $rc after:"$'\n'"$got"
    fi
}

check_recipes README "$(cat "$readme")"
if command -v groff >/dev/null; then
    check_recipes manual "$(groff -man -Tascii -P-cbou "$manual" 2>/dev/null)"
else
    echo "not run: the manual's recipes, since groff is not installed to render it"
fi

if ((failures > 0)); then
    echo "$failures recipe check(s) failed"
    exit 1
fi
echo "the recipes of the README and the manual work as they say"
