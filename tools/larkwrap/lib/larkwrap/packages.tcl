# packages.tcl --
#
#	The packages an application requires, found on this machine and
#	bundled under lib/ in the kit: named with -package (or -tk) or met in
#	the application's scripts as "package require NAME ?VERSION?". Each is
#	resolved by a scratch interpreter of the machine's Tcl (resolve.tcl),
#	which reports the folder of the pkgIndex.tcl that named it and the
#	files its ifneeded script sourced and loaded.

namespace eval ::larkwrap::packages {
    # Shared libraries every Linux system has: the C library's parts.
    variable baseLibraries {
	libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1
	libutil.so.1 ld-linux-x86-64.so.2 ld-linux.so.2 libresolv.so.2
    }

    # Packages the runtime itself provides (its own or built in).
    variable builtin {
	Tcl TclOO tcl::oo zlib crapvfs zvfs larkspur miniarc miniarc::tar
	miniarc::zip miniarc::crap miniarc::crapbuild miniarc::zipbuild
    }
    # One writer package per entry method of the runtime's table.
    foreach method $::crapvfs::info(methods) {
	lappend builtin miniarc::crap::$method
    }
    unset method
}

# ::larkwrap::packages::Scripts --
#
#	The scripts of the application at source (a file, or every .tcl and
#	.tm of a folder but those under skip), as pairs of path and the name
#	to show for it.
proc ::larkwrap::packages::Scripts {source {skip {}}} {
    if {![file isdirectory $source]} {
	return [list $source $source]
    }
    set scripts {}
    foreach rel [::larkwrap::wrap::Tree $source $skip] {
	if {[string match *.tcl $rel] || [string match *.tm $rel]} {
	    lappend scripts [file join $source $rel] $rel
	}
    }
    return $scripts
}

