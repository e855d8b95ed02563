# commands.tcl --
#
#	larkwrap's command line: one table of subcommands (wrap, list,
#	extract, info, check, keygen, verify, help), from which help and usage are made. Exit status 0 on success, 1 when an input cannot be used or
#	an output cannot be written, 2 for wrong arguments.

namespace eval ::larkwrap {
    # Shown by --version.
    variable version 1.1

    variable intro {larkwrap turns a Tcl application into one executable (a kit).}

    # The subcommands in the order help shows them: name -> synopsis
    # (after "larkwrap NAME"), help text, and the command that runs it
    # with its arguments. Added with ::larkwrap::subcommand.
    variable subcommands [dict create]
}

# ::larkwrap::subcommand --
#
#	Adds a subcommand: its synopsis (usage errors show it), the help text
#	that "larkwrap help" and "larkwrap NAME -h" show, and the command
#	prefix that runs it with the subcommand's arguments appended.
proc ::larkwrap::subcommand {name synopsis help run} {
    variable subcommands
    dict set subcommands $name [dict create synopsis $synopsis help $help run $run]
}

::larkwrap::subcommand wrap {SOURCE -o OUT ?-method none|zlib|lzma?
        ?-encrypt? ?-password-file FILE? ?-password PW?
        ?-kdf-cost interactive|moderate|sensitive? ?-scheme sealed|rc4?
        ?-splash FILE? ?-runtime FILE? ?-tcllib DIR? ?-mtime SECONDS?
        ?-tk? ?-package NAME ...? ?-exclude NAME ...? ?-libdir DIR ...?
        ?-n? ?-nocheck? ?-sign NAME.key?} {
    SOURCE is a .tcl file, which becomes the kit's main.tcl, or a folder
    holding main.tcl, whose whole tree is wrapped. OUT is the kit: a
    runtime followed by an archive holding the Tcl library (lib/tcl, its
    modules under lib/tcl8), boot.tcl, the splash script and the
    application. The kit runs where no Tcl is installed. OUT may be
    neither SOURCE nor inside its folder.
      -method none|zlib|lzma  how entries are stored (default zlib)
      -encrypt       encrypt the application's entries with a password from
                     LARKSPUR_PASSWORD or asked on the terminal; the kit
                     takes its password the same way
      -password-file FILE  encrypt, with the first line of FILE as password
      -password PW   encrypt with PW (other users can see it: prefer the above)
      -kdf-cost interactive|moderate|sensitive  how slow the password check
                     of a sealed kit is, against guessing too (default
                     interactive: about 0.1 s more at start)
      -scheme sealed|rc4  sealed (default): a key derived with Argon2id, each
                     entry authenticated, a changed byte fails the read;
                     rc4: the old RC4 entries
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
    libraries they need beyond the C library are listed. Packages the
    application provides itself, or finds in its own folders (those its
    scripts put on auto_path or the module path, lib/, and those given
    with -libdir), are not taken from the machine. Names made at run
    time are reported with their file and line.
      -tk            bundle Tk, as when a script requires it: its script
                     library at lib/tk, and Tk itself linked into the
                     runtime larkspur-tk beside larkwrap (then taken as
                     the runtime) or, with another runtime, its shared
                     library in the kit
      -package NAME  bundle NAME too (repeatable); it is bundled even
                     where it looks like part of the Tcl library or the
                     application's own
      -exclude NAME  leave NAME out (repeatable)
      -libdir DIR    a folder of SOURCE holding the application's own
                     packages or modules (repeatable)
      -n             print what would be bundled and from where; write
                     nothing (-o is not needed)
      -nocheck       skip the check at the end, which loads the packages
                     the scripts require from the new kit alone, with this
                     machine's Tcl folders out of reach
      -sign NAME.key sign the kit (runtime and archive) with the secret
                     key NAME.key; a key protected by a password takes it
                     from LARKSPUR_KEY_PASSWORD or the terminal. A signed
                     kit checks its signature at start and refuses to run
                     when it fails
    On a terminal the wrap shows its progress; it ends with one line:
    the kit written, its size, entries and method.} {::larkwrap::Wrap}

::larkwrap::subcommand list KIT {
    One line per entry: method, size, stored size, flags (core,
    encrypted), name. Control characters and backslashes in names are
    shown escaped (\n, \x1b, \\), so each entry takes one line.} {::larkwrap::OneKit list}

::larkwrap::subcommand extract {?-force? KIT DIR} {
    Writes the entries under DIR; best into a new, empty folder. The whole
    archive is checked first: names that would lead outside DIR, two
    entries of one name, a name that is both a file and a folder, and a
    symbolic link or anything but a folder on the way in DIR make it
    refuse before writing anything. An existing file is not replaced
    unless -force is given; anything else in the way is an error. Each
    file appears only once it is complete and its size checked; a damaged
    entry is named and leaves no partial file. Encrypted entries need the
    password, as the kit does.} {::larkwrap::Extract}

