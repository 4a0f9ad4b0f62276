#!/usr/bin/env bash
# Runs every benchmark of parlink and prints one table: throughput over the
# simulated cable against the reference byte mover on two processors and
# on one, port accesses and instructions per payload byte with an instantly
# answering peer, peak memory and heap use of a file transfer, and the
# processor time of the waits.  Installs what it needs (as root), builds in
# build/bench, and keeps its raw output in build/bench/results/.
#
# Settings (environment): BENCH_RUNS (runs of each throughput figure,
# default 5), BENCH_CPUS (the processor pair, default 2,3, or 0,1 on a
# machine with fewer than 4), BENCH_MIB (file of the two-processor runs,
# default 4), BENCH_ONE_CPU_MIB (default 1), BENCH_BIG_MIB (the large file
# of the memory figure, default 256), BENCH_IDLE_S (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ cmake ninja-build libbenchmark-dev valgrind time jq util-linux

runs=${BENCH_RUNS:-5}
mib=${BENCH_MIB:-4}
one_cpu_mib=${BENCH_ONE_CPU_MIB:-1}
big_mib=${BENCH_BIG_MIB:-256}
idle_s=${BENCH_IDLE_S:-5}
if [ -n "${BENCH_CPUS:-}" ]; then
  cpus=$BENCH_CPUS
elif [ "$(nproc)" -ge 4 ]; then
  cpus=2,3
else
  cpus=0,1
fi
cpu_send=${cpus%,*}
cpu_recv=${cpus#*,}

build="$root/build/bench"
results="$build/results"
echo "== building in $build"
build_log=$(mktemp)
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF -DPARLINK_BENCH=ON &&
  cmake --build "$build" --target parlink_tool sample reference_nibble bench_port_accesses bench_instructions \
    bench_heap_check; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  echo "the build failed" >&2
  exit 1
fi
rm -f "$build_log"
tool="$build/tools/parlink"
sample="$build/sample/sample"
reference="$build/bench/reference_nibble"
rm -rf "$results"
mkdir -p "$results"

work=$(mktemp -d "${TMPDIR:-/tmp}/parlink-bench.XXXXXX")
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  exec 9>&- 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
export PARLINK_CABLE_DIR="$work/cable"
mkdir -m 700 "$PARLINK_CABLE_DIR"

# Rows of the final table: figure | value | goal | verdict.
rows=()
row() { rows+=("$1|$2|$3|$4"); }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio_ok() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g) ? "met" : "MISSED" }'; }
fmt() { awk -v v="$1" 'BEGIN { printf "%.0f", v }'; }
fmt3() { awk -v v="$1" 'BEGIN { printf "%.3f", v }'; }
kb_s() { awk -v v="$1" 'BEGIN { printf "%.0f KB/s", v / 1000 }'; }

now_ns() { date +%s%N; }

# pair_ns KIND SEND_CPU RECV_CPU FILE: one transfer of FILE by KIND (link;
# reference; spin, the reference never yielding; eager, the reference
# yielding at every wait), the receiver started first, each end pinned to its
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
    reference)
      recv_cmd=("$reference" recv "$copy" "$length")
      send_cmd=("$reference" send "$file")
      ;;
    spin | eager)
      local after=0
      [ "$kind" = eager ] && after=1
      recv_cmd=("$reference" --yield-after "$after" recv "$copy" "$length")
      send_cmd=("$reference" --yield-after "$after" send "$file")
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

