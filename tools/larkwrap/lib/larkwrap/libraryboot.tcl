# libraryboot.tcl: the part of boot.tcl that makes a runtime independent
# of any Tcl installed on the machine. It is the whole boot.tcl of the
# runtime's own archive (which leaves the runtime an ordinary shell), and
# follows kitboot.tcl in the boot.tcl of a kit made by larkwrap. It runs
# after Tcl has initialised from the archive's library.

# Encodings and the library path from the archive.
larkspur::librarypath /larkspurvfs/lib/tcl

# The library's module packages (msgcat, tcltest, http ...) come along
# under lib/tcl8, which Tcl's module code puts on its path by itself. At
# the first package request, when Tcl loads that code anyway, those
# folders move to the front, before any of an installed Tcl; doing it here
# would load the module code into every kit at start.
namespace eval ::larkspur::boot {
    variable unknown [package unknown]
}
proc ::larkspur::boot::firstUnknown {args} {
    variable unknown
    package unknown $unknown
    set dirs [glob -nocomplain -types d -directory /larkspurvfs/lib/tcl8 *]
    foreach dir [lsort -dictionary $dirs] {
	::tcl::tm::path remove $dir
	::tcl::tm::path add $dir
    }
    uplevel 1 [list {*}$unknown {*}$args]
}
package unknown ::larkspur::boot::firstUnknown
