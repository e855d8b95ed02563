# tracefiles.tcl --
#
#	Put in front of resolve.tcl, and into the check's interpreter: source
#	and load tell ::larkwrap::trace::Note each file they are given, and a
#	load that fails goes to ::larkwrap::trace::LoadFailed (file, message,
#	return options), whose result is load's. Each user defines those two.

namespace eval ::larkwrap::trace {}

rename ::source ::larkwrap::trace::Source
proc ::source {args} {
    ::larkwrap::trace::Note [lindex $args end]
    uplevel 1 [list ::larkwrap::trace::Source {*}$args]
}

rename ::load ::larkwrap::trace::Load
proc ::load {args} {
    set words $args
    while {[string match -* [lindex $words 0]]} {
	set option [lindex $words 0]
	set words [lrange $words 1 end]
	if {$option eq "--"} {
	    break
	}
    }
    set file [lindex $words 0]
    if {$file ne ""} {
	::larkwrap::trace::Note $file
    }
    if {[catch {uplevel 1 [list ::larkwrap::trace::Load {*}$args]} message options]} {
	tailcall ::larkwrap::trace::LoadFailed $file $message $options
    }
}
