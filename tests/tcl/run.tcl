# Runs one tcltest file in this interpreter and exits non-zero when any
# case failed, so that each file is one CTest test.
#
#   run.tcl FILE ?-match PATTERNS? ?-skip PATTERNS?
#
# The options are tcltest's: only the cases whose names match. Prints one
# summary line, and fails on a case name used twice; the scratch folder goes once every case has passed, and is
# kept (and named) after a failure until the next run. The runner keeps its
# own values in its namespace, since test files set globals of any name.
package require tcltest 2
namespace import ::tcltest::*
namespace eval ::runner {
    variable script [file normalize [lindex $argv 0]]
    variable options [lrange $argv 1 end]
    if {[llength $options] % 2 || [dict size [dict remove $options -match -skip]]} {
	puts stderr "usage: run.tcl FILE ?-match PATTERNS? ?-skip PATTERNS?"
	exit 2
    }
}
::tcltest::configure -testdir [file dirname $::runner::script] -singleproc 1 -verbose e \
    {*}$::runner::options
set ::tcltest::testSingleFile false
source [file join [file dirname [info script]] helpers.tcl]
# Each case name once: a second case of the same name fails the file.
namespace eval ::runner {
    variable seen {}
    variable repeated {}
    proc NoteName {command args} {
	variable seen
	variable repeated
	set name [lindex $command 1]
	if {[dict exists $seen $name]} {
	    lappend repeated $name
	}
	dict set seen $name 1
    }
    trace add execution ::tcltest::test enter ::runner::NoteName
}
source $::runner::script
namespace eval ::runner {
    variable summary [file tail $script]:
    foreach key {Total Passed Skipped Failed} {
	append summary " $key $::tcltest::numTests($key)"
    }
    variable skipped [lsort [array names ::tcltest::skippedBecause]]
    if {[llength $skipped]} {
	append summary " (skipped for: [join $skipped {, }])"
    }
    variable failed $::tcltest::numTests(Failed)
    ::tcltest::cleanupTests
    if {[llength $repeated]} {
	append summary "\nnames used by more than one case: [join [lsort -unique $repeated]]"
	incr failed
    }
    puts $summary
    cd [file dirname $::scratch]
    if {$failed > 0} {
	puts "scratch folder kept: $::scratch"
    } else {
	file delete -force $::scratch
    }
    exit [expr {$failed > 0}]
}
