#!/usr/bin/env bash
# Runs every benchmark of parlink and prints one table: throughput over the
# simulated cable as a ratio to reference byte movers run right before and
# right after it on the same processors (two processors: the medium's
# ceiling, per hand-off regime of the machine read from those references;
# one processor: the reference that yields at every wait); the first frame
# after an idle wait; port accesses (both ends added, with what they come
# to on a real port) and instructions per payload byte; memory; the
# processor time of waiting programs; and the time to give up on a frozen
# peer.  Installs what it needs (as root), builds in build/bench, and keeps
# its raw output in build/bench/results/.
#
# Settings (environment): BENCH_ROUNDS (link runs of each throughput
# figure, each between two reference runs, default 8), BENCH_CPUS (the
# processor pair, default 2,3, or 0,1 on a machine with fewer than 4),
# BENCH_ONE_CPU (the processor of the one-processor runs and of the
# single-process benchmarks, default the pair's first), BENCH_MIB (file of
# the two-processor runs, default 4), BENCH_ONE_CPU_MIB (default 1),
# BENCH_BIG_MIB (the large file of the memory figure, default 64),
# BENCH_MONITOR_MIB (the transfer watched by the monitor, default 16),
# BENCH_IDLE_S (default 10), BENCH_FRAMES (first frames, default 20),
# BENCH_FRAME_IDLE_MS (stillness before each, default 2000),
# BENCH_FAST_REGIME (the references' mean bytes per second from which a
# round counts as the fast hand-off regime, default 2500000), BENCH_STEADY
# (the largest share by which a round's two references may differ,
# default 0.15).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ cmake ninja-build libbenchmark-dev valgrind time jq util-linux zlib1g-dev librsync-dev pkgconf fuse3 \
  libfuse3-dev

rounds=${BENCH_ROUNDS:-8}
mib=${BENCH_MIB:-4}
one_cpu_mib=${BENCH_ONE_CPU_MIB:-1}
big_mib=${BENCH_BIG_MIB:-64}
monitor_mib=${BENCH_MONITOR_MIB:-16}
idle_s=${BENCH_IDLE_S:-10}
first_frames=${BENCH_FRAMES:-20}
frame_idle_ms=${BENCH_FRAME_IDLE_MS:-2000}
fast_regime=${BENCH_FAST_REGIME:-2500000}
steady_share=${BENCH_STEADY:-0.15}
if [ -n "${BENCH_CPUS:-}" ]; then
  cpus=$BENCH_CPUS
elif [ "$(nproc)" -ge 4 ]; then
  cpus=2,3
else
  cpus=0,1
fi
cpu_send=${cpus%,*}
cpu_recv=${cpus#*,}
cpu_one=${BENCH_ONE_CPU:-$cpu_send}
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

build="$root/build/bench"
results="$build/results"
echo "== building in $build"
build_log=$(mktemp)
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF -DPARLINK_BENCH=ON &&
  cmake --build "$build" --target parlink_tool sample reference_nibble bench_port_accesses bench_instructions \
    bench_heap_check bench_first_frame bench_give_up bench_cpu_time bench_ppdev_idle; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  echo "the build failed" >&2
  exit 1
fi
rm -f "$build_log"
tool="$build/tools/parlink"
sample="$build/sample/sample"
reference="$build/bench/reference_nibble"
first_frame="$build/bench/bench_first_frame"
cpu_time="$build/bench/bench_cpu_time"
rm -rf "$results"
mkdir -p "$results"

work=$(mktemp -d "${TMPDIR:-/tmp}/parlink-bench.XXXXXX")
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
# new_cable: a fresh private cable folder for what follows.
new_cable() {
  PARLINK_CABLE_DIR=$(mktemp -d "$work/cable.XXXXXX")
  export PARLINK_CABLE_DIR
}
new_cable

# Rows of the final table: figure | value | goal | verdict.
rows=()
row() { rows+=("$1|$2|$3|$4"); }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -1; }
at_least() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "nan" && r >= g) ? "met" : "MISSED" }'; }
at_most() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "nan" && r <= g) ? "met" : "MISSED" }'; }
fmt() { awk -v v="$1" 'BEGIN { printf "%.0f", v }'; }
fmt1() { awk -v v="$1" 'BEGIN { printf "%.1f", v }'; }
fmt3() { awk -v v="$1" 'BEGIN { printf "%.3f", v }'; }
kb_s() { awk -v v="$1" 'BEGIN { printf "%.0f KB/s", v / 1000 }'; }
now_ns() { date +%s%N; }
make_file() { head -c "$2" /dev/urandom >"$1"; }

