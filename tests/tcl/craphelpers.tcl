# Helpers of the CRAP filesystem tests: archives built by the independent
# writer tests/tools/mkcrap.py, test data, and child runs that survive a
# crash of the runtime.

# Builds an archive in the scratch folder; returns its path. The arguments
# are those of mkcrap.py after the output file.
proc mkcrap {name args} {
    set path [file join $::scratch $name]
    file mkdir [file dirname $path]
    exec $::python3 [file join $::testTools mkcrap.py] $path {*}$args
    return $path
}

# Like mkcrap, also writing the entry map; returns {path map} where map is a
# dict: entry name -> {record POS data POS size N csize N}, and "central" ->
# {central POS first POS}.
proc mkcrapMap {name args} {
    set path [mkcrap $name {*}$args --map [file join $::scratch $name.map]]
    set map {}
    foreach line [split [string trim [readBinary [file join $::scratch $name.map]]] \n] {
        if {[lindex $line 0] eq "central"} {
            dict set map central $line
        } else {
            dict set map [lindex $line 0] [lrange $line 1 end]
        }
    }
    return [list $path $map]
}

# Test data of a given length: every byte value first, then numbered lines,
# so that it compresses somewhat and any shift or corruption shows.
proc testData {length {seed 0}} {
    set head {}
    for {set i 0} {$i < 256} {incr i} {
        append head [binary format c [expr {($i + $seed) & 0xFF}]]
    }
    # The lines are counted as they are made: measuring a growing string
    # that holds non-ASCII characters would cost a scan per line.
    set lines {}
    set total 256
    for {set i 0} {$total < $length} {incr i} {
        set line "line $i [expr {($i * $i + $seed) % 9973}]\n"
        lappend lines $line
        incr total [string length $line]
    }
    return [string range $head[join $lines {}] 0 [expr {$length - 1}]]
}

# Writes test data to a source file and returns its path.
proc dataFile {name length {seed 0}} {
    return [writeBinary src/$name [testData $length $seed]]
}

# Procedures that child scripts get too (see runChild).
set ::childLib {
# Reads a whole file in binary mode, from any filesystem.
proc slurp {path} {
    set f [open $path rb]
    try {
        return [read $f]
    } finally {
        close $f
    }
}

# Every path below a directory, depth first, sorted; directories get a
# trailing "/".
proc walk {dir} {
    set result {}
    foreach path [lsort [glob -nocomplain -directory $dir *]] {
        if {[file isdirectory $path]} {
            lappend result $path/
            lappend result {*}[walk $path]
        } else {
            lappend result $path
        }
    }
    return $result
}
}
eval $::childLib

# Runs a script in a fresh runtime process, so that a crash fails one test
# instead of ending the test run. Returns the output (stdout and stderr) and
# raises an error with its last lines when the process ends abnormally.
proc runChild {script args} {
    set file [writeBinary child-[incr ::childCount].tcl $::childLib\n$script]
    if {[catch {exec $::larkspurExe $file {*}$args 2>@1} output opts]} {
        set status [lrange [dict get $opts -errorcode] 0 2]
        set tail [join [lrange [split $output \n] end-40 end] \n]
        return -code error "child failed ($status): $tail"
    }
    return $output
}
