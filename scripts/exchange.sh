#!/usr/bin/env bash
# The sample exchange in one command: installs what the build needs (as
# root), builds the sample program and the parlink tool, gives each end a
# SAMPLE.D91 of its own, runs `parlink peer` and `sample < /dev/null` in
# two folders over a private simulated cable, shows the sample's console in
# UTF-8, and tells whether each received SAMPLE.DAT equals what the other
# end sent.  Exit status 0 only when both programs succeeded and both files
# match.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ cmake ninja-build zlib1g-dev librsync-dev pkgconf fuse3 libfuse3-dev

# Sizes of the two files: a few hundred KiB each, not a whole number of
# chunks, so that the last chunk is a short one.
sample_bytes=$((300 * 1024 + 123))
peer_bytes=$((200 * 1024 + 77))

build="$root/build/exchange"
echo "== building the sample program and the parlink tool in $build"
build_log=$(mktemp)
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF &&
  cmake --build "$build" --target sample parlink_tool; } >"$build_log" 2>&1; then
  cat "$build_log"
  echo "the build failed" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
sample="$build/sample/sample"
tool="$build/tools/parlink"

work=$(mktemp -d "${TMPDIR:-/tmp}/parlink-exchange.XXXXXX")
export PARLINK_CABLE_DIR="$work/cable"
mkdir "$work/sample" "$work/peer"
peer_pid=
keep_work=0
finish() {
  if [ -n "$peer_pid" ] && kill -0 "$peer_pid" 2>/dev/null; then kill "$peer_pid" 2>/dev/null || true; fi
  if [ "$keep_work" = 1 ]; then
    echo "(the folders of this run are kept in $work)"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

# make_file PATH LENGTH: LENGTH random bytes whose bytes 4 to 7 hold
# LENGTH, little-endian, so that the receiving end's meter knows the total.
make_file() {
  local path=$1 length=$2
  head -c "$length" /dev/urandom >"$path"
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' \
    $((length & 255)) $(((length >> 8) & 255)) $(((length >> 16) & 255)) $(((length >> 24) & 255)))" |
    dd of="$path" bs=1 seek=4 count=4 conv=notrunc status=none
}
make_file "$work/sample/SAMPLE.D91" "$sample_bytes"
make_file "$work/peer/SAMPLE.D91" "$peer_bytes"

echo "== exchange over the simulated cable in $PARLINK_CABLE_DIR"
(cd "$work/peer" && exec "$tool" peer) >"$work/peer.log" 2>&1 &
peer_pid=$!
sample_status=0
(cd "$work/sample" && exec "$sample") </dev/null >"$work/sample.out" 2>"$work/sample.err" || sample_status=$?
peer_status=0
wait "$peer_pid" || peer_status=$?
peer_pid=

echo "---- the sample's console (Shift-JIS, shown in UTF-8) ----"
iconv -f CP932 -t UTF-8 "$work/sample.out" | tr -d '\r'
echo
echo "----"

status=0
echo "sample: exit status $sample_status"
echo "peer:   exit status $peer_status"
if [ "$sample_status" -ne 0 ] || [ "$peer_status" -ne 0 ]; then
  status=1
  if [ -s "$work/sample.err" ]; then echo "sample's standard error:"; sed 's/^/  /' "$work/sample.err"; fi
  echo "peer's output:"
  sed 's/^/  /' "$work/peer.log"
fi

# compare RECEIVED SENT WHAT: says whether the received file is the sent one.
compare() {
  if [ -f "$1" ] && cmp -s "$1" "$2"; then
    echo "$3: matches what was sent ($(stat -c %s "$1") bytes)"
  else
    echo "$3: DOES NOT match what was sent"
    status=1
  fi
}
compare "$work/sample/SAMPLE.DAT" "$work/peer/SAMPLE.D91" "the sample's SAMPLE.DAT (from the peer)"
compare "$work/peer/SAMPLE.DAT" "$work/sample/SAMPLE.D91" "the peer's SAMPLE.DAT (from the sample)"

if [ "$status" -eq 0 ]; then
  echo "exchange complete: both received files match"
else
  echo "exchange FAILED"
  keep_work=1
fi
exit "$status"
