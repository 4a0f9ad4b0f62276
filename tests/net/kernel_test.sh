#!/usr/bin/env bash
# parlink net against the real kernel: kernel_test.sh PARLINK
# Two ends of `parlink net`, each in a network namespace of its own, over
# a private simulated cable: ping both ways, TCP both ways at once, UDP,
# IPv6, packets of exactly the MTU, the frames of other programs refused
# at the net and the net's frames refused by them, and the held end.
# Exit 77 (skipped) with one line where /dev/net/tun or namespaces are
# missing.
set -euo pipefail
tool=$1
. "$(dirname "$0")/net_ends.sh"
trap end_ends EXIT
fail() {
  echo "FAILED: $*"
  for end in a b; do sed "s/^/  $end: /" "$scratch/$end.log" 2>/dev/null | tail -15; done
  exit 1
}

start_end a
start_end b
wait_for_log a "the other end is up" || fail "end a did not hear end b's hello"
wait_for_log b "the other end is up" || fail "end b did not hear end a's hello"

echo "== ping both ways at once, 100 each"
in_a ping -q -c 100 -i 0.01 -W 2 "$addr_b" >"$scratch/ping_a" &
pa=$!
in_b ping -q -c 100 -i 0.01 -W 2 "$addr_a" >"$scratch/ping_b" || true
wait "$pa" || true
grep -q " 100 received, 0% packet loss" "$scratch/ping_a" || fail "ping from a: $(cat "$scratch/ping_a")"
grep -q " 100 received, 0% packet loss" "$scratch/ping_b" || fail "ping from b: $(cat "$scratch/ping_b")"

echo "== packets of exactly the MTU (2040), and one byte more refused at the device"
in_a ping -q -c 5 -i 0.05 -M do -s $((2040 - 28)) "$addr_b" >"$scratch/ping_mtu" || fail "MTU ping: $(cat "$scratch/ping_mtu")"
if in_a ping -q -c 1 -M do -s $((2040 - 27)) "$addr_b" >/dev/null 2>&1; then fail "a packet over the MTU went"; fi

# tcp_both_ways SIZE A_ADDR B_ADDR: SIZE random bytes each way at once,
# compared by sha256.
tcp_both_ways() {
  head -c "$1" /dev/urandom >"$scratch/to_b"
  head -c "$1" /dev/urandom >"$scratch/to_a"
  in_b timeout 60 nc -l "$3" 5001 >"$scratch/at_b" &
  local lb=$!
  in_a timeout 60 nc -l "$2" 5002 >"$scratch/at_a" &
  local la=$!
  sleep 0.3
  in_a timeout 60 nc -N "$3" 5001 <"$scratch/to_b" &
  local sa=$!
  in_b timeout 60 nc -N "$2" 5002 <"$scratch/to_a" || fail "nc from b"
  wait "$sa" || fail "nc from a"
  wait "$lb" "$la" || true
  [ "$(sha256sum <"$scratch/to_b")" = "$(sha256sum <"$scratch/at_b")" ] || fail "TCP a to b: $(wc -c <"$scratch/at_b") bytes"
  [ "$(sha256sum <"$scratch/to_a")" = "$(sha256sum <"$scratch/at_a")" ] || fail "TCP b to a: $(wc -c <"$scratch/at_a") bytes"
}
echo "== TCP, 1 MiB each way at once"
tcp_both_ways 1048576 "$addr_a" "$addr_b"

echo "== UDP: 50 datagrams of 1 to 2012 bytes"
cat >"$scratch/udp.py" <<'PY'
import socket, sys, time
if sys.argv[1] == "listen":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[2], 5003))
    s.settimeout(10)
    sizes = []
    try:
        while len(sizes) < 50:
            data = s.recv(4096)
            assert data == bytes([len(data) % 251]) * len(data), "a datagram changed"
            sizes.append(len(data))
    except socket.timeout:
        pass
    print(len(sizes), sum(sizes))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(50):
        n = 1 + i * 41
        s.sendto(bytes([n % 251]) * n, (sys.argv[2], 5003))
        time.sleep(0.005)
PY
in_b python3 "$scratch/udp.py" listen "$addr_b" >"$scratch/udp_out" &
ul=$!
sleep 0.3
in_a python3 "$scratch/udp.py" send "$addr_b"
wait "$ul" || fail "the UDP listener failed"
[ "$(cat "$scratch/udp_out")" = "50 50275" ] || fail "UDP: $(cat "$scratch/udp_out") (count, bytes) of 50 50275"

echo "== IPv6: ping, packets of exactly the MTU, TCP both ways"
in_a ip -6 addr add fd77::1 peer fd77::2 dev plnet0 nodad
in_b ip -6 addr add fd77::2 peer fd77::1 dev plnet0 nodad
in_a ping -6 -q -c 20 -i 0.01 fd77::2 >"$scratch/ping6" || fail "ping -6: $(cat "$scratch/ping6")"
in_b ping -6 -q -c 5 -i 0.05 -M do -s $((2040 - 48)) fd77::1 >"$scratch/ping6" || fail "MTU ping -6: $(cat "$scratch/ping6")"
tcp_both_ways 262144 fd77::1 fd77::2

echo "== the held end: a third program on the cable is told who holds it"
for args in "put hello" "ls"; do
  # shellcheck disable=SC2086 # the words are the command's
  if out=$("$tool" $args 2>&1); then fail "parlink $args worked with both ends held"; fi
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && printf '%s\n' "$out" | grep -Eq "held by parlink net \(process ($pid_a|$pid_b)\)" ||
    fail "parlink $args did not say that parlink net holds the end: $out"
done

echo "== the net's frames refused by parlink recv, and other frames refused by the net"
stop_end b
[ "$stopped_status" = 0 ] || fail "parlink net did not end with 0 on SIGTERM: $stopped_status"
grep -q "stopped by .*; the device goes down" "$scratch/b.log" || fail "no line for the stop"
grep -q "sent [0-9]* packets" "$scratch/b.log" || fail "no counters at the end"
in_b ip link show plnet0 >/dev/null 2>&1 && fail "the device stayed after the stop"
"$tool" --timeout 5 recv "$scratch/recv.out" 2>"$scratch/recv.err" &
recv=$!
sleep 0.3
in_a ping -c 1 -W 1 "$addr_b" >/dev/null 2>&1 || true
status=0
wait "$recv" || status=$?
[ "$status" = 1 ] || fail "recv took a net frame: status $status, $(cat "$scratch/recv.err")"
grep -q "the other end is running parlink net; run parlink net here" "$scratch/recv.err" ||
  fail "recv did not name the net: $(cat "$scratch/recv.err")"
[ ! -e "$scratch/recv.out" ] || fail "recv wrote a file"
"$tool" --timeout 2 put "a line of text" 2>/dev/null || fail "put to the net was not taken"
wait_for_log a "refused a frame that is no net frame: the other end runs a plain frame (parlink put or command)" 5 ||
  fail "the net did not log the put's frame"
if out=$("$tool" --timeout 2 ls 2>&1); then fail "ls worked against parlink net"; fi
printf '%s\n' "$out" | grep -q "parlink net" || fail "ls did not say that the other end runs parlink net: $out"
grep -q "refused a frame that is no net frame: the other end runs parlink ls, a session client" "$scratch/a.log" ||
  fail "the net did not log the session client"
echo "the net's kernel tests passed"
