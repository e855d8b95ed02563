# resolve.tcl --
#
#	Run by larkwrap in a scratch interpreter of the machine's Tcl (tclsh8.6
#	as a child, its script on standard input), after tracefiles.tcl
#	(source and load call Note and LoadFailed here) and a line that sets
#	::larkwrap::requests (a list of name and requirement pairs) and
#	::larkwrap::appDirs (the application's own package folders) and
#	::larkwrap::appModuleDirs (its own module folders). Requires
#	each package as the application would, noting which files each
#	package's ifneeded script sources and loads, and prints one line after
#	the marker: a list of dictionaries, one per package met (name,
#	version, dir, files, script, requested, error), followed by the
#	library folders of Tcl and Tk and the package path (auto_path).

namespace eval ::larkwrap::trace {
    variable stack {}	;# packages being required, the innermost last
    variable files {}	;# package name -> files its scripts sourced or loaded
    variable dirs {}	;# {name version} -> folder of the pkgIndex.tcl naming it
    variable found {}	;# package name -> version
}

# Without a display Tk's load fails, and no window opens during a wrap.
unset -nocomplain env(DISPLAY)
set auto_path [linsert $auto_path 0 {*}$::larkwrap::appDirs]
foreach dir $::larkwrap::appModuleDirs {
    catch {::tcl::tm::add $dir}
}

proc ::larkwrap::trace::Note {file} {
    variable stack
    variable files
    if {[llength $stack] && [file tail $file] ne "pkgIndex.tcl"} {
	set file [file normalize $file]
	set name [lindex $stack end]
	if {![dict exists $files $name] || $file ni [dict get $files $name]} {
	    dict lappend files $name $file
	}
    }
}

# A library that cannot be loaded here (Tk without a display) is still
# what the package needs: it counts as provided.
proc ::larkwrap::trace::LoadFailed {file message options} {
    set name [lindex $::larkwrap::trace::stack end]
    set versions [lsort -command {::larkwrap::trace::Package vcompare} \
		      [::larkwrap::trace::Package versions $name]]
    ::larkwrap::trace::Package provide $name [lindex $versions end]
}

rename ::package ::larkwrap::trace::Package
proc ::package {subcommand args} {
    variable ::larkwrap::trace::stack
    if {$subcommand eq "ifneeded" && [llength $args] == 3
	    && [uplevel 1 {info exists dir}]} {
	dict set ::larkwrap::trace::dirs [lrange $args 0 1] \
	    [file normalize [uplevel 1 {set dir}]]
    }
    if {$subcommand ne "require"} {
	return [uplevel 1 [list ::larkwrap::trace::Package $subcommand {*}$args]]
    }
    set words $args
    if {[lindex $words 0] eq "-exact"} {
	set words [lrange $words 1 end]
    }
    lappend stack [lindex $words 0]
    try {
	set version [uplevel 1 [list ::larkwrap::trace::Package require {*}$args]]
	dict set ::larkwrap::trace::found [lindex $words 0] $version
	return $version
    } finally {
	set stack [lrange $stack 0 end-1]
    }
}

set result {}
foreach request $::larkwrap::requests {
    lassign $request name requirement
    set error ""
    if {[catch {package require $name {*}$requirement} message]} {
	set error $message
    }
    dict set errors $name $error
}
set requested [dict keys $errors]
foreach name [lsort -unique [concat $requested [dict keys $::larkwrap::trace::found]]] {
    set version ""
    set dir ""
    set script ""
    set files {}
    if {[dict exists $::larkwrap::trace::found $name]} {
	set version [dict get $::larkwrap::trace::found $name]
	set script [::larkwrap::trace::Package ifneeded $name $version]
	if {[dict exists $::larkwrap::trace::dirs [list $name $version]]} {
	    set dir [dict get $::larkwrap::trace::dirs [list $name $version]]
	}
	if {[dict exists $::larkwrap::trace::files $name]} {
	    set files [dict get $::larkwrap::trace::files $name]
	}
    }
    lappend result [dict create name $name version $version dir $dir \
	files $files script $script requested [expr {$name in $requested}] \
	error [expr {[dict exists $errors $name] ? [dict get $errors $name] : ""}]]
}

# Tk's script library lies beside Tcl's on most systems.
set tkLibrary ""
set tkCandidates [list [file join [file dirname [info library]] tk$tcl_version] \
    /usr/share/tcltk/tk$tcl_version /usr/lib/tk$tcl_version /usr/share/tk$tcl_version]
if {[info exists env(TK_LIBRARY)]} {
    set tkCandidates [linsert $tkCandidates 0 $env(TK_LIBRARY)]
}
foreach dir $tkCandidates {
    if {[file isfile [file join $dir tk.tcl]]} {
	set tkLibrary [file normalize $dir]
	break
    }
}
puts "\nlarkwrap-resolved"
puts [list $result [file normalize [info library]] $tkLibrary \
	  [lmap dir $auto_path {file normalize $dir}]]
exit 0
