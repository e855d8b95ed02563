# check.tcl --
#
#	larkwrap check KIT ?NAME ...?: requires packages from a kit alone, as
#	the kit will on a machine without Tcl. The kit is mounted, and a
#	child interpreter gets the kit's folders as its only package and
#	module path; a source or load of a file outside the kit counts as a
#	package the kit does not carry. wrap runs it on the kit it made, in
#	a process of its own (binary packages are loaded).

namespace eval ::larkwrap::check {
    # Set in the child: the mount, and what it read from elsewhere.
    variable childScript {
	namespace eval ::larkwrap::check {
	    variable outside {}
	}
	proc ::larkwrap::trace::Note {file} {
	    variable ::larkwrap::check::mount
	    variable ::larkwrap::check::outside
	    set file [file normalize $file]
	    if {![string equal -length [string length $mount/] $mount/ $file]
		    && $file ni $outside} {
		lappend outside $file
	    }
	}
	# Linked into the kit's runtime (Tk), or loaded but unable to start
	# here (Tk without a display): found all the same.
	proc ::larkwrap::trace::LoadFailed {file message options} {
	    if {$file ne "" && [string match "couldn't load*" $message]} {
		return -options $options $message
	    }
	    lappend ::larkwrap::check::ignored $message
	    return
	}
	proc exit {args} {}
	unset -nocomplain ::env(DISPLAY)
	set ::auto_path [list $::larkwrap::check::mount/lib/tcl $::larkwrap::check::mount/lib]
	foreach dir [::tcl::tm::list] {
	    ::tcl::tm::remove $dir
	}
	foreach dir [lsort -dictionary [glob -nocomplain -types d \
		-directory $::larkwrap::check::mount/lib/tcl8 *]] {
	    ::tcl::tm::add $dir
	}
    }
}

# ::larkwrap::check::Problems --
#
#	Requires each name in a child interpreter that sees the kit mounted
#	at mount as its only package folders; returns a list of problems,
#	one line each, empty when every package was found in the kit.
proc ::larkwrap::check::Problems {mount names} {
    variable childScript
    set child [interp create]
    try {
	$child eval [list namespace eval ::larkwrap::check [list variable mount $mount]]
	set chan [open [file join $::larkwrap::here lib larkwrap tracefiles.tcl]]
	$child eval [read $chan]
	close $chan
	$child eval $childScript
	set problems {}
	foreach name $names {
	    $child eval {set ::larkwrap::check::outside {}; set ::larkwrap::check::ignored {}}
	    if {[catch {$child eval [list package require $name]} message]
		    && !([llength [$child eval {set ::larkwrap::check::ignored}]]
			 && [string match "attempt to provide package *" $message])} {
		lappend problems "package $name: $message"
		continue
	    }
	    foreach file [$child eval {set ::larkwrap::check::outside}] {
		lappend problems "package $name reads \"$file\", which the kit does not carry"
	    }
	}
	return $problems
    } finally {
	interp delete $child
    }
}

# The packages the kit's own scripts require by a literal name, but those
# under catch and those the scripts provide themselves. The library and
# the bundled packages' folders (named in boot.tcl) are not read.
proc ::larkwrap::check::Required {mount} {
    set skip [list $mount/lib/tcl $mount/lib/tcl8]
    set chan [open $mount/boot.tcl]
    set boot [read $chan]
    close $chan
    if {[regexp {\n    foreach dir (\{[^\}]*\}|\S+) \{\n\tset dir /larkspurvfs/} $boot -> folders]} {
	foreach folder [lindex $folders 0] {
	    lappend skip $mount/$folder
	}
    }
    set scan [::larkwrap::packages::Scan $mount $skip]
    # boot.tcl names the bundled packages: they are not the scripts' own.
    dict set scan provides [dict filter [dict get $scan provides] script {name where} {
	expr {![string match boot.tcl:* $where]}
    }]
    set names {}
    dict for {name request} [dict get $scan requests] {
	if {![lindex $request 1] && [::larkwrap::packages::OwnProvider $name $scan] eq ""
		&& $name ni $::larkwrap::packages::builtin} {
	    lappend names $name
	}
    }
    return $names
}

# larkwrap check KIT ?NAME ...?
proc ::larkwrap::check::command {args} {
    if {![llength $args]} {
	::larkwrap::UsageError "check takes a KIT"
    }
    set names [lassign $args kit]
    set mount /larkwrap-check-[pid]
    ::larkwrap::kit::mount $kit [::larkwrap::kit::entries $kit] $mount
    try {
	if {![llength $names]} {
	    set names [Required $mount]
	}
	set problems [Problems $mount $names]
    } finally {
	crapvfs::unmount $mount
    }
    foreach problem $problems {
	puts stderr "larkwrap: check: [::larkwrap::Printable $problem]"
    }
    if {[llength $problems]} {
	return -code error -errorcode {LARKWRAP CHECK} \
	    "the kit lacks what [llength $problems] of [llength $names] packages need"
    }
    puts "[llength $names] packages found in the kit alone[expr {[llength $names] ? ": [join $names {, }]" : ""}]"
}

# The command that runs this larkwrap again: the tool's main script in a
# shell of this runtime (a kit started by itself would refuse to run its
# main.tcl).
proc ::larkwrap::check::Self {} {
    list {*}[larkspur::shell] [file join $::larkwrap::here main.tcl]
}

# ::larkwrap::check::afterWrap --
#
#	Checks the new kit in a process of its own and repeats what it
#	found missing as warnings.
proc ::larkwrap::check::afterWrap {kit names} {
    if {![llength $names]} {
	return
    }
    if {![catch {exec {*}[Self] check $kit {*}$names 2>@1} output]} {
	return
    }
    foreach line [split $output \n] {
	if {[string match "larkwrap: check: *" $line]} {
	    puts stderr $line
	}
    }
}
