#!/bin/bash
# Wrapping and start-up figures for larkwrap, standalone:
#   bench/wrap.sh [--quick] [BUILD_DIR]     (default BUILD_DIR: build)
#
# 1. Time to wrap examples/wordfreq with the whole Tcl library, per method
#    (target: under a second with zlib).
# 2. Start-up and run of the wrapped example against tclsh8.6 running the
#    same scripts from disk (target: ratio at most 1.0 for zlib and none).
# 3. Kit size per method beside the sizes of what went in.
#
# Times are wall clock and CPU (user + system) per run; on a busy machine
# the CPU figures are the steadier ones. --quick takes fewer rounds.
# Needs build/larkwrap (make build); tclsh8.6 for the comparison.
set -euo pipefail

rounds=30
wraps=5
if [ "${1:-}" = "--quick" ]; then
    rounds=8
    wraps=2
    shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
larkwrap=$build/larkwrap
# The entry methods of the runtime's table.
methods=$(echo 'puts $::crapvfs::info(methods)' | "$build/larkspur")
example=$root/examples/wordfreq
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -x "$larkwrap" ]; then
    echo "no $larkwrap: run make build first" >&2
    exit 1
fi

# "WALL CPU": seconds per run of "$@", the mean over $1 runs after one
# run to warm the caches.
per_run() {
    local count=$1
    shift
    "$@" >/dev/null 2>&1 || true
    local TIMEFORMAT='%R %U %S'
    local times
    times=$( { time (for ((i = 0; i < count; i++)); do "$@" >/dev/null 2>&1 || true; done); } 2>&1)
    awk -v n="$count" '{ printf "%.4f %.4f", $1 / n, ($2 + $3) / n }' <<<"$times"
}

# The best of $1 single runs, as per_run reports one.
best_of() {
    local count=$1
    shift
    local best="" line
    for ((round = 0; round < count; round++)); do
        line=$(per_run 1 "$@")
        if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
            best=$line
        fi
    done
    echo "$best"
}

echo "== wrap time: examples/wordfreq with the whole Tcl library (best of $wraps)"
printf "  %-6s %9s %9s\n" method "wall" "cpu"
for method in $methods; do
    read -r wall cpu <<<"$(best_of "$wraps" "$larkwrap" wrap "$example" -o "$work/kit-$method" -method "$method")"
    printf "  %-6s %8ss %8ss\n" "$method" "$wall" "$cpu"
done

echo
echo "== sizes in bytes"
# What went in, from the entries of the stored kit: the library (lib/tcl and
# its modules), boot.tcl, the application.
"$larkwrap" list "$work/kit-none" | awk -v runtime="$(stat -c %s "$build/larkspur")" '
    $5 ~ /^lib\/tcl/ && $4 ~ /core/ { library += $2; next }
    $5 == "boot.tcl" { boot += $2; next }
    { application += $2 }
    END {
        printf "  runtime            %10d\n", runtime
        printf "  Tcl library        %10d\n", library
        printf "  boot.tcl           %10d\n", boot
        printf "  application        %10d\n", application
    }'
for method in $methods; do
    printf "  kit, %-5s         %10d\n" "$method" "$(stat -c %s "$work/kit-$method")"
done

echo
echo "== start-up and run of the example, per run (mean of $rounds)"
tclsh=$(command -v tclsh8.6 || true)
if [ -z "$tclsh" ]; then
    echo "  no tclsh8.6 to compare with"
    exit 0
fi
read -r base_wall base_cpu <<<"$(per_run "$rounds" "$tclsh" "$example/main.tcl")"
printf "  %-18s %9s %9s   %s\n" "" "wall" "cpu" "ratio wall / cpu"
printf "  %-18s %8ss %8ss\n" "tclsh8.6 main.tcl" "$base_wall" "$base_cpu"
for method in $methods; do
    # An LZMA kit runs only once the runtime has its LZMA decoder.
    if ! "$work/kit-$method" 2>/dev/null | grep -q "read from the kit"; then
        printf "  %-18s does not run here (no LZMA decoder in the runtime yet?)\n" "kit, $method"
        continue
    fi
    read -r wall cpu <<<"$(per_run "$rounds" "$work/kit-$method")"
    ratio=$(awk -v w="$wall" -v c="$cpu" -v bw="$base_wall" -v bc="$base_cpu" \
        'BEGIN { printf "%.2f / %.2f", w / bw, (bc > 0 ? c / bc : 0) }')
    printf "  %-18s %8ss %8ss   %s\n" "kit, $method" "$wall" "$cpu" "$ratio"
done
