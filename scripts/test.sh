#!/usr/bin/env bash
# Runs every test of parlink: installs what is missing (as root), then
# configures, builds and runs the tests in a normal build, in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and in a Release (-O3)
# build with clang; builds the package alone in Release with g++, as
# people who build it do; and fuzzes the file-copy session for a short
# while (PARLINK_FUZZ_SECONDS, default 15; 0 skips it).  Warnings are errors in all of them.  Run as root
# on a fresh machine, it installs the packages first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ gcc clang cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev sigrok-cli python3 zlib1g-dev man-db \
  pkg-config fuse3 libfuse3-dev
jobs=${PARLINK_JOBS:-$(nproc 2>/dev/null || echo 2)}  # PARLINK_JOBS: fewer on a shared machine
status=0
for kind in normal sanitize release-clang release-gcc; do
  dir="$root/build/test-$kind"
  type=RelWithDebInfo
  compilers=()
  flags=(-DPARLINK_WERROR=ON)
  case $kind in
    # The normal build also compiles the benchmarks and the soak run, so
    # that they keep building; neither runs here.
    normal) flags+=(-DPARLINK_BENCH=ON -DPARLINK_SOAK=ON) ;;
    sanitize) flags+=(-DPARLINK_SANITIZE=ON) ;;
    release-clang) type=Release compilers=(CC=clang CXX=clang++) flags+=(-DPARLINK_BENCH=ON -DPARLINK_SOAK=ON) ;;
    release-gcc) type=Release compilers=(CC=gcc CXX=g++) flags+=(-DPARLINK_TESTS=OFF) ;;
  esac
  echo "== $kind build"
  env "${compilers[@]}" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  [ "$kind" = release-gcc ] && continue
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done
fuzz_seconds=${PARLINK_FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== session fuzz run"
  FUZZ_TARGET=session FUZZ_SECONDS=$fuzz_seconds bash "$root/scripts/fuzz.sh" || status=1
fi
exit $status
