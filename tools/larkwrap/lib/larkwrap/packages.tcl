# packages.tcl --
#
#	The packages an application requires, found on this machine and
#	bundled under lib/ in the kit: named with -package (or -tk) or met in
#	the application's scripts as "package require NAME ?VERSION?". Each is
#	resolved by a scratch interpreter of the machine's Tcl (resolve.tcl),
#	which reports the folder of the pkgIndex.tcl that named it and the
#	files its ifneeded script sourced and loaded.

namespace eval ::larkwrap::packages {
    # Packages the runtime itself provides (its own or built in).
    variable builtin {
	Tcl TclOO tcl::oo zlib crapvfs zvfs larkspur miniarc miniarc::tar
	miniarc::zip miniarc::crap miniarc::crap::none miniarc::crap::zlib
	miniarc::crap::lzma miniarc::crapbuild miniarc::zipbuild
    }
}

# The packages the application's scripts require, in order of first
# mention: a list of name and requirement (empty or one version). Only
# literal names count; commented lines are skipped.
proc ::larkwrap::packages::Scan {source} {
    if {[file isdirectory $source]} {
	set scripts {}
	foreach rel [::larkwrap::wrap::Tree $source] {
	    if {[string match *.tcl $rel] || [string match *.tm $rel]} {
		lappend scripts [file join $source $rel]
	    }
	}
    } else {
	set scripts [list $source]
    }
    set found {}
    foreach script $scripts {
	set chan [open $script]
	fconfigure $chan -encoding utf-8
	set text [read $chan]
	close $chan
	foreach line [split $text \n] {
	    if {[regexp {^\s*#} $line]} {
		continue
	    }
	    foreach {-> name version} [regexp -all -inline \
		    {package\s+require\s+(?:-exact\s+)?([A-Za-z_][A-Za-z0-9_:]*)(?=[\s;\]\}]|$)(?:[ \t]+([0-9][0-9.ab-]*))?} $line] {
		if {![dict exists $found $name]} {
		    dict set found $name $version
		}
	    }
	}
    }
    set requests {}
    dict for {name version} $found {
	lappend requests [list $name $version]
    }
    return $requests
}

# ::larkwrap::packages::ChildEnv --
#
#	Gives the scratch interpreter the machine's environment: the library
#	locations that the running kit pointed into its own mount are set back
#	to what larkwrap was started with (its first environment, as Linux
#	keeps it), or removed. Returns what RestoreEnv needs to undo that.
proc ::larkwrap::packages::ChildEnv {{names {TCL_LIBRARY TK_LIBRARY TILE_LIBRARY TCLLIBPATH}}} {
    set saved {}
    foreach name $names {
	if {[info exists ::env($name)]} {
	    dict set saved $name $::env($name)
	}
    }
    set first {}
    if {![catch {open /proc/self/environ rb} chan]} {
	foreach setting [split [read $chan] \0] {
	    if {[regexp {^([^=]+)=(.*)$} $setting -> name value]} {
		dict set first $name [encoding convertfrom [encoding system] $value]
	    }
	}
	close $chan
    }
    foreach name $names {
	if {[info exists ::env($name)] && [string match /larkspurvfs* $::env($name)]} {
	    if {[dict exists $first $name] && ![string match /larkspurvfs* [dict get $first $name]]} {
		set ::env($name) [dict get $first $name]
	    } else {
		unset ::env($name)
	    }
	}
    }
    return $saved
}

# Sets the variables that ChildEnv changed back to their values in saved.
# (Unsetting the whole env array would cut it off from the environment.)
proc ::larkwrap::packages::RestoreEnv {saved} {
    dict for {name value} $saved {
	set ::env($name) $value
    }
}

# ::larkwrap::packages::Resolve --
#
#	Runs resolve.tcl with the requests in the machine's tclsh8.6 (or, where
#	there is none that works, in a child interpreter of larkwrap's own)
#	and returns
#	its report: the package dictionaries, Tcl's library, Tk's library.
proc ::larkwrap::packages::Resolve {requests appDirs {ownDirs {}}} {
    set chan [open [file join $::larkwrap::here lib larkwrap resolve.tcl]]
    set script [read $chan]
    close $chan
    set head [list namespace eval ::larkwrap [list variable requests $requests]\;[list variable appDirs $appDirs]\;[list variable ownDirs $ownDirs]]
    # A tclsh8.6 whose own library is missing gives no report: then the
    # child interpreter serves.
    set tclsh [auto_execok tclsh8.6]
    if {$tclsh ne ""} {
	set saved [ChildEnv]
	try {
	    # One command: tclsh reading its standard input would go on after
	    # an error.
	    catch {exec {*}$tclsh << [list eval "$head\n$script"] 2>@1} output
	} finally {
	    RestoreEnv $saved
	}
	set marker [string last "\nlarkwrap-resolved\n" $output]
	if {$marker >= 0} {
	    return [string range $output [expr {$marker + 19}] end]
	}
    }
    # The child interpreter takes its library from the kit.
    set saved [ChildEnv TCLLIBPATH]
    try {
	set child [interp create]
    } finally {
	RestoreEnv $saved
    }
    try {
	$child eval [list proc exit args {}]
	$child eval [list proc puts args {set ::larkwrap::report [lindex $args end]}]
	$child eval $head
	$child eval $script
	return [$child eval {set ::larkwrap::report}]
    } finally {
	interp delete $child
    }
}

