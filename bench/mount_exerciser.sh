#!/usr/bin/env bash
# The seeded random exerciser at length, over a private simulated cable
# with `parlink serve` at its other end and `parlink mount --foreground`
# here; at the end the served folder itself is compared with the
# reference folder too:
#   mount_exerciser.sh PARLINK EXERCISER STEPS SEED
# Prints the exerciser's verdict and the time it took.  Run it on quiet
# processors (taskset), one seed per pair.
set -euo pipefail
tool=$1
exerciser=$2
steps=$3
seed=$4
. "$(dirname "$0")/../tests/mount/private_cable.sh"
mkdir "$scratch/served" "$scratch/reference"
server=
mounted=
cleanup() { end_mount "$mounted" "$server"; }
trap cleanup EXIT
"$tool" serve "$scratch/served" 2>"$scratch/serve.log" &
server=$!
for _ in $(seq 100); do grep -q serving "$scratch/serve.log" && break; sleep 0.1; done
"$tool" mount --foreground "$mnt" 2>"$scratch/mount.log" &
mounted=$!
for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.1; done
mountpoint -q "$mnt" || { echo "the mount did not start: $(cat "$scratch/mount.log")"; exit 1; }
t0=$(date +%s)
status=0
python3 "$exerciser" "$mnt" "$scratch/reference" "$steps" "$seed" || status=1
t1=$(date +%s)
if [ $status = 0 ] && ! diff -r "$scratch/served" "$scratch/reference" >/dev/null; then
  echo "the served folder differs from the reference"
  status=1
fi
echo "seed $seed, $steps steps: $([ $status = 0 ] && echo 'no difference' || echo 'DIFFERENCE') in $((t1 - t0)) s"
if [ $status != 0 ]; then
  echo "--- mount log"; tail -50 "$scratch/mount.log"
  echo "--- serve log"; tail -50 "$scratch/serve.log"
fi
exit $status