# pair_ns KIND SEND_CPU RECV_CPU FILE: one transfer of FILE by KIND (link;
# ceiling, the reference that never yields; eager, the reference yielding
# at every wait), the receiver started first, each end pinned to its
# processor; prints the nanoseconds from the start of the receiver to the
# end of both, after checking the copy.
pair_ns() {
  local kind=$1 send_cpu=$2 recv_cpu=$3 file=$4 copy="$work/copy"
  local length recv_cmd send_cmd start end recv_pid status=0
  length=$(stat -c %s "$file")
  rm -f "$copy"
  case $kind in
    link)
      recv_cmd=("$tool" --timeout 10 recv "$copy")
      send_cmd=("$tool" --timeout 10 send "$file")
      ;;
    ceiling)
      recv_cmd=("$reference" recv "$copy" "$length")
      send_cmd=("$reference" send "$file")
      ;;
    eager)
      recv_cmd=("$reference" --yield-every-wait recv "$copy" "$length")
      send_cmd=("$reference" --yield-every-wait send "$file")
      ;;
  esac
  start=$(now_ns)
  taskset -c "$recv_cpu" "${recv_cmd[@]}" >/dev/null 2>>"$results/transfer-errors.log" &
  recv_pid=$!
  taskset -c "$send_cpu" "${send_cmd[@]}" >/dev/null 2>>"$results/transfer-errors.log" || status=1
  wait "$recv_pid" || status=1
  end=$(now_ns)
  if [ "$status" -ne 0 ] || ! cmp -s "$file" "$copy"; then
    echo "a $kind transfer of $file failed (see $results/transfer-errors.log)" >&2
    exit 1
  fi
  echo $((end - start))
}

bps() { awk -v b="$1" -v t="$2" 'BEGIN { print b * 1e9 / t }'; }