# throughput LABEL SEND_CPU RECV_CPU FILE GOAL [KIND DESCRIPTION]: runs the
# link and the reference alternately (and a variant of the reference, when
# asked), prints each run, and adds the medians and the median of the
# run-by-run ratios to the table.
throughput() {
  local label=$1 send_cpu=$2 recv_cpu=$3 file=$4 goal=$5 extra=${6:-} extra_text=${7:-}
  local length i ns link_bps ref_bps extra_bps raw="$results/throughput-${label// /-}.txt"
  length=$(stat -c %s "$file")
  : >"$raw"
  echo "== throughput, $label: $((length / 1048576)) MiB, sender on CPU $send_cpu, receiver on CPU $recv_cpu, $runs runs"
  for ((i = 1; i <= runs; i++)); do
    ns=$(pair_ns link "$send_cpu" "$recv_cpu" "$file")
    link_bps=$(awk -v b="$length" -v t="$ns" 'BEGIN { print b * 1e9 / t }')
    ns=$(pair_ns reference "$send_cpu" "$recv_cpu" "$file")
    ref_bps=$(awk -v b="$length" -v t="$ns" 'BEGIN { print b * 1e9 / t }')
    extra_bps=
    if [ -n "$extra" ]; then
      ns=$(pair_ns "$extra" "$send_cpu" "$recv_cpu" "$file")
      extra_bps=$(awk -v b="$length" -v t="$ns" 'BEGIN { print b * 1e9 / t }')
    fi
    echo "$link_bps $ref_bps ${extra_bps:-0}" >>"$raw"
    printf '   run %d: link %s, reference %s%s, ratio %s\n' "$i" "$(kb_s "$link_bps")" "$(kb_s "$ref_bps")" \
      "${extra_bps:+, reference $extra_text $(kb_s "$extra_bps")}" \
      "$(fmt3 "$(awk -v l="$link_bps" -v r="$ref_bps" 'BEGIN { print l / r }')")"
  done
  local m_link m_ref m_ratio
  m_link=$(awk '{ print $1 }' "$raw" | median)
  m_ref=$(awk '{ print $2 }' "$raw" | median)
  m_ratio=$(awk '{ print $1 / $2 }' "$raw" | median)
  row "$label: parlink send -> parlink recv" "$(fmt "$m_link") B/s" "" ""
  row "$label: reference byte mover (same yielding)" "$(fmt "$m_ref") B/s" "" ""
  row "$label: ratio link / reference (median of runs)" "$(fmt3 "$m_ratio")" ">= $goal" "$(ratio_ok "$m_ratio" "$goal")"
  if [ -n "$extra" ]; then
    local m_extra m_extra_ratio
    m_extra=$(awk '{ print $3 }' "$raw" | median)
    m_extra_ratio=$(awk '{ print $1 / $3 }' "$raw" | median)
    row "$label: reference $extra_text" "$(fmt "$m_extra") B/s" "(information)" ""
    row "$label: ratio link / that reference" "$(fmt3 "$m_extra_ratio")" "(information)" ""
  fi
  last_link_bps=$m_link
  last_extra_bps=${m_extra:-0}
}

make_file() { head -c "$2" /dev/urandom >"$1"; }

# ---- 1, 2: throughput ---------------------------------------------------------
make_file "$work/two.bin" $((mib * 1048576))
throughput "two CPUs" "$cpu_send" "$cpu_recv" "$work/two.bin" 0.9 spin "never yielding"
make_file "$work/one.bin" $((one_cpu_mib * 1048576))
throughput "one CPU" "$cpu_send" "$cpu_send" "$work/one.bin" 0.8 eager "yielding at every wait"
row "one CPU: one switch between the ends (4 per byte)" \
  "$(awk -v v="$last_extra_bps" 'BEGIN { printf "%.2f us", 1e6 / (4 * v) }')" "(information)" ""
# "Far above" is taken as at least four times the real port's best.
row "one CPU: link against a real port's nibble mode" "$(kb_s "$last_link_bps")" "far above 40-60 KB/s" \
  "$(awk -v v="$last_link_bps" 'BEGIN { x = v / 60000; printf (x >= 4) ? "met (%.1fx 60 KB/s)" : (x > 1) ? "MISSED: above, only %.1fx 60 KB/s" : "MISSED (%.1fx)", x }')"

# ---- 3: port accesses per payload byte ----------------------------------------
echo "== port accesses per payload byte, instantly answering peer (Google Benchmark)"
"$build/bench/bench_port_accesses" --benchmark_format=json --benchmark_out="$results/port_accesses.json" \
  --benchmark_out_format=json >"$results/port_accesses.txt" 2>&1 || { cat "$results/port_accesses.txt"; exit 1; }
while IFS='|' read -r name reads writes projected; do
  row "accesses, $name bytes: reads / writes per byte" "$(fmt3 "$reads") / $(fmt3 "$writes")" "" ""
  row "accesses, $name bytes: projected at 1 us per access" "$(fmt "$projected") B/s" "" ""
done < <(jq -r '.benchmarks[] | "\(.name)|\(.reads_per_byte)|\(.writes_per_byte)|\(.projected_bytes_per_s_at_1us)"' \
  "$results/port_accesses.json")

