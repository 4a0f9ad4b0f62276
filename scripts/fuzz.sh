#!/usr/bin/env bash
# Fuzzes parlink's receiving operations for about a minute: builds the fuzz
# target of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (installs missing packages as root), runs
# libFuzzer from the seed corpus fuzz/corpus, and prints the executions,
# the time, the coverage and the findings.  The corpus that the run grows
# and any finding stay in build/fuzz/run/.
#
#   FUZZ_SECONDS   length of the run (default 60)
#   FUZZ_LINES=0   skip the line-coverage report of the receive path
#   FUZZ_TARGET    link (default): the receiving operations; session: the
#                  file-copy session's parsers and both of its ends, from
#                  the seed corpus fuzz/session_corpus (no line report);
#                  mount: the mounted folder's logic over the server in
#                  memory, from fuzz/mount_corpus (no line report)
#   FUZZ_JOBS      parallel workers (default 1)
#
# Exits 1 when the run found a crash, a failed check or a hang.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install clang llvm libclang-rt-dev cmake ninja-build

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
build="$root/build/fuzz"
case ${FUZZ_TARGET:-link} in
  link) target=parlink_fuzz seeds="$root/fuzz/corpus" work="$build/run" ;;
  session) target=parlink_session_fuzz seeds="$root/fuzz/session_corpus" work="$build/run-session" FUZZ_LINES=0 ;;
  mount) target=parlink_mount_fuzz seeds="$root/fuzz/mount_corpus" work="$build/run-mount" FUZZ_LINES=0 ;;
  *) echo "FUZZ_TARGET must be link, session or mount" >&2; exit 2 ;;
esac
log="$work/fuzz.log"

echo "== building the fuzz target (clang, ASan + UBSan)"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DPARLINK_WERROR=ON >/dev/null
cmake --build "$build" --target "$target" >/dev/null

rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
echo "== fuzzing $target for ${seconds} s from $(find "$seeds" -type f | wc -l) seeds"
start=$(date +%s)
set +e
if [ "$jobs" -gt 1 ]; then
  parallel=(-jobs="$jobs" -workers="$jobs")
else
  parallel=()
fi
(cd "$work" && UBSAN_OPTIONS=print_stacktrace=1 "$build/$target" "${parallel[@]}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/findings/" \
  "$work/corpus" "$seeds" >"$log" 2>&1)
rc=$?
# With workers, each writes its own log (fuzz-N.log), and libFuzzer copies
# each into its own output when that worker ends: the figures are summed
# from the workers' logs alone, so that none is counted twice.
if [ "$jobs" -gt 1 ]; then
  stats_from=("$work"/fuzz-*.log)
else
  stats_from=("$log")
fi
set -e
elapsed=$(( $(date +%s) - start ))

stat() { cat "${stats_from[@]}" 2>/dev/null | sed -n "s/^stat::$1: *//p" | awk '{ s += $1 } END { print s + 0 }'; }
last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
findings=$(find "$work/findings" -type f | wc -l)
echo "executions:  $(stat number_of_executed_units) ($(stat average_exec_per_sec)/s in all)"
echo "time:        ${elapsed} s"
echo "coverage:    $(sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/' <<<"$last") (edges, features, corpus)"
echo "findings:    $findings"
if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -20 || true
  echo "full log: $log; replay a finding with: $build/$target FILE"
  exit 1
fi

if [ "${FUZZ_LINES:-1}" != 0 ]; then
  # Line coverage of the receive path over the corpus just grown, from a
  # plain build of the same target with clang's source-based coverage.
  cov="$root/build/fuzz-coverage"
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$cov" -G Ninja -DPARLINK_FUZZ_ENGINE=none \
    -DPARLINK_FUZZ_SANITIZE=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build "$cov" --target parlink_fuzz_replay >/dev/null
  rm -f "$cov"/*.profraw
  LLVM_PROFILE_FILE="$cov/replay.profraw" "$cov/parlink_fuzz_replay" "$work/corpus" "$root/fuzz/corpus" >/dev/null
  llvm-profdata merge -o "$cov/replay.profdata" "$cov/replay.profraw"
  echo "== line coverage of the receive path (the send halves of file.cpp and line.cpp are not exercised)"
  (cd "$root" && llvm-cov report "$cov/parlink_fuzz_replay" -instr-profile="$cov/replay.profdata" \
    -show-region-summary=false -show-branch-summary=false \
    parlink/frame/attempt.cpp parlink/frame/retry.cpp parlink/frame/ring.cpp parlink/frame/crc.cpp \
    parlink/signal/byte.cpp parlink/signal/handshake.cpp \
    parlink/signal/wait.cpp parlink/signal/lines.cpp \
    parlink/api/file.cpp parlink/api/line.cpp)
fi
