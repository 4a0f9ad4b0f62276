#!/usr/bin/env bash
# Both soaks over the planted stand-in for the tool (planted_tool.sh),
# whose every receive and push says done and leaves a file with one byte
# changed: each soak must exit 1, name the trouble, and print its counts of
# files with a chunk twice and a chunk missing.
#   planted_test.sh SOAK SESSION_SOAK PLANTED_TOOL
set -uo pipefail
soak=$1 session_soak=$2 planted=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect NAME STATUS: the run's status and words.
expect() {
  local name=$1 status=$2
  [ "$status" -eq 1 ] || fail "$name exited $status, not 1"
  grep -q '^files with a chunk twice: 0, with a chunk missing: 0, ' "$out" || fail "$name printed no chunk counts"
  grep -q 'catch' "$out" || fail "$name did not say what catches those"
  grep -q '^trouble: ' "$out" || fail "$name named no trouble"
}

"$soak" --parlink "$planted" --kinds flips --noise 0 --transfers 2 --jobs 1 >"$out" 2>&1
status=$?
cat "$out"
expect "the soak" "$status"
grep -q '^trouble: flips at 0: 2 wrong while both said done: other damage$' "$out" ||
  fail "the soak did not count both files as wrong while both ends said done"
# The transfers worth a look were kept in the run folder: gone now.
folder=$(sed -n 's/.*, run folder \(\/tmp\/parlink-soak-[A-Za-z0-9]*\)$/\1/p' "$out")
[ -n "$folder" ] && rm -rf "$folder"

"$session_soak" --parlink "$planted" --files 6 --noise 0 --seed 7 >"$out" 2>&1
status=$?
cat "$out"
expect "the session soak" "$status"
grep -Eq '^\| session \| 0 \| 6 \| [0-9]+ \| 0 \| 0 / 0 / [1-9][0-9]* \|' "$out" ||
  fail "the session soak did not count the wrong files as other damage after done"
exit $((failures > 0))
