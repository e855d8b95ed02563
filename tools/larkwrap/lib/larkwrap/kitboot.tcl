# boot.tcl of a kit made by larkwrap, first part: the kit is wrapped and
# its application gets its command line. libraryboot.tcl follows.

namespace eval ::larkspur {
    variable wrapped 1
}

# The shell took the first argument for a script to run and dropped it
# from argv; the application gets its whole command line back.
set ::argv [lrange $::tcl_argv 1 end]
set ::argc [llength $::argv]
set ::argv0 [lindex $::tcl_argv 0]
