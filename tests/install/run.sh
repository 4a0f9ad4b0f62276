#!/usr/bin/env bash
# Installs the library from a build folder into a temporary prefix, builds
# the C client against the installed package, and lets it send one message
# to a peer that knows only the cable file layout; the peer must report
# exactly the bytes that were sent.
set -euo pipefail
build=$1 source=$2
message='Hello, peer! 0123456789 ~{|}'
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
client_rc=0 peer_rc=0
"$work/client/c_client" "$message" || client_rc=$?
wait $peer || peer_rc=$?
cat "$work/peer.out"
if [ $client_rc -ne 0 ] || [ $peer_rc -ne 0 ]; then
  echo "run.sh: the client exited with $client_rc, the peer with $peer_rc" >&2
  exit 1
fi
sent=$(printf '%s' "$message" | od -An -tx1 | tr -d ' \n')
expected="peer: received type 0, ${#message} bytes: $sent"
if ! grep -qxF "$expected" "$work/peer.out"; then
  echo "run.sh: the peer did not report the bytes sent; expected: $expected" >&2
  exit 1
fi
