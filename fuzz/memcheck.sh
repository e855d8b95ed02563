#!/bin/sh
# Runs the tcltest suite with the memcheck runtime (AddressSanitizer, UBSan
# and LeakSanitizer, Tcl's allocations made one by one with malloc, Tcl
# finalised at exit) and fails on any invalid access, undefined behaviour or
# leak in the runtime's code, in the test processes and in every runtime they
# start, and on a test file that does not finish in time.
#   memcheck.sh MEMCHECK_EXE SOURCE_DIR WORK_DIR [TEST_NAME...]
# MEMCHECK_JOBS test files run at once (default 2). LARKSPUR_BUILD names the
# main build, whose tools (build/larkwrap) the tests use as they are.
set -u
exe=$1 src=$2 work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
logs=$work/logs
rm -rf "$work" && mkdir -p "$logs" "$work/run"

# Reports go to files, so that processes the tests start keep a clean
# stderr and their exit status; the logs are judged at the end.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12:log_path=$logs/asan:exitcode=0:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export TCL_FINALIZE_ON_EXIT=1
export LARKSPUR="$exe" PYTHON3="${PYTHON3:-python3}" LARKSPUR_BUILD="${LARKSPUR_BUILD:-$work}"
export LARKSPUR_PINNED="${LARKSPUR_PINNED:-$LARKSPUR_BUILD/larkspur-pinned-test}"
export MEMCHECK_SRC="$src" MEMCHECK_WORK="$work"

if [ $# -eq 0 ]; then
  set -- $(cd "$src/tests/tcl" && ls *.test | sed 's/\.test$//')
fi
# One test file: its log, and a status line that the summary reads.
run_one='
  name=$1
  (cd "$MEMCHECK_WORK/run" && timeout 1800 "$LARKSPUR" "$MEMCHECK_SRC/tests/tcl/run.tcl" \
      "$MEMCHECK_SRC/tests/tcl/$name.test") > "$MEMCHECK_WORK/$name.log" 2>&1
  status=$?
  if [ $status -eq 0 ]; then echo "memcheck: $name ran"
  elif [ $status -eq 124 ]; then echo "memcheck: $name TIMED OUT"
  else echo "memcheck: $name had failing cases under memcheck ($MEMCHECK_WORK/$name.log)"
  fi'
printf '%s\n' "$@" | xargs -P "${MEMCHECK_JOBS:-2}" -I{} sh -c "$run_one" sh {} \
  | tee "$work/summary"

# Failing cases are the ordinary suites' business; this run judges memory,
# and a file cut off by the timeout was not judged whole.
python3 "$here/asanreport.py" "$logs" || exit 1
if grep -q "TIMED OUT" "$work/summary"; then
  echo "memcheck: a test file did not finish"
  exit 1
fi
