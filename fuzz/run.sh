#!/bin/sh
# Runs one fuzz target.
#   run.sh replay TARGET EXE          every regression input and seed once
#   run.sh fuzz TARGET EXE SECONDS    fuzz, growing build-fuzz/corpus/TARGET
# FUZZ_BUILD (the fuzz build folder) and FUZZ_ROOT (the source tree) are
# set by ctest and by the Makefile. A finding lands in
# FUZZ_BUILD/findings/TARGET/; copy it to tests/regress/TARGET/ once fixed.
set -eu
mode=$1 target=$2 exe=$3
: "${FUZZ_BUILD:?}" "${FUZZ_ROOT:?}"
here=$(cd "$(dirname "$0")" && pwd)
regress=$FUZZ_ROOT/tests/regress/$target
seeds=$FUZZ_BUILD/seeds/$target
corpus=$FUZZ_BUILD/corpus/$target
findings=$FUZZ_BUILD/findings/$target
mkdir -p "$regress" "$seeds" "$corpus" "$findings"

# Leaks of the process's own lifetime (the interpreter, the tables) are not
# findings; everything allocated and lost during one input is.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:print_stacktrace=1:halt_on_error=1"

case $target in
  crap_reader|crapvfs_mount|miniarc_crap) opts="-max_len=20000 -dict=$here/crap.dict" ;;
  zvfs_mount) opts="-max_len=8192 -dict=$here/zip.dict" ;;
  *) opts="-max_len=4096" ;;
esac

# An LZMA entry claiming more than 4 GiB may get a ring of the 4 GiB its
# header declares: allocated, never touched beyond what is decoded. Allowed
# here so that it does not hide other findings (see docs/hardening.md).
opts="$opts -malloc_limit_mb=4200"

case $mode in
  replay)
    # Files given one by one are run once each, whatever their size.
    set -- $(find "$regress" "$seeds" -type f ! -name '.*' | sort)
    [ $# -gt 0 ] || { echo "no inputs for $target"; exit 0; }
    exec "$exe" -runs=1 -malloc_limit_mb=4200 "$@" ;;
  fuzz)
    seconds=$4
    exec "$exe" $opts -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$seeds" "$regress" ;;
  *) echo "usage: run.sh replay|fuzz TARGET EXE [SECONDS]" >&2; exit 2 ;;
esac
