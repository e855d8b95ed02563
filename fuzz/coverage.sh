#!/bin/sh
# Line coverage of the runtime's sources by each target's corpus.
#   coverage.sh FUZZ_BUILD COVERAGE_BUILD
# FUZZ_BUILD holds the corpus and seeds of earlier runs; COVERAGE_BUILD is
# configured here with -DFUZZ_COVERAGE=ON. Prints, per target, the line
# coverage of each source of generic/ that the target reaches.
set -eu
corpus_build=$(cd "$1" && pwd)
build=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFUZZ_COVERAGE=ON > /dev/null
cmake --build "$build" -j 2 > /dev/null
build=$(cd "$build" && pwd)
for exe in crap_reader crapvfs_mount lzma_decode zvfs_mount miniarc_crap zlib_inflate; do
  [ -x "$build/$exe" ] || continue
  rm -f "$build/$exe".profraw
  dirs=""
  for d in "$corpus_build/corpus/$exe" "$corpus_build/seeds/$exe" "$root/tests/regress/$exe"; do
    [ -d "$d" ] && dirs="$dirs $d"
  done
  LLVM_PROFILE_FILE="$build/$exe.profraw" "$build/$exe" -runs=0 -malloc_limit_mb=4200 \
    $dirs > "$build/$exe.log" 2>&1 || true
  llvm-profdata merge -sparse "$build/$exe.profraw" -o "$build/$exe.profdata"
  echo "== $exe"
  llvm-cov report "$build/$exe" -instr-profile="$build/$exe.profdata" | awk '
    /\/generic\// && $10 != "0.00%" && $10 != "-" {
      sub(/.*\/generic\//, "generic/", $1)
      printf "  %-32s lines %7s  branches %7s\n", $1, $10, $13
    }'
done
