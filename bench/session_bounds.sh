#!/usr/bin/env bash
# The file-copy session against a hostile or large load, on the tool in
# BENCH_BUILD (build/bench, built with the benchmarks if missing), or on
# BENCH_TOOL and BENCH_PEER to measure another build (an older commit):
#   1. `parlink serve`'s resident size before and after a client that
#      floods it with BENCH_FLOOD (5000) frames of 2048 bytes while it sums
#      a 2000 GB sparse file (bench_hostile_peer flood);
#   2. the keep-alives of that sum of a 40 GB sparse file, as the client
#      sees them (bench_hostile_peer gaps): the longest gap, and how many
#      passed 500 ms;
#   3. the processor time of a `parlink pull` while it waits 15 s for the
#      reply to its GET of a 40 GB sparse file (goal: at most 1 %; the
#      pull needs that much free space);
#   4. `parlink ls` of a folder of BENCH_NAMES (100000) names against a
#      `parlink send` of as many bytes as the listing's entry lines, one
#      right before and one right after each of BENCH_RUNS (6) listings
#      on a cable of its own; a round whose references differ by more
#      than 15 % of the smaller is left out (goal: at most 2 times);
#   5. `parlink mount`'s resident size while `ls` lists its top against a
#      server whose every LIST page holds 1000 new names and MORE 1
#      (bench_hostile_peer listing), for BENCH_WAIT (120) s at most;
#   6. `parlink pull`'s resident size while it plans a tree whose every
#      folder holds 999 files and a folder, without end (bench_hostile_peer
#      tree), for BENCH_WAIT s at most, stopped past 8 GB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
if [ -z "${BENCH_TOOL:-}" ] && [ ! -x "$build/bench/bench_hostile_peer" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF -DPARLINK_BENCH=ON >/dev/null
  cmake --build "$build" --target parlink_tool bench_hostile_peer >/dev/null
fi
tool=${BENCH_TOOL:-$build/tools/parlink}
peer=${BENCH_PEER:-$build/bench/bench_hostile_peer}
flood=${BENCH_FLOOD:-5000}
names=${BENCH_NAMES:-100000}
runs=${BENCH_RUNS:-6}
wait_s=${BENCH_WAIT:-120}
work=$(mktemp -d "${TMPDIR:-/tmp}/parlink-bounds-bench.XXXXXX")
server_pid=
finish() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/cable" "$work/cable2" "$work/served/big" "$work/local" "$work/recv"
chmod 700 "$work/cable" "$work/cable2"
export PARLINK_CABLE_DIR="$work/cable"
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_server() {
  (cd "$work/served" && exec "$tool" serve >"$work/serve.log" 2>&1) &
  server_pid=$!
  sleep 0.5
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
kib() { awk -v f="$2" '$1 == f ":" { print $2 }' "/proc/$1/status"; }

truncate -s 2000G "$work/served/huge"
start_server
before=$(kib "$server_pid" VmRSS)
"$peer" flood "$flood" >/dev/null
echo "1. flood of $flood frames: serve's resident size $before kB before, $(kib "$server_pid" VmRSS) kB after (peak $(kib "$server_pid" VmHWM) kB)"
stop_server

truncate -s 40G "$work/served/huge"
start_server
echo "2. the sum of 40 GB: $("$peer" gaps)"
stop_server

# 40 GB: the pull checks its free space before GET, and the sum of it
# takes about 20 s here.
truncate -s 40G "$work/served/huge"
start_server
(cd "$work/local" && exec "$tool" -q pull huge >/dev/null 2>&1) &
client=$!
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$client/stat"; }
a=$(ticks)
sleep 15
b=$(ticks)
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
echo "3. a client waiting 15 s for a reply: $(awk -v t=$((b - a)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f %%", 100 * t / hz / 15 }') of a processor"
stop_server
rm -f "$work/served/huge"

bytes=$(python3 - "$work/served/big" "$names" "$work/listing.bin" <<'PY'
import os, sys
folder, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count):
    open(os.path.join(folder, "file-%07d" % i), "w").close()
total = 0
for name in os.listdir(folder):
    st = os.lstat(os.path.join(folder, name))
    total += len("f 0 %d.%09d %04o %s\n" % (st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, st.st_mode & 0o777, name))
with open(out, "wb") as f:
    f.write(os.urandom(total))
print(total)
PY
)
start_server
send_once() {
  (cd "$work/recv" && PARLINK_CABLE_DIR="$work/cable2" exec "$tool" -q recv got.bin >/dev/null 2>&1) &
  local receiver=$! t0 t1
  sleep 0.3
  t0=$(now)
  PARLINK_CABLE_DIR="$work/cable2" "$tool" -q send "$work/listing.bin" >/dev/null
  t1=$(now)
  wait "$receiver"
  rm -f "$work/recv/got.bin"
  seconds "$t0" "$t1"
}
echo "4. ls of $names names ($bytes bytes of entry lines) against send of $bytes bytes:"
ratios=()
for round in $(seq 1 "$runs"); do
  r1=$(send_once)
  t0=$(now)
  "$tool" -q ls big >/dev/null
  t1=$(now)
  r2=$(send_once)
  line=$(awk -v l="$(seconds "$t0" "$t1")" -v a="$r1" -v b="$r2" 'BEGIN {
    lo = a < b ? a : b; d = a > b ? a - b : b - a
    printf "   round %d: send %.3f s, ls %.3f s, send %.3f s: ", '"$round"', a, l, b
    if (d > 0.15 * lo) print "unsteady"; else printf "%.2f\n", l / ((a + b) / 2) }')
  echo "$line"
  case $line in *unsteady) ;; *) ratios+=("${line##*: }") ;; esac
