#!/bin/sh
# Runs the tcltest suite with the memcheck runtime (AddressSanitizer, UBSan
# and LeakSanitizer, Tcl's allocations made one by one with malloc, Tcl
# finalised at exit) and fails on any invalid access, undefined behaviour or
# leak in the runtime's code, in the test processes and in every runtime they
# start.
#   memcheck.sh MEMCHECK_EXE SOURCE_DIR WORK_DIR
set -u
exe=$1 src=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
logs=$work/logs
rm -rf "$work" && mkdir -p "$logs" "$work/run"

# Reports go to files, so that processes the tests start keep a clean
# stderr and their exit status; the logs are judged at the end.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12:log_path=$logs/asan:exitcode=0:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export TCL_FINALIZE_ON_EXIT=1
export LARKSPUR="$exe" PYTHON3="${PYTHON3:-python3}" LARKSPUR_BUILD="$work"

failed=""
for test in "$src"/tests/tcl/*.test; do
  name=$(basename "$test" .test)
  if (cd "$work/run" && timeout 900 "$exe" "$src/tests/tcl/run.tcl" "$test") \
      > "$work/$name.log" 2>&1; then
    echo "memcheck: $name ran"
  else
    echo "memcheck: $name had failing cases under memcheck (see $work/$name.log)"
    failed="$failed $name"
  fi
done
# Cases that fail only under memcheck (timing, the executable's name) are
# the ordinary suites' business; this run judges memory only.
[ -z "$failed" ] || echo "memcheck: failing cases in:$failed"
python3 "$here/asanreport.py" "$logs"
