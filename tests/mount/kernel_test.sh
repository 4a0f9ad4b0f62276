#!/usr/bin/env bash
# The mount against the kernel:
#   kernel_test.sh memory MEMORY_MOUNT EXERCISER PARLINK
#   kernel_test.sh cable - EXERCISER PARLINK
# over the server in memory, or over a private simulated cable with
# `parlink serve` at its other end and `parlink mount --foreground` here:
# cp -a a tree in and out, diff -r, tar c from the mount, find and ls -lR,
# mv and rm -r, cp inside the mount (a copy at the serving end), a file
# written with dd in pieces at offsets, what programs rely on of POSIX (a
# temporary file unlinked while open, a name over 255 bytes and the log
# line of its error, nanosecond times, a folder's time after a change in
# it, rsync -a), the seeded random exerciser (1,000 steps), and `parlink
# umount` while a copy runs and a file is held open.
# Exit 77 (skipped) with one line where FUSE is not there.
set -euo pipefail
mode=$1
daemon=$2
exerciser=$3
tool=$4
. "$(dirname "$0")/private_cable.sh"
pid=
server=
cleanup() { end_mount "$pid" "$server"; }
trap cleanup EXIT
mkdir "$scratch/served"

start_cable_mount() {
  "$tool" serve "$scratch/served" 2>"$scratch/serve.log" &
  server=$!
  for _ in $(seq 100); do grep -q serving "$scratch/serve.log" && break; sleep 0.1; done
  "$tool" mount --foreground -v "$mnt" 2>"$scratch/daemon.log" &
  pid=$!
  for _ in $(seq 200); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q "refused the mount" "$scratch/daemon.log"; then
    echo "skipped: the kernel refuses FUSE mounts here: $(cat "$scratch/daemon.log")"
    exit 77
  fi
  echo "the mount did not start: $(cat "$scratch/daemon.log")"
  exit 1
}

start_memory_mount() {
  coproc MOUNTED { exec "$daemon" "$mnt" 2>"$scratch/daemon.log"; }
  pid=$MOUNTED_PID
  local line=
  if ! read -r -t 20 line <&"${MOUNTED[0]}" || [ "$line" != mounted ]; then
    if grep -q "refused the mount" "$scratch/daemon.log"; then
      echo "skipped: the kernel refuses FUSE mounts here: $(cat "$scratch/daemon.log")"
      exit 77
    fi
    echo "the mount did not start: $(cat "$scratch/daemon.log")"
    exit 1
  fi
}
if [ "$mode" = cable ]; then start_cable_mount; else start_memory_mount; fi

fail() { echo "FAILED: $*"; exit 1; }

# A tree of the usual kinds of files.
src=$scratch/src
mkdir -p "$src/empty" "$src/deep/er/still" "$src/with space" "$src/"$'caf\xc3\xa9'
: >"$src/zero"
printf x >"$src/one"
head -c 2024 /dev/urandom >"$src/deep/frame"
head -c 3145731 /dev/urandom >"$src/deep/er/big"
for i in $(seq 1 40); do echo "file $i" >"$src/deep/er/still/f$i"; done
echo "spaces" >"$src/with space/a b"
chmod 0751 "$src/one"
touch -d '2001-02-03 04:05:06' "$src/zero"

echo "== a text file written and read: compressed blocks both ways over the cable"
seq 1 300000 >"$scratch/text"
cp "$scratch/text" "$mnt/text" || fail "cp of a text file into the mount"
cmp "$scratch/text" "$mnt/text" || fail "the text file read back differs"
if [ "$mode" = cable ]; then
  cmp "$scratch/text" "$scratch/served/text" || fail "the served text file differs"
  grep -q "WRITE [0-9]*: [0-9]* compressed blocks" "$scratch/serve.log" || fail "no WRITE went compressed"
  # Written at the served end, so that the mount has nothing of it cached.
  cp "$scratch/text" "$scratch/served/text2"
  cmp "$scratch/text" "$mnt/text2" || fail "a text file read through the mount differs"
  grep -q "READ text2: [0-9]* compressed blocks" "$scratch/serve.log" || fail "no READ went compressed"
  rm "$mnt/text2"
fi
rm "$mnt/text"