# The DT_NEEDED names of an ELF shared library; empty for anything else.
proc ::larkwrap::packages::Needed {path} {
    set info [::larkwrap::floor::elf $path]
    expr {[dict size $info] ? [dict get $info needed] : {}}
}

# Whether path lies in folder or is folder.
proc ::larkwrap::packages::Within {path folder} {
    expr {$path eq $folder || [::larkwrap::wrap::Inside $path $folder]}
}

# A folder name under lib/ that no other bundled package took yet.
proc ::larkwrap::packages::FreeName {wanted taken} {
    set name $wanted
    for {set n 2} {$name in $taken} {incr n} {
	set name $wanted-$n
    }
    return $name
}

# The text of a pkgIndex.tcl that gives each package its ifneeded script
# with the machine's paths of its files replaced by paths in the kit.
proc ::larkwrap::packages::IndexText {packages placed hostDir} {
    set text "# Made by larkwrap: the machine's paths of these packages' files,\n"
    append text "# replaced by their places in this folder.\n"
    foreach package $packages {
	set pairs {}
	foreach {host tail} $placed {
	    append pairs " [list $host] \[file join \$dir [list $tail]\]"
	}
	append pairs " [list $hostDir] \$dir"
	append text "package ifneeded [list [dict get $package name] [dict get $package version]]" \
	    " \[string map \[list$pairs\] [list [dict get $package script]]\]\n"
    }
    return $text
}

