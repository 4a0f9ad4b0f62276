#!/usr/bin/env bash
# A stand-in for the parlink tool that says done while the file it leaves
# is wrong in a shape no frame format allows (one byte changed): what the
# soaks must catch, planted on purpose.  It takes the words the soaks give
# the tool:
#   --timeout S send FILE          says done
#   --timeout S recv FILE          FILE becomes sent.bin of its folder with
#                                  byte 100 changed; says done
#   --timeout S serve              waits until it is ended
#   --timeout S push --to DEST TREE
#                                  copies TREE to served/DEST/TREE beside
#                                  the working folder, the first file of
#                                  101 bytes or more with byte 100 changed;
#                                  says done
set -euo pipefail
[ "${1:-}" = --timeout ] && shift 2
# damage FILE: byte 100 of FILE flipped.
damage() {
  local old
  old=$(od -An -tu1 -j100 -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $(((old + 1) % 256)))" | dd of="$1" bs=1 seek=100 conv=notrunc status=none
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
    victim=$(find "$dest" -type f -size +100c | sort | head -1)
    [ -n "$victim" ] && damage "$victim"
    ;;
  *) echo "planted_tool: what is $*?" >&2; exit 2 ;;
esac
