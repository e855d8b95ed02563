# The runtime's side of the benchmarks, run by bench/run as
#     larkspur bench/ours.tcl TASK ARG...
# Each task prints "key value" lines on stdout. Times cover the measured
# work only (not the start-up of the process) and come as pairs "cpu wall" in
# seconds: the processor time of this thread (which the load of a shared
# machine disturbs little) and the wall-clock time.

# This thread's time on a processor so far, in nanoseconds: exact from the
# helper that bench/run builds (bench/cpuclock.c), else from /proc, whose
# counter only moves at scheduler ticks.
if {[info exists env(BENCH_CPUCLOCK)] && ![catch {load $env(BENCH_CPUCLOCK) Cpuclock}]} {
    proc cpuNs {} {cpuclock}
} else {
    proc cpuNs {} {
        set f [open /proc/self/schedstat r]
        set ns [lindex [read $f] 0]
        close $f
        return $ns
    }
}

source [file join [file dirname [info script]] peak.tcl]

proc now {} {
    list [clock microseconds] [cpuNs]
}

# {cpu wall} seconds since T0, a value of [now].
proc seconds {t0} {
    set cpu [cpuNs]
    set wall [clock microseconds]
    lassign $t0 wall0 cpu0
    list [expr {($cpu - $cpu0) / 1e9}] [expr {($wall - $wall0) / 1e6}]
}

# Reads a channel to its end in pieces of CHUNK bytes; returns the count.
proc drain {f chunk} {
    set total 0
    while {1} {
        set n [string length [read $f $chunk]]
        if {$n == 0} {
            return $total
        }
        incr total $n
    }
}

# Same, folding every piece into a CRC-32; returns {count crc}.
proc drainCrc {f chunk} {
    set total 0
    set crc 0
    while {1} {
        set piece [read $f $chunk]
        set n [string length $piece]
        if {$n == 0} {
            return [list $total [expr {[zlib crc32 $piece $crc] & 0xffffffff}]]
        }
        set crc [zlib crc32 $piece $crc]
        incr total $n
    }
}

proc readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

proc report {args} {
    foreach {key value} $args {
        puts [list $key $value]
    }
}

# The feature probe: which commands and entry methods work in this build.
# DIR holds probe.crap, probe.zip and the expected contents as plain files.
proc task_probe {dir} {
    set have [expr {[llength [info commands crapvfs::mount]] > 0}]
    report crapvfs $have
    foreach method [expr {$have ? $::crapvfs::info(methods) : {}}] {
        set ok 0
        set note ""
        if {$have} {
            if {[catch {
                if {[catch {crapvfs::mount $dir/probe.crap /probe} msg]} {
                    error "mount: $msg"
                }
                set got [readFile /probe/$method.txt]
                set ok [expr {$got eq [readFile $dir/expected.txt]}]
                if {!$ok} {
                    set note "wrong data ([string length $got] bytes)"
                }
            } msg]} {
                set note $msg
            }
        }
        report crap.$method $ok crap.$method.note $note
    }
    set ok 0
    set note ""
    if {[llength [info commands zvfs::mount]]} {
        if {[catch {
            zvfs::mount $dir/probe.zip /probezip
            set ok [expr {[readFile /probezip/zlib.txt] eq [readFile $dir/expected.txt]}]
            if {!$ok} {
                set note "wrong data"
            }
        } msg]} {
            set note $msg
        }
    }
    report zvfs $ok zvfs.note $note
    # Writers: a command counts once it writes a small file without error
    # (what it wrote is checked by the comparison itself).
    catch {
        larkspur::loadMiniarc
        source [file join [file dirname [info script]] .. lib miniarc crapbuild.tcl]
    }
    foreach {feature kind} {
        crap.zlib.add crapzlib
        crap.lzma.add craplzma
        zip.add zip
        gzip gzip
    } {
        set ok [expr {![catch {writeArchive $kind $dir/expected.txt $dir/probe-$kind.out} msg]}]
        report $feature $ok $feature.note [expr {$ok ? "" : $msg}]
    }
    set ok [expr {![catch {
        miniarc::gunzip $dir/probe-gzip.out $dir/probe-gunzip.out
        if {[readFile $dir/probe-gunzip.out] ne [readFile $dir/expected.txt]} {
            error "wrong data"
        }
    } msg]}]
    report gunzip $ok gunzip.note [expr {$ok ? "" : $msg}]
    set ok [expr {![catch {
        binary scan [sha1 abc] H* hex
        if {$hex ne "a9993e364706816aba3e25717850c26c9cd0d89d"} {
            error "sha1 of abc gave $hex"
        }
    } msg]}]
    report sha1 $ok sha1.note [expr {$ok ? "" : $msg}]
    report zlib [expr {[llength [info commands zlib]] > 0}]
    report cpuclock [expr {[llength [info commands cpuclock]] > 0}]
}