::larkwrap::subcommand info KIT {
    Where the runtime, the entry data, the file records and the central
    header lie, what the central header holds, whether the kit is signed
    (and by which key id) and whether a sealed kit carries its archive
    tag.} {::larkwrap::OneKit info}

::larkwrap::subcommand check {KIT ?NAME ...?} {
    Loads each package NAME (by default those the kit's scripts require
    by a literal name) from KIT alone, with this machine's Tcl folders out
    of reach, and names those it cannot find or that read a file outside
    the kit. Encrypted entries need the password, as the kit does.} {::larkwrap::check::command}

::larkwrap::subcommand keygen {NAME ?-encrypt? ?-password-file FILE? ?-kdf-cost COST?} {
    Makes a signing key: NAME.key (secret, mode 0600; with -encrypt or
    -password-file protected by a password, read as wrap reads its own)
    and NAME.pub (to hand to those who check kits). Neither may exist.} {::larkwrap::signing::Keygen}

::larkwrap::subcommand verify {KIT -key NAME.pub} {
    Exit status 0 only when KIT is signed by the key of NAME.pub and no
    byte of it changed since; prints the key id and what was signed. A
    kit checks its own signature at start, but only verify with a public
    key obtained separately tells a kit rebuilt and signed by another key.} {::larkwrap::signing::Verify}

::larkwrap::subcommand help {?SUBCOMMAND?} {
    All subcommands, or one. "larkwrap SUBCOMMAND -h" and --help do the
    same; "larkwrap --version" names larkwrap's version.} {::larkwrap::Help}

# "lead larkwrap NAME synopsis", its further lines lined up after the name.
proc ::larkwrap::Synopsis {lead name} {
    variable subcommands
    set first [expr {$lead eq "" ? "" : "$lead "}]
    append first "larkwrap $name "
    set indent [string repeat " " [string length $first]]
    set lines [lmap line [split [dict get $subcommands $name synopsis] \n] {
	string trim $line
    }]
    return $first[join $lines \n$indent]
}

# The synopsis lines of one subcommand, or of all.
proc ::larkwrap::Usage {{name ""}} {
    variable subcommands
    set lines {}
    set names [expr {$name eq "" ? [dict keys $subcommands] : [list $name]}]
    foreach sub $names {
	lappend lines [Synopsis [expr {[llength $lines] ? "      " : "usage:"}] $sub]
    }
    join $lines \n
}

# larkwrap help ?SUBCOMMAND?: generated from the table of subcommands.
proc ::larkwrap::Help {args} {
    variable subcommands
    variable intro
    if {[llength $args] > 1} {
	UsageError "help takes at most one SUBCOMMAND"
    }
    set names [dict keys $subcommands]
    if {[llength $args]} {
	set names [list [lindex $args 0]]
	if {![dict exists $subcommands $names]} {
	    UsageError "unknown subcommand \"[lindex $args 0]\""
	}
    }
    set text [expr {[llength $args] ? "" : "$intro\n\n"}]
    foreach name $names {
	append text [Synopsis "" $name] \n
	append text [string trim [dict get $subcommands $name help] \n] \n\n
    }
    puts -nonewline $text
}

namespace eval ::larkwrap {
    # The entry methods of the runtime's table; the texts above name the
    # methods of their time, replaced here by the table's.
    variable methods $::crapvfs::info(methods)
    dict for {name entry} $subcommands {
	foreach key {synopsis help} {
	    dict set subcommands $name $key [string map [list none|zlib|lzma \
		[join $methods |]] [dict get $entry $key]]
	}
    }
    unset -nocomplain name entry key
}

# "a, b or c": the words of list for a message.
proc ::larkwrap::Alternatives {list} {
    if {[llength $list] < 2} {
	return [join $list]
    }
    return "[join [lrange $list 0 end-1] {, }] or [lindex $list end]"
}

# Raised for wrong arguments: main reports them with the usage, status 2.
proc ::larkwrap::UsageError {message} {
    throw {LARKWRAP USAGE} $message
}

namespace eval ::larkwrap {
    # Control characters (C0, DEL, C1), the Unicode line separators and
    # the bidirectional overrides as escapes, and the backslash doubled,
    # so that a name stays on its line and cannot drive the terminal.
    variable escapes [list \\ \\\\ \n \\n \r \\r \t \\t]
    for {set code 0} {$code < 0xA0} {incr code} {
	if {($code < 0x20 || $code >= 0x7F) && $code ni {9 10 13}} {
	    lappend escapes [format %c $code] [format {\x%02x} $code]
	}
    }
    foreach code {0x2028 0x2029 0x202A 0x202B 0x202C 0x202D 0x202E
	    0x2066 0x2067 0x2068 0x2069} {
	lappend escapes [format %c $code] [format {\u%04x} $code]
    }
    variable escapePattern {[\x00-\x1f\x7f-\x9f\\\u2028\u2029\u202a-\u202e\u2066-\u2069]}
    unset code
}

# text with the characters that could forge or hide output escaped.
proc ::larkwrap::Printable {text} {
    variable escapePattern
    if {![regexp $escapePattern $text]} {
	return $text
    }
    variable escapes
    string map $escapes $text
}

# ::larkwrap::ParseWrapArgs --
#
#	The source, the output and the options dictionary of wrap from its
#	arguments; options may stand before or after SOURCE.
proc ::larkwrap::ParseWrapArgs {arguments} {
    variable methods
    set options {method zlib password "" splash "" runtime "" tcllib "" mtime ""
	password-file "" kdf-cost interactive scheme sealed encrypt 0
	tk 0 packages {} exclude {} libdirs {} dryrun 0 check 1 sign ""}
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
	    encrypt {dict set options encrypt 1; continue}
	    tk {dict set options tk 1; continue}
	    n {dict set options dryrun 1; continue}
	    nocheck {dict set options check 0; continue}
	}
	if {$option ni {o method password password-file kdf-cost scheme splash runtime
		tcllib mtime package exclude libdir sign}} {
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
		    UsageError "bad method \"$value\": must be [Alternatives $methods]"
		}
	    }
	    password - scheme - kdf-cost {
		password::checkOption $option $value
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
	    libdir {dict lappend options libdirs $value}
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

# larkwrap list KIT: one line per entry, written as the records are read
# (names escaped as Printable does).
proc ::larkwrap::List {kit} {
    if {![file isfile $kit]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "cannot read \"$kit\": no such file"
    }
    larkspur::listkit $kit stdout
    return
}

# larkwrap info KIT
proc ::larkwrap::Info {kit} {
    set layout [kit::layout $kit]
    dict with layout {}
    variable coreCount 0
    kit::eachEntry $kit {apply {{entry} {
	if {[dict get $entry core]} {
	    incr ::larkwrap::coreCount
	}
    }}}
    set core $coreCount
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
	checksum [expr {$checksum eq "" ? "(none)" : $checksum}] \
	{*}[signing::infoRows $kit]]
    foreach {label value} $rows {
	puts [format "%-15s %s" $label: [Printable $value]]
    }
}

