#!/usr/bin/env bash
# The compression benchmark of session version 3, over the simulated cable:
#   1. a tree of the mix users copy (C headers from /usr/include, this
#      project's sources, programs from /usr/bin, files compressed already
#      from /usr/share/doc), BENCH_TREE_MIB (24) MiB in all: a push with
#      --compress=auto against --compress=off, and a pull likewise (goal:
#      time(off) / time(auto) at least 0.8 times the tree's zstd level-3
#      ratio, its size over its files' compressed sizes, measured here);
#   2. BENCH_RANDOM_MIB (64) MiB of random bytes pushed with auto against off
#      (goal: at most 3 % slower).
# Each auto run lies between two runs with off, one right before and one
# right after it on the same pinned processors (BENCH_CPUS, 2,3), BENCH_RUNS
# (3) runs of each; a run whose two references differ by more than
# BENCH_STEADY (0.15) of the smaller is left out and counted.  Every copy is
# compared byte for byte.  Prints a table for BENCHMARKS.md, with the load
# average.  Uses the tool in BENCH_BUILD (build/bench, built if missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
tree_mib=${BENCH_TREE_MIB:-24}
random_mib=${BENCH_RANDOM_MIB:-64}
. "$root/bench/side_by_side.sh" compress
mkdir -p "$work/local/tree" "$work/local/rand" "$work/served"

# take FROM-FOLDER PATTERN SHARE-MIB DEST: regular files from a folder up
# to a share of the tree.
take() {
  local from=$1 pattern=$2 share=$(($3 * 1024 * 1024)) dest=$4 got=0 size
  mkdir -p "$dest"
  while IFS= read -r -d '' f; do
    size=$(stat -c %s "$f")
    [ $((got + size)) -le "$share" ] || continue
    cp "$f" "$dest/$(echo "${f#"$from"/}" | tr / _)" 2>/dev/null && got=$((got + size))
    [ "$got" -lt "$share" ] || break
  done < <(find "$from" -type f -name "$pattern" -print0 2>/dev/null | sort -z)
}
quarter=$((tree_mib / 4))
take /usr/include '*.h' $((quarter * 2)) "$work/local/tree/headers"
take "$root" '*.cpp' $((quarter / 2 > 0 ? quarter / 2 : 1)) "$work/local/tree/sources"
take /usr/bin '*' "$quarter" "$work/local/tree/bin"
take /usr/share/doc '*.gz' $((quarter / 2 > 0 ? quarter / 2 : 1)) "$work/local/tree/compressed"
head -c $((random_mib * 1024 * 1024)) /dev/urandom >"$work/local/rand/random.bin"
tree_bytes=$(find "$work/local/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
packed_bytes=$(find "$work/local/tree" -type f -exec sh -c 'zstd -3 -c -q "$1" | wc -c' _ {} \; | awk '{ s += $1 } END { print s }')
zstd_ratio=$(awk -v a="$tree_bytes" -v b="$packed_bytes" 'BEGIN { printf "%.2f", a / b }')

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
# time_push SETTING WHAT: a push of local/WHAT with --compress=SETTING to a
# fresh server, checked.
time_push() {
  start_server
  local t0 t1
  t0=$(now)
  (cd "$work/local" && on "$cpu_a" "$tool" push --compress="$1" "$2" >"$work/push.out")
  t1=$(now)
  stop_server
  diff -r "$work/local/$2" "$work/served/$2" >/dev/null || { echo "push $1 $2: the copy differs" >&2; exit 1; }
  seconds "$t0" "$t1"
}
# time_pull SETTING: a pull of the tree from a server that has it.
time_pull() {
  rm -rf "$work/served" "$work/back" && mkdir -p "$work/back" && cp -a "$work/local/tree" "$work/served-tree"
  mkdir -p "$work/served" && mv "$work/served-tree" "$work/served/tree"
  (cd "$work/served" && on "$cpu_b" "$tool" serve 2>/dev/null) &
  server_pid=$!
  local t0 t1
  t0=$(now)
  (cd "$work/back" && on "$cpu_a" "$tool" pull --compress="$1" tree >"$work/pull.out")
  t1=$(now)
  stop_server
  diff -r "$work/local/tree" "$work/back/tree" >/dev/null || { echo "pull $1: the copy differs" >&2; exit 1; }
  seconds "$t0" "$t1"
}
# judge BEFORE RUN AFTER: the mean of the references over RUN (off over
# auto), or "unsteady".
judge() {
  awk -v a="$1" -v r="$2" -v b="$3" -v s="$steady" \
    'BEGIN { lo = a < b ? a : b; hi = a < b ? b : a; if (hi - lo > s * lo) print "unsteady"; else printf "%.4f\n", (a + b) / (2 * r) }'
}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# measure NAME COMMAND...: runs of COMMAND auto between COMMAND off.
measure() {
  local name=$1 run before after value r
  shift
  : >"$work/$name"
  after=$("$@" off)
  for run in $(seq 1 "$runs"); do
    before=$after
    value=$("$@" auto)
    after=$("$@" off)
    r=$(judge "$before" "$value" "$after")
    echo "$r" >>"$work/$name"
    echo "$name run $run: off $before s, auto $value s, off $after s: $r" >&2
  done
}
push_tree() { time_push "$1" tree; }
push_random() { time_push "$1" rand; }
measure push push_tree
measure pull time_pull
measure random push_random
echo
echo "Pinned to $cpus; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo "The tree: $tree_bytes bytes in $(find "$work/local/tree" -type f | wc -l) files; zstd -3 of each file: $packed_bytes bytes, ratio $zstd_ratio."
echo
echo "| figure | value | goal |"
echo "|---|---|---|"
echo "| push of the tree: time with off / time with auto | $(figure "$work/push") | >= 0.8 x $zstd_ratio = $(awk -v z="$zstd_ratio" 'BEGIN { printf "%.2f", 0.8 * z }') |"
echo "| pull of the tree: time with off / time with auto | $(figure "$work/pull") | >= $(awk -v z="$zstd_ratio" 'BEGIN { printf "%.2f", 0.8 * z }') |"
echo "| $random_mib MiB random: time with off / time with auto | $(figure "$work/random") | >= 0.97 (at most 3 % slower) |"
