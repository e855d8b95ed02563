# commands.tcl --
#
#	larkwrap's command line: the subcommands wrap, list, extract, info
#	and help. Exit status 0 on success, 1 when an input cannot be used or
#	an output cannot be written, 2 for wrong arguments.

namespace eval ::larkwrap {
    variable usage {usage: larkwrap wrap SOURCE -o OUT ?-method none|zlib|lzma?
                     ?-encrypt? ?-password-file FILE? ?-password PW?
                     ?-kdf-cost interactive|moderate|sensitive? ?-scheme sealed|rc4?
                     ?-splash FILE? ?-runtime FILE? ?-tcllib DIR? ?-mtime SECONDS?
                     ?-tk? ?-package NAME ...? ?-exclude NAME ...? ?-n?
                     ?-target linux-x86_64|linux-aarch64? ?-portable?
       larkwrap list KIT
       larkwrap extract ?-force? KIT DIR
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
      -runtime FILE  the runtime to use (default: the target's, beside
                     larkwrap, else larkwrap's own); a kit serves too, its
                     archive is left out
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
      -target linux-x86_64|linux-aarch64  the machine the kit is for
                     (default linux-x86_64): its runtime and its binary
                     packages (Thread, sqlite3, tdbc) come from the
                     targets folder beside larkwrap, built for glibc 2.28
      -portable      fail when the kit would need more than glibc 2.28
                     (a binary package taken from this machine)
    Binaries taken from this machine are named, with what the kit then
    needs: the newest glibc and libstdc++ versions, and the shared
    libraries beyond the C library.

larkwrap list KIT
    One line per entry: method, size, stored size, flags (core,
    encrypted), name. Control characters and backslashes in names are
    shown escaped (\n, \x1b, \\), so each entry takes one line.

larkwrap extract ?-force? KIT DIR
    Writes the entries under DIR; best into a new, empty folder. The whole
    archive is checked first: names that would lead outside DIR, two
    entries of one name, a name that is both a file and a folder, and a
    symbolic link or anything but a folder on the way in DIR make it
    refuse before writing anything. An existing file is not replaced
    unless -force is given; anything else in the way is an error. Each
    file appears only once it is complete and its size checked; a damaged
    entry is named and leaves no partial file. Encrypted entries need the
    password, as the kit does.

larkwrap info KIT
    Where the runtime, the entry data, the file records and the central
    header lie, what the central header holds, the architecture the kit
    runs on and what it needs there (glibc, libstdc++, shared libraries).
}

    variable methods {none zlib lzma}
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
	tk 0 packages {} exclude {} dryrun 0 target linux-x86_64 portable 0}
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
	    portable {dict set options portable 1; continue}
	}
	if {$option ni {o method password password-file kdf-cost scheme splash runtime
		tcllib mtime package exclude target}} {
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
	    password - scheme - kdf-cost {
		password::checkOption $option $value
	    }
	    target {
		if {$value ni $::larkwrap::target::names} {
		    UsageError "bad target \"$value\": must be [join $::larkwrap::target::names { or }]"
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
	checksum [expr {$checksum eq "" ? "(none)" : $checksum}]]
    set floor [floor::ofKit $kit]
    set needs [floor::describe $floor]
    if {[dict get $floor unread]} {
	append needs " (without the [dict get $floor unread] encrypted entries)"
    }
    lappend rows architecture [join [lmap arch [dict get $floor arch] {string cat linux- $arch}] " "] \
	needs $needs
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

# ::larkwrap::Extract --
#
#	larkwrap extract ?-force? KIT DIR: every entry read through the CRAP
#	filesystem (so decrypted and decompressed by the runtime) and written
#	under DIR by larkspur::extractfile, which opens each folder relative
#	to the one before and never follows a link. Everything the archive
#	holds and everything in the way in DIR is checked before anything is
#	written.
proc ::larkwrap::Extract {arguments} {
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
    set encrypted 0
    foreach entry $entries {
	if {[dict get $entry encrypted]} {
	    set encrypted 1
	}
    }
    if {$encrypted} {
	::larkspur::kitpassword::unlock $kit
    }
    set mountPoint /larkwrap-extract-[pid]
    kit::mount $kit $mountPoint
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
		set options [password::resolve $options]
		wrap::wrap $source $out $options
	    }
	    list - info {
		if {[llength $arguments] != 1} {
		    UsageError "$command takes one KIT"
		}
		[string totitle $command] [lindex $arguments 0]
	    }
	    extract {
		Extract $arguments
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
	# Messages may carry entry names, which may carry anything.
	puts stderr "larkwrap: [Printable $message]"
	puts stderr $usage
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
