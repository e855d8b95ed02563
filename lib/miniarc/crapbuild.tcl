# crapbuild.tcl --
#
#	Finishes a CRAP archive whose entries were written with the
#	miniarc::crap::*::addfile commands: writes the file records collected
#	in ::miniarc::<handle>:info(headers), then the central header (version
#	"02", offset = position of the first record). Also derives the salted
#	SHA-1 check value of RC4 archives that scripts store in the central
#	header.
#
#	Usage:
#	    larkspur::loadMiniarc
#	    source lib/miniarc/crapbuild.tcl   ;# or: package require miniarc::crapbuild
#	    set chan [open app.crap wb]        ;# or an executable opened "ab"
#	    miniarc::crap::lzma::addfile h1 $chan main.tcl -name main.tcl
#	    ...
#	    miniarc::crapbuild::finish h1 $chan ?-checksum text? ?-passwordCheck value?
#	    close $chan
#
#	Encrypted entries, sealed (authenticated, the key from Argon2id with a
#	fresh salt; what larkwrap writes):
#	    set field [miniarc::crap::sealKey h1 $password ?interactive|moderate|sensitive?]
#	    miniarc::crap::zlib::addfile h1 $chan main.tcl {-name main.tcl -seal 1}
#	    miniarc::crapbuild::finish h1 $chan -passwordCheck $field
#	    miniarc::crap::forgetKey h1
#	  and read after crapvfs::unlock. Or RC4 (the older entries, one
#	  keystream for every entry of a password, so a known entry gives the
#	  others away):
#	    miniarc::crap::zlib::addfile h1 $chan main.tcl {-name main.tcl -password $password}
#	    miniarc::crapbuild::finish h1 $chan \
#		-passwordCheck [miniarc::crapbuild::passwordCheck $password]
#	  and read after crapvfs::setPassword.

package provide miniarc::crapbuild 0.1

namespace eval ::miniarc::crapbuild {
    namespace export finish passwordCheck checkPassword

    variable checkPrefix "S1\$"
}

# ::miniarc::crapbuild::finish --
#
#	Writes the records of handle and the central header at chan's
#	position. chan must be binary. Returns the position of the first
#	record. Options: -checksum (the header's free text, at most 64 bytes)
#	and -passwordCheck (the header's password field, normally made by
#	passwordCheck; never the password itself).
proc ::miniarc::crapbuild::finish {handle chan args} {
    # Every record, file record or central header, is this long.
    set recordSize [string length [::miniarc::crap::centralHeader 0]]
    set checksum ""
    set passwordField ""
    foreach {option value} $args {
	switch -exact -- $option {
	    -checksum {set checksum $value}
	    -passwordCheck {set passwordField $value}
	    default {
		return -code error "bad option \"$option\": must be -checksum or -passwordCheck"
	    }
	}
    }
    if {[llength $args] % 2} {
	return -code error "no argument given for [lindex $args end]"
    }
    set infoVar ::miniarc::${handle}:info
    set headers ""
    if {[info exists ${infoVar}(headers)]} {
	set headers [set ${infoVar}(headers)]
    }
    # The records are strings made from their bytes; a UTF-8 name takes
    # fewer characters than bytes, so go back to the bytes first.
    set records [encoding convertto utf-8 $headers]
    if {[string length $records] % $recordSize} {
	return -code error "headers of \"$handle\" are not whole file records"
    }
    for {set i 0} {$i < [string length $records]} {incr i $recordSize} {
	if {[string range $records $i [expr {$i + 3}]] ne "FILE"} {
	    return -code error "headers of \"$handle\" hold something other than file records"
	}
    }
    set first [tell $chan]
    if {$first < 0} {
	return -code error "cannot get the position of \"$chan\""
    }
    set central [::miniarc::crap::centralHeader $first $checksum $passwordField]
    puts -nonewline $chan $records$central
    flush $chan
    return $first
}

# Random bytes for a salt.
proc ::miniarc::crapbuild::Salt {count} {
    set f [open /dev/urandom rb]
    try {
	return [read $f $count]
    } finally {
	close $f
    }
}

# ::miniarc::crapbuild::passwordCheck --
#
#	A value for the central header's password field from which the
#	password cannot be read back: "S1$", 16 hex digits of salt, "$", and
#	the hex SHA-1 of salt and password (60 bytes). salt is for tests.
proc ::miniarc::crapbuild::passwordCheck {password {salt ""}} {
    variable checkPrefix
    if {$salt eq ""} {
	set salt [Salt 8]
    }
    binary scan $salt H* saltHex
    binary scan [sha1 [encoding convertto utf-8 $password] [sha1 $salt]] H* digestHex
    return $checkPrefix$saltHex\$$digestHex
}

# ::miniarc::crapbuild::checkPassword --
#
#	Whether password matches a field made by passwordCheck (trailing NULs,
#	as fileinfo reports the field, are ignored).
proc ::miniarc::crapbuild::checkPassword {field password} {
    variable checkPrefix
    set field [string trimright $field \0]
    if {![regexp {^S1\$([0-9a-f]{16})\$[0-9a-f]{40}$} $field -> saltHex]} {
	return 0
    }
    set expected [passwordCheck $password [binary format H* $saltHex]]
    return [expr {$expected eq $field}]
}
