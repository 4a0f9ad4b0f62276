# Sourced by the mount's test and benchmark scripts.  Exits 77 (skipped)
# with one line where FUSE is not there; otherwise makes a scratch folder
# ($scratch) holding a private cable folder (PARLINK_CABLE_DIR) and an
# empty mount point ($mnt), and defines end_mount PID...: unmounts $mnt
# lazily, ends the processes PID... (empty ones passed over) and removes
# $scratch, for the script's own cleanup at exit.
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skipped: no FUSE on this machine (/dev/fuse or fusermount3 is missing)"
  exit 77
fi
scratch=$(mktemp -d)
export PARLINK_CABLE_DIR=$scratch/cable
mkdir -m 0700 "$PARLINK_CABLE_DIR"
mnt=$scratch/mnt
mkdir "$mnt"
end_mount() {
  local p
  fusermount3 -u -z "$mnt" 2>/dev/null || true
  for p in "$@"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$scratch"
}
