#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a user of the
# package gets beside the library: the parlink tool and the sample
# program, the manual page (read with man -l, without warnings, naming
# every subcommand) and the bash completion (which completes subcommands
# and options).
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/parlink bin/parlink-sample share/man/man1/parlink.1 share/bash-completion/completions/parlink; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
[ -x "$prefix/bin/parlink-sample" ] || { echo "parlink-sample is not executable"; exit 1; }
"$prefix/bin/parlink" --version | grep -Eq '^parlink [0-9]+\.[0-9]+\.[0-9]+$'

if command -v man >/dev/null; then
  page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/parlink.1" 2>"$work/man.err")
  if [ -s "$work/man.err" ]; then echo "man -l complained:"; cat "$work/man.err"; exit 1; fi
  warnings=$(man -l --warnings "$prefix/share/man/man1/parlink.1" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }
  for word in send recv put get command prompt peer monitor check status serve ls push pull mkdir quit help \
              --port --card --timeout --wait --size --quiet --progress --vcd --version \
              PARLINK_BACKEND PARLINK_CABLE_DIR XDG_RUNTIME_DIR PARLINK_TRACE PARLINK_RECORD_VCD 2048 2046; do
    grep -q -- "$word" <<<"$page" || { echo "the man page does not mention $word"; exit 1; }
  done
else
  echo "man is not installed: the page is not rendered"
fi

# The completion, as bash-completion would load it.
result=$(bash -c '
  . "$1"
  COMP_WORDS=(parlink st); COMP_CWORD=1; _parlink; echo "${COMPREPLY[*]}"
  COMP_WORDS=(parlink --ti); COMP_CWORD=1; _parlink; echo "${COMPREPLY[*]}"
  COMP_WORDS=(parlink --port ""); COMP_CWORD=2; _parlink; echo "${COMPREPLY[*]}"
  COMP_WORDS=(parlink --timeout 5 help re); COMP_CWORD=4; _parlink; echo "${COMPREPLY[*]}"
' bash "$prefix/share/bash-completion/completions/parlink")
expected=$'status\n--timeout\n0 1 2\nrecv'
[ "$result" = "$expected" ] || { echo "completion gave:"; echo "$result"; exit 1; }
echo "installed: tool, sample, manual page and completion"
