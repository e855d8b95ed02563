# Benchmarks of the ZIP filesystem, run by the runtime itself:
#
#   build/larkspur bench/zvfs_mount.tcl ?--quick?
#
# 1. Mount time of ZIPs with 1,000, 10,000 and 100,000 members against
#    Python's zipfile.ZipFile(...).infolist() on the same file (both read
#    the central directory only). Best of several runs, each timed inside
#    its own process; ratio = zipfile time / zvfs time (above 1: zvfs is
#    faster).
# 2. Reading a large deflated member to /dev/null against `unzip -p`;
#    ratio = zvfs throughput / unzip throughput.
#
# --quick uses 1,000 and 10,000 members, a smaller member and fewer runs.

set quick [expr {"--quick" in $argv}]
set python3 [expr {[info exists env(PYTHON3)] ? $env(PYTHON3) : "python3"}]
set fixtureTool [file normalize [file join [file dirname [info script]] .. tests tools zipfixture.py]]
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] zvfs-bench-[pid]]
file mkdir $work

set memberCounts [expr {$quick ? {1000 10000} : {1000 10000 100000}}]
set runs [expr {$quick ? 3 : 5}]
set largeSize [expr {$quick ? 20000000 : 100000000}]

# Best wall time in microseconds of script, run runs times; after each
# run (untimed) comes the script after.
proc best {runs script {after {}}} {
    set best {}
    for {set i 0} {$i < $runs} {incr i} {
	set start [clock microseconds]
	uplevel 1 $script
	set elapsed [expr {[clock microseconds] - $start}]
	uplevel 1 $after
	if {$best eq {} || $elapsed < $best} {
	    set best $elapsed
	}
    }
    return $best
}

set zipfileTimer {
import sys, time, zipfile
path, runs = sys.argv[1], int(sys.argv[2])
best = None
for _ in range(runs):
    start = time.perf_counter()
    count = len(zipfile.ZipFile(path).infolist())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(int(best * 1e6), count)
}

puts [format "%-28s %10s %12s %10s %14s" "mount (best of $runs)" "zvfs ms" "zipfile ms" ratio "zvfs us/member"]
foreach count $memberCounts {
    set zip [file join $work many-$count.zip]
    exec $python3 $fixtureTool make many $zip $count
    # Warm the page cache for both readers alike.
    zvfs::mount $zip /bench
    zvfs::unmount /bench
    set zvfsTime [best $runs {
	zvfs::mount $zip /bench
    } {
	zvfs::unmount /bench
    }]
    lassign [exec $python3 -c $zipfileTimer $zip $runs] zipfileTime listed
    if {$listed != $count} {
	error "zipfile listed $listed members, expected $count"
    }
    puts [format "%-28s %10.1f %12.1f %10.2f %14.2f" "$count members" \
	    [expr {$zvfsTime / 1000.0}] [expr {$zipfileTime / 1000.0}] \
	    [expr {double($zipfileTime) / $zvfsTime}] [expr {double($zvfsTime) / $count}]]
}

set zip [file join $work large.zip]
exec $python3 $fixtureTool make large $zip $largeSize
zvfs::mount $zip /bench
set null [open /dev/null wb]
set size [file size /bench/large.bin]
set compressed [file attributes /bench/large.bin -compressedsize]
set zvfsTime [best $runs {
    set f [open /bench/large.bin rb]
    fcopy $f $null
    close $f
}]
set unzipTime [best $runs {
    exec unzip -p $zip large.bin >/dev/null
}]
close $null
zvfs::unmount /bench
set zvfsRate [expr {$size / double($zvfsTime)}]
set unzipRate [expr {$size / double($unzipTime)}]
puts ""
puts [format "%-28s %10s %12s %10s" "read (best of $runs)" "zvfs MB/s" "unzip -p MB/s" ratio]
puts [format "%-28s %10.1f %12.1f %10.2f" \
	"[expr {$size / 1000000}] MB deflated to [expr {$compressed / 1000000}] MB" \
	$zvfsRate $unzipRate [expr {$zvfsRate / $unzipRate}]]

file delete -force $work