# throughput LABEL SEND_CPU RECV_CPU FILE REFERENCE GOAL REGIMES: runs of
# REFERENCE and of the link in turn, a reference run first and last, so
# that every link run lies between a reference run right before it and one
# right after it on the same processors: a round.  A round whose two
# references differ by more than BENCH_STEADY (15 %) is left out and
# counted; the others give the ratio of the link to the mean of its two
# references.  With REGIMES "yes" the round's hand-off regime is read from
# those references (fast when their mean reaches BENCH_FAST_REGIME), and
# the median ratio is given per regime; else for all rounds together.
throughput() {
  local label=$1 send_cpu=$2 recv_cpu=$3 file=$4 kind=$5 goal=$6 regimes=$7
  local length i before after link ref regime steady raw="$results/throughput-${label// /-}.txt"
  length=$(stat -c %s "$file")
  : >"$raw"
  echo "== throughput, $label: $((length / 1048576)) MiB, sender on CPU $send_cpu, receiver on CPU $recv_cpu," \
    "$rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
  after=$(bps "$length" "$(pair_ns "$kind" "$send_cpu" "$recv_cpu" "$file")")
  for ((i = 1; i <= rounds; i++)); do
    before=$after
    link=$(bps "$length" "$(pair_ns link "$send_cpu" "$recv_cpu" "$file")")
    after=$(bps "$length" "$(pair_ns "$kind" "$send_cpu" "$recv_cpu" "$file")")
    read -r steady ref <<<"$(awk -v a="$before" -v b="$after" -v s="$steady_share" \
      'BEGIN { lo = a < b ? a : b; hi = a < b ? b : a; printf "%s %s\n", (hi - lo <= s * lo) ? "yes" : "no", (a + b) / 2 }')"
    regime=all
    if [ "$regimes" = yes ]; then
      regime=$(awk -v r="$ref" -v f="$fast_regime" 'BEGIN { print (r >= f) ? "fast" : "slow" }')
    fi
    [ "$steady" = yes ] || regime=unsteady
    echo "$regime $link $ref $before $after $(cut -d' ' -f1 /proc/loadavg)" >>"$raw"
    printf '   round %d (%s): reference before %s, link %s, reference after %s, ratio %s, load %s\n' "$i" "$regime" \
      "$(kb_s "$before")" "$(kb_s "$link")" "$(kb_s "$after")" \
      "$(fmt3 "$(awk -v l="$link" -v r="$ref" 'BEGIN { print l / r }')")" "$(cut -d' ' -f1 /proc/loadavg)"
  done
  local r n m_link m_ref m_ratio kinds=all
  [ "$regimes" = yes ] && kinds="fast slow"
  row "$label: rounds $(echo "$kinds" | sed 's/ / \/ /g') / left out (references more than $(fmt "$(awk -v s="$steady_share" 'BEGIN { print 100 * s }')") % apart)" \
    "$(for r in $kinds; do printf '%s / ' "$(awk -v r="$r" '$1 == r' "$raw" | wc -l)"; done)$(awk '$1 == "unsteady"' "$raw" | wc -l)" "" ""
  for r in $kinds; do
    local name="$label, $r regime"
    [ "$r" = all ] && name=$label
    n=$(awk -v r="$r" '$1 == r' "$raw" | wc -l)
    if [ "$n" -eq 0 ]; then
      row "$name" "no round" ">= $goal" "not seen"
      continue
    fi
    m_link=$(awk -v r="$r" '$1 == r { print $2 }' "$raw" | median)
    m_ref=$(awk -v r="$r" '$1 == r { print $3 }' "$raw" | median)
    m_ratio=$(awk -v r="$r" '$1 == r { print $2 / $3 }' "$raw" | median)
    row "$name ($n rounds): link / its references" "$(fmt "$m_link") / $(fmt "$m_ref") B/s" "" ""
    row "$name: ratio (median of rounds)" "$(fmt3 "$m_ratio")" ">= $goal" "$(at_least "$m_ratio" "$goal")"
  done
}

# ---- 1, 2: throughput ---------------------------------------------------------
make_file "$work/two.bin" $((mib * 1048576))
throughput "two CPUs" "$cpu_send" "$cpu_recv" "$work/two.bin" ceiling 1.0 yes
make_file "$work/one.bin" $((one_cpu_mib * 1048576))
throughput "one CPU" "$cpu_one" "$cpu_one" "$work/one.bin" eager 0.95 no
rm -f "$work/two.bin" "$work/one.bin"