# ::larkwrap::packages::collect --
#
#	What to bundle for the application at source. options: tk, packages
#	(names given with -package), exclude, and tkStatic with tkRuntime
#	(whether Tk comes linked into the runtime tkRuntime rather than as a
#	shared library in the kit). Returns a dictionary: tk (whether Tk is
#	bundled), entries
#	(source path and kit name pairs), indexes (kit name and pkgIndex.tcl
#	text pairs, to be written to temporary files), folders (the kit's
#	package folders with a pkgIndex.tcl), modules (name, version and kit
#	name of each module), report (lines for -n and notes), missing
#	(requested packages not found).
proc ::larkwrap::packages::collect {source options} {
    variable ::larkwrap::floor::baseLibraries
    variable builtin
    set requests [Scan $source]
    set explicit [dict get $options packages]
    if {[dict get $options tk]} {
	lappend explicit Tk
    }
    foreach name $explicit {
	if {$name ni [lmap request $requests {lindex $request 0}]} {
	    lappend requests [list $name ""]
	}
    }
    set exclude [concat [dict get $options exclude] $builtin]
    set requests [lmap request $requests {
	if {[lindex $request 0] in $exclude} continue
	set request
    }]
    set result [dict create entries {} indexes {} folders {} modules {} \
		    report {} missing {} tk 0]
    if {![llength $requests]} {
	return $result
    }
    set appDirs {}
    if {[file isdirectory $source]} {
	set source [file normalize $source]
	set appDirs [list [file join $source lib] $source]
    }
    # The packages built for the target stand in for the machine's.
    set ownDirs [expr {[dict exists $options packageDirs] ? [dict get $options packageDirs] : {}}]
    lassign [Resolve $requests $appDirs $ownDirs] packages tclLibrary tkLibrary autoPath

    # Packages grouped by the folder they are bundled from.
    set groups {}
    foreach package $packages {
	dict with package {}
	if {$name in $exclude} {
	    continue
	}
	if {$version eq ""} {
	    if {$requested && ($name in $explicit || ![string match "can't find*" $error])} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "cannot bundle package $name: $error"
	    }
	    if {$requested} {
		dict lappend result missing $name
	    }
	    continue
	}
	set own [lmap file $files {
	    if {[Within $file $tclLibrary]
		    || [Within $file [file join [file dirname $tclLibrary] tcl8]]} continue
	    set file
	}]
	if {![llength $own] || ($dir ne "" && [llength $appDirs]
		&& [Within $dir $source])} {
	    # Built in, part of the Tcl library, or the application's own.
	    continue
	}
	if {$dir eq "" && [llength $own] == 1 && [string match *.tm $own]} {
	    set dir module
	} elseif {$dir eq ""} {
	    set dir [file dirname [lindex $own 0]]
	}
	dict set package files $own
	dict lappend groups $dir $package
    }

    set taken {}
    dict for {dir group} $groups {
	if {$dir eq "module"} {
	    foreach package $group {
		set file [dict get $package files]
		set path [string map {:: /} [dict get $package name]]
		set kitName lib/tcl8/site-tcl/[file dirname $path]/[file tail $file]
		set kitName [string map {/./ /} $kitName]
		dict lappend result entries $file $kitName
		dict lappend result report "package [dict get $package name] [dict get $package version] from $file as $kitName"
		dict lappend result modules [dict get $package name] [dict get $package version] $kitName
	    }
	    continue
	}
	set names [lmap package $group {dict get $package name}]
	set isTk [expr {"Tk" in $names}]
	set folder [FreeName [expr {$isTk ? "tk" : [file tail $dir]}] $taken]
	lappend taken $folder
	set tkLinked [expr {$isTk && [dict get $options tkStatic]}]
	# An index at the top of the package path speaks for a whole tree:
	# then only the files the packages use come along.
	set wholeFolder [expr {$dir ni $autoPath}]
	set outside {}
	foreach package $group {
	    foreach file [dict get $package files] {
		if {(!$wholeFolder || ![Within $file $dir]) && $file ni $outside && !$tkLinked} {
		    lappend outside $file
		}
	    }
	}
	set report "package [join [lmap package $group {list [dict get $package name] [dict get $package version]}] {, }] from $dir as lib/$folder"
	dict lappend result report $report
	# The whole folder comes along (a package may source its other files
	# by its own means), but no index of its own when files outside it
	# had to be brought in: that index would name the machine's paths.
	if {$wholeFolder} {
	    foreach rel [::larkwrap::wrap::Tree $dir] {
		if {$rel eq "pkgIndex.tcl" && ([llength $outside] || $tkLinked)} {
		    continue
		}
		dict lappend result entries [file join $dir $rel] lib/$folder/$rel
	    }
	}
	set placed {}
	foreach file $outside {
	    set tail [FreeName [file tail $file] [lmap {h t} $placed {set t}]]
	    lappend placed $file $tail
	    dict lappend result entries $file lib/$folder/$tail
	    dict lappend result report "  with $file as lib/$folder/$tail"
	}
	if {$tkLinked} {
	    set version [lindex [lmap package $group {
		if {[dict get $package name] ne "Tk"} continue
		dict get $package version
	    }] 0]
	    dict lappend result indexes lib/$folder/pkgIndex.tcl \
		"# Tk is linked into the runtime.\npackage ifneeded Tk [list $version] {load {} Tk}\n"
	    dict lappend result folders lib/$folder
	    dict lappend result report "  with Tk itself linked into the runtime [dict get $options tkRuntime]"
	} elseif {[llength $outside]} {
	    dict lappend result indexes lib/$folder/pkgIndex.tcl [IndexText $group $placed $dir]
	    dict lappend result folders lib/$folder
	} elseif {[file isfile [file join $dir pkgIndex.tcl]]} {
	    dict lappend result folders lib/$folder
	}
	if {$isTk} {
	    dict set result tk 1
	    if {$tkLibrary eq ""} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "cannot bundle package Tk: Tk's script library (tk.tcl) is not on this machine"
	    }
	    dict lappend result report "  with Tk's script library $tkLibrary as lib/$folder"
	    foreach rel [::larkwrap::wrap::Tree $tkLibrary] {
		if {![string match *.c $rel] && $rel ne "pkgIndex.tcl"} {
		    dict lappend result entries [file join $tkLibrary $rel] lib/$folder/$rel
		}
	    }
	}
	# What a binary extension needs of the machine it runs on.
	set needs {}
	set binary 0
	foreach package $group {
	    set files [dict get $package files]
	    if {$tkLinked} {
		set files [list [dict get $options tkRuntime]]
	    }
	    foreach file $files {
		set libraries [Needed $file]
		if {[llength $libraries]} {
		    set binary 1
		}
		foreach library $libraries {
		    if {$library ni $baseLibraries && $library ni $needs} {
			lappend needs $library
		    }
		}
	    }
	}
	if {[llength $needs]} {
	    dict lappend result report "  needs on the target: [join $needs {, }]"
	} elseif {$binary} {
	    dict lappend result report "  needs on the target: only the C library"
	}
    }
    return $result
}

# ::larkwrap::packages::bootText --
#
#	The part of boot.tcl that makes the bundled packages known before the
#	first request for them: Tcl then takes the kit's versions and never
#	searches the machine's package folders for those names.
proc ::larkwrap::packages::bootText {bundle} {
    set folders [dict get $bundle folders]
    set modules [dict get $bundle modules]
    if {![llength $folders] && ![llength $modules]} {
	return ""
    }
    set text "\n# The packages larkwrap bundled, known from the start, so that the\n"
    append text "# kit's own versions are taken and the machine's folders not searched.\n"
    append text "apply {{} {\n"
    append text "    foreach dir [list $folders] {\n"
    append text "\tset dir /larkspurvfs/\$dir\n"
    append text "\tsource \[file join \$dir pkgIndex.tcl\]\n"
    append text "    }\n"
    foreach {name version path} $modules {
	append text "    package ifneeded [list $name $version] " \
	    "\[list source -encoding utf-8 [list /larkspurvfs/$path]\]\n"
    }
    append text "}}\n"
    return $text
}

# Whether the runtime at path has Tk linked in: such a runtime needs the
# X11 library, the console runtime never does.
proc ::larkwrap::packages::tkLinked {path} {
    expr {[lsearch -glob [Needed $path] libX11.so*] >= 0}
}
