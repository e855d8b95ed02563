# Runs one tcltest file in this interpreter and exits non-zero when any
# case failed, so that each file is one CTest test.
package require tcltest 2
namespace import ::tcltest::*
set script [file normalize [lindex $argv 0]]
::tcltest::configure -testdir [file dirname $script] -singleproc 1 -verbose e
set ::tcltest::testSingleFile false
source [file join [file dirname [info script]] helpers.tcl]
source $script
set failed $::tcltest::numTests(Failed)
::tcltest::cleanupTests
exit [expr {$failed > 0}]
