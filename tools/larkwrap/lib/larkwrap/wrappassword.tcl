# wrappassword.tcl --
#
#	The password of larkwrap wrap and how the entries are encrypted with
#	it. The password comes from -password-file (its first line), from
#	LARKSPUR_PASSWORD, or from the terminal without echo (asked twice);
#	-password on the command line still works but every user of the
#	machine can read it there. The sealed scheme (the default) derives a
#	key with Argon2id from the password and a fresh random salt and seals
#	each entry with its own nonce; rc4 writes the old RC4 entries with a
#	salted SHA-1 check value.

namespace eval ::larkwrap::password {
    variable schemes {sealed rc4}
    variable costs {interactive moderate sensitive}

    # The central header's password field of a sealed archive in the making.
    variable sealedField ""
}

# Checks the value of one password option of wrap; raises a usage error.
proc ::larkwrap::password::checkOption {option value} {
    variable schemes
    variable costs
    switch -- $option {
	password {
	    if {$value eq ""} {
		::larkwrap::UsageError "the password must not be empty"
	    }
	}
	scheme {
	    if {$value ni $schemes} {
		::larkwrap::UsageError "bad scheme \"$value\": must be sealed or rc4"
	    }
	}
	kdf-cost {
	    if {$value ni $costs} {
		::larkwrap::UsageError \
		    "bad kdf-cost \"$value\": must be interactive, moderate or sensitive"
	    }
	}
    }
}

# The first line of path, without its line end.
proc ::larkwrap::password::FirstLine {path} {
    if {[catch {open $path r} chan]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "cannot read the password file \"$path\": [regsub {^.*: } $chan {}]"
    }
    try {
	fconfigure $chan -encoding utf-8
	gets $chan line
    } finally {
	close $chan
    }
    return [string trimright $line \r]
}

# ::larkwrap::password::resolve --
#
#	The wrap options with their password filled in when the kit is to be
#	encrypted (-encrypt, -password-file or -password), "" otherwise.
proc ::larkwrap::password::resolve {options} {
    set password [dict get $options password]
    if {$password ne ""} {
	puts stderr "larkwrap: warning: -password shows the password to every user\
	    of this machine; use -password-file, LARKSPUR_PASSWORD or the prompt"
    } elseif {[dict get $options password-file] ne ""} {
	set password [FirstLine [dict get $options password-file]]
    } elseif {![dict get $options encrypt]} {
	return $options
    } elseif {[info exists ::env(LARKSPUR_PASSWORD)]} {
	set password $::env(LARKSPUR_PASSWORD)
    } elseif {[::larkspur::kitpassword::onTerminal]} {
	set password [::larkspur::kitpassword::ask "Password: "]
	if {[::larkspur::kitpassword::ask "Password again: "] ne $password} {
	    return -code error -errorcode {LARKWRAP INPUT} "the passwords differ"
	}
    } else {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "password needed: use -password-file, set LARKSPUR_PASSWORD or run this on a terminal"
    }
    if {$password eq ""} {
	return -code error -errorcode {LARKWRAP INPUT} "the password must not be empty"
    }
    dict set options password $password
    return $options
}

# ::larkwrap::password::entryOptions --
#
#	The options of the entry writer that encrypt one non-core entry. For
#	the sealed scheme the first call derives the key of the archive.
proc ::larkwrap::password::entryOptions {handle options} {
    variable sealedField
    set password [dict get $options password]
    if {$password eq ""} {
	return {}
    }
    set key [encoding convertto utf-8 $password]
    if {[dict get $options scheme] eq "rc4"} {
	return [list -password $key]
    }
    if {$sealedField eq ""} {
	set sealedField [miniarc::crap::sealKey $handle $key [dict get $options kdf-cost]]
    }
    return {-seal 1}
}

# ::larkwrap::password::checkField --
#
#	The central header's password field once the entries are written
#	(the sealing key stays for sealArchive). The RC4 check of a reproducible build
#	(-mtime) takes its salt from the records; a sealed archive always has
#	a fresh salt, so only its plaintext is reproducible.
proc ::larkwrap::password::checkField {handle options} {
    variable sealedField
    set password [dict get $options password]
    if {$password eq ""} {
	return ""
    }
    if {[dict get $options scheme] ne "rc4"} {
	if {$sealedField eq ""} {
	    # No entry was encrypted; the field still says which password.
	    entryOptions $handle $options
	}
	set field $sealedField
	set sealedField ""
	return $field
    }
    set salt ""
    if {[dict get $options mtime] ne ""} {
	set records [encoding convertto utf-8 [set ::miniarc::${handle}:info(headers)]]
	set salt [string range [sha1 $records] 0 7]
    }
    return [::miniarc::crapbuild::passwordCheck $password $salt]
}

# ::larkwrap::password::sealArchive --
#
#	Writes the whole-archive tag of the finished sealed kit at path and
#	drops the sealing key; for any other kit only the latter.
proc ::larkwrap::password::sealArchive {handle options path} {
    try {
	if {[dict get $options password] ne "" && [dict get $options scheme] ne "rc4"} {
	    miniarc::crap::sealArchive $handle $path
	}
    } finally {
	miniarc::crap::forgetKey $handle
    }
}

# ::larkwrap::password::proveReadable --
#
#	Reads every encrypted entry of a mounted kit to its end, so that a
#	wrong password or a changed byte shows before extract writes anything.
proc ::larkwrap::password::proveReadable {mountPoint entries} {
    foreach entry $entries {
	if {![dict get $entry encrypted]} {
	    continue
	}
	set name [dict get $entry name]
	if {[catch {
	    set chan [open $mountPoint/$name rb]
	    try {
		while {[string length [read $chan 65536]]} {}
	    } finally {
		close $chan
	    }
	} message]} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"cannot read \"$name\": wrong password or damaged entry ($message)"
	}
    }
}
