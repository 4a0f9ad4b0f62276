#!/usr/bin/env bash
# The monitor's benchmark: does `parlink monitor` see a whole exchange that
# starts with no pause, and what does it cost while no end is attached?
#   1. BENCH_MONITOR_RUNS (20) runs on a fresh cable each: the monitor is
#      started first and, once it watches, `parlink get` and at once
#      `parlink put abc`; a run counts when its trace holds the frame's
#      opening handshake (the sender's 5 and 10, the receiver's 3 and 12,
#      as their first codes) and its closing one (the sender's 9 and 15,
#      the receiver's 1, as their last codes).  Goal: at least 19 of 20.
#   2. The monitor's user + system time over BENCH_IDLE_S (10) s on a cable
#      that no end is attached to (wait4's figures, bench_cpu_time).
#      Goal: at most 0.5 % of the time.  Its reference, run the same way
#      just before and after it on the same processor: bench_watch_floor,
#      the cable's wait for an end in a bare loop (the least a watcher that
#      keeps the rule can cost on this machine).
# The monitor, get and put run pinned to the three processors of
# BENCH_MONITOR_CPUS (default 12,13,14 on a machine with 15 or more, else
# the last three; "none" leaves them to the scheduler).  Uses the tool and
# bench_cpu_time of BENCH_BUILD (build/bench, built if missing).  Prints
# the load average and a table; with --rows, only the table's rows as
# "figure|value|goal|verdict" lines (for scripts/bench.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_MONITOR_RUNS:-20}
idle_s=${BENCH_IDLE_S:-10}
rows_only=false
[ "${1:-}" = --rows ] && rows_only=true
processors=$(nproc)
if [ -n "${BENCH_MONITOR_CPUS:-}" ]; then
  cpus=$BENCH_MONITOR_CPUS
elif [ "$processors" -ge 15 ]; then
  cpus=12,13,14
elif [ "$processors" -ge 3 ]; then
  cpus=$((processors - 3)),$((processors - 2)),$((processors - 1))
else
  cpus=none
