# larkwrap --
#
#	Turns a Tcl application into one executable, and lists, extracts and
#	describes such executables. Runs wrapped (as build/larkwrap, whose
#	archive holds these scripts and the miniarc finishing procedure) or
#	straight from the source tree on a bare runtime, which is how the
#	build makes build/larkwrap in the first place.

namespace eval ::larkwrap {
    variable here [file dirname [file normalize [info script]]]
}

# The archive-finishing procedure sits beside these scripts in a wrapped
# tool, and in the project's lib/ folder in the source tree.
apply {{} {
    set here $::larkwrap::here
    foreach dir [list [file join $here lib miniarc] \
	    [file join [file dirname [file dirname $here]] lib miniarc]] {
	if {[file exists [file join $dir crapbuild.tcl]]} {
	    uplevel #0 [list source [file join $dir crapbuild.tcl]]
	    set ::larkwrap::crapbuildScript [file join $dir crapbuild.tcl]
	    break
	}
    }
    foreach script {password.tcl wrappassword.tcl kitfile.tcl wrap.tcl packages.tcl check.tcl signing.tcl commands.tcl} {
	uplevel #0 [list source [file join $here lib larkwrap $script]]
    }
}}

larkspur::loadMiniarc
exit [larkwrap::main $argv]
