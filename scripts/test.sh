#!/usr/bin/env bash
# Runs every test of parlink: installs what is missing (as root), then
# configures, builds and runs the tests twice, in a normal build and in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.  Run as root
# on a fresh machine, it installs the packages first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ gcc cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev sigrok-cli python3 zlib1g-dev
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for kind in normal sanitize; do
  dir="$root/build/test-$kind"
  flags=()
  # The normal build also compiles the benchmarks and the soak run, so
  # that they keep building; neither runs here.
  [ "$kind" = normal ] && flags+=(-DPARLINK_BENCH=ON -DPARLINK_SOAK=ON)
  [ "$kind" = sanitize ] && flags+=(-DPARLINK_SANITIZE=ON)
  echo "== $kind build"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done
exit $status