# ---- 3: the first frame after an idle wait --------------------------------------
# first_frames LABEL RECV_MODE SEND_MODE: the receiver waits, the sender
# sends BENCH_FRAMES 16-byte frames, each after BENCH_FRAME_IDLE_MS of
# stillness; each end on the library's cable backend ("") or on the plain
# end that spins and wakes no one (--plain).  Prints the median and the
# maximum in milliseconds.
first_frames() {
  local label=$1 recv_mode=$2 send_mode=$3 raw="$results/first-frame-${1}.txt" recv_pid status=0
  new_cable
  taskset -c "$cpu_recv" "$first_frame" recv "$first_frames" $recv_mode 2>>"$results/first-frame-errors.log" &
  recv_pid=$!
  taskset -c "$cpu_send" "$first_frame" send "$first_frames" "$frame_idle_ms" $send_mode >"$raw" \
    2>>"$results/first-frame-errors.log" || status=1
  wait "$recv_pid" || status=1
  if [ "$status" -ne 0 ]; then
    echo "the first-frame run $label failed (see $results/first-frame-errors.log)" >&2
    exit 1
  fi
  echo "$(awk '{ print $1 / 1000 }' "$raw" | median) $(awk '{ print $1 / 1000 }' "$raw" | maximum)"
}
echo "== first frame after $frame_idle_ms ms of stillness, $first_frames frames each"
read -r spin_med spin_max <<<"$(first_frames spinning --plain "")"
read -r wake_med wake_max <<<"$(first_frames waking "" "")"
read -r quiet_med quiet_max <<<"$(first_frames never-waking "" --plain)"
row "first frame, receiver spinning (plain end): median / max" "$(fmt3 "$spin_med") / $(fmt3 "$spin_max") ms" "" ""
row "first frame, waiting receiver, waking peer: median / max" "$(fmt3 "$wake_med") / $(fmt3 "$wake_max") ms" \
  "<= spinning + 0.2 ms" "$(at_most "$(awk -v a="$wake_med" -v b="$spin_med" 'BEGIN { print a - b }')" 0.2)"
row "first frame, waiting receiver, peer that never wakes: median / max" \
  "$(fmt3 "$quiet_med") / $(fmt3 "$quiet_max") ms" "<= 10.5 ms" "$(at_most "$quiet_max" 10.5)"

# ---- 4: port accesses per payload byte ----------------------------------------
echo "== port accesses per payload byte, instantly answering peer (Google Benchmark)"
taskset -c "$cpu_one" "$build/bench/bench_port_accesses" --benchmark_format=json --benchmark_out="$results/port_accesses.json" \
  --benchmark_out_format=json >"$results/port_accesses.txt" 2>&1 || { cat "$results/port_accesses.txt"; exit 1; }
while IFS='|' read -r name reads writes; do
  row "accesses, $name bytes: reads / writes per byte" "$(fmt3 "$reads") / $(fmt3 "$writes")" "" ""
done < <(jq -r '.benchmarks[] | select(.reads_per_byte != null) | "\(.name)|\(.reads_per_byte)|\(.writes_per_byte)"' \
  "$results/port_accesses.json")
# On a real port each end's next access waits for the other's write: a
# byte costs both ends' accesses, one after the other.
syscall_ns=$(jq -r '.benchmarks[] | select(.name == "system_call") | .real_time' "$results/port_accesses.json")
for length in 16 2048; do
  both=$(jq -r --arg s "send/$length" --arg r "recv/$length" \
    '[.benchmarks[] | select(.name == $s or .name == $r) | .accesses_per_byte] | add' "$results/port_accesses.json")
  goal="" verdict=""
  if [ "$length" = 2048 ]; then goal="<= 10.5" verdict=$(at_most "$both" 10.5); fi
  row "accesses, both ends, $length-byte frames: per byte" "$(fmt3 "$both")" "$goal" "$verdict"
  row "accesses, both ends, $length-byte frames: projected at 1 us per access" \
    "$(kb_s "$(awk -v a="$both" 'BEGIN { print 1e6 / a }')")" "" ""
  row "accesses, both ends, $length-byte frames: projected on ppdev at $(fmt "$syscall_ns") ns per access (one system call here, a floor)" \
    "$(kb_s "$(awk -v a="$both" -v n="$syscall_ns" 'BEGIN { print 1e9 / (a * n) }')")" "" ""
done

# ---- 5: instructions per payload byte -----------------------------------------
# Collection runs inside par_send_buf/par_rcv_buf and stops inside the
# peer's functions.  Callgrind's toggles flip, so a function nested in
# another toggled one must not be named: on the double, the double's three
# functions; on the cable, the benchmark's peer functions, and the
# benchmark's two forwarding functions' own instructions are subtracted.
echo "== instructions per payload byte of the library (callgrind)"
new_cable
declare -A goal_ipb=([send.16]=220 [recv.16]=265 [send.2048]=110 [recv.2048]=140 [cable.send.2048]=180
  [cable.recv.2048]=240)
