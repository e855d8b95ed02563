# wrap.tcl --
#
#	larkwrap wrap: one executable made of a bare runtime and a CRAP
#	archive holding the Tcl library, a generated boot.tcl, an optional
#	splash.tcl and the application. The archive's entries are written
#	with the miniarc entry writers and finished with
#	miniarc::crapbuild::finish; the result is written to a temporary file
#	beside the output and renamed at the end.

namespace eval ::larkwrap::wrap {
    # Names the info array of the entry writers (::miniarc::larkwrap:info).
    variable handle larkwrap

    # A stored name holds at most this many bytes of UTF-8.
    variable maxNameBytes $::crapvfs::info(maxFilename)

    # Folders deeper than this are taken for a symbolic link loop.
    variable maxDepth 64

    # Seconds between two progress lines on a terminal.
    variable progressInterval 0.1
}

# ::larkwrap::wrap::Tree --
#
#	The files under root as paths relative to it ("/" between components),
#	sorted so that the same tree always gives the same order. Symbolic
#	links are followed; hidden files count; folders whose normalized path
#	is in skip are left out.
proc ::larkwrap::wrap::Tree {root {skip {}}} {
    variable maxDepth
    set files {}
    set pending [list {}]
    while {[llength $pending]} {
	set pending [lassign $pending rel]
	set dir [expr {$rel eq "" ? $root : "$root/$rel"}]
	if {[llength [split $rel /]] > $maxDepth} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"\"$dir\" lies too deep (a symbolic link loop?)"
	}
	foreach name [glob -nocomplain -tails -directory $dir * .*] {
	    # glob marks a leading ~ with ./ so that it is no user name.
	    if {[string match ./* $name]} {
		set name [string range $name 2 end]
	    }
	    if {$name in {. ..}} {
		continue
	    }
	    set relName [expr {$rel eq "" ? $name : "$rel/$name"}]
	    set path $root/$relName
	    if {[file isdirectory $path]} {
		if {[file normalize $path] ni $skip} {
		    lappend pending $relName
		}
	    } elseif {[file isfile $path]} {
		lappend files $relName
	    }
	}
    }
    return [lsort $files]
}

# Whether path lies inside folder (both normalized).
proc ::larkwrap::wrap::Inside {path folder} {
    string equal -length [string length $folder/] $folder/ $path
}

# ::larkwrap::wrap::ModuleFolders --
#
#	Where the Tcl library keeps its module packages, as a list of folder
#	and name under lib/tcl8 in the kit. For the running Tcl these are the
#	folders of its module path that lie in the library itself (as
#	Debian's tcl8 folder does) or in the tcl8 folder beside it; for a
#	library given with -tcllib the same two places are looked at. A
#	folder named after a Tcl version (8.5) or site-tcl keeps its name; any
#	other serves this Tcl version.
proc ::larkwrap::wrap::ModuleFolders {library running} {
    set beside [file join [file dirname $library] tcl8]
    if {$running} {
	set candidates [::tcl::tm::path list]
    } else {
	set candidates [list [file join $library tcl8]]
	lappend candidates {*}[lsort [glob -nocomplain -types d -directory $beside *]]
    }
    set folders {}
    foreach dir $candidates {
	set dir [file normalize $dir]
	if {![file isdirectory $dir] || [dict exists $folders $dir]
		|| !([Inside $dir $library] || [Inside $dir $beside])} {
	    continue
	}
	set tail [file tail $dir]
	if {![regexp {^[0-9]+\.[0-9]+$|^site-tcl$} $tail]} {
	    set tail [info tclversion]
	}
	dict set folders $dir $tail
    }
    return $folders
}

# ::larkwrap::wrap::Entries --
#
#	The archive's entries in order, each a list of source path, stored
#	name and whether it is a core entry: the library under lib/tcl, its
#	modules under lib/tcl8, boot.tcl, the bundled packages (source and
#	name pairs), splash.tcl, the application. An earlier kit at out
#	inside the application's folder stays out.
proc ::larkwrap::wrap::Entries {library modules bootFile splash source out {packages {}}} {
    variable maxNameBytes
    set entries {}
    foreach rel [Tree $library [dict keys $modules]] {
	lappend entries [list $library/$rel lib/tcl/$rel 1]
    }
    set seen {}
    dict for {dir tail} $modules {
	foreach rel [Tree $dir] {
	    set name lib/tcl8/$tail/$rel
	    if {![dict exists $seen $name]} {
		dict set seen $name 1
		lappend entries [list $dir/$rel $name 1]
	    }
	}
    }
    lappend entries [list $bootFile boot.tcl 1]
    # Before splash.tcl, so that a splash screen finds Tk.
    set bundled {}
    foreach {path name} $packages {
	lappend entries [list $path $name 0]
	dict set bundled $name 1
    }
    if {$splash ne ""} {
	lappend entries [list $splash splash.tcl 0]
    }
    if {[file isdirectory $source]} {
	foreach rel [Tree $source] {
	    if {[file normalize $source/$rel] eq $out} {
		continue
	    }
	    if {$rel eq "boot.tcl" || ($rel eq "splash.tcl" && $splash ne "")
		    || [string match lib/tcl/* $rel] || [string match lib/tcl8/* $rel]
		    || [dict exists $bundled $rel]} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "\"$source/$rel\" would take the place of the kit's own \"$rel\""
	    }
	    lappend entries [list $source/$rel $rel 0]
	}
    } else {
	lappend entries [list $source main.tcl 0]
    }
    foreach entry $entries {
	set name [lindex $entry 1]
	if {[string length [encoding convertto utf-8 $name]] > $maxNameBytes} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"name too long for the archive ($maxNameBytes bytes at most): \"$name\""
	}
    }
    return $entries
}

# The text of boot.tcl: the kit's set-up, for an encrypted kit the
# password check, and the bundled packages' registration.
proc ::larkwrap::wrap::BootScript {encrypted {packages ""}} {
    set parts [list kitboot.tcl libraryboot.tcl]
    if {$encrypted} {
	lappend parts $::larkwrap::crapbuildScript password.tcl kitunlock.tcl
    }
    set text ""
    foreach part $parts {
	set chan [open [file join $::larkwrap::here lib larkwrap $part]]
	append text [read $chan] \n
	close $chan
    }
    return $text$packages
}

# Shows entries done / total on a terminal, at most every
# progressInterval seconds, and ends the line at the last entry.
proc ::larkwrap::wrap::Progress {done total} {
    variable progressInterval
    variable lastProgress
    if {[catch {fconfigure stderr -mode}]} {
	return
    }
    set now [clock milliseconds]
    if {$done < $total && [info exists lastProgress]
	    && $now - $lastProgress < $progressInterval * 1000} {
	return
    }
    set lastProgress $now
    puts -nonewline stderr "\rlarkwrap: $done/$total entries"
    if {$done == $total} {
	puts stderr ""
    }
    flush stderr
}

# ::larkwrap::wrap::WriteArchive --
#
#	Writes the runtime's bytes and the archive to chan. options is the
#	dictionary of ::larkwrap::wrap::wrap.
proc ::larkwrap::wrap::WriteArchive {chan runtime entries options} {
    variable handle
    set runtimeChan [open $runtime rb]
    try {
	set runtimeSize [::larkwrap::kit::runtimeSize $runtime]
	if {[fcopy $runtimeChan $chan -size $runtimeSize] != $runtimeSize} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"cannot read the runtime \"$runtime\" whole"
	}
    } finally {
	close $runtimeChan
    }

    unset -nocomplain ::miniarc::${handle}:info
    set addfile ::miniarc::crap::[dict get $options method]::addfile
    set mtime [dict get $options mtime]
    set done 0
    foreach entry $entries {
	lassign $entry source name core
	set entryOptions [list -name $name]
	if {$mtime ne ""} {
	    lappend entryOptions -mtime $mtime
	}
	if {$core} {
	    lappend entryOptions -corefile 1
	} else {
	    lappend entryOptions {*}[::larkwrap::password::entryOptions $handle $options]
	}
	$addfile $handle $chan $source $entryOptions
	Progress [incr done] [llength $entries]
    }

    set check [::larkwrap::password::checkField $handle $options]
    ::miniarc::crapbuild::finish $handle $chan -passwordCheck $check
    unset ::miniarc::${handle}:info
}

# ::larkwrap::wrap::wrap --
#
#	Makes the kit out of source. options: method, password, splash,
#	runtime, tcllib ("" for the running Tcl's library), mtime (""
#	keeps each file's own), and for the bundled packages tk, packages,
#	exclude and dryrun (print what would be bundled, write nothing).
#	Inputs are checked before anything is written; on failure no part of
#	out is left behind.
proc ::larkwrap::wrap::wrap {source out options} {
    if {[file isdirectory $source]} {
	if {![file isfile [file join $source main.tcl]]} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"\"$source\" holds no main.tcl"
	}
    } elseif {![file isfile $source] || ![file readable $source]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "cannot read \"$source\": no such file or directory"
    }
    foreach {option what} {splash "splash script" runtime runtime} {
	set path [dict get $options $option]
	if {$path ne "" && (![file isfile $path] || ![file readable $path])} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"cannot read the $what \"$path\": no such file"
	}
    }
    set options [::larkwrap::target::apply $options]
    set runtime [dict get $options runtime]
    if {$runtime eq ""} {
	set runtime [info nameofexecutable]
    }
    set library [dict get $options tcllib]
    set running [expr {$library eq ""}]
    if {$running} {
	set library [info library]
    }
    set library [file normalize $library]
    if {![file isfile [file join $library init.tcl]]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "\"$library\" is no Tcl library: it holds no init.tcl"
    }
    if {[file isdirectory $out]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "cannot write \"$out\": it is a folder"
    }

    # Tk comes linked into a runtime where there is one: larkspur-tk beside
    # larkwrap, or the runtime given, when Tk is linked into it. Otherwise
    # the kit carries Tk's shared library.
    set tkRuntime [dict get $options tkRuntime]
    dict set options tkStatic [expr {[file isfile $tkRuntime]
				     && [::larkwrap::packages::tkLinked $tkRuntime]}]
    set bundle [::larkwrap::packages::collect $source $options]
    if {[dict get $bundle tk] && [dict get $options tkStatic]} {
	set runtime $tkRuntime
    }
    set floor [::larkwrap::floor::check $runtime $bundle $options]
    foreach name [dict get $bundle missing] {
	puts stderr "larkwrap: package $name is not on this machine: the kit does not carry it"
    }
    if {[dict get $options dryrun]} {
	if {![llength [dict get $bundle report]]} {
	    puts "no packages to bundle"
	}
	foreach line [dict get $bundle report] {
	    puts $line
	}
	return
    }
    foreach line [dict get $bundle report] {
	if {[regexp {^\s+needs on the target: (lib.*)} $line -> needs]} {
	    puts stderr "larkwrap: the kit needs on the target machine: $needs"
	}
    }
    set packages [dict get $bundle entries]
    set indexFiles {}

    # Until it ends, an interruption by SIGINT, SIGTERM or SIGHUP removes
    # the temporary files too.
    set bootChan [file tempfile bootFile]
    larkspur::removeOnSignal add $bootFile
    try {
	foreach {name text} [dict get $bundle indexes] {
	    set indexChan [file tempfile indexFile]
	    lappend indexFiles $indexFile
	    larkspur::removeOnSignal add $indexFile
	    fconfigure $indexChan -translation lf -encoding utf-8
	    puts -nonewline $indexChan $text
	    close $indexChan
	    lappend packages $indexFile $name
	}
	fconfigure $bootChan -translation lf -encoding utf-8
	puts -nonewline $bootChan [BootScript [expr {[dict get $options password] ne ""}] \
				       [::larkwrap::packages::bootText $bundle]]
	close $bootChan
	set out [file normalize $out]
	set entries [Entries $library [ModuleFolders $library $running] \
			 $bootFile [dict get $options splash] $source $out $packages]

	if {[catch {file tempfile partial $out.} chan]} {
	    return -code error -errorcode {LARKWRAP OUTPUT} \
		"cannot write \"$out\": [regsub {^.*: } $chan {}]"
	}
	larkspur::removeOnSignal add $partial
	try {
	    fconfigure $chan -translation binary
	    WriteArchive $chan $runtime $entries $options
	    close $chan
	    file attributes $partial -permissions 0755
	    file rename -force -- $partial $out
	} on error {message info} {
	    catch {close $chan}
	    file delete -- $partial
	    return -options $info $message
	} finally {
	    larkspur::removeOnSignal remove $partial
	}
    } finally {
	catch {close $bootChan}
	file delete -- $bootFile {*}$indexFiles
	foreach file [list $bootFile {*}$indexFiles] {
	    larkspur::removeOnSignal remove $file
	}
    }
}
