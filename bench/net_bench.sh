#!/usr/bin/env bash
# parlink net's figures (BENCHMARKS.md, "IP over the link"):
#   bash bench/net_bench.sh PARLINK BENCH_NET_RTT
# Two ends of `parlink net` in network namespaces of their own over a
# private simulated cable, each end pinned to a processor of its own
# (BENCH_CPUS, two numbers, default 9,10) and the programs on the
# network (iperf3, ping, nc) to two others (BENCH_APP_CPUS, default
# 11,12).  BENCH_RUNS rounds (default 3), each between references of
# `parlink send` of 16 MiB run right before and right after it on the same
# two processors (printer port 1's cable, beside the nets on port 0); a
# round whose references differ by more than 15 % is left out of the
# throughput ratios.  Each round measures:
#   - TCP goodput, iperf3 of 16 MiB one way, against the references;
#   - both ways at once, 16 MiB each way, against one way's;
#   - the link's own 64-byte round trip, 30 frames 0.2 s apart, and a
#     full frame's one-way time, 300 in a row (bench/net_rtt.cpp, port 1);
#   - ping while idle, 30 pings 0.2 s apart, and 30 pings while a TCP
#     transfer runs the other way.
# Then the processor time of both ends over 10 s idle (all threads, from
# schedstat), and 16 MiB of TCP under the cable's bit flips
# (PARLINK_FAULT_FLIP=0.0001 at both ends), compared whole.  Prints one
# markdown table of figures and one of rounds.
set -euo pipefail
tool=$(realpath "$1")
rtt=$(realpath "$2")
IFS=, read -r cpu_a cpu_b <<<"${BENCH_CPUS:-9,10}"
IFS=, read -r app_a app_b <<<"${BENCH_APP_CPUS:-11,12}"
runs=${BENCH_RUNS:-3}
for program in iperf3 nc ping python3 taskset; do
  command -v "$program" >/dev/null || { echo "net_bench: $program is missing"; exit 1; }
done
. "$(dirname "$0")/../tests/net/net_ends.sh"
trap end_ends EXIT
pin_a="taskset -c $cpu_a"
pin_b="taskset -c $cpu_b"
mib16=16777216
head -c $mib16 /dev/urandom >"$scratch/data"

# The link's own speed: parlink send of 16 MiB, bytes a second, on the
# processors of the two ends (idle meanwhile) and printer port 1's cable,
# as the nets hold port 0's.
reference() {
  taskset -c "$cpu_b" "$tool" --port 1 --timeout 30 -q recv "$scratch/copy" &
  local r=$! t0 t1
  sleep 0.2
  t0=$(date +%s.%N)
  taskset -c "$cpu_a" "$tool" --port 1 --timeout 30 -q send "$scratch/data"
  wait "$r"
  t1=$(date +%s.%N)
  python3 -c "print(round($mib16 / ($t1 - $t0)))"
}

# iperf3 received bytes a second from its JSON on standard input.
iperf_rate() { python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum_received"]; print(round(s["bytes"]/s["seconds"]))'; }

one_way() {
  in_b taskset -c "$app_b" iperf3 -s -1 -B "$addr_b" -p 5201 >/dev/null 2>&1 &
  sleep 0.3
  in_a taskset -c "$app_a" iperf3 -c "$addr_b" -p 5201 -n $mib16 -J | iperf_rate
}

# Both ways at once: 32 MiB over the time until both are through.
both_ways() {
  in_b taskset -c "$app_b" iperf3 -s -1 -B "$addr_b" -p 5201 >/dev/null 2>&1 &
  in_a taskset -c "$app_a" iperf3 -s -1 -B "$addr_a" -p 5202 >/dev/null 2>&1 &
  sleep 0.3
  local t0 t1
  t0=$(date +%s.%N)
  in_a taskset -c "$app_a" iperf3 -c "$addr_b" -p 5201 -n $mib16 -J >"$scratch/ab.json" &
  local c=$!
  in_b taskset -c "$app_b" iperf3 -c "$addr_a" -p 5202 -n $mib16 -J >"$scratch/ba.json"
  wait "$c"
  t1=$(date +%s.%N)
  python3 -c "print(round(2 * $mib16 / ($t1 - $t0)))"
}

ping_avg() { sed -n 's|.*= [0-9.]*/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2|p'; }  # avg max, ms

# The link's 64-byte round trip (30 frames 0.2 s apart) and a full
# frame's one-way time (300 in a row), on port 1 beside the idle nets.
library_times() {
  taskset -c "$cpu_b" "$rtt" pong 30 &
  local p=$!
  sleep 0.2
  taskset -c "$cpu_a" "$rtt" ping 30 200 | tr '\n' ' '
  wait "$p"
  taskset -c "$cpu_b" "$rtt" sink 300 &
  p=$!
  sleep 0.2
  taskset -c "$cpu_a" "$rtt" stream 300
  wait "$p"
}

loaded_ping() {
  in_b taskset -c "$app_b" iperf3 -s -1 -B "$addr_b" -p 5203 >/dev/null 2>&1 &
  sleep 0.3
  in_a taskset -c "$app_a" iperf3 -c "$addr_b" -p 5203 -t 10 >/dev/null &
  local c=$!
  sleep 2
  in_b taskset -c "$app_b" ping -q -c 30 -i 0.2 "$addr_a" | ping_avg
  wait "$c"
}

start_end a
start_end b
wait_for_log a "the other end is up" || { echo "the ends did not meet"; exit 1; }
rounds=()
for round in $(seq "$runs"); do
  echo "== round $round"
  before=$(reference)
  single=$(one_way)
  double=$(both_ways)
  lib=$(library_times)
  idle_ping=$(in_b taskset -c "$app_b" ping -q -c 30 -i 0.2 "$addr_a" | ping_avg)
  busy_ping=$(loaded_ping)
  after=$(reference)
  rounds+=("$round $before $single $double $after $lib $idle_ping $busy_ping")
done
sleep 2
s0() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }
a0=$(s0 "$pid_a"); b0=$(s0 "$pid_b"); w0=$(date +%s.%N)
sleep 10
a1=$(s0 "$pid_a"); b1=$(s0 "$pid_b"); w1=$(date +%s.%N)
idle=$(python3 -c "w=($w1-$w0)*1e9; print('%.3f %% / %.3f %%' % (100*($a1-$a0)/w, 100*($b1-$b0)/w))")
stop_end a
stop_end b