# ---- 4: instructions per payload byte -----------------------------------------
echo "== instructions per payload byte of the library (callgrind)"
for side in send recv; do
  fn=par_send_buf
  [ "$side" = recv ] && fn=par_rcv_buf
  for length in 16 2048; do
    frames=$((204800 / length))
    out="$results/callgrind.$side.$length"
    valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no --toggle-collect="$fn" \
      --toggle-collect='*double_in*' --toggle-collect='*double_out*' --toggle-collect='*double_clock*' \
      "$build/bench/bench_instructions" "$side" "$length" "$frames" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
    collected=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out.log")
    row "instructions per byte, $side, $length-byte frames" \
      "$(awk -v c="$collected" -v n=$((frames * length)) 'BEGIN { printf "%.1f", c / n }')" "" ""
  done
done

# ---- 5: memory ------------------------------------------------------------------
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
make_file "$work/small.bin" 1048576
rss=$(peak_rss "$work/small.bin")
read -r small_send small_recv <<<"$rss"
rm -f "$work/two.bin" "$work/one.bin"
make_file "$work/big.bin" $((big_mib * 1048576))
big_start=$(now_ns)
rss=$(peak_rss "$work/big.bin")
read -r big_send big_recv <<<"$rss"
big_ns=$(($(now_ns) - big_start))
rm -f "$work/big.bin"
growth() { awk -v a="$1" -v b="$2" 'BEGIN { d = b - a; print (d <= 128) ? "met (grew " d " KiB)" : "MISSED (grew " d " KiB)" }'; }
row "peak RSS, parlink send: 1 MiB / $big_mib MiB" "$small_send / $big_send KiB" "no growth" "$(growth "$small_send" "$big_send")"
row "peak RSS, parlink recv: 1 MiB / $big_mib MiB" "$small_recv / $big_recv KiB" "no growth" "$(growth "$small_recv" "$big_recv")"
row "  ($big_mib MiB transfer rate, two CPUs)" "$(fmt "$(awk -v b=$((big_mib * 1048576)) -v t="$big_ns" 'BEGIN { print b * 1e9 / t }')") B/s" "" ""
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

# ---- 6: idle cost -------------------------------------------------------------------
# cpu_ticks PID: user + system time of a running process, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)
# idle_cpu COMMAND...: runs COMMAND for BENCH_IDLE_S seconds on one
# processor, standard input a pipe held open with no data; prints the
# processor seconds it used.
idle_cpu() {
  local pid ticks
  taskset -c "$cpu_send" "$@" <"$work/keys" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  sleep "$idle_s"
  ticks=$(cpu_ticks "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t="$ticks" -v h="$ticks_per_s" 'BEGIN { printf "%.2f", t / h }'
}
echo "== processor time while waiting ${idle_s} s"
mkfifo "$work/keys"
exec 9<>"$work/keys"
mkdir "$work/idle"
sample_cpu=$(cd "$work/idle" && idle_cpu "$sample")
export PARLINK_CABLE_DIR="$work/idle-cable"
recv_cpu=$(idle_cpu "$tool" --timeout 60 recv "$work/idle/never.bin")
# The same wait beside a busy process on the same processor: what the
# yielding leaves to others.
taskset -c "$cpu_send" "$tool" --timeout 60 recv "$work/idle/never2.bin" >/dev/null 2>&1 &
shared_recv=$!
pids+=("$shared_recv")
taskset -c "$cpu_send" bash -c 'while :; do :; done' &
busy=$!
pids+=("$busy")
sleep "$idle_s"
shared_recv_ticks=$(cpu_ticks "$shared_recv")
busy_ticks=$(cpu_ticks "$busy")
kill "$shared_recv" "$busy" 2>/dev/null || true
wait "$shared_recv" "$busy" 2>/dev/null || true
exec 9>&-
share() { awk -v s="$1" -v w="$idle_s" 'BEGIN { printf "%.1f%%", 100 * s / w }'; }
row "sample waiting for a key, ${idle_s} s" "$sample_cpu s CPU ($(share "$sample_cpu"))" "" ""
row "parlink recv waiting for a peer, ${idle_s} s" "$recv_cpu s CPU ($(share "$recv_cpu"))" "" ""
row "  same, sharing its CPU with a busy loop" \
  "recv $(share "$(awk -v t="$shared_recv_ticks" -v h="$ticks_per_s" 'BEGIN { print t / h }')"), busy loop $(share "$(awk -v t="$busy_ticks" -v h="$ticks_per_s" 'BEGIN { print t / h }')")" "" ""

# ---- the table ------------------------------------------------------------------------
model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo
echo "parlink benchmarks at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "an unknown commit") on $model," \
  "$(nproc) CPUs, pair $cpus; medians of $runs runs"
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