done
if [ ${#ratios[@]} -gt 0 ]; then
  echo "   median ratio $(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }') (${#ratios[@]} rounds, $((runs - ${#ratios[@]})) left out); load average $(cut -d' ' -f1-3 /proc/loadavg)"
fi
stop_server

# watch PID UNTIL SECONDS LIMIT_KB: the resident size of PID while UNTIL
# runs (SECONDS at most, or until PID's size passes LIMIT_KB).
watch() {
  local pid=$1 until=$2 first rss=0 peak=0 t0 ended
  first=$(kib "$pid" VmRSS)
  t0=$(now)
  for _ in $(seq 1 "$3"); do
    sleep 1
    [ -d "/proc/$until" ] || break
    rss=$(kib "$pid" VmRSS) peak=$(kib "$pid" VmHWM)
    [ "${rss:-0}" -gt "$4" ] && break
  done
  ended="ended after $(seconds "$t0" "$(now)") s"
  [ -d "/proc/$until" ] && ended="still running after $(seconds "$t0" "$(now)") s"
  echo "$ended; resident size $first kB at the start, $rss kB at the end, peak $peak kB"
}
export PARLINK_CABLE_DIR="$work/cable"
if command -v fusermount3 >/dev/null && [ -e /dev/fuse ]; then
  mkdir -p "$work/mnt"
  "$peer" listing >/dev/null 2>&1 &
  hostile=$!
  sleep 0.5
  "$tool" --foreground mount "$work/mnt" >"$work/mount.log" 2>&1 &
  mounter=$!
  for _ in $(seq 1 100); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  ls "$work/mnt" >/dev/null 2>"$work/ls.err" &
  lister=$!
  echo "5. the endless listing at the mount: ls $(watch "$mounter" "$lister" "$wait_s" 4000000) (the mount's); $(head -c 120 "$work/ls.err")"
  kill "$lister" 2>/dev/null || true
  "$tool" umount "$work/mnt" >/dev/null 2>&1 || fusermount3 -u "$work/mnt" 2>/dev/null || true
  wait "$mounter" 2>/dev/null || true
  kill "$hostile" 2>/dev/null || true
  wait "$hostile" 2>/dev/null || true
else
  echo "5. the endless listing at the mount: no FUSE here, not measured"
fi
"$peer" tree >/dev/null 2>&1 &
hostile=$!
sleep 0.5
mkdir -p "$work/pulled"
(cd "$work/pulled" && exec "$tool" -q pull t >/dev/null 2>"$work/pull.err") &
puller=$!
sleep 0.3
echo "6. the deep wide tree at a pull: pull $(watch "$puller" "$puller" "$wait_s" 8000000); $(head -c 160 "$work/pull.err")"
kill "$puller" 2>/dev/null || true
wait "$puller" 2>/dev/null || true
kill "$hostile" 2>/dev/null || true
wait "$hostile" 2>/dev/null || true
