#!/usr/bin/env bash
# parlink umount against the kernel, over a private simulated cable with
# `parlink serve` at its other end:
#   umount_test.sh PARLINK
# - it returns only once the mount's process has ended, so that a new
#   mount right after it has the cable;
# - with the server stopped (SIGSTOP) during a read, the mount's process
#   has ended within 2 s of the umount, and a new mount then succeeds;
#   SIGTERM alone ends it within 1.5 s;
# - while a mount holds the cable, the other commands name its folder,
#   but not once that folder is no longer mounted;
# - a mount whose process was killed (ENOTCONN) is removed.
# Exit 77 (skipped) with one line where FUSE is not there.
set -euo pipefail
tool=$1
. "$(dirname "$0")/private_cable.sh"
served=$scratch/served
mkdir "$served"
server=
mounter=
cleanup() {
  [ -z "$server" ] || kill -CONT "$server" 2>/dev/null || true
  [ -z "$mounter" ] || kill -CONT "$mounter" 2>/dev/null || true
  end_mount "$mounter" "$server"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  sed 's/^/  mount: /' "$scratch/mount.log" 2>/dev/null | tail -20
  exit 1
}
now_ms() { date +%s%3N; }
# Whether process $1 has ended (gone, or a zombie nobody has waited for).
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

start_server() {
  "$tool" serve "$served" 2>"$scratch/serve.log" &
  server=$!
  for _ in $(seq 100); do grep -q serving "$scratch/serve.log" && break; sleep 0.1; done
}
start_server
head -c 33554432 /dev/urandom >"$served/big"  # bytes that do not compress: the read takes its time

start_mount() {
  "$tool" --timeout 2 mount --foreground "$mnt" 2>"$scratch/mount.log" &
  mounter=$!
  for _ in $(seq 200); do
    mountpoint -q "$mnt" && return 0
    if ! kill -0 "$mounter" 2>/dev/null; then
      if grep -q "refused the mount" "$scratch/mount.log"; then
        echo "skipped: the kernel refuses FUSE mounts here: $(cat "$scratch/mount.log")"
        exit 77
      fi
      fail "the mount did not start"
    fi
    sleep 0.1
  done
  fail "not mounted within 20 s"
}
forget_mount() {
  wait "$mounter" 2>/dev/null || true
  mounter=
}
# A mount with a read under way and the server then stopped ($reader).
stalled_read() {
  start_mount
  cat "$mnt/big" >/dev/null 2>&1 &
  reader=$!
  sleep 0.3
  kill -STOP "$server"
  sleep 0.3
}
# After a stalled read: the reader gone, and a new server.
new_server() {
  wait "$reader" 2>/dev/null || true
  kill -KILL "$server"
  wait "$server" 2>/dev/null || true
  start_server
}

echo "== a new mount right after a clean parlink umount"
start_mount
ls "$mnt" >/dev/null || fail "ls of the mount"
"$tool" umount "$mnt" || fail "parlink umount"
ended "$mounter" || fail "parlink umount returned before the mount's process ended"
forget_mount
"$tool" --timeout 2 mount "$mnt" 2>"$scratch/again.log" || fail "the mount right after: $(cat "$scratch/again.log")"
"$tool" umount "$mnt" || fail "parlink umount of the second mount"

echo "== parlink umount with the server stopped during a read, and a new mount"
stalled_read
begun=$(now_ms)
timeout 10 "$tool" umount "$mnt" 2>"$scratch/umount.err" || fail "parlink umount: $(cat "$scratch/umount.err")"
took=$(($(now_ms) - begun))
ended "$mounter" || fail "the mount's process had not ended when parlink umount returned"
[ "$took" -le 2000 ] || fail "the mount's process ended $took ms after parlink umount began (2000 at most)"
echo "the mount's process ended $took ms after parlink umount began"
# The cable is free at once: a session command does not find it held
# (it finds the server stopped).
"$tool" --timeout 1 ls >/dev/null 2>"$scratch/ls.err" || true
if grep -q "held by" "$scratch/ls.err"; then fail "the cable is still held after parlink umount: $(cat "$scratch/ls.err")"; fi
forget_mount
new_server
"$tool" --timeout 2 mount "$mnt" 2>"$scratch/again.log" || fail "the mount right after: $(cat "$scratch/again.log")"
ls "$mnt" >/dev/null || fail "ls of the new mount"
"$tool" umount "$mnt" || fail "parlink umount of the new mount"

echo "== SIGTERM to the mount's process with the server stopped during a read"
stalled_read
begun=$(now_ms)
kill -TERM "$mounter"
for _ in $(seq 200); do ended "$mounter" && break; sleep 0.05; done
took=$(($(now_ms) - begun))
ended "$mounter" || fail "the mount's process did not end within 10 s of SIGTERM"
[ "$took" -le 1500 ] || fail "the mount's process ended $took ms after SIGTERM (1500 at most)"
echo "the mount's process ended $took ms after SIGTERM"
grep -q "1 s after the signal to end" "$scratch/mount.log" || fail "no log line for the end without the request"
forget_mount
fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
new_server

echo "== the cable held by a mount whose folder is no longer mounted"
start_mount
if "$tool" --timeout 1 ls 2>"$scratch/ls.err"; then fail "ls worked while the mount held the cable"; fi
grep -qF "held by parlink mount (process $mounter): use the folder $mnt, or end it with parlink umount $mnt" \
  "$scratch/ls.err" || fail "ls said: $(cat "$scratch/ls.err")"
kill -STOP "$mounter"
umount -l "$mnt" 2>/dev/null || fusermount3 -u -z "$mnt" || fail "the lazy unmount"
if "$tool" --timeout 1 ls 2>"$scratch/ls.err"; then fail "ls worked while the mount held the cable"; fi
grep -q "held by parlink mount (process $mounter)" "$scratch/ls.err" || fail "ls said: $(cat "$scratch/ls.err")"
if grep -qF "$mnt" "$scratch/ls.err"; then fail "ls named a folder that is not mounted: $(cat "$scratch/ls.err")"; fi
kill -KILL "$mounter"
forget_mount

echo "== a mount whose process was killed"
start_mount
kill -KILL "$mounter"
forget_mount
if stat "$mnt" >/dev/null 2>&1; then fail "the dead mount answered stat"; fi
"$tool" umount "$mnt" 2>"$scratch/umount.err" || fail "parlink umount of a dead mount: $(cat "$scratch/umount.err")"
if mountpoint -q "$mnt" 2>/dev/null; then fail "the dead mount is still there"; fi
[ -d "$mnt" ] || fail "the mount point is no folder after parlink umount"
echo "the umount tests passed"
