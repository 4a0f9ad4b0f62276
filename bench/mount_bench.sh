#!/usr/bin/env bash
# The mounted folder against the session commands, over a private
# simulated cable with `parlink serve` at its other end:
#   mount_bench.sh PARLINK [MIB]
# - cat of a MIB file (64 by default) from the mount, against parlink pull
#   of it, each run between reference runs of pull just before and after;
# - cp of the file into the mount, against parlink push, likewise;
# - ls -lR of 1,000 files, cold (right after the mount) and warm;
# - the time a ls -l of a 20-file folder takes while a cat from the
#   mount runs, and while a cp into it runs (10 samples each).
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

# figure NAME REFERENCE MEASURE: BENCH_RUNS (1) runs of MEASURE (on the
# mount), each between two runs of REFERENCE (the command, the mount
# ended) on the same processors; a run whose references differ by more
# than BENCH_STEADY (0.15) of the smaller is left out and counted, the
# others give the ratio of their references' mean time to the run's, and
# the figure is the median of those.
runs=${BENCH_RUNS:-1}
steady=${BENCH_STEADY:-0.15}
figure() {
  local name=$1 reference=$2 measure=$3 before after took kept=() out=0 i
  before=$(seconds "$reference")
  for i in $(seq "$runs"); do
    mount_it
    took=$(seconds "$measure")
    umount_it
    after=$(seconds "$reference")
    local r
    r=$(ratio "($before + $after) / 2" "$took")
    local low=$before high=$after
    if [ "$(echo "$low > $high" | bc)" = 1 ]; then low=$after high=$before; fi
    if [ "$(echo "($high - $low) > $steady * $low" | bc)" = 1 ]; then
      out=$((out + 1))
      echo "  $name run $i: $took s; references $before s, $after s: left out (they differ by more than $steady) $(load)"
    else
      kept+=("$r")
      echo "  $name run $i: $took s; references $before s, $after s; ratio $r $(load)"
    fi
    before=$after
  done
  if [ ${#kept[@]} -eq 0 ]; then
    echo "$name: no steady run ($out left out)"
  else
    echo "$name: ratio (reference time / mount time) $(printf '%s\n' "${kept[@]}" | sort -n |
      awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')" \
      "(median of ${#kept[@]} runs, $out left out) $(load)"
  fi
}

pull() { rm -f "$scratch/here/big"; "${on_client[@]}" "$tool" --quiet pull --to "$scratch/here" big; }
cat_big() { "${on_programs[@]}" cat "$mnt/big"; }
figure "cat of $mib MiB from the mount, against pull" pull cat_big

push() { "${on_client[@]}" "$tool" --quiet push --to in "$scratch/big"; rm -f "$served/in/big"; }
cp_big() {
  "${on_programs[@]}" cp "$scratch/big" "$mnt/in/big"
  cmp -s "$scratch/big" "$served/in/big" || touch "$scratch/differs"
  rm "$mnt/in/big"
}
mkdir -p "$served/in"
figure "cp of $mib MiB into the mount, against push" push cp_big
[ ! -e "$scratch/differs" ] || { echo "FAILED: a file copied into the mount differs at the other end"; exit 1; }

mkdir -p "$served/many"
for d in $(seq 0 9); do
  mkdir "$served/many/d$d"
  for f in $(seq 0 99); do echo "$d $f" >"$served/many/d$d/f$f"; done
done
mount_it
cold=$(seconds "${on_programs[@]}" ls -lR "$mnt/many")
warm=$(seconds "${on_programs[@]}" ls -lR "$mnt/many")
echo "ls -lR of 1,000 files: cold $cold s, warm $warm s $(load)"

# ls -l of a 20-file folder while the copy runs the other way or this
# way: 10 samples, each spaced on its own, so that the ls does not keep in
# step with the pieces of the copy and meet them always at the same point.
mkdir -p "$served/twenty"
for f in $(seq 1 20); do echo "$f" >"$served/twenty/f$f"; done
samples_during() {
  local name=$1 worst=0 all= t
  shift
  "$@" &
  local copy=$!
  sleep 2
  for _ in $(seq 10); do
    t=$(seconds "${on_programs[@]}" ls -l "$mnt/twenty")
    worst=$(echo "if ($t > $worst) $t else $worst" | bc)
    all="$all $t"
    sleep "0.$((RANDOM % 900 + 100))"
  done
  wait "$copy"
  echo "ls -l of 20 files during a $mib MiB $name: the slowest of 10 took $worst s, all: ${all# } $(load)"
}
cat_quiet() { "${on_programs[@]}" cat "$mnt/big" >/dev/null; }
samples_during cat cat_quiet
samples_during cp "${on_programs[@]}" cp "$scratch/big" "$mnt/in/copy"
umount_it
