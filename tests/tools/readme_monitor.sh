#!/usr/bin/env bash
# Runs the README's monitor example as written, in a folder and on a cable
# folder of its own, with the built tool first on PATH, and checks what it
# leaves: the get end received "abc", the monitor made the cable file (mode
# 0600) or found it, closed a trace of both ends and said how many changes
# it recorded.  A monitor in user space can miss a short frame when the
# machine is busy, so the example gets three tries to record a change.
set -euo pipefail
tool_dir=$(cd "$(dirname "$1")" && pwd)
export PATH="$tool_dir:$PATH"

# Each try runs in a shell of its own, as a user's would, so that the job
# numbers start afresh.
example=$(cat <<'SCRIPT'
# ---- the example, as README.md shows it (without the viewer) ----
parlink monitor --vcd frame.vcd > monitor.out &   # makes the cable file if there is none yet
parlink --timeout 30 get > got.out &               # one end attaches and waits
sleep 1                                            # both are up
parlink put abc
kill -INT %1; wait
# ----
SCRIPT
)

for try in 1 2 3; do
  work=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
  cd "$work"
  export PARLINK_CABLE_DIR="$work/cable"
  bash -e -c "$example"
  [ "$(cat got.out)" = abc ] || { echo "get received '$(cat got.out)'"; exit 1; }
  grep -Eq '^recorded [0-9]+ changes into frame.vcd$' monitor.out || { cat monitor.out; exit 1; }
  grep -q e0_strobe frame.vcd
  [ "$(stat -c %a cable/lpt1)" = 600 ] || { echo "the cable file has mode $(stat -c %a cable/lpt1)"; exit 1; }
  if grep -Eq '^recorded [1-9][0-9]* changes' monitor.out; then
    echo "the README's monitor example recorded on try $try: $(cat monitor.out)"
    exit 0
  fi
  cd /; rm -rf "$work"
done
echo "the monitor recorded no change in three tries"
exit 1
