#!/usr/bin/env bash
# Runs every test of parlink: installs what is missing (as root), then
# configures, builds and runs the tests in a normal build, in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and in a Release (-O3)
# build with clang of the shared library; builds the package alone in
# Release with g++, as people who build it do; and fuzzes the file-copy
# session for a short while (PARLINK_FUZZ_SECONDS, default 15; 0 skips
# it).  Warnings are errors in all of them.  In each build the unit tests
# run first, then the rest; at the end one line per build and a last line
# "N passed, M failed" over all builds.  Run as root on a fresh machine, it
# installs the packages first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ gcc clang cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev sigrok-cli python3 zlib1g-dev librsync-dev man-db \
  pkgconf libzstd-dev binutils fuse3 libfuse3-dev libmnl-dev iproute2 iputils-ping netcat-openbsd iperf3 openssh-server \
  openssh-client rsync
jobs=${PARLINK_JOBS:-$(nproc 2>/dev/null || echo 2)}  # PARLINK_JOBS: fewer on a shared machine
status=0
summaries=()
passed_all=0
failed_all=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run_tests KIND DIR: the unit tests first (quick, and what is broken there
# explains much of what fails later), then the rest; each ctest's counts
# go into the build's summary line.
run_tests() {
  local kind=$1 dir=$2 passed=0 failed=0 part total bad
  for part in "-L ^unit$" "-LE ^unit$"; do
    # shellcheck disable=SC2086 # the label option is two words
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" $part 2>&1 | tee "$log" || status=1
    total=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
    bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
    if [ -z "$total" ]; then
      # No count: ctest itself failed (or found nothing where tests belong).
      grep -q 'No tests were found' "$log" && continue
      status=1
      failed=$((failed + 1))
      continue
    fi
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  done
  [ "$failed" -eq 0 ] || status=1
  summaries+=("$kind build: $passed passed, $failed failed")
  passed_all=$((passed_all + passed))
  failed_all=$((failed_all + failed))
}
for kind in normal sanitize release-clang release-gcc; do
  dir="$root/build/test-$kind"
  type=RelWithDebInfo
  compilers=()
  # The mount and the net are built and tested everywhere here: a missing
  # libfuse3 or libmnl is an error, not a build without them.
  flags=(-DPARLINK_WERROR=ON -DPARLINK_MOUNT=ON -DPARLINK_NET=ON)
  case $kind in
    # The normal build also compiles the benchmarks and the soak run, so
    # that they keep building; neither runs here.
    normal) flags+=(-DPARLINK_BENCH=ON -DPARLINK_SOAK=ON) ;;
    sanitize) flags+=(-DPARLINK_SANITIZE=ON) ;;
    release-clang) type=Release compilers=(CC=clang CXX=clang++) flags+=(-DBUILD_SHARED_LIBS=ON -DPARLINK_BENCH=ON -DPARLINK_SOAK=ON) ;;
    release-gcc) type=Release compilers=(CC=gcc CXX=g++) flags+=(-DPARLINK_TESTS=OFF) ;;
  esac
  echo "== $kind build"
  env "${compilers[@]}" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ "$kind" = release-gcc ]; then
    summaries+=("$kind build: built, no tests (the package alone)")
    continue
  fi
  run_tests "$kind" "$dir"
done
fuzz_seconds=${PARLINK_FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== session fuzz run"
  if FUZZ_TARGET=session FUZZ_SECONDS=$fuzz_seconds bash "$root/scripts/fuzz.sh"; then
    summaries+=("session fuzz run: ${fuzz_seconds} s, no finding")
  else
    summaries+=("session fuzz run: FAILED (a finding, or the fuzz build failed)")
    status=1
  fi
fi
echo
printf '%s\n' "${summaries[@]}"
echo "$passed_all passed, $failed_all failed"
exit $status
