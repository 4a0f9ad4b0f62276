#!/usr/bin/env bash
# The mounted folder against the session commands, over a private
# simulated cable with `parlink serve` at its other end:
#   mount_bench.sh PARLINK [MIB]
# - cat of a MIB file (64 by default) from the mount, against parlink pull
#   of it, each between reference runs of pull just before and after;
# - cp of the file into the mount, against parlink push, likewise;
# - ls -lR of 1,000 files, cold (right after the mount) and warm;
# - the time a ls of the mount point takes while a copy into it runs.
# Prints one line per figure, with the load average.  BENCH_CPUS=A,B,C
# pins `parlink serve` to A, this end (pull, push, the mount) to B and the
# programs on the mount (cat, cp, ls) to C; unset or "none" leaves them to
# the scheduler, which now and then puts both ends of the cable on one
# processor and makes a transfer several times slower.  Run it on quiet
# processors.
set -euo pipefail
tool=$1
mib=${2:-64}
cpus=${BENCH_CPUS:-none}
# What each runs under: taskset for its processor, or nothing.
on_server=() on_client=() on_programs=()
if [ "$cpus" != none ]; then
  IFS=, read -r cpu_server cpu_client cpu_programs <<<"$cpus"
  on_server=(taskset -c "$cpu_server") on_client=(taskset -c "$cpu_client") on_programs=(taskset -c "$cpu_programs")
fi
scratch=$(mktemp -d)
export PARLINK_CABLE_DIR=$scratch/cable
mkdir -m 0700 "$PARLINK_CABLE_DIR"
mnt=$scratch/mnt
served=$scratch/served
mkdir "$mnt" "$served" "$scratch/here"
server=
cleanup() {
  fusermount3 -u -z "$mnt" 2>/dev/null || true
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
ratio() { echo "scale=3; $1 / $2" | bc; }
load() { echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"; }

"${on_server[@]}" "$tool" serve "$served" 2>"$scratch/serve.log" &
server=$!
for _ in $(seq 100); do grep -q serving "$scratch/serve.log" && break; sleep 0.1; done
mount_it() {
  "${on_client[@]}" "$tool" mount "$mnt" 2>>"$scratch/mount.log"
}
umount_it() {
  "$tool" umount "$mnt"
  for _ in $(seq 100); do pgrep -f "parlink mount $mnt" >/dev/null || break; sleep 0.1; done
}

echo "pinned (serve, this end, programs): $cpus $(load)"
head -c $((mib * 1048576)) /dev/urandom >"$served/big"
cp "$served/big" "$scratch/big"

pull() { rm -f "$scratch/here/big"; "${on_client[@]}" "$tool" --quiet pull --to "$scratch/here" big; }
ref1=$(seconds pull)
mount_it
cat_s=$(seconds "${on_programs[@]}" cat "$mnt/big")
umount_it
ref2=$(seconds pull)
echo "cat of $mib MiB from the mount: $cat_s s; pull before $ref1 s, after $ref2 s;" \
  "speed ratio (pull time / cat time) $(ratio "($ref1 + $ref2) / 2" "$cat_s") $(load)"

push() { "${on_client[@]}" "$tool" --quiet push --to in "$scratch/big"; rm -f "$served/in/big"; }
mkdir -p "$served/in"
ref1=$(seconds push)
mount_it
cp_s=$(seconds "${on_programs[@]}" cp "$scratch/big" "$mnt/in/big")
cmp "$scratch/big" "$served/in/big"
rm "$mnt/in/big"
umount_it
ref2=$(seconds push)
echo "cp of $mib MiB into the mount: $cp_s s; push before $ref1 s, after $ref2 s;" \
  "speed ratio (push time / cp time) $(ratio "($ref1 + $ref2) / 2" "$cp_s") $(load)"

mkdir -p "$served/many"
for d in $(seq 0 9); do
  mkdir "$served/many/d$d"
  for f in $(seq 0 99); do echo "$d $f" >"$served/many/d$d/f$f"; done
done
mount_it
cold=$(seconds "${on_programs[@]}" ls -lR "$mnt/many")
warm=$(seconds "${on_programs[@]}" ls -lR "$mnt/many")
echo "ls -lR of 1,000 files: cold $cold s, warm $warm s $(load)"

"${on_programs[@]}" cp "$scratch/big" "$mnt/in/copy" &
copy=$!
sleep 2
worst=0
all=
for _ in $(seq 10); do
  t=$(seconds "${on_programs[@]}" ls "$mnt")
  worst=$(echo "if ($t > $worst) $t else $worst" | bc)
  all="$all $t"
  # A spacing of its own each time, so that the ls does not keep in step
  # with the pieces of the copy and meet them always at the same point.
  sleep "0.$((RANDOM % 900 + 100))"
done
wait "$copy"
echo "ls of the mount point while a $mib MiB copy runs: the slowest of 10 took $worst s, all: ${all# } $(load)"
umount_it
