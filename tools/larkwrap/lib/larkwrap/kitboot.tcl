# boot.tcl of a kit made by larkwrap. It runs after Tcl has initialised
# from the kit's own library, and makes the kit independent of any Tcl
# installed on the machine.

namespace eval ::larkspur {
    variable wrapped 1
}

# The shell took the first argument for a script to run and dropped it
# from argv; the application gets its whole command line back.
set ::argv [lrange $::tcl_argv 1 end]
set ::argc [llength $::argv]
set ::argv0 [lindex $::tcl_argv 0]

# Encodings and the library path from the kit.
larkspur::librarypath /larkspurvfs/lib/tcl

# The library's module packages (msgcat, tcltest, http ...) come along
# under lib/tcl8. They go to the front of the module path, before any
# folder of an installed Tcl, the newest version's folder first.
apply {{} {
    set dirs [glob -nocomplain -types d -directory /larkspurvfs/lib/tcl8 *]
    foreach dir [lsort -dictionary $dirs] {
	::tcl::tm::path remove $dir
	::tcl::tm::path add $dir
    }
}}
