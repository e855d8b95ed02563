# boot.tcl of a kit made by larkwrap, first part: the kit is wrapped and
# its application gets its command line. libraryboot.tcl follows.

namespace eval ::larkspur {
    variable wrapped 1
}

# The shell took the first argument for a script to run and dropped it
# from argv; the application gets its whole command line back.
set ::argv [lrange $::tcl_argv 1 end]
set ::argc [llength $::argv]
# argv0 names the script that runs, as under tclsh, so that main.tcl's
# [info script] eq $::argv0 holds; the kit's own name as it was started
# stays in ::larkspur::argv0 (and tcl_argv).
set ::larkspur::argv0 [lindex $::tcl_argv 0]
set ::argv0 /larkspurvfs/main.tcl
