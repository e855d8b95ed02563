#!/bin/bash
# Wraps the wordfreq example into one executable and runs it from another
# folder, with no Tcl library to lean on. Called by `make demo` with the
# build folder (default: build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
larkwrap=$build/larkwrap
work=$build/demo
rm -rf "$work"
mkdir -p "$work/elsewhere"

echo "== larkwrap wrap examples/wordfreq -o $work/wordfreq"
"$larkwrap" wrap "$here/wordfreq" -o "$work/wordfreq"
ls -l "$work/wordfreq"
# Where it runs: the architecture and the oldest glibc it needs.
"$larkwrap" info "$work/wordfreq" | grep -E '^(architecture|needs):'

echo
echo "== the application's own entries (larkwrap list, last lines)"
"$larkwrap" list "$work/wordfreq" | tail -n 5

echo
echo "== run it from another folder, TCL_LIBRARY pointing nowhere"
cd "$work/elsewhere"
TCL_LIBRARY=/nowhere ../wordfreq

echo
echo "== and on a file of its own choosing"
../wordfreq "$here/wordfreq/lib/wordstat/wordstat.tcl"

echo
echo "== larkwrap wrap examples/csvview (Tk and tcllib's csv come along by themselves)"
"$larkwrap" wrap "$here/csvview" -n
"$larkwrap" wrap "$here/csvview" -o "$work/csvview"
ls -l "$work/csvview"
"$larkwrap" info "$work/csvview" | grep -E '^(architecture|needs):'
if [ -n "${DISPLAY:-}" ]; then
  echo "== running it on $DISPLAY for 5 seconds"
  ../csvview --report --quit-after 5000
elif command -v Xvfb >/dev/null; then
  echo "== no display: running it under Xvfb; it reports its window"
  xvfb-run -a ../csvview --report --quit-after 0
else
  echo "== no display and no Xvfb: not running the GUI example"
fi
