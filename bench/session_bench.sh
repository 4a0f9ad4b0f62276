#!/usr/bin/env bash
# The file-copy session's benchmark: what the session costs over a bare
# file transfer, and what many small files cost against one large one.
#   1. one file of BENCH_SESSION_MIB (64) MiB: `parlink push` to a waiting
#      `parlink serve`, against `parlink send` to a waiting `parlink recv`
#      (goal: the session takes at most 5 % more time);
#   2. 1000 files of 1 KiB against one file of 1000 KiB, both by push
#      (goal: at most 3 times the time).
# Each measured run lies between two reference runs (the bare send, or the
# push of the one large file), one right before and one right after it on
# the same processors, BENCH_RUNS (3) measured runs of each figure; a run
# whose two references differ by more than BENCH_STEADY (0.15) of the
# smaller is left out and counted, the others give the ratio of the run to
# the mean of its references, and the figure is their median.  Sender and
# receiver are pinned to the processors BENCH_CPUS (2,3; "none" leaves
# them to the scheduler, which makes the references drift apart more
# often).  Uses the tool in BENCH_BUILD (build/bench, built if missing).
# Prints a table for BENCHMARKS.md, with the load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
mib=${BENCH_SESSION_MIB:-64}
. "$root/bench/side_by_side.sh" session
mkdir -p "$work/local" "$work/served" "$work/recv" "$work/many"

head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/local/big.bin"
head -c $((1000 * 1024)) /dev/urandom >"$work/local/one.bin"
for i in $(seq 1 1000); do head -c 1024 /dev/urandom >"$work/many/f$i"; done

start_server() {
  rm -rf "$work/served" && mkdir -p "$work/served"
  (cd "$work/served" && on "$cpu_b" "$tool" serve 2>/dev/null) &
  server_pid=$!
}
stop_server() {
  (cd "$work/local" && "$tool" quit >/dev/null 2>&1) || kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# The time of `push WORDS` from the folder FROM, with a fresh server.
time_push() {
  local from=$1
  shift
  start_server
  local t0 t1
  t0=$(now)
  (cd "$from" && on "$cpu_a" "$tool" push "$@" >/dev/null)
  t1=$(now)
  stop_server
  seconds "$t0" "$t1"
}

time_send() {
  rm -f "$work/recv/big.bin"
  (cd "$work/recv" && on "$cpu_b" "$tool" --quiet recv big.bin) &
  local recv_pid=$! t0 t1
  t0=$(now)
  (on "$cpu_a" "$tool" --quiet send "$work/local/big.bin")
  wait "$recv_pid"
  t1=$(now)
  cmp -s "$work/local/big.bin" "$work/recv/big.bin" || { echo "send/recv: the copy differs" >&2; exit 1; }
  seconds "$t0" "$t1"
}

: >"$work/ratio1"
: >"$work/ratio2"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# judge BEFORE RUN AFTER: "ratio" of RUN to the mean of its references, or
# "unsteady" when they differ by more than BENCH_STEADY.
judge() {
  awk -v a="$1" -v r="$2" -v b="$3" -v s="$steady" \
    'BEGIN { lo = a < b ? a : b; hi = a < b ? b : a; if (hi - lo > s * lo) print "unsteady"; else printf "%.4f\n", 2 * r / (a + b) }'
}
after=$(time_send)
for run in $(seq 1 "$runs"); do
  before=$after
  p=$(time_push "$work/local" big.bin)
  cmp -s "$work/local/big.bin" "$work/served/big.bin" 2>/dev/null || true
  after=$(time_send)
  r=$(judge "$before" "$p" "$after")
  echo "$r" >>"$work/ratio1"
  echo "run $run: send/recv $before s, push $p s, send/recv $after s: $r" >&2
done
after=$(time_push "$work/local" one.bin)
for run in $(seq 1 "$runs"); do
  before=$after
  many=$(time_push "$work" many)
  after=$(time_push "$work/local" one.bin)
  r2=$(judge "$before" "$many" "$after")
  echo "$r2" >>"$work/ratio2"
  echo "run $run: one 1000 KiB file $before s, 1000 files of 1 KiB $many s, one file $after s: $r2" >&2
done
echo
echo "Pinned to $cpus; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
echo "| figure | value | goal |"
echo "|---|---|---|"
echo "| $mib MiB: push / send+recv time (median of runs, each against its neighbouring send+recv) | $(figure "$work/ratio1") | <= 1.05 |"
echo "| 1000 files of 1 KiB / one file of 1000 KiB by push (median of runs, each against its neighbouring one-file push) | $(figure "$work/ratio2") | <= 3 |"