for backend in double cable; do
  for side in send recv; do
    fn=par_send_buf
    [ "$side" = recv ] && fn=par_rcv_buf
    for length in 16 2048; do
      frames=$((204800 / length))
      out="$results/callgrind.$backend.$side.$length"
      if [ "$backend" = double ]; then
        args=() toggles=(--toggle-collect='*double_in*' --toggle-collect='*double_out*' --toggle-collect='*double_clock*')
        key=$side.$length
      else
        args=(--cable) toggles=(--toggle-collect='*peer_after_in*' --toggle-collect='*peer_after_out*' --toggle-collect='*peer_clock*')
        key=cable.$side.$length
      fi
      taskset -c "$cpu_one" valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no --toggle-collect="$fn" "${toggles[@]}" \
        "$build/bench/bench_instructions" "${args[@]}" "$side" "$length" "$frames" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
      collected=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out.log")
      forwarding=$(callgrind_annotate --auto=no "$out" | awk '/cable_(in|out)_then_peer/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
      ipb=$(awk -v c="$collected" -v w="$forwarding" -v n=$((frames * length)) 'BEGIN { print (c - w) / n }')
      goal=${goal_ipb[$key]:-}
      row "instructions per byte, $side, $length-byte frames, $backend" "$(fmt1 "$ipb")" "${goal:+<= $goal}" \
        "${goal:+$(at_most "$ipb" "$goal")}"
    done
  done
done

# ---- 6: memory ------------------------------------------------------------------
# peak_rss FILE: the peak resident sizes (KiB) of parlink send and recv.
peak_rss() {
  local file=$1 copy="$work/copy" recv_pid status=0
  rm -f "$copy"
  taskset -c "$cpu_recv" /usr/bin/time -f %M -o "$work/rss.recv" "$tool" --timeout 10 recv "$copy" >/dev/null &
  recv_pid=$!
  taskset -c "$cpu_send" /usr/bin/time -f %M -o "$work/rss.send" "$tool" --timeout 10 send "$file" >/dev/null || status=1
  wait "$recv_pid" || status=1
  if [ "$status" -ne 0 ] || ! cmp -s "$file" "$copy"; then echo "the transfer of $file failed" >&2; exit 1; fi
  rm -f "$copy"
  echo "$(tail -1 "$work/rss.send") $(tail -1 "$work/rss.recv")"
}
echo "== peak resident size of parlink send and recv: 1 MiB, then $big_mib MiB"
new_cable
make_file "$work/small.bin" 1048576
read -r small_send small_recv <<<"$(peak_rss "$work/small.bin")"
make_file "$work/big.bin" $((big_mib * 1048576))
read -r big_send big_recv <<<"$(peak_rss "$work/big.bin")"
rm -f "$work/big.bin"
growth() { awk -v a="$1" -v b="$2" 'BEGIN { d = b - a; print (d <= 128) ? "met (grew " d " KiB)" : "MISSED (grew " d " KiB)" }'; }
row "peak RSS, parlink send: 1 MiB / $big_mib MiB" "$small_send / $big_send KiB" "no growth" "$(growth "$small_send" "$big_send")"
row "peak RSS, parlink recv: 1 MiB / $big_mib MiB" "$small_recv / $big_recv KiB" "no growth" "$(growth "$small_recv" "$big_recv")"
# The monitor watching a transfer of BENCH_MONITOR_MIB, and a monitor
# started on an idle cable (its size with nothing to record).
echo "== peak resident size of parlink monitor during a $monitor_mib MiB transfer"
monitor_rss() {
  local file=$1 time_pid monitor_pid
  /usr/bin/time -f %M -o "$work/rss.monitor" "$tool" --vcd "$work/trace.vcd" monitor \
    >/dev/null 2>>"$results/monitor-errors.log" &
  time_pid=$!
  sleep 0.5
  if [ -n "$file" ]; then peak_rss "$file" >/dev/null; else sleep 1; fi
  sleep 0.2
  monitor_pid=$(pgrep -P "$time_pid" || true)
  [ -n "$monitor_pid" ] && kill -INT "$monitor_pid"
  wait "$time_pid" || { echo "the monitor failed (see $results/monitor-errors.log)" >&2; exit 1; }
  tail -1 "$work/rss.monitor"
}
"$tool" --timeout 0 get >/dev/null 2>&1 || true  # the cable file exists from here on
mon_idle=$(monitor_rss "")
make_file "$work/watched.bin" $((monitor_mib * 1048576))
mon_busy=$(monitor_rss "$work/watched.bin")
rm -f "$work/watched.bin" "$work/trace.vcd"
row "peak RSS, parlink monitor: idle / watching $monitor_mib MiB" "$mon_idle / $mon_busy KiB" "bounded" \
  "$(awk -v a="$mon_idle" -v b="$mon_busy" 'BEGIN { d = b - a; print (d <= 4096) ? "met (grew " d " KiB)" : "MISSED (grew " d " KiB)" }')"
echo "== heap allocations during par_send_file / par_rcv_file"
make_file "$work/heap.bin" $((1048576 + 123))
if "$build/bench/bench_heap_check" "$work/heap.bin" "$work/heap.copy" >"$results/heap_check.txt" 2>&1; then
  heap_verdict=met
else
  heap_verdict=MISSED
fi
cat "$results/heap_check.txt"
row "heap allocations in par_send_file / par_rcv_file (1 MiB)" \
  "$(sed -n 's/^par_send_file: [A-Za-z]*, \(-*[0-9]*\) .*/\1/p' "$results/heap_check.txt") / $(sed -n 's/^par_rcv_file: [A-Za-z]*, \(-*[0-9]*\) .*/\1/p' "$results/heap_check.txt")" \
  "0 / 0" "$heap_verdict"

# ---- 7: idle cost -------------------------------------------------------------------
# Each program waits BENCH_IDLE_S on a cable of its own where the other end
# stays silent; user + system time from wait4.  They run at once, unpinned.
echo "== processor time while waiting ${idle_s} s for a silent peer"
mkdir -p "$work/idle"
idle_names=(recv get peer monitor sample-send)
declare -A idle_out
for name in "${idle_names[@]}"; do
  new_cable
  idle_out[$name]="$results/idle-$name.txt"
  case $name in
    recv) cmd=("$tool" --timeout 60 recv "$work/idle/never.bin") ;;
    get) cmd=("$tool" --timeout 60 get) ;;
    peer) cmd=("$tool" --timeout 60 peer) ;;
    monitor)
      "$tool" --timeout 0 get >/dev/null 2>&1 || true
      cmd=("$tool" --vcd "$work/idle/idle.vcd" monitor)
      ;;
    sample-send) cmd=("$sample") ;;
  esac
  (cd "$work/idle" && PARLINK_CABLE_DIR=$PARLINK_CABLE_DIR "$cpu_time" "$idle_s" "${cmd[@]}" </dev/null \
    >"${idle_out[$name]}" 2>"${idle_out[$name]}.err") &
  pids+=("$!")
