# selfcontain.tcl --
#
#	Run by the build as "larkspur-bare selfcontain.tcl BARE OUT": writes
#	OUT, the bare runtime BARE followed by an archive of its own holding
#	the Tcl library (lib/tcl, modules under lib/tcl8), the project's
#	script packages (lib/miniarc) and a boot.tcl that leaves the runtime
#	unwrapped. The runtime then runs scripts where no Tcl is installed.
#	larkwrap builds kits from it with this archive left out.

set here [file dirname [file normalize [info script]]]
set repo [file dirname [file dirname $here]]
larkspur::loadMiniarc
source [file join $repo lib miniarc crapbuild.tcl]
foreach script {password.tcl wrappassword.tcl kitfile.tcl wrap.tcl} {
    source [file join $repo tools larkwrap lib larkwrap $script]
}

lassign $argv bare out
set library [file normalize [info library]]
set modules [::larkwrap::wrap::ModuleFolders $library 1]

set entries {}
foreach rel [::larkwrap::wrap::Tree $library [dict keys $modules]] {
    lappend entries [list $library/$rel lib/tcl/$rel 1]
}
dict for {dir tail} $modules {
    foreach rel [::larkwrap::wrap::Tree $dir] {
	lappend entries [list $dir/$rel lib/tcl8/$tail/$rel 1]
    }
}
lappend entries [list [file join $repo tools larkwrap lib larkwrap libraryboot.tcl] boot.tcl 1]
set miniarc [file join $repo lib miniarc]
foreach rel [::larkwrap::wrap::Tree $miniarc] {
    lappend entries [list $miniarc/$rel lib/miniarc/$rel 1]
}

# Fixed entry times with SOURCE_DATE_EPOCH, as larkwrap does.
set mtime [expr {[info exists env(SOURCE_DATE_EPOCH)] ? $env(SOURCE_DATE_EPOCH) : ""}]
set chan [open $out.partial wb]
try {
    ::larkwrap::wrap::WriteArchive $chan $bare $entries \
	[dict create method zlib password "" mtime $mtime]
} finally {
    close $chan
}
file attributes $out.partial -permissions 0755
file rename -force -- $out.partial $out