# Reads one entry of ARCHIVE; with VERIFY also its CRC-32 (untimed run).
proc task_readentry {archive entry chunk verify} {
    crapvfs::mount $archive /bench
    task_readnative /bench/$entry $chunk $verify
}

proc task_readnative {path chunk verify} {
    set t0 [now]
    set f [open $path rb]
    if {$verify} {
        lassign [drainCrc $f $chunk] n crc
        report crc $crc
    } else {
        set n [drain $f $chunk]
    }
    close $f
    report seconds [seconds $t0] bytes $n
}

# An archive of SRC as one entry ENTRY written with METHOD (none, zlib,
# lzma), sealed with the password "bench" when SEALED is 1.
proc task_sealarchive {src dst entry method sealed} {
    larkspur::loadMiniarc
    set field ""
    set options [list -name $entry]
    if {$sealed} {
        set field [miniarc::crap::sealKey bench bench]
        lappend options -seal 1
    }
    source [file join [file dirname [info script]] .. lib miniarc crapbuild.tcl]
    set f [open $dst wb]
    miniarc::crap::${method}::addfile bench $f $src $options
    miniarc::crapbuild::finish bench $f -passwordCheck $field
    close $f
    report bytes [file size $dst]
}

# task_readentry over a sealed archive, unlocked with "bench" first.
proc task_readsealed {archive entry chunk verify} {
    set ::env(LARKSPUR_PASSWORD) bench
    crapvfs::mount $archive /bench
    crapvfs::unlock $archive
    task_readnative /bench/$entry $chunk $verify
}

# Entry against native file in the same interpreter, alternating.
proc task_readpair {archive entry native chunk rounds} {
    crapvfs::mount $archive /bench
    set ours {}
    set theirs {}
    for {set i -1} {$i < $rounds} {incr i} {
        set pair {}
        foreach path [expr {$i % 2 ? [list /bench/$entry $native] : [list $native /bench/$entry]}] {
            set t0 [now]
            set f [open $path rb]
            drain $f $chunk
            close $f
            dict set pair $path [seconds $t0]
        }
        if {$i >= 0} {
            lappend ours {*}[dict get $pair /bench/$entry]
            lappend theirs {*}[dict get $pair $native]
        }
    }
    report ours $ours theirs $theirs
}

# Seek to the end of an entry, back to its middle and read a piece there,
# against one sequential read of the whole entry. The piece read is checked
# against NATIVE, a plain copy of the entry's data.
proc task_seekpair {archive entry native chunk rounds} {
    crapvfs::mount $archive /bench
    set path /bench/$entry
    set size [file size $native]
    set middle [expr {$size / 2}]
    set f [open $native rb]
    seek $f $middle
    set expected [read $f $chunk]
    close $f
    set ours {}
    set theirs {}
    for {set i -1} {$i < $rounds} {incr i} {
        foreach side [expr {$i % 2 ? {seek whole} : {whole seek}}] {
            set t0 [now]
            set f [open $path rb]
            if {$side eq "seek"} {
                seek $f 0 end
                set end [tell $f]
                seek $f $middle start
                set piece [read $f $chunk]
            } else {
                drain $f $chunk
            }
            close $f
            set t [seconds $t0]
            if {$side eq "seek"} {
                if {$end != $size || $piece ne $expected} {
                    error "seek read wrong data (end at $end of $size)"
                }
                if {$i >= 0} {lappend ours {*}$t}
            } elseif {$i >= 0} {
                lappend theirs {*}$t
            }
        }
    }
    report ours $ours theirs $theirs
}