done
"$build/bench/bench_ppdev_idle" "$idle_s" >"$results/idle-ppdev.txt" 2>"$results/idle-ppdev.txt.err" &
ppdev_pid=$!
wait "${pids[@]}" "$ppdev_pid" || true
pids=()
share() { awk -v u="$1" -v s="$2" -v w="$3" 'BEGIN { printf "%.3f", 100 * (u + s) / w }'; }
for name in "${idle_names[@]}"; do
  if read -r user system <"${idle_out[$name]}" && [ -n "${system:-}" ]; then
    pct=$(share "$user" "$system" "$idle_s")
    row "idle: $name, ${idle_s} s against a silent peer" "$(fmt3 "$user") s user + $(fmt3 "$system") s system ($pct %)" \
      "<= 0.5 %" "$(at_most "$pct" 0.5)"
  else
    row "idle: $name" "failed: $(head -c 200 "${idle_out[$name]}.err" | tr '\n' ' ')" "<= 0.5 %" "MISSED"
  fi
done
if read -r user system wall <"$results/idle-ppdev.txt" && [ -n "${wall:-}" ]; then
  pct=$(share "$user" "$system" "$wall")
  row "idle: receive on ppdev (scripted device), $(fmt1 "$wall") s" "$(fmt3 "$user") s user + $(fmt3 "$system") s system ($pct %)" \
    "<= 1 %" "$(at_most "$pct" 1)"
