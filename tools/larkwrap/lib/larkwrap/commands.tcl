# commands.tcl --
#
#	larkwrap's command line: the subcommands wrap, list, extract, info
#	and help. Exit status 0 on success, 1 when an input cannot be used or
#	an output cannot be written, 2 for wrong arguments.

namespace eval ::larkwrap {
    variable usage {usage: larkwrap wrap SOURCE -o OUT ?-method none|zlib|lzma? ?-password PW?
                     ?-splash FILE? ?-runtime FILE? ?-tcllib DIR? ?-mtime SECONDS?
                     ?-tk? ?-package NAME ...? ?-exclude NAME ...? ?-n?
       larkwrap list KIT
       larkwrap extract KIT DIR
       larkwrap info KIT
       larkwrap help}

    variable help {larkwrap turns a Tcl application into one executable (a kit).

larkwrap wrap SOURCE -o OUT ?options?
    SOURCE is a .tcl file, which becomes the kit's main.tcl, or a folder
    holding main.tcl, whose whole tree is wrapped. OUT is the kit: a
    runtime followed by an archive holding the Tcl library (lib/tcl, its
    modules under lib/tcl8), boot.tcl, the splash script and the
    application. The kit runs where no Tcl is installed.
      -method none|zlib|lzma  how entries are stored (default zlib)
      -password PW   encrypt the application's entries; the kit takes the
                     password from LARKSPUR_PASSWORD or asks on the terminal
      -splash FILE   a script run while the rest of the archive is read
      -runtime FILE  the runtime to use (default: larkwrap's own); a kit
                     serves too, its archive is left out
      -tcllib DIR    the Tcl library to wrap (default: the running Tcl's)
      -mtime SECONDS every entry's time; so does SOURCE_DATE_EPOCH, and
                     wrapping the same inputs then gives the same bytes
    Packages that the application's scripts require ("package require
    NAME" with a literal name) are looked up on this machine as its
    tclsh8.6 finds them, and their folders or modules are wrapped under
    lib/ with the files their index scripts source and load. Binary
    extensions load from the kit through a temporary copy; the shared
    libraries they need beyond the C library are listed.
      -tk            bundle Tk, as when a script requires it: its script
                     library at lib/tk, and Tk itself linked into the
                     runtime larkspur-tk beside larkwrap (then taken as
                     the runtime) or, with another runtime, its shared
                     library in the kit
      -package NAME  bundle NAME too (repeatable)
      -exclude NAME  leave NAME out (repeatable)
      -n             print what would be bundled and from where; write
                     nothing (-o is not needed)

larkwrap list KIT
    One line per entry: method, size, stored size, flags (core,
    encrypted), name.

larkwrap extract KIT DIR
    Writes the entries under DIR; names that would lead outside it are
    refused. Encrypted entries need the password, as the kit does.

larkwrap info KIT
    Where the runtime, the entry data, the file records and the central
    header lie, and what the central header holds.
}

    variable methods {none zlib lzma}
}

# Raised for wrong arguments: main reports them with the usage, status 2.
proc ::larkwrap::UsageError {message} {
    throw {LARKWRAP USAGE} $message
}

# Whether path is a symbolic link (false when there is nothing).
proc ::larkwrap::IsLink {path} {
    expr {![catch {file type $path} type] && $type eq "link"}
}

# ::larkwrap::ParseWrapArgs --
#
#	The source, the output and the options dictionary of wrap from its
#	arguments; options may stand before or after SOURCE.
proc ::larkwrap::ParseWrapArgs {arguments} {
    variable methods
    set options {method zlib password "" splash "" runtime "" tcllib "" mtime ""
	tk 0 packages {} exclude {} dryrun 0}
    set out ""
    set positional {}
    while {[llength $arguments]} {
	set arguments [lassign $arguments word]
	if {![string match -* $word] || $word eq "-"} {
	    lappend positional $word
	    continue
	}
	if {$word eq "--"} {
	    lappend positional {*}$arguments
	    break
	}
	set option [string range $word 1 end]
	switch -- $option {
	    tk {dict set options tk 1; continue}
	    n {dict set options dryrun 1; continue}
	}
	if {$option ni {o method password splash runtime tcllib mtime package exclude}} {
	    UsageError "unknown option \"$word\""
	}
	if {![llength $arguments]} {
	    UsageError "option \"$word\" needs a value"
	}
	set arguments [lassign $arguments value]
	switch -- $option {
	    o {set out $value}
	    method {
		if {$value ni $methods} {
		    UsageError "bad method \"$value\": must be none, zlib or lzma"
		}
	    }
	    password {
		if {$value eq ""} {
		    UsageError "the password must not be empty"
		}
	    }
	    mtime {
		if {![string is wide -strict $value] || $value < -0x80000000
			|| $value > 0x7FFFFFFF} {
		    UsageError "bad mtime \"$value\": must be whole seconds since 1970"
		}
	    }
	}
	switch -- $option {
	    o {}
	    package {dict lappend options packages $value}
	    exclude {dict lappend options exclude $value}
	    default {dict set options $option $value}
	}
    }
    if {[llength $positional] != 1} {
	UsageError "wrap takes one SOURCE"
    }
    if {$out eq "" && ![dict get $options dryrun]} {
	UsageError "wrap needs -o OUT"
    }
    if {[dict get $options mtime] eq "" && [info exists ::env(SOURCE_DATE_EPOCH)]} {
	set epoch $::env(SOURCE_DATE_EPOCH)
	if {![string is wide -strict $epoch] || $epoch < 0 || $epoch > 0x7FFFFFFF} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"bad SOURCE_DATE_EPOCH \"$epoch\": must be whole seconds since 1970"
	}
	dict set options mtime $epoch
    }
    return [list [lindex $positional 0] $out $options]
}

# larkwrap list KIT
proc ::larkwrap::List {kit} {
    foreach entry [kit::entries $kit] {
	set flags {}
	foreach flag {core encrypted} {
	    if {[dict get $entry $flag]} {
		lappend flags $flag
	    }
	}
	if {![llength $flags]} {
	    set flags -
	}
	puts [format "%-4s %10s %10s %-15s %s" [dict get $entry method] \
		  [dict get $entry size] [dict get $entry csize] [join $flags ,] \
		  [dict get $entry name]]
    }
}

# larkwrap info KIT
proc ::larkwrap::Info {kit} {
    set layout [kit::layout $kit]
    dict with layout {}
    set core 0
    set coreEnd 0
    foreach entry [kit::entries $kit] {
	if {[dict get $entry core]} {
	    incr core
	}
    }
    set check [string trimright $encryptedPassword \0]
    set rows [list \
	kit "$kit ([file size $kit] bytes)" \
	archive "CRAP version $version, $nFiles entries ($core core)" \
	runtime "bytes 0 to $dataOffset ($extraSize bytes)" \
	"entry data" "bytes $dataOffset to $headerOffset ($dataSize bytes)" \
	"file records" "bytes $headerOffset to $centralOffset ($headerSize bytes)" \
	"central header" "at byte $centralOffset" \
	"core part ends" [expr {$coreOffset >= 0 ? "at byte $coreOffset" : "(no boot.tcl)"}] \
	encrypted [expr {$encrypted ? "yes" : "no"}] \
	"password check" [expr {$check eq "" ? "(none)" : $check}] \
	checksum [expr {$checksum eq "" ? "(none)" : $checksum}]]
    foreach {label value} $rows {
	puts [format "%-15s %s" $label: $value]
    }
}

# Whether an entry name stays inside the folder it is extracted to.
proc ::larkwrap::SafeName {name} {
    if {$name eq "" || [string index $name 0] eq "/"} {
	return 0
    }
    foreach part [split $name /] {
	if {$part in {"" . ..}} {
	    return 0
	}
    }
    return 1
}

# The first symbolic link met on the way from dir to dir/name, "" when
# there is none; dir itself may be one.
proc ::larkwrap::LinkOnTheWay {dir name} {
    set path $dir
    foreach part [lrange [split $name /] 0 end-1] {
	set path $path/$part
	if {[IsLink $path]} {
	    return $path
	}
    }
    return ""
}

# ::larkwrap::Extract --
#
#	larkwrap extract KIT DIR: every entry read through the CRAP
#	filesystem (so decrypted and decompressed by the runtime) and written
#	under DIR. Names that would lead outside DIR, or through a symbolic
#	link in it, are refused before anything is written.
proc ::larkwrap::Extract {kit dir} {
    set entries [kit::entries $kit]
    set dir [file normalize $dir]
    set encrypted 0
    foreach entry $entries {
	set name [dict get $entry name]
	if {![SafeName $name]} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"refusing entry \"$name\": its name leads outside \"$dir\""
	}
	set link [LinkOnTheWay $dir $name]
	if {$link ne ""} {
	    return -code error -errorcode {LARKWRAP OUTPUT} \
		"refusing entry \"$name\": it would be written through the symbolic link \"$link\""
	}
	if {[dict get $entry encrypted]} {
	    set encrypted 1
	}
    }
    if {$encrypted} {
	::larkspur::kitpassword::unlock $kit
    }
    set mountPoint /larkwrap-extract-[pid]
    set kit [file normalize $kit]
    # A kit with a splash script is mounted in two steps.
    set code [catch {crapvfs::mount $kit $mountPoint} message]
    if {$code == 16777215} {
	set code [catch {crapvfs::mount $kit $mountPoint} message]
    }
    if {$code != 0} {
	return -code error -errorcode {LARKWRAP INPUT} $message
    }
    try {
	file mkdir $dir
	foreach entry $entries {
	    set name [dict get $entry name]
	    set target $dir/$name
	    file mkdir [file dirname $target]
	    # A link in the place of the file is replaced, never followed.
	    if {[IsLink $target]} {
		file delete -- $target
	    }
	    set in [open $mountPoint/$name rb]
	    try {
		set out [open $target wb]
		try {
		    fcopy $in $out
		} finally {
		    close $out
		}
	    } finally {
		close $in
	    }
	    file mtime $target [dict get $entry mtime]
	}
    } finally {
	crapvfs::unmount $mountPoint
    }
}

