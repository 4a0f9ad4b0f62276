#!/usr/bin/env bash
# Installs the library from a build folder into a temporary prefix, builds
# the C client against the installed package, and runs it against a peer
# that knows only the cable file layout.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/examples/c_client" -B "$work/client" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/client" >/dev/null
export PARLINK_CABLE_DIR="$work/cable"
mkdir -m 0700 "$PARLINK_CABLE_DIR"
python3 "$source/tests/install/cable_peer.py" "$PARLINK_CABLE_DIR/lpt1" > "$work/peer.out" &
peer=$!
for _ in $(seq 200); do grep -q attached "$work/peer.out" && break; sleep 0.05; done
"$work/client/c_client"
wait $peer
cat "$work/peer.out"