fi

# The first frame after stillness on ppdev: the scripted device calls
# after 200 ms of stillness (and a part of 10 ms), BENCH_FRAMES times.
taskset -c "$cpu_one" "$build/bench/bench_ppdev_idle" --first-frame "$first_frames" 200 >"$results/ppdev-first-frame.txt" \
  2>"$results/ppdev-first-frame.txt.err" || true
if [ -s "$results/ppdev-first-frame.txt" ]; then
  pp_med=$(awk '{ print $1 / 1000 }' "$results/ppdev-first-frame.txt" | median)
  pp_max=$(awk '{ print $1 / 1000 }' "$results/ppdev-first-frame.txt" | maximum)
  row "first frame on ppdev after 200 ms still (scripted device, $(wc -l <"$results/ppdev-first-frame.txt") calls): median / max" \
    "$(fmt3 "$pp_med") / $(fmt3 "$pp_max") ms" "<= 10.5 ms" "$(at_most "$pp_max" 10.5)"
else
  row "first frame on ppdev (scripted device)" "failed: $(head -c 200 "$results/ppdev-first-frame.txt.err" | tr '\n' ' ')" "<= 10.5 ms" "MISSED"
fi

# ---- 8: giving up on a frozen peer --------------------------------------------------
echo "== time to give up on a frozen peer"
new_cable
busy_runs=() recv_runs=()
for i in 1 2 3; do
  busy_runs+=("$(taskset -c "$cpu_send" "$build/bench/bench_give_up" busy)")
  recv_runs+=("$(taskset -c "$cpu_send" "$build/bench/bench_give_up" receive)")
done
busy_ms=$(printf '%s\n' "${busy_runs[@]}" | maximum)
recv_ms=$(printf '%s\n' "${recv_runs[@]}" | maximum)
row "give up: wait for the strobe, frozen peer (worst of 3)" "$(fmt1 "$busy_ms") ms" "<= 3020 ms" "$(at_most "$busy_ms" 3020)"
row "give up: receive with a 1 s limit, silent peer (worst of 3)" "$(fmt1 "$recv_ms") ms" "<= 2020 ms" "$(at_most "$recv_ms" 2020)"

# ---- 9: the monitor through an exchange ---------------------------------------------
# bench/monitor_bench.sh: get and at once put with the monitor started
# first, and the monitor idle with no end attached, on three processors
# of their own (BENCH_MONITOR_CPUS).
echo "== the monitor through an exchange started with no pause, and with no end attached"
while IFS='|' read -r figure value goal verdict; do
  row "$figure" "$value" "$goal" "$verdict"
done < <(BENCH_BUILD="$build" BENCH_IDLE_S="$idle_s" bash "$root/bench/monitor_bench.sh" --rows)

# ---- the table ------------------------------------------------------------------------
model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo
echo "parlink benchmarks at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "an unknown commit") on $model," \
  "$(nproc) CPUs, pair $cpus, one-processor runs on $cpu_one, load average $load_at_start at the start and" \
  "$(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds of each throughput figure"
{
  echo "figure|value|goal|verdict"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
  END {
    format = "%-" width[1] "s | %-" width[2] "s | %-" width[3] "s | %s\n"
    for (r = 1; r <= NR; r++) printf format, cell[r, 1], cell[r, 2], cell[r, 3], cell[r, 4]
  }
' | tee "$results/table.txt"