# Whether an entry name stays inside the folder it is extracted to.
proc ::larkwrap::SafeName {name} {
    if {$name eq "" || [string index $name 0] eq "/" || [string first \0 $name] >= 0} {
	return 0
    }
    foreach part [split $name /] {
	if {$part in {"" . ..}} {
	    return 0
	}
    }
    return 1
}

# Fails with a message about the entry name; main shows it escaped.
proc ::larkwrap::Refuse {errorcode name reason} {
    return -level 2 -code error -errorcode [list LARKWRAP $errorcode] \
	"refusing entry \"$name\": $reason"
}

# ::larkwrap::CheckNames --
#
#	Refuses an archive whose entries could not all be written as they
#	are: a name leading outside the folder, two entries of one name, a
#	name that is a file and a folder of other entries at once.
proc ::larkwrap::CheckNames {entries dir} {
    set files [dict create]
    set folders [dict create]
    foreach entry $entries {
	set name [dict get $entry name]
	if {![SafeName $name]} {
	    Refuse INPUT $name "its name leads outside \"$dir\""
	}
	if {[dict exists $files $name]} {
	    Refuse INPUT $name "the archive holds two entries of that name"
	}
	dict set files $name 1
	set folder ""
	foreach part [lrange [split $name /] 0 end-1] {
	    append folder $part
	    dict set folders $folder $name
	    append folder /
	}
    }
    dict for {folder name} $folders {
	if {[dict exists $files $folder]} {
	    Refuse INPUT $folder "it is a file, and a folder of \"$name\""
	}
    }
}

# ::larkwrap::CheckTargets --
#
#	Refuses, before anything is written, what stands in the way in dir:
#	a symbolic link or a non-folder on the way to an entry, and at its
#	place anything but a regular file, or a regular file unless force.
#	larkspur::extractfile checks all this again as it writes.
proc ::larkwrap::CheckTargets {entries dir force} {
    set seen [dict create]
    foreach entry $entries {
	set name [dict get $entry name]
	set path $dir
	foreach part [lrange [split $name /] 0 end-1] {
	    append path / $part
	    if {[dict exists $seen $path]} {
		continue
	    }
	    dict set seen $path 1
	    if {[catch {file lstat $path status}]} {
		break
	    }
	    if {$status(type) eq "link"} {
		Refuse OUTPUT $name "it would be written through the symbolic link \"$path\""
	    }
	    if {$status(type) ne "directory"} {
		Refuse OUTPUT $name "\"$path\" is in the way: not a folder"
	    }
	}
	if {[catch {file lstat $dir/$name status}]} {
	    continue
	}
	if {$status(type) ne "file"} {
	    Refuse OUTPUT $name "a $status(type) is in the way"
	}
	if {!$force} {
	    Refuse OUTPUT $name "a file of that name exists in \"$dir\" (-force replaces it)"
	}
    }
}

