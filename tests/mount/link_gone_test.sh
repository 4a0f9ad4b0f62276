#!/usr/bin/env bash
# The mount over the cable when the server goes away:
#   link_gone_test.sh PARLINK
# `parlink serve` at one end of a private simulated cable, `parlink
# --timeout 1 mount --foreground` at the other; the server is stopped
# (SIGSTOP) during a read of 30 MB: the read gets EIO within the limit
# and 5 s, and SIGKILL or SIGINT ends such a read within 1 s; the server
# is killed during a read and during a write: the programs get EIO, nothing hangs
# (a generous bound on the wall clock; the exact limits are tested in
# process on the virtual clock), the mount point answers stat, and after
# a restart of the server the mount goes on and the old files are intact.
# Exit 77 (skipped) with one line where FUSE or the mount is not there.
set -euo pipefail
tool=$1
. "$(dirname "$0")/private_cable.sh"
served=$scratch/served
mkdir "$served"
server=
mounter=
cleanup() {
  [ -z "$server" ] || kill -CONT "$server" 2>/dev/null || true
  end_mount "$mounter" "$server"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  sed 's/^/  mount: /' "$scratch/mount.log" 2>/dev/null | tail -20
  exit 1
}

start_server() {
  : >"$scratch/serve.log"
  "$tool" serve "$served" 2>>"$scratch/serve.log" &
  server=$!
  for _ in $(seq 100); do grep -q serving "$scratch/serve.log" && break; sleep 0.1; done
}
kill_server() {
  kill -KILL "$server"
  wait "$server" 2>/dev/null || true
  server=
}
# Runs a command with a bound on the wall clock: its status, or 124.
bounded() { timeout -k 1 "$@"; }

head -c 1048576 /dev/urandom >"$served/old"
head -c 8388608 /dev/urandom >"$served/big"
head -c 31457280 /dev/urandom >"$served/big30"
cp "$served/old" "$scratch/old.orig"

start_server
"$tool" --timeout 1 mount --foreground "$mnt" 2>"$scratch/mount.log" &
mounter=$!
for _ in $(seq 200); do
  mountpoint -q "$mnt" && break
  if ! kill -0 "$mounter" 2>/dev/null; then
    if grep -q "does not have the operations" "$scratch/mount.log"; then
      echo "skipped: parlink mount cannot start: $(tail -1 "$scratch/mount.log")"
      exit 77
    fi
    fail "the mount did not start"
  fi
  sleep 0.1
done
mountpoint -q "$mnt" || fail "not mounted within 20 s"
cmp "$served/old" "$mnt/old" || fail "a file read through the mount differs"

now() { date +%s.%N; }
# Seconds from $1 to now.
since() { echo "$(now) - $1" | bc; }
within() { [ "$(echo "$1 <= $2" | bc)" = 1 ]; }
# Waits up to $1 s for process $2 to end, looking every 50 ms.
ends_within() {
  local i
  for i in $(seq $(($1 * 20))); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.05; done
  return 1
}
# A cat of big30 under way, with the server stopped 1 s into it.
stalled_cat() {
  env --default-signal=INT cat "$mnt/big30" >/dev/null 2>"$scratch/cat.err" &
  reader=$!
  sleep 1
  kill -STOP "$server"
  stopped=$(now)
}
# The server goes on (it ends the read it was sending first).
resume_server() {
  kill -CONT "$server"
  for _ in $(seq 30); do bounded 10 ls "$mnt" >/dev/null 2>&1 && return; sleep 0.5; done
  fail "the mount did not go on after the server went on"
}

echo "== the server stopped during a read of 30 MB"
stalled_cat
status=0
ends_within 30 "$reader" || fail "the read hung"
wait "$reader" || status=$?
took=$(since "$stopped")
[ "$status" != 0 ] || fail "the read said it succeeded"
grep -q "Input/output error" "$scratch/cat.err" || fail "the read's error is not EIO: $(cat "$scratch/cat.err")"
within "$took" 6 || fail "EIO came $took s after the server stopped (the limit 1 s + 5 s)"
echo "EIO $took s after the stop"
resume_server
for signal in KILL INT; do
  echo "== SIG$signal ends a read that waits for the stopped server"
  stalled_cat
  sleep 0.5
  kill -"$signal" "$reader"
  sent=$(now)
  ends_within 30 "$reader" || fail "the read hung after SIG$signal"
  took=$(since "$sent")
  wait "$reader" 2>/dev/null || true
  within "$took" 1 || fail "the read ended $took s after SIG$signal"
  echo "ended $took s after SIG$signal"
  resume_server
done

echo "== the server killed during a read"
bounded 30 cat "$mnt/big" >/dev/null 2>"$scratch/cat.err" &
reader=$!
sleep 0.5
kill_server
status=0
wait "$reader" || status=$?
[ "$status" != 124 ] || fail "the read hung"
[ "$status" != 0 ] || fail "the read said it succeeded"
grep -q "Input/output error" "$scratch/cat.err" || fail "the read's error is not EIO: $(cat "$scratch/cat.err")"
bounded 3 stat "$mnt" >/dev/null || fail "stat of the mount point did not answer"
if bounded 3 ls "$mnt" >/dev/null 2>&1; then fail "ls worked with the server gone"; fi
grep -q "the link is down" "$scratch/mount.log" || fail "no log line for the link going down"

echo "== the server back"
start_server
bounded 10 ls "$mnt" >/dev/null || fail "the first access after the server came back failed"
grep -q "the link is back" "$scratch/mount.log" || fail "no log line for the link coming back"
cmp "$scratch/old.orig" "$mnt/old" || fail "the old file differs after the reconnect"

echo "== the server killed during a write"
# Over the old file without emptying it first: an O_TRUNC would empty it
# at dd's first close (of the descriptor it copies), as on a local disk.
bounded 30 dd if=/dev/urandom of="$mnt/old" bs=65536 count=128 conv=notrunc status=none 2>"$scratch/dd.err" &
writer=$!
sleep 0.5
kill_server
status=0
wait "$writer" || status=$?
[ "$status" != 124 ] || fail "the write hung"
[ "$status" != 0 ] || fail "the write said it succeeded"
cmp "$scratch/old.orig" "$served/old" || fail "the old file was changed by a write that failed"
start_server
for _ in $(seq 30); do bounded 10 ls "$mnt" >/dev/null 2>&1 && break; sleep 0.5; done
cmp "$scratch/old.orig" "$mnt/old" || fail "the old file differs after the failed write"

"$tool" umount "$mnt" || fail "parlink umount"
for _ in $(seq 150); do kill -0 "$mounter" 2>/dev/null || break; sleep 0.1; done
kill -0 "$mounter" 2>/dev/null && fail "the mount did not end after parlink umount"
mounter=
echo "the link-gone tests passed"
