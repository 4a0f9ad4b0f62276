#!/usr/bin/env bash
# Changed-parts-only transfers: a re-push of a file the server already has.
#   1. a file of BENCH_DELTA_MIB (64) MiB of random bytes, changed in 64
#      places of 1 KiB spread over it: the default push (a delta) against a
#      push of the same with --whole-file; the bytes on the cable (the
#      signature and the delta, as the server's log counts them, and their
#      frame headers) as a share of the file (goal: at most 3 %), and the
#      time (goal: at most 0.1 of the whole push);
#   2. a file with nothing in common with the server's: the default push
#      (which asks for the signature, finds the delta not smaller and sends
#      the file whole) against --whole-file (goal: at most 5 % slower).
# Each measured run lies between two --whole-file pushes of the same file
# onto the same old file, one right before and one right after it on the
# same processors, BENCH_RUNS (3) measured runs of each figure; a run whose
# two references differ by more than BENCH_STEADY (0.15) of the smaller is
# left out and counted, the others give the ratio of the run to the mean
# of its references, and the figure is their median.  Sender and receiver
# are pinned to BENCH_CPUS (2,3; "none" leaves them to the scheduler).
# Uses the tool in BENCH_BUILD (build/bench, built if missing).  Prints a
# table for BENCHMARKS.md, with the load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
mib=${BENCH_DELTA_MIB:-64}
. "$root/bench/side_by_side.sh" delta
mkdir -p "$work/changed" "$work/other" "$work/served"

size=$((mib * 1024 * 1024))
head -c "$size" /dev/urandom >"$work/old.bin"
cp "$work/old.bin" "$work/changed/f.bin"
# 64 changes of 1 KiB, one in each 64th of the file, at an odd offset in it.
for i in $(seq 0 63); do
  head -c 1024 /dev/urandom | dd of="$work/changed/f.bin" bs=1 seek=$((i * size / 64 + 4099 * (i + 1))) conv=notrunc status=none
done
head -c "$size" /dev/urandom >"$work/other/f.bin"

# The time of `push WORDS` of FOLDER/f.bin onto a fresh server holding the
# old file; the server's log in $work/log.
time_push() {
  local from=$1
  shift
  rm -rf "$work/served" && mkdir -p "$work/served" && cp "$work/old.bin" "$work/served/f.bin"
  (cd "$work/served" && on "$cpu_b" "$tool" serve 2>"$work/log") &
  server_pid=$!
  local t0 t1
  t0=$(now)
  (cd "$from" && on "$cpu_a" "$tool" --quiet push "$@" f.bin >/dev/null)
  t1=$(now)
  (cd "$from" && "$tool" quit >/dev/null 2>&1) || kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  cmp -s "$from/f.bin" "$work/served/f.bin" || { echo "push $*: the copy differs" >&2; exit 1; }
  seconds "$t0" "$t1"
}
# The payload bytes of the signature and the delta in the last server log,
# with a 24-byte header for each frame of 2024 bytes.
cable_bytes() {
  awk '/bytes of signature of/ { for (i = 1; i <= NF; i++) if ($(i+1) == "bytes" && $(i+2) == "of" && $(i+3) == "signature") s = $i }
       /built from .* bytes of delta/ { for (i = 1; i <= NF; i++) if ($(i+1) == "bytes" && $(i+2) == "of" && $(i+3) == "delta") d = $i }
       END { t = s + d; printf "%d %d %d\n", s, d, t + 24 * int((s + 2023) / 2024) + 24 * int((d + 2023) / 2024) }' "$work/log"
}
judge() {
  awk -v a="$1" -v r="$2" -v b="$3" -v s="$steady" \
    'BEGIN { lo = a < b ? a : b; hi = a < b ? b : a; if (hi - lo > s * lo) print "unsteady"; else printf "%.4f\n", 2 * r / (a + b) }'
}
: >"$work/ratio1"
: >"$work/ratio2"
: >"$work/share"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
after=$(time_push "$work/changed" --whole-file)
for run in $(seq 1 "$runs"); do
  before=$after
  d=$(time_push "$work/changed")
  read -r sig delta total < <(cable_bytes)
  grep -q "built from" "$work/log" || { echo "the re-push went whole" >&2; exit 1; }
  after=$(time_push "$work/changed" --whole-file)
  r=$(judge "$before" "$d" "$after")
  echo "$r" >>"$work/ratio1"
  awk -v t="$total" -v n="$size" 'BEGIN { printf "%.5f\n", t / n }' >>"$work/share"
  echo "run $run: whole $before s, delta $d s ($sig B signature, $delta B delta, $total B on the cable), whole $after s: $r" >&2
done
after=$(time_push "$work/other" --whole-file)
for run in $(seq 1 "$runs"); do
  before=$after
  o=$(time_push "$work/other")
  after=$(time_push "$work/other" --whole-file)
  r2=$(judge "$before" "$o" "$after")
  echo "$r2" >>"$work/ratio2"
  echo "run $run: whole $before s, default $o s, whole $after s: $r2" >&2
done
echo
echo "Pinned to $cpus; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
echo "| figure | value | goal |"
echo "|---|---|---|"
echo "| $mib MiB with 64 changes of 1 KiB: bytes on the cable / file size (median) | $(median <"$work/share") | <= 0.03 |"
echo "| the same: re-push time / --whole-file push time (median of runs, each against its neighbouring whole pushes) | $(figure "$work/ratio1") | <= 0.1 |"
echo "| $mib MiB with nothing in common: default push / --whole-file push time | $(figure "$work/ratio2") | <= 1.05 |"
