# boot.tcl of the runtime's own archive. The runtime stays an ordinary
# shell (::larkspur::wrapped is not set); this only makes it independent of
# any Tcl installed on the machine.

# Encodings from the archive's library.
larkspur::librarypath /larkspurvfs/lib/tcl

# The library's modules (lib/tcl8) come before the machine's, moved to the
# front at the first package request, when Tcl loads its module code anyway.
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
