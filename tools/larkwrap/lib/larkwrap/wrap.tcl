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
#	and name under lib/tcl8 in the kit. A library with a tcl8 folder of
#	its own (Debian's) keeps its modules there, and the tcl8 folder beside
#	it holds other packages' modules (tdbc::sqlite3's): those are
#	packages, bundled when required, not part of the library. Otherwise
#	(Tcl's own install, a kit's library) the folders of the tcl8 folder
#	beside the library hold its modules. For the running Tcl the folders
#	come from its module path, for a library given with -tcllib from
#	those two places. A folder named after a Tcl version (8.5) or
#	site-tcl keeps its name; any other serves this Tcl version.
proc ::larkwrap::wrap::ModuleFolders {library running} {
    set own [file join $library tcl8]
    set beside [file join [file dirname $library] tcl8]
    if {[file isdirectory $own]} {
	set beside $own
    }
    if {$running} {
	set candidates [::tcl::tm::path list]
    } else {
	set candidates [list $own]
	lappend candidates {*}[lsort [glob -nocomplain -types d -directory $beside *]]
    }
    set folders {}
    foreach dir $candidates {
	set dir [file normalize $dir]
	if {![file isdirectory $dir] || [dict exists $folders $dir]
		|| !([Inside $dir $library] || [Inside $dir $beside] || $dir eq $beside)} {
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

# The module files the kit's library carries, as paths relative to their
# module folder (msgcat-1.6.1.tm, platform/shell-1.1.4.tm).
proc ::larkwrap::wrap::LibraryModules {folders} {
    set modules {}
    dict for {dir tail} $folders {
	foreach rel [Tree $dir] {
	    if {[string match *.tm $rel]} {
		dict set modules $rel 1
	    }
	}
    }
    dict keys $modules
}

# ::larkwrap::wrap::Entries --
#
#	The archive's entries in order, each a list of source path, stored
#	name and whether it is a core entry: the library under lib/tcl, its
#	modules under lib/tcl8, boot.tcl, the bundled packages (source and
#	name pairs), splash.tcl, the application.
proc ::larkwrap::wrap::Entries {library modules bootFile splash source {packages {}}} {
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

# Whether two paths name one existing file (also through links).
proc ::larkwrap::wrap::SameFile {a b} {
    if {[file normalize $a] eq [file normalize $b]} {
	return 1
    }
    if {[catch {file stat $a one}] || [catch {file stat $b two}]} {
	return 0
    }
    expr {$one(dev) == $two(dev) && $one(ino) == $two(ino)}
}

# ::larkwrap::wrap::RefuseOverInput --
#
#	Refuses an output that is one of the inputs or lies in the source
#	folder: the kit would replace what it is made of, or wrap itself.
proc ::larkwrap::wrap::RefuseOverInput {out inputs source} {
    foreach input $inputs {
	if {$input ne "" && [file isfile $input] && [SameFile $out $input]} {
	    return -code error -errorcode {LARKWRAP OUTPUT} \
		"cannot write \"$out\": it is one of the inputs (\"$input\")"
	}
    }
    if {[file isdirectory $source]} {
	set folder [file normalize $source]
	set dir [file normalize [file dirname [file normalize $out]]]
	if {$dir eq $folder || [Inside $dir $folder]} {
	    return -code error -errorcode {LARKWRAP OUTPUT} \
		"cannot write \"$out\": it lies inside the source folder \"$source\""
	}
    }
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

# ::larkwrap::wrap::Progress --
#
#	On a terminal, a bar and the share of the bytes written, with the
#	entries done, at most every progressInterval seconds; the line ends
#	at the last entry. Elsewhere nothing.
proc ::larkwrap::wrap::Progress {doneBytes totalBytes done total} {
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
    set share [expr {$totalBytes > 0 ? double($doneBytes) / $totalBytes : 1.0}]
    set filled [expr {int($share * 30)}]
    puts -nonewline stderr [format "\rlarkwrap: \[%s%s\] %3d%% %d/%d entries" \
	[string repeat # $filled] [string repeat - [expr {30 - $filled}]] \
	[expr {int($share * 100)}] $done $total]
    if {$done == $total} {
	puts stderr ""
    }
    flush stderr
}

# ::larkwrap::wrap::Summary --
#
#	The line that ends a wrap: the kit, its size, entries and method,
#	and the oldest C library it runs on when a procedure
#	::larkwrap::floor (given the kit, answering a glibc version or "")
#	is there to tell.
proc ::larkwrap::wrap::Summary {out count method} {
    set line "wrote $out ([file size $out] bytes, $count entries, $method"
    if {[info commands ::larkwrap::floor] ne ""} {
	set floor [::larkwrap::floor $out]
	if {$floor ne ""} {
	    append line ", glibc $floor or newer"
	}
    }
    return "$line)"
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
    set doneBytes 0
    set totalBytes 0
    foreach entry $entries {
	incr totalBytes [file size [lindex $entry 0]]
    }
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
	incr doneBytes [file size $source]
	Progress $doneBytes $totalBytes [incr done] [llength $entries]
    }

    set check [::larkwrap::password::checkField $handle $options]
    # A signed kit names its public key where the tag covers it.
    set checksum ""
    if {[dict exists $options signing]} {
	set checksum [dict get $options signing publicKey]
    }
    ::miniarc::crapbuild::finish $handle $chan -passwordCheck $check -checksum $checksum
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
    RefuseOverInput $out [list $source [dict get $options splash] $runtime \
			      [dict get $options password-file]] $source

    # Tk comes linked into a runtime where there is one: larkspur-tk beside
    # larkwrap, or the runtime given, when Tk is linked into it. Otherwise
    # the kit carries Tk's shared library.
    set tkRuntime [dict get $options runtime]
    if {$tkRuntime eq ""} {
	set tkRuntime [file join [file dirname [info nameofexecutable]] larkspur-tk]
    }
    dict set options tkRuntime $tkRuntime
    dict set options tkStatic [expr {[file isfile $tkRuntime]
				     && [::larkwrap::packages::tkLinked $tkRuntime]}]
    set moduleFolders [ModuleFolders $library $running]
    dict set options libraryModules [LibraryModules $moduleFolders]
    set bundle [::larkwrap::packages::collect $source $options]
    if {[dict get $bundle tk] && [dict get $options tkStatic]} {
	set runtime $tkRuntime
    }
    foreach note [dict get $bundle notes] {
	puts stderr "larkwrap: [::larkwrap::Printable $note]"
    }
    if {[dict get $options dryrun]} {
	if {![llength [dict get $bundle entries]]} {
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
    if {[dict get $options sign] ne ""} {
	dict set options signing [::larkwrap::signing::prepare [dict get $options sign]]
    }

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
	set entries [Entries $library $moduleFolders \
			 $bootFile [dict get $options splash] $source $packages]

	if {[catch {file tempfile partial $out.} chan]} {
	    return -code error -errorcode {LARKWRAP OUTPUT} \
		"cannot write \"$out\": [regsub {^.*: } $chan {}]"
	}
	larkspur::removeOnSignal add $partial
	try {
	    fconfigure $chan -translation binary
	    variable handle
	    try {
		WriteArchive $chan $runtime $entries $options
		close $chan
		::larkwrap::password::sealArchive $handle $options $partial
	    } finally {
		catch {miniarc::crap::forgetKey $handle}
	    }
	    if {[dict exists $options signing]} {
		::larkwrap::signing::sign $partial [dict get $options signing]
	    }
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
    # An encrypted kit would need its password again.
    if {[dict get $options check] && [dict get $options password] eq ""} {
	::larkwrap::check::afterWrap $out [lmap name [dict get $bundle requested] {
	    if {$name in [dict get $bundle missing]} continue
	    set name
	}]
    }
    puts [Summary $out [llength $entries] [dict get $options method]]
}