echo "== cp -a in and out, diff -r"
cp -a "$src" "$mnt/tree" || fail "cp -a into the mount"
diff -r "$src" "$mnt/tree" || fail "diff -r after cp -a in"
if [ "$mode" = cable ]; then diff -r "$src" "$scratch/served/tree" || fail "the served folder differs after cp -a in"; fi
[ "$(stat -c %a "$mnt/tree/one")" = 751 ] || fail "mode not kept: $(stat -c %a "$mnt/tree/one")"
[ "$(stat -c %Y "$mnt/tree/zero")" = "$(stat -c %Y "$src/zero")" ] || fail "time not kept"
cp -a "$mnt/tree" "$scratch/back" || fail "cp -a out of the mount"
diff -r "$src" "$scratch/back" || fail "diff -r after cp -a out"

echo "== modes as given: chmod, mkdir -m, a file created with a mode; set-id refused"
# The serving end's mask (022) is not applied to a mode a program names.
# In a folder of their own, so that the tree's folder time stays for tar.
mkdir -m 0777 "$mnt/modes" || fail "mkdir -m 777"
[ "$(stat -c %a "$mnt/modes")" = 777 ] || fail "mkdir -m 777 gave $(stat -c %a "$mnt/modes")"
: >"$mnt/modes/chmod"
chmod 0666 "$mnt/modes/chmod" || fail "chmod 666"
[ "$(stat -c %a "$mnt/modes/chmod")" = 666 ] || fail "chmod 666 gave $(stat -c %a "$mnt/modes/chmod")"
(umask 0 && python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o777))' "$mnt/modes/made") ||
  fail "a file created with mode 0777"
[ "$(stat -c %a "$mnt/modes/made")" = 777 ] || fail "a file created with 0777 has $(stat -c %a "$mnt/modes/made")"
if chmod u+s "$mnt/modes/chmod" 2>"$scratch/chmod.err"; then fail "chmod u+s said it succeeded"; fi
grep -q "Operation not permitted" "$scratch/chmod.err" || fail "chmod u+s: $(cat "$scratch/chmod.err")"
rm -r "$mnt/modes" || fail "rm -r of the modes' folder"

echo "== tar c, find, ls -lR"
(cd "$mnt" && tar cf - tree) | (mkdir "$scratch/untar" && cd "$scratch/untar" && tar xf -) || fail "tar"
diff -r "$src" "$scratch/untar/tree" || fail "diff -r after tar"
[ "$(cd "$mnt/tree" && find . | sort)" = "$(cd "$src" && find . | sort)" ] || fail "find differs"
ls -lR "$mnt/tree" >/dev/null || fail "ls -lR"
[ "$(ls -lR "$mnt/tree" | grep -c '^-')" = "$(ls -lR "$src" | grep -c '^-')" ] || fail "ls -lR counts differ"

echo "== mv and rm -r"
mv "$mnt/tree/deep" "$mnt/tree/moved" || fail "mv of a folder"
[ -f "$mnt/tree/moved/er/big" ] && [ ! -e "$mnt/tree/deep" ] || fail "mv did not move"
cmp "$src/deep/er/big" "$mnt/tree/moved/er/big" || fail "content after mv"
mv "$mnt/tree/one" "$mnt/tree/uno" || fail "mv of a file"
rm -r "$mnt/tree/moved" || fail "rm -r"
[ ! -e "$mnt/tree/moved" ] || fail "rm -r left the folder"
rmdir "$mnt/tree/with space" 2>/dev/null && fail "rmdir of a full folder worked"
rm -r "$mnt/tree" || fail "rm -r of the tree"
[ -z "$(ls -A "$mnt")" ] || fail "the mount is not empty: $(ls -A "$mnt")"

echo "== cp inside the mount"
cp "$src/deep/er/big" "$mnt/inside" && cp "$mnt/inside" "$mnt/inside-copy" || fail "cp inside the mount"
cmp "$src/deep/er/big" "$mnt/inside-copy" || fail "the copy made inside the mount differs"
# Where cp used copy_file_range, the serving end made the copy: no COMMIT of it.
if [ "$mode" = cable ] && grep -q "COPY inside inside-copy" "$scratch/serve.log"; then
  if grep -q "inside-copy of" "$scratch/serve.log"; then fail "the copy's bytes crossed the cable"; fi
  cmp "$src/deep/er/big" "$scratch/served/inside-copy" || fail "the served copy differs"
fi
rm "$mnt/inside" "$mnt/inside-copy"

echo "== dd in pieces at offsets"
ref=$scratch/pieces
head -c 1000000 /dev/urandom >"$scratch/random"
for piece in "0 300" "700 300" "300 400" "950 50"; do
  set -- $piece
  for target in "$ref" "$mnt/pieces"; do
    dd if="$scratch/random" of="$target" bs=1000 skip="$1" seek="$1" count="$2" conv=notrunc status=none ||
      fail "dd at $1"
  done
