#!/usr/bin/env bash
# parlink net when the other end goes away, and the programs a user runs
# over it: survival_test.sh PARLINK
# An idle TCP connection across the link while the other end's net is
# killed and started again: the data sent meanwhile arrives once it is
# back, and the connection goes on.  Then an ssh login and an scp of a
# file both ways (skipped, with one line, where openssh is not there).
# Exit 77 (skipped) with one line where /dev/net/tun or namespaces are
# missing.
set -euo pipefail
tool=$1
. "$(dirname "$0")/net_ends.sh"
sshd_pid=
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; fi
  end_ends
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for end in a b; do sed "s/^/  $end: /" "$scratch/$end.log" 2>/dev/null | tail -12; done
  exit 1
}
wait_for_file() {
  local i
  for i in $(seq $((${2:-10} * 20))); do [ -e "$1" ] && return 0; sleep 0.05; done
  return 1
}

start_end a
start_end b
wait_for_log a "the other end is up" || fail "the ends did not meet"

echo "== an idle TCP connection while the other end's net is killed and started again"
cat >"$scratch/idle_tcp.py" <<'PY'
import os, socket, sys, time
role, addr, folder = sys.argv[1], sys.argv[2], sys.argv[3]
def wait_for(name):
    while not os.path.exists(os.path.join(folder, name)):
        time.sleep(0.05)
def mark(name):
    open(os.path.join(folder, name), "w").close()
if role == "server":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 5005))
    s.listen(1)
    mark("listening")
    c, _ = s.accept()
    assert c.recv(100) == b"hello"
    c.sendall(b"first")
    wait_for("gone")
    c.sendall(b"sent while the other end was gone")
    mark("sent")
    assert c.recv(100) == b"after", "the answer after the restart"
    c.sendall(b"done")
else:
    c = socket.create_connection((addr, 5005), timeout=120)
    c.sendall(b"hello")
    assert c.recv(100) == b"first"
    mark("connected")
    got = b""
    while len(got) < 33:
        got += c.recv(100)
    assert got == b"sent while the other end was gone", got
    c.sendall(b"after")
    assert c.recv(100) == b"done"
    print("survived")
PY
in_a timeout 120 python3 "$scratch/idle_tcp.py" server "$addr_a" "$scratch" >"$scratch/server.out" 2>&1 &
server=$!
wait_for_file "$scratch/listening" || fail "the server did not listen"
in_b timeout 120 python3 "$scratch/idle_tcp.py" client "$addr_a" "$scratch" >"$scratch/client.out" 2>&1 &
client=$!
wait_for_file "$scratch/connected" 20 || fail "the connection was not made: $(cat "$scratch/client.out")"
sleep 1
stop_end b KILL
touch "$scratch/gone"
wait_for_file "$scratch/sent" || fail "the server did not send"
wait_for_log a "the link is down" 15 || fail "no line for the link going down"
sleep 1
grep -q "link down [0-9]" <(kill -USR1 "$pid_a"; sleep 0.5; cat "$scratch/a.log") ||
  fail "no packet counted as dropped while the link was down"
start_end b
wait_for_log a "the other end has restarted" 10 || fail "end a did not hear the restarted end"
wait "$client" || fail "the connection did not survive: $(cat "$scratch/client.out")"
wait "$server" || fail "the server failed: $(cat "$scratch/server.out")"
grep -q survived "$scratch/client.out" || fail "the client did not finish"

echo "== ssh and scp"
if ! command -v sshd >/dev/null && [ ! -x /usr/sbin/sshd ] || ! command -v ssh >/dev/null; then
  echo "skipped: ssh and scp (openssh-server or openssh-client is not installed)"
  echo "the net's survival tests passed"
  exit 0
fi
ssh_dir=$scratch/ssh
mkdir -m 0700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N "" -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$ssh_dir/user_key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
mkdir -p /run/sshd
# Started directly (not through in_b, a function) so that $! is sshd's
# own process; its output goes to a file so that no pipe stays open.
ip netns exec "$ns_b" /usr/sbin/sshd -D -e -f /dev/null -h "$ssh_dir/host_key" -p 2222 \
  -o ListenAddress="$addr_b" -o AuthorizedKeysFile="$ssh_dir/authorized_keys" -o StrictModes=no \
  -o PermitRootLogin=prohibit-password -o PasswordAuthentication=no -o UsePAM=no \
  -o PidFile=none -o "Subsystem=sftp internal-sftp" >/dev/null 2>"$scratch/sshd.log" </dev/null &
sshd_pid=$!
ssh_options=(-F /dev/null -i "$ssh_dir/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o BatchMode=yes -o ConnectTimeout=20 -o LogLevel=ERROR)
for _ in $(seq 50); do grep -q "Server listening" "$scratch/sshd.log" && break; sleep 0.1; done
out=$(in_a ssh "${ssh_options[@]}" -p 2222 "$(id -un)@$addr_b" 'echo logged in over the cable' 2>&1) ||
  fail "ssh: $out; sshd: $(tail -3 "$scratch/sshd.log")"
[ "$out" = "logged in over the cable" ] || fail "ssh said: $out"
head -c 1048576 /dev/urandom >"$scratch/file"
in_a scp -q "${ssh_options[@]}" -P 2222 "$scratch/file" "$(id -un)@$addr_b:$scratch/file.there" || fail "scp there"
in_a scp -q "${ssh_options[@]}" -P 2222 "$(id -un)@$addr_b:$scratch/file.there" "$scratch/file.back" || fail "scp back"
cmp "$scratch/file" "$scratch/file.back" || fail "the file came back changed"
echo "the net's survival tests passed"