# Mounts ARCHIVE (crapvfs or zvfs) once, as a kit does at start, and checks
# that the names FIRST and LAST are there.
# Also reports the peak resident size (VmHWM, KiB) before and after.
proc task_mount {kind archive first last} {
    set before [peakKiB]
    set t0 [now]
    ${kind}::mount $archive /bench
    set t [seconds $t0]
    set after [peakKiB]
    if {![file exists /bench/$first] || ![file exists /bench/$last]} {
        error "mounted $kind archive lacks $first or $last"
    }
    report seconds $t peak_before $before peak_after $after
}

proc task_write {kind src dst} {
    larkspur::loadMiniarc
    source [file join [file dirname [info script]] .. lib miniarc crapbuild.tcl]
    report seconds [writeArchive $kind $src $dst]
}

# Writes SRC as DST with one of the writers and returns the seconds that the
# writer's command took; the archive's directory and trailer are written
# afterwards, untimed.
proc writeArchive {kind src dst} {
    switch $kind {
        gzip {
            set t0 [now]
            miniarc::gzip $src $dst
            return [seconds $t0]
        }
        gunzip {
            set t0 [now]
            miniarc::gunzip $src $dst
            return [seconds $t0]
        }
    }
    set out [open $dst wb]
    try {
        set ::miniarc::bench:info(headers) ""
        switch $kind {
            crapzlib - craplzma {
                set command miniarc::crap::[string range $kind 4 end]::addfile
                set t0 [now]
                $command bench $out $src {-name data -mtime 1700000000}
                set t [seconds $t0]
                miniarc::crapbuild::finish bench $out
            }
            zip {
                set t0 [now]
                miniarc::zip::addfile bench $out $src {-name data -mtime 1700000000}
                set t [seconds $t0]
                set first [tell $out]
                puts -nonewline $out [set ::miniarc::bench:info(headers)]
                set size [expr {[tell $out] - $first}]
                puts -nonewline $out [binary format a4ssssiis PK\x05\x06 0 0 1 1 $size $first 0]
            }
            default {
                error "unknown writer $kind"
            }
        }
    } finally {
        close $out
    }
    return $t
}

# SHA-1 of a file streamed in pieces, as sha1sum does.
proc task_sha1 {src} {
    larkspur::loadMiniarc
    set t0 [now]
    set f [open $src rb]
    set context [sha1 ""]
    while {[string length [set piece [read $f 65536]]]} {
        set context [sha1 $piece $context]
    }
    close $f
    binary scan $context H* hex
    report seconds [seconds $t0] digest $hex
}

# In-memory zlib compress/decompress of the bytes of SRC, REPS times after a
# warm-up. For decompress SRC holds zlib-format data; SIZE, when not empty,
# is passed as the expected output size.
proc task_zlib {op src reps size} {
    set data [readFile $src]
    set times {}
    for {set i -1} {$i < $reps} {incr i} {
        set t0 [now]
        if {$size eq ""} {
            set out [zlib $op $data]
        } else {
            set out [zlib $op $data $size]
        }
        set t [seconds $t0]
        if {$i >= 0} {lappend times {*}$t}
    }
    report times $times bytes [string length $out] crc [expr {[zlib crc32 $out] & 0xffffffff}]
}

set task [lindex $argv 0]
if {[catch {task_$task {*}[lrange $argv 1 end]} msg]} {
    puts stderr "bench task $task failed: $msg"
    exit 1
}
exit 0
