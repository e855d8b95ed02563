# zipbuild.tcl --
#
#	Finishes a ZIP archive whose entries miniarc::zip::addfile wrote: the
#	central directory from the records collected in the info array, then
#	the end of central directory record.
#
#	Usage:
#	    larkspur::loadMiniarc
#	    source lib/miniarc/zipbuild.tcl    ;# or: package require miniarc::zipbuild
#	    set chan [open app.zip wb]         ;# not "a": entries seek back
#	    miniarc::zip::addfile z1 $chan main.tcl {-name main.tcl}
#	    ...
#	    miniarc::zipbuild::finish z1 $chan ?-comment text?
#	    close $chan

package provide miniarc::zipbuild 0.1

namespace eval ::miniarc::zipbuild {
    namespace export finish
}

# ::miniarc::zipbuild::finish --
#
#	Writes, at chan's position (just after the last entry), the central
#	directory held in ::miniarc::<handle>:info(headers) and the end record,
#	with -comment (text, stored as UTF-8) as the archive comment. chan must
#	be the one the entries went to, configured with -translation binary;
#	it stays open. The info array is left as it is. Returns the number of
#	entries. Fails, having written nothing, when the records are damaged or
#	the directory cannot be described without ZIP64 (more than 65535
#	entries, or a directory that ends beyond 4 GiB).
proc ::miniarc::zipbuild::finish {handle channel args} {
    if {[llength $args] % 2} {
	return -code error "no argument given for [lindex $args end]"
    }
    set comment {}
    foreach {option value} $args {
	switch -exact -- $option {
	    -comment {set comment $value}
	    default {
		return -code error "bad option \"$option\": must be -comment"
	    }
	}
    }
    upvar #0 ::miniarc::${handle}:info archiveInfo
    set headers {}
    if {[info exists archiveInfo(headers)]} {
	set headers $archiveInfo(headers)
    }
    set directory {}
    set count 0
    set at 0
    set total [string length $headers]
    while {$at < $total} {
	set record [string range $headers $at [expr {$at + 45}]]
	if {[string length $record] != 46
		|| ![binary scan $record a4x24su signature nameLength]
		|| $signature ne "PK\x01\x02"} {
	    return -code error -errorcode {LARKSPUR ZIP HEADERS} \
		"damaged ZIP headers of \"$handle\" at entry [expr {$count + 1}]"
	}
	incr at 46
	# The record's name field counts UTF-8 bytes; the variable holds the
	# name as characters.
	set name [string range $headers $at [expr {$at + $nameLength - 1}]]
	set nameBytes [encoding convertto utf-8 $name]
	if {[string length $nameBytes] != $nameLength} {
	    set name {}
	    set nameBytes {}
	    while {[string length $nameBytes] < $nameLength && $at < $total} {
		set char [string index $headers $at]
		append name $char
		append nameBytes [encoding convertto utf-8 $char]
		incr at
	    }
	    if {[string length $nameBytes] != $nameLength} {
		return -code error -errorcode {LARKSPUR ZIP HEADERS} \
		    "damaged ZIP headers of \"$handle\" at entry [expr {$count + 1}]"
	    }
	} else {
	    incr at $nameLength
	}
	append directory $record $nameBytes
	incr count
    }

    set offset [tell $channel]
    set size [string length $directory]
    set commentBytes [encoding convertto utf-8 $comment]
    if {$offset < 0} {
	return -code error -errorcode {LARKSPUR ZIP NOSEEK} \
	    "channel \"$channel\" cannot tell its position"
    }
    if {$count > 0xffff} {
	return -code error -errorcode {LARKSPUR ZIP TOOBIG} \
	    "too many entries for ZIP without ZIP64: $count (at most 65535)"
    }
    if {$offset + $size > 0xffffffff} {
	return -code error -errorcode {LARKSPUR ZIP TOOBIG} \
	    "ZIP central directory would end beyond 4 GiB (no ZIP64)"
    }
    if {[string length $commentBytes] > 0xffff} {
	return -code error -errorcode {LARKSPUR ZIP TOOBIG} \
	    "ZIP comment too long: at most 65535 bytes"
    }
    # End of central directory: signature, this disk, the directory's disk,
    # entries on this disk, all entries, directory size and offset, comment.
    append directory [binary format a4ssssiis "PK\x05\x06" 0 0 \
	$count $count $size $offset [string length $commentBytes]] $commentBytes
    puts -nonewline $channel $directory
    flush $channel
    return $count
}