done
cmp "$ref" "$mnt/pieces" || fail "the file written with dd differs"
dd if="$mnt/pieces" bs=4096 skip=100 count=10 status=none | cmp - <(dd if="$ref" bs=4096 skip=100 count=10 status=none) ||
  fail "a ranged dd read differs"
rm "$mnt/pieces"

echo "== POSIX behaviour that programs rely on"
python3 - "$mnt" <<'PY' || fail "a file unlinked while open"
import os, sys, tempfile
with tempfile.TemporaryFile(dir=sys.argv[1]) as f:
    f.write(b'x' * 300000)
    f.seek(0)
    assert len(f.read()) == 300000 and os.fstat(f.fileno()).st_size == 300000
    assert os.fstat(f.fileno()).st_nlink == 0
    assert os.listdir(sys.argv[1]) == [], os.listdir(sys.argv[1])
PY
[ -z "$(ls -A "$mnt")" ] || fail "a hidden name is left or shown: $(ls -A "$mnt")"
long=$(printf 'n%.0s' $(seq 256))
if : 2>/dev/null >"$mnt/$long"; then fail "a 256-byte name was made"; fi
[ "$(: 2>&1 >"$mnt/$long" | grep -c 'File name too long')" = 1 ] || fail "a 256-byte name is not ENAMETOOLONG"
grep -q "of inode 1 name \"$long\": File name too long (ENAMETOOLONG)" "$scratch/daemon.log" ||
  fail "no log line for the error"
touch -d '2001-02-03 04:05:06.123456789' "$mnt/stamped"
[ "$(stat -c %y "$mnt/stamped")" = "$(touch -d '2001-02-03 04:05:06.123456789' "$scratch/stamp" && stat -c %y "$scratch/stamp")" ] ||
  fail "the time set is not kept to the nanosecond: $(stat -c %y "$mnt/stamped")"
rm "$mnt/stamped"
if [ "$mode" = cable ]; then
  grep -q "access times are not kept" "$scratch/daemon.log" || fail "the mount did not say that it keeps no atime"
  mkdir "$mnt/folder"
  touch -d '2001-02-03 04:05:06' "$mnt/folder"
  stat -c %Y "$mnt/folder" >/dev/null
  echo inside >"$mnt/folder/file"
  [ "$(stat -c %y "$mnt/folder")" = "$(stat -c %y "$scratch/served/folder")" ] ||
    fail "the folder's time is not the served one after a change in it"
  [ "$(stat -c %y "$mnt/folder/file")" = "$(stat -c %y "$scratch/served/folder/file")" ] ||
    fail "a written file's time differs from the served one"
  rm -r "$mnt/folder"
  touch -d '2003-03-03 03:03:03.3' "$src"
  rsync -a "$src/" "$mnt/synced/" || fail "rsync -a"
  [ "$(cd "$src" && find . -exec stat -c '%n %y %a' {} + | sort)" = \
    "$(cd "$mnt/synced" && find . -exec stat -c '%n %y %a' {} + | sort)" ] || fail "rsync -a left other times or modes"
  [ -z "$(rsync -ai "$src/" "$mnt/synced/")" ] || fail "a second rsync -a found changes"
  rm -r "$mnt/synced"
fi

echo "== the random exerciser"
mkdir "$mnt/ex" "$scratch/ex"
python3 "$exerciser" "$mnt/ex" "$scratch/ex" 1000 1 || fail "the exerciser found a difference"
rm -r "$mnt/ex"

echo "== parlink umount while a copy runs and a file is open"
echo "held open" >"$mnt/held"
exec 3<"$mnt/held"
large=67108864
[ "$mode" != cable ] || large=8388608
head -c $large /dev/zero >"$scratch/large"
cp "$scratch/large" "$mnt/large" 2>/dev/null &
copy=$!
sleep 0.3
"$tool" umount "$mnt" || fail "parlink umount"
if mountpoint -q "$mnt"; then fail "still mounted after parlink umount"; fi
[ "$mode" = cable ] || kill -TERM "$pid" 2>/dev/null || true  # parlink umount ends a parlink mount
waited=0
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.1
  waited=$((waited + 1))
  [ $waited -lt 150 ] || fail "the mount did not end within 15 s of its unmount"
done
pid=
wait "$copy" 2>/dev/null || true
if cat <&3 >/dev/null 2>&1; then fail "a file held open could still be read after the unmount"; fi
exec 3<&-
echo "all mount tests passed"