# ::larkwrap::packages::Scan --
#
#	What the application's scripts say about packages, line by line
#	(commented lines skipped). Returns a dictionary:
#	requests	name -> {version optional where}: literal requires in
#			order of first mention; optional when every one of
#			them stands under a catch (on its line, or in a body
#			opened on an earlier one); where is FILE:LINE of the
#			first
#	dynamic		FILE:LINE -> the require whose name is made at run time
#	provides	name -> FILE:LINE of a literal "package provide" or
#			"package ifneeded"
#	modules		the application's .tm files, relative to source
#	folders		folders of source that the scripts put on auto_path
#			or the module path, as far as a line names them
#			with literal words
proc ::larkwrap::packages::Scan {source {skip {}}} {
    set requests {}
    set dynamic {}
    set provides {}
    set modules {}
    set folders {}
    set root [expr {[file isdirectory $source] ? [file normalize $source] : ""}]
    foreach {script shown} [Scripts $source $skip] {
	if {[string match *.tm $script] && $root ne ""} {
	    lappend modules $shown
	}
	set chan [open $script]
	fconfigure $chan -encoding utf-8
	set text [read $chan]
	close $chan
	set number 0
	# Inside a catch whose braced body starts on an earlier line.
	set inCatch 0
	foreach line [split $text \n] {
	    incr number
	    if {$inCatch && [regexp {^\s*\}} $line]} {
		set inCatch 0
	    }
	    if {[regexp {catch\s*\{\s*$} $line]} {
		set inCatch 1
	    }
	    if {[regexp {^\s*#} $line] || ![regexp {package|auto_path|tcl::tm} $line]} {
		continue
	    }
	    set where $shown:$number
	    foreach {match name version} [regexp -all -inline -indices \
		    {package\s+require\s+(?:-exact\s+)?([A-Za-z_][A-Za-z0-9_:]*)(?=[\s;\]\}]|$)(?:[ \t]+([0-9][0-9.ab-]*))?} $line] {
		set name [string range $line {*}$name]
		set version [expr {[lindex $version 0] < 0 ? "" : [string range $line {*}$version]}]
		set optional [expr {$inCatch
		    || [regexp {catch\s*[\{\[]} [string range $line 0 [lindex $match 0]]]}]
		if {![dict exists $requests $name]} {
		    dict set requests $name [list $version $optional $where]
		} elseif {!$optional} {
		    dict set requests $name [lreplace [dict get $requests $name] 1 1 0]
		}
	    }
	    if {[regexp {package\s+require\s+(?:-exact\s+)?[^\s;\]\}]*[$\[]} $line]} {
		dict set dynamic $where [string trim $line]
	    }
	    foreach {- name} [regexp -all -inline \
		    {package\s+(?:provide|ifneeded)\s+([A-Za-z_][A-Za-z0-9_:]*)\s+[0-9]} $line] {
		if {![dict exists $provides $name]} {
		    dict set provides $name $where
		}
	    }
	    if {$root ne "" && [regexp {auto_path|tcl::tm::(path|add|roots)} $line]} {
		lappend folders {*}[NamedFolders $line $root [file dirname $script]]
	    }
	}
    }
    dict create requests $requests dynamic $dynamic provides $provides \
	modules $modules folders [lsort -unique $folders]
}

# ::larkwrap::packages::NamedFolders --
#
#	The folders of the application (under root) that a line putting
#	folders on a package path names with literal words: each run of
#	literal words (as in [file join [file dirname [info script]] lib
#	tcl]) taken below the script's folder and below root.
proc ::larkwrap::packages::NamedFolders {line root scriptDir} {
    set words [regexp -all -inline {[^\s\[\]\{\}";]+} $line]
    set runs {}
    set run {}
    foreach word [concat $words \$] {
	if {[regexp {^[A-Za-z0-9_.][A-Za-z0-9_.-]*$} $word]
		&& $word ni {file join dirname normalize info script lappend set linsert
		    auto_path tcl::tm::path ::tcl::tm::path add path roots 0 end . list}} {
	    lappend run $word
	    continue
	}
	if {[llength $run]} {
	    lappend runs $run
	}
	set run {}
    }
    set found {}
    foreach run $runs {
	foreach base [list $scriptDir $root] {
	    set dir [file normalize [file join $base {*}$run]]
	    if {[file isdirectory $dir] && [::larkwrap::wrap::Inside $dir $root]} {
		lappend found $dir
	    }
	}
    }
    return $found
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
proc ::larkwrap::packages::Resolve {requests appDirs {appModuleDirs {}}} {
    set script ""
    foreach part {tracefiles.tcl resolve.tcl} {
	set chan [open [file join $::larkwrap::here lib larkwrap $part]]
	append script [read $chan] \n
	close $chan
    }
    set head [list namespace eval ::larkwrap [list variable requests $requests]\;[list variable appDirs $appDirs]\;[list variable appModuleDirs $appModuleDirs]]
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

# ::larkwrap::packages::Needed --
#
#	The DT_NEEDED names of an ELF shared library (32 or 64 bits, little
#	endian); empty for anything else.
proc ::larkwrap::packages::Needed {path} {
    set chan [open $path rb]
    try {
	set head [read $chan 64]
	if {[string range $head 0 3] ne "\x7fELF" || [string index $head 5] ne "\x01"} {
	    return {}
	}
	if {[string index $head 4] eq "\x02"} {
	    binary scan $head @32wu@54sutu phoff phentsize phnum
	    set header {iu iu wu wu wu wu}	;# type flags offset vaddr paddr filesz
	    set entry wu
	} else {
	    binary scan $head @28iu@42sutu phoff phentsize phnum
	    set header {iu iu iu iu iu iu}	;# type offset vaddr paddr filesz
	    set entry iu
	}
	set loads {}
	set dynamic {}
	for {set i 0} {$i < $phnum} {incr i} {
	    seek $chan [expr {$phoff + $i * $phentsize}]
	    set record [read $chan $phentsize]
	    if {$entry eq "wu"} {
		binary scan $record iuiuwuwuwuwu type flags offset vaddr paddr filesz
	    } else {
		binary scan $record iuiuiuiuiuiu type offset vaddr paddr filesz flags
	    }
	    if {$type == 1} {
		lappend loads [list $vaddr $offset $filesz]
	    } elseif {$type == 2} {
		set dynamic [list $offset $filesz]
	    }
	}
	if {![llength $dynamic]} {
	    return {}
	}
	lassign $dynamic offset size
	seek $chan $offset
	set data [read $chan $size]
	set width [expr {$entry eq "wu" ? 16 : 8}]
	set needed {}
	set strtab ""
	for {set at 0} {$at + $width <= [string length $data]} {incr at $width} {
	    binary scan $data @$at${entry}$entry tag value
	    if {$tag == 0} {
		break
	    } elseif {$tag == 1} {
		lappend needed $value
	    } elseif {$tag == 5} {
		set strtab $value
	    }
	}
	# The string table is given by address: find it in the file.
	set strtabOffset ""
	foreach load $loads {
	    lassign $load vaddr offset filesz
	    if {$strtab ne "" && $strtab >= $vaddr && $strtab < $vaddr + $filesz} {
		set strtabOffset [expr {$strtab - $vaddr + $offset}]
	    }
	}
	if {$strtabOffset eq ""} {
	    return {}
	}
	set names {}
	foreach value $needed {
	    seek $chan [expr {$strtabOffset + $value}]
	    set name [read $chan 256]
	    lappend names [lindex [split $name \0] 0]
	}
	return $names
    } finally {
	close $chan
    }
}

# Where the application provides package name itself: FILE:LINE of its
# "package provide" or "package ifneeded", or the module file whose path
# ends in the name; "" when it does not.
proc ::larkwrap::packages::OwnProvider {name scan} {
    if {[dict exists $scan provides $name]} {
	return [dict get $scan provides $name]
    }
    set path [regsub -all {[][*+?{}()<>|.^$\\]} [string map {:: /} $name] {\\&}]
    foreach module [dict get $scan modules] {
	if {[regexp "(^|/)$path-\[0-9\]\[0-9.ab\]*\\.tm\$" $module]} {
	    return $module
	}
    }
    return ""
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
#	name of each module), report (lines for -n), notes (warnings:
#	names made at run time, packages not found, each with its file and
#	line; optional ones in one line), missing (requested packages not
#	found), requested (the names looked up).
proc ::larkwrap::packages::collect {source options} {
    variable baseLibraries
    variable builtin
    set result [dict create entries {} indexes {} folders {} modules {} \
		    report {} notes {} missing {} requested {} tk 0]
    set scan [Scan $source]
    set explicit [dict get $options packages]
    if {[dict get $options tk]} {
	lappend explicit Tk
    }
    set exclude [concat [dict get $options exclude] $builtin]
    set wanted [dict get $scan requests]
    foreach name $explicit {
	if {![dict exists $wanted $name]} {
	    dict set wanted $name [list "" 0 "-package"]
	}
    }
    dict for {where text} [dict get $scan dynamic] {
	dict lappend result notes "$where: a package name made at run time is not bundled (name it with -package): $text"
    }
    set requests {}
    dict for {name request} $wanted {
	lassign $request version optional where
	if {$name in $exclude} {
	    continue
	}
	set provider [OwnProvider $name $scan]
	if {$provider ne "" && $name ni $explicit} {
	    dict lappend result report "package $name: the application's own ($provider)"
	    continue
	}
	lappend requests [list $name $version]
    }
    if {![llength $requests]} {
	return $result
    }
    dict set result requested [lmap request $requests {lindex $request 0}]
    set appDirs {}
    set appModuleDirs {}
    if {[file isdirectory $source]} {
	set source [file normalize $source]
	set named [dict get $scan folders]
	foreach dir [dict get $options libdirs] {
	    set dir [file normalize [file join $source $dir]]
	    if {![file isdirectory $dir] || ![::larkwrap::wrap::Inside $dir $source]} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "-libdir \"$dir\" is no folder inside \"$source\""
	    }
	    lappend named $dir
	}
	set appDirs [list {*}$named [file join $source lib] $source]
	# A module path may hold no folder inside another.
	foreach dir [lsort -unique $named] {
	    if {![llength [lmap other $appModuleDirs {
		if {![Within $dir $other] && ![Within $other $dir]} continue
		set other
	    }]]} {
		lappend appModuleDirs $dir
	    }
	}
    }
    lassign [Resolve $requests $appDirs $appModuleDirs] packages tclLibrary tkLibrary autoPath
    set libraryModules [dict get $options libraryModules]

    # Packages grouped by the folder they are bundled from.
    set groups {}
    set optionalMissing {}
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
		lassign [dict get $wanted $name] - optional where
		if {$optional} {
		    lappend optionalMissing $name
		} else {
		    dict lappend result notes "package $name is not on this machine: the kit does not carry it ($where)"
		}
	    }
	    continue
	}
	set module [string map {:: /} $name]-$version.tm
	set own [lmap file $files {
	    if {[Within $file $tclLibrary] || ([string match *.tm $file]
		    && [string match */$module $file] && $module in $libraryModules)} continue
	    set file
	}]
	if {![llength $own]} {
	    # Built in, or part of the Tcl library the kit carries.
	    if {$name in $explicit && [llength $files]} {
		dict lappend result report "package $name $version: the kit's Tcl library carries it"
	    }
	    continue
	}
	if {[llength $appDirs] && ![llength [lmap file $own {
		if {[Within $file $source]} continue
		set file
	    }]]} {
	    # The application's own, wrapped with it.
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
    if {[llength $optionalMissing]} {
	dict lappend result notes "optional packages (required under catch) not on this machine, left out: [join $optionalMissing {, }]"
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
