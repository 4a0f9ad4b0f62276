# Sourced by the net's test and benchmark scripts, with the tool's path in
# $tool.  Exits 77 (skipped) with one line where /dev/net/tun or network
# namespaces are missing; otherwise makes a scratch folder ($scratch) with
# a private cable folder (PARLINK_CABLE_DIR) and two network namespaces
# ($ns_a, $ns_b), and defines:
#   start_end a|b [OPTION...]   parlink net in that end's namespace, device
#                               plnet0, 10.77.0.1 (a) or .2 (b) with the
#                               other as its peer, log in $scratch/a.log;
#                               $pin_a or $pin_b, when set, is a command
#                               put before it ("taskset -c 9")
#   stop_end a|b [SIGNAL]       ends it (TERM by default), waits, and leaves
#                               its exit status in $stopped_status
#   in_a, in_b COMMAND...       runs COMMAND in that namespace
#   wait_for_log a|b WORDS [S]  waits up to S (10) seconds for WORDS in its log
#   end_ends                    for the script's own cleanup at exit
# No traffic leaves the namespaces: each holds only its loopback and the
# device of its end.
if [ ! -c /dev/net/tun ]; then
  echo "skipped: no /dev/net/tun on this machine"
  exit 77
fi
ns_a=parlink-net-$$-a
ns_b=parlink-net-$$-b
if ! ip netns add "$ns_a" 2>/dev/null; then
  echo "skipped: cannot make network namespaces here (ip netns add failed; root is needed)"
  exit 77
fi
ip netns add "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
scratch=$(mktemp -d)
export PARLINK_CABLE_DIR=$scratch/cable
mkdir -m 0700 "$PARLINK_CABLE_DIR"
addr_a=10.77.0.1
addr_b=10.77.0.2
pid_a=
pid_b=
in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }
wait_for_log() {
  local i
  for i in $(seq $((${3:-10} * 20))); do
    grep -q -- "$2" "$scratch/$1.log" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
start_end() {
  local end=$1 ns mine peer
  shift
  if [ "$end" = a ]; then ns=$ns_a mine=$addr_a peer=$addr_b; else ns=$ns_b mine=$addr_b peer=$addr_a; fi
  : >>"$scratch/$end.log"
  local before
  before=$(grep -c "device plnet0 up" "$scratch/$end.log" || true)
  local pin
  eval "pin=\${pin_$end:-}"
  # shellcheck disable=SC2086 # the pin is a command and its words
  $pin ip netns exec "$ns" "$tool" net --name plnet0 --address "$mine/32" --peer "$peer" "$@" 2>>"$scratch/$end.log" &
  eval "pid_$end=$!"
  local i
  for i in $(seq 200); do
    [ "$(grep -c "device plnet0 up" "$scratch/$end.log")" -gt "$before" ] && return 0
    sleep 0.05
  done
  echo "FAILED: parlink net did not start at end $end:"
  cat "$scratch/$end.log"
  exit 1
}
stop_end() {
  local p
  eval "p=\$pid_$1"
  [ -n "$p" ] || return 0
  kill "-${2:-TERM}" "$p" 2>/dev/null || true
  stopped_status=0
  wait "$p" 2>/dev/null || stopped_status=$?
  eval "pid_$1="
}
end_ends() {
  stop_end a KILL
  stop_end b KILL
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$scratch"
}
