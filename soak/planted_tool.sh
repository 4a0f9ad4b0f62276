#!/usr/bin/env bash
# A stand-in for the parlink tool that says done while the file it leaves
# is wrong in a shape no frame format allows (one byte changed): what the
# soaks must catch, planted on purpose.  It takes the words the soaks give
# the tool:
#   --timeout S send FILE          says done
#   --timeout S recv FILE          FILE becomes sent.bin of its folder with
#                                  one byte changed (byte 100, or the last
#                                  of a shorter file; an empty one gets a
#                                  byte); says done
#   --timeout S serve              waits until it is ended
#   --timeout S push --to DEST TREE
#                                  copies TREE to served/DEST/TREE beside
#                                  the working folder, its first file
#                                  damaged as recv damages FILE; says done
set -euo pipefail
[ "${1:-}" = --timeout ] && shift 2
# damage FILE: byte 100 of FILE changed, or the last byte of a shorter
# file; an empty FILE gets one byte.
damage() {
  local size at old
  size=$(stat -c %s "$1")
  if [ "$size" -eq 0 ]; then
    printf x >"$1"
    return
  fi
  at=$((size > 100 ? 100 : size - 1))
  old=$(od -An -tu1 -j"$at" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $(((old + 1) % 256)))" | dd of="$1" bs=1 seek="$at" conv=notrunc status=none
}
case ${1:-} in
  send) exit 0 ;;
  recv)
    cp "$(dirname "$2")/sent.bin" "$2"
    damage "$2"
    ;;
  serve) exec sleep 3600 ;;
  push)
    dest=../served/$3/$4
    mkdir -p "$dest"
    cp -R "$4/." "$dest/"
    victim=$(find "$dest" -type f | sort | head -1)
    [ -n "$victim" ] && damage "$victim"
    ;;
  *) echo "planted_tool: what is $*?" >&2; exit 2 ;;
esac