fi
IFS=, read -r cpu_monitor cpu_get cpu_put _ <<<"$cpus,,,"
# on CPU COMMAND...: becomes COMMAND pinned to CPU (call it in a subshell).
on() {
  local cpu=$1
  shift
  if [ "$cpus" = none ]; then exec "$@"; else exec taskset -c "$cpu" "$@"; fi
}
build=${BENCH_BUILD:-$root/build/bench}
if [ ! -x "$build/tools/parlink" ] || [ ! -x "$build/bench/bench_cpu_time" ] || [ ! -x "$build/bench/bench_watch_floor" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF -DPARLINK_BENCH=ON >/dev/null
  cmake --build "$build" --target parlink_tool bench_cpu_time bench_watch_floor >/dev/null
fi
tool="$build/tools/parlink"
work=$(mktemp -d "${TMPDIR:-/tmp}/parlink-monitor-bench.XXXXXX")
monitor_pid=
finish() {
  [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# handshakes TRACE: "yes" when one end's first codes are 5, 10 and its last
# 9, 15 and the other end's first 3, 12 and its last 1 (codes 0, at rest,
# left out), else what each end showed.
handshakes() {
  python3 - "$1" <<'EOF'
import sys
ids, names, level, seq = {}, [], {}, []
timed = False
for line in open(sys.argv[1]):
    w = line.split()
    if not w:
        continue
    if w[0] == "$var":
        ids[w[3]] = w[4]
    elif w[0].startswith("#"):
        if timed:
            seq.append(dict(level))
        timed = True
    elif w[0][0] in "01" and w[0][1:] in ids:
        level[ids[w[0][1:]]] = int(w[0][0])
if timed:
    seq.append(dict(level))
def codes(end):
    out = []
    for s in seq:
        code = sum(s.get("e%d_d%d" % (end, b), 0) << b for b in range(4))
        if code != 0 and (not out or out[-1] != code):
            out.append(code)
    return out
a, b = codes(0), codes(1)
def sender(c): return c[:2] == [5, 10] and c[-2:] == [9, 15]
def receiver(c): return c[:2] == [3, 12] and c[-1:] == [1]
ok = (sender(a) and receiver(b)) or (sender(b) and receiver(a))
print("yes" if ok else "no: e0 %s, e1 %s" % (a[:3] + ["..."] + a[-3:], b[:3] + ["..."] + b[-3:]))
EOF
}

# ---- 1: an exchange with no pause, monitor started first -------------------------
seen=0
for run in $(seq "$runs"); do
  dir="$work/run$run"
  mkdir -p "$dir"
  export PARLINK_CABLE_DIR="$dir/cable"
  (on "$cpu_monitor" "$tool" --vcd "$dir/trace.vcd" monitor >"$dir/monitor.out" 2>"$dir/monitor.err") &
  monitor_pid=$!
  for _ in $(seq 500); do
    grep -q '^parlink: watching' "$dir/monitor.err" && break
    sleep 0.01
  done
  (on "$cpu_get" "$tool" --timeout 5 get >"$dir/get.out" 2>"$dir/get.err") &
  get_pid=$!
  (on "$cpu_put" "$tool" --timeout 5 put abc 2>"$dir/put.err") || true
  wait "$get_pid" || true
  kill -INT "$monitor_pid"
  wait "$monitor_pid" || true
  monitor_pid=
  verdict=$(handshakes "$dir/trace.vcd")
  if [ "$verdict" = yes ] && [ "$(cat "$dir/get.out")" = abc ]; then
    seen=$((seen + 1))
  elif ! $rows_only; then
    echo "run $run: $(cat "$dir/monitor.out") $verdict; get said: $(cat "$dir/get.out" "$dir/get.err" | tr '\n' ' ')" >&2
  fi
done
need=$(((runs * 19 + 19) / 20))

# ---- 2: the monitor's processor time with no end attached ------------------------
export PARLINK_CABLE_DIR="$work/idle/cable"
mkdir -p "$work/idle"
"$tool" --timeout 0 get >/dev/null 2>&1 || true  # makes the cable file, then lets go of its end
# percent USER SYSTEM: their sum as a share of the idle run's time.
percent() { awk -v u="$1" -v s="$2" -v w="$idle_s" 'BEGIN { printf "%.3f", 100 * (u + s) / w }'; }
read -r floor_user floor_system < <(on "$cpu_monitor" "$build/bench/bench_cpu_time" "$idle_s" \
  "$build/bench/bench_watch_floor")
floor_before=$(percent "$floor_user" "$floor_system")
read -r user system < <(on "$cpu_monitor" "$build/bench/bench_cpu_time" "$idle_s" \
  "$tool" --vcd "$work/idle/idle.vcd" monitor 2>/dev/null)
pct=$(percent "$user" "$system")
read -r floor_user floor_system < <(on "$cpu_monitor" "$build/bench/bench_cpu_time" "$idle_s" \
  "$build/bench/bench_watch_floor")
floor_after=$(percent "$floor_user" "$floor_system")
floor=$(awk -v a="$floor_before" -v b="$floor_after" 'BEGIN { printf "%.3f", (a + b) / 2 }')
over=$(awk -v p="$pct" -v f="$floor" 'BEGIN { if (f > 0) printf "%.2f", p / f; else print "-" }')

rows=(
  "monitor: get and at once put, handshakes recorded|$seen of $runs|>= $need of $runs|$([ "$seen" -ge "$need" ] && echo met || echo MISSED)"
  "monitor: ${idle_s} s, no end attached|$user s user + $system s system ($pct %)|<= 0.5 %|$(awk -v p="$pct" 'BEGIN { print (p <= 0.5) ? "met" : "MISSED" }')"
  "reference: the cable's wait for an end alone, before / after|$floor_before % / $floor_after %|-|-"
  "monitor idle against its reference|$over|-|-"
)
if $rows_only; then
  printf '%s\n' "${rows[@]}"
  exit 0
fi
echo "parlink monitor benchmark at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "an unknown commit"):" \
  "monitor, get, put on processors $cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "figure|value|goal|verdict"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4; if (NR == 1) print "|---|---|---|---|" }'
