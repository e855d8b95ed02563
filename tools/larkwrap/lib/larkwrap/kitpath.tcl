# kitpath.tcl: the part of a kit's boot.tcl that keeps its package search
# to the kit's own folders and those the user named (TCLLIBPATH and the
# TCL8_n_TM_PATH variables). Folders found beside the executable or built
# into Tcl are anyone's to write in; a kit run from /tmp/x would load what
# another user left in /tmp/lib. A package the kit carries is taken from
# the kit whatever versions the user's folders offer.

namespace eval ::larkspur::kitpath {}

proc ::larkspur::kitpath::Own {dir} {
    expr {$dir eq "/larkspurvfs" || [string match /larkspurvfs/* $dir]}
}

# Drops the module folders nobody chose, once, as tm.tcl loads and adds
# them (libraryboot.tcl runs it then); folders the program adds later stay.
proc ::larkspur::kitpath::TrimModulePath {} {
    variable userModuleDirs
    # A library without tm.tcl has no module path.
    if {[catch {::tcl::tm::path list} dirs]} {
	return
    }
    foreach dir $dirs {
	if {![Own $dir] && [file normalize $dir] ni $userModuleDirs} {
	    ::tcl::tm::path remove $dir
	}
    }
}

# Every registered package: name -> version -> ifneeded script.
proc ::larkspur::kitpath::Snapshot {} {
    set state [dict create]
    foreach name [package names] {
	dict set state $name {}
	foreach version [package versions $name] {
	    dict set state $name $version [package ifneeded $name $version]
	}
    }
    return $state
}

# Sets name's registrations back to versions (version -> script), keeping
# whether and which version is provided.
proc ::larkspur::kitpath::Restore {name versions} {
    set provided [package provide $name]
    package forget $name
    dict for {version script} $versions {
	package ifneeded $name $version $script
    }
    if {$provided ne ""} {
	package provide $name $provided
    }
}

# The package unknown handler: the kit's folders alone first; the user's
# folders only for a package the kit does not carry, and then only for
# that package: what else their indexes register is taken back, so that
# it cannot displace a package of the kit not yet looked for.
proc ::larkspur::kitpath::unknown {name args} {
    variable next
    variable carried
    set fullPath $::auto_path
    set modules [expr {[namespace which ::tcl::tm::path] ne ""}]
    if {$modules} {
	set modulePath [::tcl::tm::path list]
	set ::tcl::tm::paths [OwnOnly $modulePath]
    }
    set ::auto_path [OwnOnly $fullPath]
    set before [Snapshot]
    try {
	uplevel 1 [list {*}$next $name {*}$args]
    } finally {
	# Keeps what a package index added to auto_path meanwhile.
	foreach dir $fullPath {
	    if {$dir ni $::auto_path} {
		lappend ::auto_path $dir
	    }
	}
	if {$modules} {
	    set ::tcl::tm::paths $modulePath
	}
    }
    set kit [Snapshot]
    dict for {found versions} $kit {
	if {![dict exists $before $found] || [dict get $before $found] ne $versions} {
	    dict set carried $found 1
	}
    }
    if {[dict exists $carried $name]} {
	return
    }
    try {
	uplevel 1 [list {*}$next $name {*}$args]
    } finally {
	dict for {found versions} [Snapshot] {
	    if {$found eq $name} {
		continue
	    }
	    set was [expr {[dict exists $kit $found] ? [dict get $kit $found] : {}}]
	    if {$versions ne $was} {
		Restore $found $was
	    }
	}
    }
}

proc ::larkspur::kitpath::OwnOnly {dirs} {
    lmap dir $dirs {
	if {![Own $dir]} continue
	set dir
    }
}

namespace eval ::larkspur::kitpath {
    # What the user named; init.tcl put TCLLIBPATH's folders on auto_path.
    variable userDirs {}
    if {[info exists ::env(TCLLIBPATH)] && [string is list $::env(TCLLIBPATH)]} {
	set userDirs $::env(TCLLIBPATH)
    }
    variable userModuleDirs {}
    foreach name [array names ::env -regexp {^TCL8[._][0-6]_TM_PATH$}] {
	foreach dir [split $::env($name) :] {
	    lappend userModuleDirs [file normalize $dir]
	}
    }
    # Names of the packages the kit's folders registered.
    variable carried [dict create]
    variable next [package unknown]

    set ::auto_path [lmap dir $::auto_path {
	if {![Own $dir] && $dir ni $userDirs} continue
	set dir
    }]
}

namespace eval ::larkspur::boot {}
lappend ::larkspur::boot::afterModuleCode ::larkspur::kitpath::TrimModulePath
package unknown ::larkspur::kitpath::unknown
