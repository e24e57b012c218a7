#!/usr/bin/env bash
# The bash completion of the command, as bash runs it on a Tab.
#   completion_test.sh COMPLETION_SCRIPT
set -euo pipefail
# shellcheck source=../cli/tonebeacon.bash
source "$1"
complete -p tonebeacon | grep -q -- '-F _tonebeacon' || { echo "no completion for tonebeacon" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/room.wav" "$dir/desk.flac" "$dir/notes.txt" "$dir/room.png"
failures=0
expect() {  # expect "WORDS..." "COMPLETIONS"
  local -a line
  read -r -a line <<<"$1"
  [[ $1 == *" " ]] && line+=("")
  COMP_WORDS=("${line[@]}")
  COMP_CWORD=$((${#line[@]} - 1))
  COMPREPLY=()
  _tonebeacon || true  # as bash runs it: without -e
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  if [ "$got" != "$2 " ]; then
    echo "completing '$1': got '$got', expected '$2 '" >&2
    failures=$((failures + 1))
  fi
}
expect "tonebeacon " "--help --version check decode devices duration encode listen play plot"
expect "tonebeacon pl" "play plot"
expect "tonebeacon listen --b" "--bits"
expect "tonebeacon decode --th" "--threads"
expect "tonebeacon listen --bits 20 --th" "--threads"
expect "tonebeacon listen --bits 20 --threads " ""
expect "tonebeacon encode --a" "--allow-quiet"
expect "tonebeacon encode --f" "--force"
expect "tonebeacon play --volume 2 --al" "--allow-quiet"
expect "tonebeacon encode --bits " "16 20 24 27 32 37 64 8"
expect "tonebeacon check --band " "audible high low"
expect "tonebeacon listen --bits 20 --mode " "0 1 2 3 4 5"
expect "tonebeacon decode $dir/" "$dir/desk.flac $dir/room.wav"
expect "tonebeacon plot $dir/room.wav -o $dir/" "$dir/room.png"
expect "tonebeacon encode --code 1 --bits 8 -o $dir/" "$dir/room.wav"
[ "$failures" = 0 ] && echo "completion: ok"
