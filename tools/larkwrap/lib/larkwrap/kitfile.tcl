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
    binary scan $record a4a2a128a12a12a12aaa12 \
	magic methodField name size csize mtime corefile encrypted offset
    set end [string first \0 $name]
    if {$end >= 0} {
	set name [string range $name 0 $end-1]
    }
    switch -- [string index $methodField 0] {
	Z {set method zlib}
	L {set method lzma}
	default {set method none}
    }
    foreach field {size csize mtime offset} {
	# Most fields are plain decimal: only the others need the full rule.
	set text [string trimright [set $field] \0]
	if {![string is digit -strict $text] || [string match {0?*} $text]} {
	    set $field [Number $text]
	} else {
	    set $field $text
	}
    }
    set mtime [expr {$mtime & 0xFFFFFFFF}]
    if {$mtime >= 0x80000000} {
	incr mtime -0x100000000
    }
    dict create name [encoding convertfrom utf-8 $name] method $method \
	size $size csize $csize mtime $mtime offset $offset \
	core [expr {$corefile eq "C"}] encrypted [expr {$encrypted in {E S}}]
}

# ::larkwrap::kit::eachEntry --
#
#	Calls the command prefix callback with each entry of the kit at path,
#	in archive order, as ParseRecord gives it. Reads the records a block
#	at a time, so memory does not grow with their number.
proc ::larkwrap::kit::eachEntry {path callback} {
    variable recordSize
    set layout [layout $path]
    if {[dict get $layout nFiles] == 0} {
	return
    }
    set blockSize [expr {$recordSize * 4096}]
    set chan [open $path rb]
    try {
	seek $chan [dict get $layout headerOffset]
	while 1 {
	    set block [read $chan $blockSize]
	    set length [string length $block]
	    for {set at 0} {$at < $length} {incr at $recordSize} {
		set record [string range $block $at [expr {$at + $recordSize - 1}]]
		set magic [string range $record 0 3]
		if {[string length $record] == $recordSize && $magic eq "CRAP"} {
		    return
		}
		if {[string length $record] < $recordSize || $magic ne "FILE"} {
		    return -code error -errorcode {LARKWRAP INPUT} \
			"\"$path\": bad central file record"
		}
		{*}$callback [ParseRecord $record]
	    }
	    if {$length < $blockSize} {
		return -code error -errorcode {LARKWRAP INPUT} \
		    "\"$path\": bad central file record"
	    }
	}
    } finally {
	close $chan
    }
}

# The entries of the kit at path in archive order, as ParseRecord gives
# them.
proc ::larkwrap::kit::entries {path} {
    variable collected {}
    try {
	eachEntry $path [list lappend [namespace current]::collected]
	return $collected
    } finally {
	set collected {}
    }
}
