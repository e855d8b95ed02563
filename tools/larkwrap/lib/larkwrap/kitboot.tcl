# boot.tcl of a kit made by larkwrap, first part: the kit is wrapped and
# its application gets its command line. libraryboot.tcl follows.

namespace eval ::larkspur {
    variable wrapped 1
}

# The shell took the first argument for a script to run (as argv0) and
# dropped it from argv; the application gets its whole command line back,
# converted from the system encoding as the shell converted it.
apply {{} {
    set taken [expr {[llength $::tcl_argv] - 1 - [llength $::argv]}]
    if {$taken > 0} {
	set ::argv [list {*}[lrange $::tcl_argv 1 [expr {$taken - 1}]] \
			$::argv0 {*}$::argv]
    }
}}
set ::argc [llength $::argv]
set ::argv0 [lindex $::tcl_argv 0]
