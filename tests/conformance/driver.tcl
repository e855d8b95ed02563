# Runs one of Tcl's own test files the way all.tcl does in a single process,
# printing one line per case for run.py to read:
#   driver.tcl TESTFILE TMPDIR ?SKIP? ?ARCHIVE MOUNTPOINT?
# It also serves as the main.tcl of a kit, which gets the same arguments.
# With an archive, it is mounted first (crapvfs::mount) and TESTFILE names a
# path inside the mount. SKIP is a list of case names not to run (cases that
# hung or ended the process in an earlier try).
lassign $argv testFile tmpDir skip archive mountPoint

# run.py watches the output to find the case a hang or crash happened in.
fconfigure stdout -buffering line
if {$archive ne ""} {
    crapvfs::mount $archive $mountPoint
}

# As all.tcl does, the test files see tcltest's options as argv (some pass
# them on to child interpreters).
set argv [list -testdir [file dirname $testFile] -tmpdir $tmpDir \
    -verbose {body pass skip start error} -skip $skip]
set argc [llength $argv]
package require tcltest 2.5
namespace import ::tcltest::*
::tcltest::configure {*}$argv
# In a kit or with a mounted archive, tcltest's child processes are shells
# of this runtime that see the same mounts.
if {$archive ne "" || [info exists ::larkspur::wrapped]} {
    ::tcltest::interpreter [lindex [larkspur::shell] 0]
}
puts "==== conformance-driver [info nameofexecutable] [info patchlevel]"
source $testFile
puts "==== conformance-driver end"
exit 0
