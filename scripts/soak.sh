#!/usr/bin/env bash
# Runs the soak: builds the parlink tool and the soak program (in
# build/soak, or in build/soak-sanitize under AddressSanitizer and
# UndefinedBehaviorSanitizer with --sanitize), then runs many file
# transfers between parlink processes over simulated cables that flip
# line bits, in several kinds of run (plain, an end killed and run again,
# a sender stopped for a while, both ends sending at once), and prints the
# table of what became of them.  Every other argument goes to the soak
# program: --seed N, --kinds K,..., --noise P,P,..., --transfers N or
# KIND=N,..., --transfer T, --timeout S, --stop-timeout S, --stop MS,
# --watchdog S, --jobs N, --keep; --help lists them and the kinds.
# With --session it builds and runs the file-copy session's soak
# (parlink_soak_session) in its place, which prints its seed first and
# takes --seed N, --noise P,P,..., --files N, --timeout S, --parlink PATH,
# --keep.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
parlink_install g++ gcc cmake ninja-build zlib1g-dev librsync-dev pkgconf fuse3 libfuse3-dev
jobs=$(nproc 2>/dev/null || echo 2)
kind=soak
program=parlink_soak
flags=()
args=()
for arg in "$@"; do
  if [ "$arg" = --sanitize ]; then
    kind=soak-sanitize
    flags+=(-DPARLINK_SANITIZE=ON)
  elif [ "$arg" = --session ]; then
    program=parlink_soak_session
  else
    args+=("$arg")
  fi
done
if [ "$kind" = soak-sanitize ] && [ "$program" = parlink_soak ]; then
  # The sanitizers slow every end several times over: a transfer gets
  # that much longer before it counts as hung (a --watchdog given
  # still counts, coming later).
  args=(--watchdog 120 ${args[@]+"${args[@]}"})
fi
dir="$root/build/$kind"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLINK_TESTS=OFF -DPARLINK_SOAK=ON \
  ${flags[@]+"${flags[@]}"} >/dev/null
cmake --build "$dir" -j "$jobs" --target "$program" >/dev/null
exec "$dir/soak/$program" ${args[@]+"${args[@]}"}
