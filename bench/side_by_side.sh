# What the side-by-side benchmarks of the session share, sourced as
#   . "$root/bench/side_by_side.sh" NAME
# after `root` is set: the processors (BENCH_CPUS, 2,3 by default; "none"
# leaves both ends to the scheduler), the steadiness bound of a reference
# pair (BENCH_STEADY), the tool (BENCH_BUILD, build/bench, built if
# missing), a scratch folder with its cable folder (removed at the end,
# with the server in server_pid), and the helpers now, seconds, median and
# figure.
cpus=${BENCH_CPUS:-2,3}
steady=${BENCH_STEADY:-0.15}
cpu_a=${cpus%,*}
cpu_b=${cpus#*,}
# on CPU COMMAND...: becomes COMMAND pinned to CPU, or COMMAND as it is
# with BENCH_CPUS=none (call it in a subshell).
on() {
  local cpu=$1
  shift
  if [ "$cpus" = none ]; then exec "$@"; else exec taskset -c "$cpu" "$@"; fi
}
build=${BENCH_BUILD:-$root/build/bench}
if [ ! -x "$build/tools/parlink" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target parlink_tool >/dev/null
tool="$build/tools/parlink"
work=$(mktemp -d "${TMPDIR:-/tmp}/parlink-$1-bench.XXXXXX")
server_pid=
finish() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
export PARLINK_CABLE_DIR="$work/cable"
mkdir -p "$work/cable"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# figure FILE: the median of the steady ratios in FILE (one a line, or
# "unsteady"), with how many runs it holds and how many were left out.
figure() {
  local file=$1 kept left
  kept=$(grep -vc unsteady "$file" || true)
  left=$(grep -c unsteady "$file" || true)
  if [ "$kept" -eq 0 ]; then echo "no steady run ($left left out)"; else echo "$(grep -v unsteady "$file" | median) ($kept runs, $left left out)"; fi
}
