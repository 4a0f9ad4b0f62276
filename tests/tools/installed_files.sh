#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a user of the
# package gets beside the library: the parlink tool and the sample
# program, their manual pages (read with man -l, without warnings; the
# tool's naming every subcommand), the README and docs/ in the
# documentation folder, and the bash completion (which completes
# subcommands and options).
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/parlink bin/parlink-sample share/man/man1/parlink.1 share/man/man1/parlink-sample.1 \
         share/bash-completion/completions/parlink share/doc/parlink/README.md share/doc/parlink/session.md; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
[ -x "$prefix/bin/parlink-sample" ] || { echo "parlink-sample is not executable"; exit 1; }
"$prefix/bin/parlink" --version | grep -Eq '^parlink [0-9]+\.[0-9]+\.[0-9]+$'

if command -v man >/dev/null; then
  page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/parlink.1")
  for manual in parlink parlink-sample; do
    MANWIDTH=80 man -l "$prefix/share/man/man1/$manual.1" >/dev/null 2>"$work/man.err"
    if [ -s "$work/man.err" ]; then echo "man -l complained about $manual.1:"; cat "$work/man.err"; exit 1; fi
    warnings=$(man -l --warnings "$prefix/share/man/man1/$manual.1" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || { echo "$manual.1 warnings: $warnings"; exit 1; }
  done
  sample_page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/parlink-sample.1")
  for word in SAMPLE.D91 SAMPLE.DAT PARLINK_BACKEND PARLINK_CABLE_DIR 130; do
    grep -q -- "$word" <<<"$sample_page" || { echo "the sample's man page does not mention $word"; exit 1; }
  done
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
echo "installed: tool, sample, manual pages, documentation and completion"