# Refuses, before anything is written, a kit with an entry of a method
# this runtime cannot read (listed by kitentries as "?" and its code).
proc ::larkwrap::CheckMethods {entries} {
    variable methods
    foreach entry $entries {
	set method [dict get $entry method]
	if {$method ni $methods} {
	    return -code error -errorcode {LARKSPUR CRAP METHOD} \
		"cannot extract \"[dict get $entry name]\": unsupported CRAP compression\
		method \"[string range $method 1 end]\""
	}
    }
}

# ::larkwrap::Extract --
#
#	larkwrap extract ?-force? KIT DIR: every entry read through the CRAP
#	filesystem (so decrypted and decompressed by the runtime) and written
#	under DIR by larkspur::extractfile, which opens each folder relative
#	to the one before and never follows a link. Everything the archive
#	holds and everything in the way in DIR is checked before anything is
#	written.
proc ::larkwrap::Extract {args} {
    set arguments $args
    set force 0
    if {[lindex $arguments 0] eq "-force"} {
	set force 1
	set arguments [lrange $arguments 1 end]
    }
    if {[llength $arguments] != 2} {
	UsageError "extract takes ?-force? KIT and DIR"
    }
    lassign $arguments kit dir
    set entries [kit::entries $kit]
    set dir [file normalize $dir]
    if {[file exists $dir] && ![file isdirectory $dir]} {
	return -code error -errorcode {LARKWRAP OUTPUT} \
	    "cannot extract into \"$dir\": it is not a folder"
    }
    CheckNames $entries $dir
    CheckTargets $entries $dir $force
    CheckMethods $entries
    set mountPoint /larkwrap-extract-[pid]
    kit::mount $kit $entries $mountPoint
    try {
	password::proveReadable $mountPoint $entries
	file mkdir $dir
	foreach entry $entries {
	    set name [dict get $entry name]
	    if {[catch {open $mountPoint/$name rb} in]} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "cannot extract \"$name\": its data cannot be read"
	    }
	    try {
		larkspur::extractfile $dir $name $in -size [dict get $entry size] \
		    -mtime [dict get $entry mtime] -force $force
	    } finally {
		close $in
	    }
	}
    } finally {
	crapvfs::unmount $mountPoint
    }
}

# larkwrap wrap: the arguments parsed, the password taken, the kit made.
proc ::larkwrap::Wrap {args} {
    lassign [ParseWrapArgs $args] source out options
    set options [password::resolve $options]
    wrap::wrap $source $out $options
}

# larkwrap list KIT, larkwrap info KIT
proc ::larkwrap::OneKit {command args} {
    if {[llength $args] != 1} {
	UsageError "$command takes one KIT"
    }
    [string totitle $command] [lindex $args 0]
}

# Whether the arguments ask for help (before any "--").
proc ::larkwrap::AsksHelp {arguments} {
    foreach word $arguments {
	if {$word eq "--"} {
	    return 0
	}
	if {$word in {-h -help --help}} {
	    return 1
	}
    }
    return 0
}

# ::larkwrap::main --
#
#	Runs one subcommand; returns the exit status.
proc ::larkwrap::main {arguments} {
    variable subcommands
    variable version
    set arguments [lassign $arguments command]
    # Usage errors show the synopsis of the subcommand they concern.
    set about ""
    try {
	if {$command in {-h -help --help}} {
	    set command help
	}
	if {$command in {--version -version}} {
	    puts "larkwrap $version (Tcl [info patchlevel])"
	} elseif {$command eq ""} {
	    UsageError "no subcommand"
	} elseif {![dict exists $subcommands $command]} {
	    UsageError "unknown subcommand \"$command\""
	} elseif {[AsksHelp $arguments]} {
	    Help $command
	} else {
	    set about $command
	    {*}[dict get $subcommands $command run] {*}$arguments
	}
    } trap {LARKWRAP USAGE} {message} {
	# Messages may carry entry names, which may carry anything.
	puts stderr "larkwrap: [Printable $message]"
	puts stderr [Usage $about]
	if {$about ne ""} {
	    puts stderr "(larkwrap $about -h says more)"
	}
	return 2
    } on error {message info} {
	puts stderr "larkwrap: [Printable $message]"
	if {[lindex [dict get $info -errorcode] 0] ni {LARKWRAP POSIX LARKSPUR}} {
	    puts stderr [dict get $info -errorinfo]
	}
	return 1
    }
    return 0
}
