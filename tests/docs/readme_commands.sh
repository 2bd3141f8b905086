#!/usr/bin/env bash
# The README's commands, in the README's order, in a scratch clone of the
# repository's HEAD (what is not committed is not in it): every command of
# "The commands" and of "Installing" as the README writes it, then the first
# two again, so that no command leaves a tree the others cannot use. CI runs
# it (.ci/run); it is no ctest case, since it runs scripts/test itself.
#
#   tests/docs/readme_commands.sh [REPOSITORY]    (default: this one)
#
# As run here: "scripts/run [--recursive] [DIRECTORY...]" is run with
# --version; "sudo" is dropped and the install goes to a scratch prefix,
# which must hold the three files and, after the uninstall, none. Left out,
# with a line that says so: the sanitizer, ThreadSanitizer and fuzz legs,
# which each build in a tree of their own and are CI legs of their own, and
# bench/storm, a benchmark. SHELLWATCH_README_ALL=1 runs them too.
set -euo pipefail
source_repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
readme=$source_repo/README.md

scratch=$(mktemp -d "${TMPDIR:-/tmp}/shellwatch-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
git clone -q "$source_repo" "$scratch/clone"
prefix=$scratch/root
cd "$scratch/clone"

# The indented command lines of the two sections, in order: their code
# blocks, less the comments after a command.
mapfile -t commands < <(awk '
    /^## / { on = ($0 == "## The commands" || $0 == "## Installing"); next }
    on && /^    [^ ]/ { sub(/^    /, ""); sub(/ +# .*$/, ""); print }' "$readme")
if [ ${#commands[@]} -lt 5 ]; then
  echo "readme_commands: found only ${#commands[@]} commands in $readme" >&2
  exit 1
fi

run() { # run COMMAND: as a reader would type it, but for the prefix
  local command=$1 tStart=$SECONDS
  case $command in
    "scripts/run "*) command="scripts/run --version" ;;
    scripts/test-sanitizers | scripts/test-tsan | scripts/test-fuzz | bench/*)
      if [ "${SHELLWATCH_README_ALL:-}" != 1 ]; then
        echo "readme_commands: left out (a tree and a CI leg of its own): $command" >&2
        return 0
      fi
      ;;
    "sudo cmake --install "*) command="${command#sudo } --prefix $prefix" ;;
    "sudo "*) command=${command#sudo } ;;
  esac
  echo "readme_commands: \$ $command" >&2
  if ! bash -euo pipefail -c "$command" >"$scratch/out" 2>&1; then
    tail -n 40 "$scratch/out" >&2
    echo "readme_commands: FAILED: $command" >&2
    exit 1
  fi
  echo "readme_commands: passed in $((SECONDS - tStart)) s: $command" >&2
  case $command in
    *"cmake --install "*)
      local file
      for file in bin/shellwatch share/man/man1/shellwatch.1.gz \
          share/bash-completion/completions/shellwatch; do
        [ -e "$prefix/$file" ] || { echo "readme_commands: not installed: $file" >&2; exit 1; }
      done
      ;;
    *"--target uninstall"*)
      if [ -n "$(find "$prefix" -type f)" ]; then
        echo "readme_commands: left after the uninstall: $(find "$prefix" -type f)" >&2
        exit 1
      fi
      ;;
  esac
}

for command in "${commands[@]}"; do run "$command"; done
# And back: the trees the install and the packages made change nothing for
# the commands before them.
run "${commands[0]}"
run "${commands[1]}"
