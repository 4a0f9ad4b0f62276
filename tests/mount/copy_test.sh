#!/usr/bin/env bash
# cp inside the mount, over the server in memory:
#   copy_test.sh MEMORY_MOUNT
# A copy_file_range of a whole file (cp's, and one called directly) is one
# COPY at the server, and no byte of the copy is written through the
# mount (no COMMIT of it); against a server without COPY (an older
# parlink: memory_mount --no-copy) the kernel falls back to reading and
# writing, and cp works as before.
# Exit 77 (skipped) with one line where FUSE is not there.
set -euo pipefail
daemon=$1
. "$(dirname "$0")/private_cable.sh"
pid=
cleanup() { end_mount "$pid"; }
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
log=$scratch/daemon.log

start_mount() {
  coproc MOUNTED { exec "$daemon" "$@" "$mnt" 2>"$log"; }
  pid=$MOUNTED_PID
  local line=
  if ! read -r -t 20 line <&"${MOUNTED[0]}" || [ "$line" != mounted ]; then
    if grep -q "refused the mount" "$log"; then
      echo "skipped: the kernel refuses FUSE mounts here: $(cat "$log")"
      exit 77
    fi
    fail "the mount did not start: $(cat "$log")"
  fi
}

stop_mount() {
  fusermount3 -u "$mnt"
  wait "$pid" 2>/dev/null || true
  pid=
}

# copy_file_range FROM TO: the whole of FROM into TO, by the system call.
copy_file_range() {
  python3 -c 'import os, sys
with open(sys.argv[1], "rb") as a, open(sys.argv[2], "wb") as b:
    left = os.fstat(a.fileno()).st_size
    while left > 0:
        done = os.copy_file_range(a.fileno(), b.fileno(), left)
        if done == 0:
            break
        left -= done' "$1" "$2"
}

size=3145731
head -c $size /dev/urandom >"$scratch/src"
for server in with without; do
  echo "== cp inside the mount, the server $server COPY"
  if [ $server = with ]; then start_mount; else start_mount --no-copy; fi
  cp "$scratch/src" "$mnt/file" || fail "cp into the mount"
  uses_it=unknown
  if command -v strace >/dev/null && strace -f -o "$scratch/trace" -e trace=copy_file_range true 2>/dev/null; then
    strace -f -o "$scratch/trace" -e trace=copy_file_range cp "$mnt/file" "$mnt/by-cp" || fail "cp inside the mount"
    uses_it=no
    ! grep -q "copy_file_range(" "$scratch/trace" || uses_it=yes
  else
    cp "$mnt/file" "$mnt/by-cp" || fail "cp inside the mount"
  fi
  copy_file_range "$mnt/file" "$mnt/by-call" || fail "copy_file_range inside the mount"
  for copy in by-cp by-call; do cmp "$scratch/src" "$mnt/$copy" || fail "$copy differs from the file"; done
  if [ $server = with ]; then
    copies=by-call
    [ $uses_it = no ] && echo "(cp here reads and writes: no copy_file_range)"
    [ $uses_it = yes ] && copies="by-cp by-call"
    for copy in $copies; do
      grep -q "^server: COPY file $copy: $size bytes copied" "$log" || fail "no COPY at the server for $copy"
      if grep -q "^server: COMMIT .*: $copy of" "$log"; then fail "the bytes of $copy were written"; fi
    done
  else
    for copy in by-cp by-call; do
      grep -q "^server: COMMIT .*: $copy of $size bytes in place" "$log" || fail "$copy was not written"
    done
  fi
  stop_mount
done
echo "all copy tests passed"