echo "== 16 MiB of TCP under bit flips (PARLINK_FAULT_FLIP=0.0001 at both ends)"
PARLINK_FAULT_FLIP=0.0001 PARLINK_FAULT_SEED=11 start_end a
PARLINK_FAULT_FLIP=0.0001 PARLINK_FAULT_SEED=22 start_end b
wait_for_log a "the other end is up" 20 || true
in_b timeout 300 nc -l "$addr_b" 5004 >"$scratch/noisy" &
listener=$!
sleep 0.3
t0=$(date +%s.%N)
in_a timeout 300 nc -N "$addr_b" 5004 <"$scratch/data" || true
wait "$listener" || true
t1=$(date +%s.%N)
if cmp -s "$scratch/data" "$scratch/noisy"; then noise="arrived exact"; else noise="DIFFERS ($(wc -c <"$scratch/noisy") bytes)"; fi
noise="$noise in $(python3 -c "print('%.1f' % ($t1 - $t0))") s"
stop_end a
stop_end b
drops_a=$(grep "dropped:" "$scratch/a.log" | tail -1 | sed 's/.*dropped: //')
drops_b=$(grep "dropped:" "$scratch/b.log" | tail -1 | sed 's/.*dropped: //')

python3 - "$idle" "$noise" "$drops_a" "$drops_b" "${rounds[@]}" <<'PY'
import statistics, sys
idle, noise, drops_a, drops_b = sys.argv[1:5]
rounds = [list(map(float, r.split())) for r in sys.argv[5:]]
# A round whose references differ by more than 15 % saw the cable change
# its speed (the machine's hand-off regime): left out of the ratios.
kept = [r for r in rounds if abs(r[1] - r[4]) <= 0.15 * max(r[1], r[4])]
def med(values): return statistics.median(values) if values else float("nan")
def verdict(ok): return "met" if ok else "**missed**"
goodput = med([r[2] / ((r[1] + r[4]) / 2) for r in kept])
both = med([r[3] / r[2] for r in kept])
idle_ratio = med([r[8] * 1000 / r[6] for r in rounds])
busy_ratio = med([r[10] * 1000 / r[7] for r in rounds])
print("| figure | value | goal | verdict |")
print("|---|---|---|---|")
print("| rounds all / left out (references more than 15 %% apart) | %d / %d |  |  |" % (len(rounds), len(rounds) - len(kept)))
print("| TCP goodput (iperf3, 16 MiB) / parlink send of 16 MiB, median of kept rounds | %.3f | >= 0.85 | %s |" % (goodput, verdict(goodput >= 0.85)))
print("| both ways at once (16 MiB each, sum) / one way, median of kept rounds | %.3f | >= 0.8 | %s |" % (both, verdict(both >= 0.8)))
print("| ping while idle / the link's 64-byte round trip (means, 0.2 s apart), median of rounds | %.2f | <= 2 | %s |" % (idle_ratio, verdict(idle_ratio <= 2)))
print("| ping during TCP the other way / a full frame's one-way time (means), median of rounds | %.2f | <= 3 | %s |" % (busy_ratio, verdict(busy_ratio <= 3)))
print("| idle, 10 s, processor time of end a / end b (all threads) | %s | <= 0.5 %% each | %s |" % (idle, verdict(all(float(x.strip(' %')) <= 0.5 for x in idle.split('/')))))
print("| 16 MiB of TCP under 0.0001 flips a read | %s | exact | %s |" % (noise, verdict(noise.startswith("arrived exact"))))
print("| counters under the flips, end a / end b | %s / %s |  |  |" % (drops_a, drops_b))
print()
print("| round | parlink send before (B/s) | TCP one way | both ways (sum) | parlink send after | one way / refs | both / one | link 64-byte RTT median / mean (us) | full frame (us) | ping idle mean / max (ms) | ping during TCP mean / max (ms) |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for r in rounds:
    n, b, s_, d, a, lm, lmean, ff, ia, im, ba, bm = r
    print("| %d%s | %d | %d | %d | %d | %.3f | %.3f | %.0f / %.0f | %.0f | %.3f / %.3f | %.3f / %.3f |" % (
        n, "" if r in kept else " (left out)", b, s_, d, a, s_ / ((b + a) / 2), d / s_, lm, lmean, ff, ia, im, ba, bm))
PY
