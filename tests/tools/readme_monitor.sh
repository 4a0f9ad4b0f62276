#!/usr/bin/env bash
# Runs the README's monitor example as written, in a folder and on a cable
# folder of its own, with the built tool first on PATH, and checks that the
# trace holds the frame: the get end received "abc" and the monitor
# recorded changes into frame.vcd.
set -euo pipefail
tool_dir=$(dirname "$1")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
export PATH="$tool_dir:$PATH"
export PARLINK_CABLE_DIR="$work/cable"

# ---- the example, as README.md shows it (without the viewer) ----
parlink monitor --vcd frame.vcd > monitor.out &   # makes the cable file if there is none yet
parlink --timeout 30 get > got.out &               # one end attaches and waits
sleep 1                                            # both are up
parlink put abc
kill -INT %1; wait
# ----

[ "$(cat got.out)" = abc ] || { echo "get received '$(cat got.out)'"; exit 1; }
grep -Eq '^recorded [1-9][0-9]* changes into frame.vcd$' monitor.out || { cat monitor.out; exit 1; }
grep -q e0_strobe frame.vcd
[ "$(stat -c %a cable/lpt1)" = 600 ] || { echo "the cable file has mode $(stat -c %a cable/lpt1)"; exit 1; }
echo "the README's monitor example recorded: $(cat monitor.out)"
