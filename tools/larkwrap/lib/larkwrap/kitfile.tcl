# kitfile.tcl --
#
#	Reading finished kits: where the runtime ends (from the layout that
#	miniarc::crap::fileinfo reports) and the file records, one per entry.

namespace eval ::larkwrap::kit {
    variable recordSize 256

    # Fields of a file record: offset and width in bytes.
    variable recordFields {
	magic		{0 4}
	method		{4 2}
	name		{6 128}
	size		{134 12}
	csize		{146 12}
	mtime		{158 12}
	corefile	{170 1}
	encrypted	{171 1}
	offset		{172 12}
    }
}

# The layout of the kit at path as a dictionary (fileinfo's elements but
# coreHeaders); an error when path holds no readable archive.
proc ::larkwrap::kit::layout {path} {
    if {![file isfile $path]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "cannot read \"$path\": no such file"
    }
    if {![miniarc::crap::fileinfo $path info]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "\"$path\" holds no readable CRAP archive"
    }
    unset info(coreHeaders)
    return [array get info]
}

# The bytes of path in front of its archive: the whole file when it has
# none, so that a bare runtime and a kit both serve as runtime.
proc ::larkwrap::kit::runtimeSize {path} {
    if {[miniarc::crap::fileinfo $path info]} {
	if {$info(dataOffset) >= 0} {
	    return $info(dataOffset)
	}
	return $info(centralOffset)
    }
    return [file size $path]
}

# A number field as the reader takes it: unsigned, base from its prefix
# (0x hexadecimal, 0 octal), up to the first character that is no digit.
proc ::larkwrap::kit::Number {text} {
    if {![regexp {^[ \t\n\v\f\r]*(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)} \
	    $text -> digits]} {
	return 0
    }
    if {[string match {0[0-7]*} $digits]} {
	set digits 0o[string range $digits 1 end]
    }
    return [expr {$digits}]
}

# ::larkwrap::kit::ParseRecord --
#
#	A dictionary of one file record: name (decoded from UTF-8), method
#	(none, zlib or lzma), size, csize, mtime, offset, core and encrypted
#	(booleans; RC4 or sealed).
proc ::larkwrap::kit::ParseRecord {record} {
    variable recordFields
    foreach {field place} $recordFields {
	lassign $place start width
	set raw($field) [string range $record $start [expr {$start + $width - 1}]]
    }
    set name [lindex [split $raw(name) \0] 0]
    switch -- [string index $raw(method) 0] {
	Z {set method zlib}
	L {set method lzma}
	default {set method none}
    }
    set mtime [expr {[Number $raw(mtime)] & 0xFFFFFFFF}]
    if {$mtime >= 0x80000000} {
	incr mtime -0x100000000
    }
    dict create name [encoding convertfrom utf-8 $name] method $method \
	size [Number $raw(size)] csize [Number $raw(csize)] mtime $mtime \
	offset [Number $raw(offset)] \
	core [expr {$raw(corefile) eq "C"}] \
	encrypted [expr {$raw(encrypted) in {E S}}]
}

# The entries of the kit at path in archive order, as ParseRecord gives
# them.
proc ::larkwrap::kit::entries {path} {
    variable recordSize
    set layout [layout $path]
    if {[dict get $layout nFiles] == 0} {
	return {}
    }
    set chan [open $path rb]
    try {
	seek $chan [dict get $layout headerOffset]
	set entries {}
	while 1 {
	    set record [read $chan $recordSize]
	    set magic [string range $record 0 3]
	    if {[string length $record] == $recordSize && $magic eq "CRAP"} {
		break
	    }
	    if {[string length $record] < $recordSize || $magic ne "FILE"} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "\"$path\": bad central file record"
	    }
	    lappend entries [ParseRecord $record]
	}
	return $entries
    } finally {
	close $chan
    }
}