# ::larkwrap::main --
#
#	Runs one subcommand; returns the exit status.
proc ::larkwrap::main {arguments} {
    variable usage
    variable help
    set arguments [lassign $arguments command]
    try {
	switch -- $command {
	    wrap {
		lassign [ParseWrapArgs $arguments] source out options
		wrap::wrap $source $out $options
	    }
	    list - info {
		if {[llength $arguments] != 1} {
		    UsageError "$command takes one KIT"
		}
		[string totitle $command] [lindex $arguments 0]
	    }
	    extract {
		if {[llength $arguments] != 2} {
		    UsageError "extract takes KIT and DIR"
		}
		Extract {*}$arguments
	    }
	    help - -help - --help - -h {
		puts $help
	    }
	    "" {
		UsageError "no subcommand"
	    }
	    default {
		UsageError "unknown subcommand \"$command\""
	    }
	}
    } trap {LARKWRAP USAGE} {message} {
	puts stderr "larkwrap: $message"
	puts stderr $usage
	return 2
    } on error {message info} {
	puts stderr "larkwrap: $message"
	if {[lindex [dict get $info -errorcode] 0] ni {LARKWRAP POSIX LARKSPUR}} {
	    puts stderr [dict get $info -errorinfo]
	}
	return 1
    }
    return 0
}
