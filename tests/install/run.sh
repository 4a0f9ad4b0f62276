#!/usr/bin/env bash
# Installs the library from a build folder into a temporary prefix and
# checks it as a distribution's user gets it: a shared library exports the
# public header's functions and nothing else and carries a soname from the
# major version, a static one is a plain archive; then the C client is
# built against the installed package twice, through find_package and
# through pkg-config, and each build sends one message to a peer that knows
# only the cable file layout; the peer must report exactly the bytes sent.
set -euo pipefail
build=$1 source=$2
message='Hello, peer! 0123456789 ~{|}'
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name parlink.pc)
[ -n "$pc" ] || { echo "run.sh: no parlink.pc installed" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
[ -d "$libdir/cmake/parlink" ] || { echo "run.sh: parlink.pc is not beside the CMake package files" >&2; exit 1; }

# The public functions: every declaration marked PARLINK_API in the header.
public=$(sed -n 's/^PARLINK_API [^(]*[ *]\(par_[a-z_]*\)(.*/\1/p' "$prefix/include/parlink/parlink.h" | sort)
[ "$(wc -l <<<"$public")" -ge 20 ] || { echo "run.sh: the header's functions were not found" >&2; exit 1; }
if [ -e "$libdir/libparlink.so" ]; then
  kind=shared
  version=$(sed -n 's/^Version: //p' "$pc")
  soname=$(readelf -d "$libdir/libparlink.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libparlink.so.${version%%.*}" ] || { echo "run.sh: soname '$soname' for version $version" >&2; exit 1; }
  [ -e "$libdir/$soname" ] && [ -e "$libdir/libparlink.so.$version" ] || { echo "run.sh: the versioned names are missing" >&2; exit 1; }
  exported=$(nm -D --defined-only "$libdir/libparlink.so" | awk '$2 ~ /^[TDBRW]$/ { print $3 }' | sort)
  if [ "$exported" != "$public" ]; then
    echo "run.sh: the shared library exports other names than the header declares:" >&2
    diff <(echo "$public") <(echo "$exported") >&2 || true
    exit 1
  fi
else
  kind=static
  [ -e "$libdir/libparlink.a" ] || { echo "run.sh: neither libparlink.so nor libparlink.a installed" >&2; exit 1; }
fi

# The client through find_package.
cmake -S "$source/examples/c_client" -B "$work/client" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/client" >/dev/null
# The same client through pkg-config, with the C compiler alone.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc_client" "$source/examples/c_client/main.c" $(pkg-config --cflags --libs parlink)
if [ "$kind" = static ]; then
  ! readelf -d "$work/pc_client" | grep -q 'libparlink' || { echo "run.sh: the static client needs libparlink.so" >&2; exit 1; }
fi

export PARLINK_CABLE_DIR="$work/cable"
mkdir -m 0700 "$PARLINK_CABLE_DIR"
sent=$(printf '%s' "$message" | od -An -tx1 | tr -d ' \n')
expected="peer: received type 0, ${#message} bytes: $sent"
for client in "$work/client/c_client" "$work/pc_client"; do
  python3 "$source/tests/install/cable_peer.py" "$PARLINK_CABLE_DIR/lpt1" > "$work/peer.out" &
  peer=$!
  for _ in $(seq 200); do grep -q attached "$work/peer.out" && break; sleep 0.05; done
  client_rc=0 peer_rc=0
  LD_LIBRARY_PATH="$libdir" "$client" "$message" > "$work/client.out" || client_rc=$?
  wait $peer || peer_rc=$?
  cat "$work/client.out" "$work/peer.out"
  if [ $client_rc -ne 0 ] || [ $peer_rc -ne 0 ]; then
    echo "run.sh: $client exited with $client_rc, the peer with $peer_rc" >&2
    exit 1
  fi
  grep -qxF "c_client: sent ${#message} bytes on the cable file $PARLINK_CABLE_DIR/lpt1" "$work/client.out" ||
    { echo "run.sh: the client did not name where it sent" >&2; exit 1; }
  if ! grep -qxF "$expected" "$work/peer.out"; then
    echo "run.sh: the peer did not report the bytes sent; expected: $expected" >&2
    exit 1
  fi
done
echo "run.sh: the $kind library served a C client through find_package and through pkg-config"
