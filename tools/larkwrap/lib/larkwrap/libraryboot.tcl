# libraryboot.tcl: the part of boot.tcl that makes a runtime independent
# of any Tcl installed on the machine. It is the whole boot.tcl of the
# runtime's own archive (which leaves the runtime an ordinary shell), and
# follows kitboot.tcl in the boot.tcl of a kit made by larkwrap. It runs
# after Tcl has initialised from the archive's library.

# Encodings and the library path from the archive.
larkspur::librarypath /larkspurvfs/lib/tcl

# The library's module packages (msgcat, tcltest, http ...) come along
# under lib/tcl8, which Tcl's module code puts on its path by itself. When
# that code loads (at the first package request, or the first use of
# tcl::tm::path), those folders move to the front, before any of an
# installed Tcl; loading it here would cost every kit's start. Stand-ins
# for the module code's entry points load it, so that the package unknown
# handler stays Tcl's own (a kit's kitpath.tcl then wraps it) and one that
# a program puts in front of it sees every request.
namespace eval ::tcl::tm {}
namespace eval ::larkspur::boot {
    variable tmEntries {UnknownHandler path add remove list}
    # Commands run once the module code has loaded (a kit's boot adds one).
    variable afterModuleCode
}
proc ::larkspur::boot::loadModuleCode {} {
    variable tmEntries
    foreach name $tmEntries {
	rename ::tcl::tm::$name {}
    }
    uplevel #0 [list source [file join [info library] tm.tcl]]
    set dirs [glob -nocomplain -types d -directory /larkspurvfs/lib/tcl8 *]
    foreach dir [lsort -dictionary $dirs] {
	::tcl::tm::path remove $dir
	::tcl::tm::path add $dir
    }
    variable afterModuleCode
    if {[info exists afterModuleCode]} {
	foreach command $afterModuleCode {
	    {*}$command
	}
    }
}
foreach name $::larkspur::boot::tmEntries {
    proc ::tcl::tm::$name args [string map [list NAME ::tcl::tm::$name] {
	::larkspur::boot::loadModuleCode
	tailcall NAME {*}$args
    }]
}
unset name
