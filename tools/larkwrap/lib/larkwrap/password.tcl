# password.tcl --
#
#	How an encrypted kit gets its password: from the environment variable
#	LARKSPUR_PASSWORD (which is then removed from the environment, so that
#	neither the application nor its children see it), or asked on the
#	terminal without echo. It is checked against the archive's central
#	header before any encrypted entry is read. A sealed archive is
#	unlocked by crapvfs::unlock, which does all of this itself and keeps
#	only the derived key; an RC4 archive gets its salted SHA-1 check here.
#	These procedures go into the boot.tcl of every encrypted kit (after
#	the miniarc finishing procedure, whose checkPassword they use), and
#	larkwrap's extract uses them too.

namespace eval ::larkspur::kitpassword {
    # Bytes of UTF-8 a password may have: wrap refuses a longer one, so a
    # kit takes a longer one for wrong.
    variable maxBytes 1024
}

# ::larkspur::kitpassword::characters --
#
#	The password as the characters typed, whatever the locale at wrap and
#	at run: the bytes text came as (in encoding, the system's for the
#	environment and the command line) are read as UTF-8 when they are
#	UTF-8, and in the system encoding otherwise (a Latin-1 file under a
#	C locale). The key is then always their UTF-8; crapvfs::unlock reads
#	bytes by the same rule.
proc ::larkspur::kitpassword::characters {text {encoding ""}} {
    if {$encoding eq ""} {
	set encoding [encoding system]
    }
    fromBytes [encoding convertto $encoding $text]
}

proc ::larkspur::kitpassword::fromBytes {bytes} {
    set chars [encoding convertfrom utf-8 $bytes]
    if {[encoding convertto utf-8 $chars] eq $bytes} {
	return $chars
    }
    encoding convertfrom [encoding system] $bytes
}

# Whether password is longer than any kit is made with.
proc ::larkspur::kitpassword::tooLong {password} {
    variable maxBytes
    expr {[string length [encoding convertto utf-8 $password]] > $maxBytes}
}

# Whether standard input is a terminal: only terminal channels know -mode.
proc ::larkspur::kitpassword::onTerminal {} {
    expr {![catch {fconfigure stdin -mode}]}
}

# Asks on the terminal with echo off; the answer without its newline.
proc ::larkspur::kitpassword::ask {prompt} {
    puts -nonewline stderr $prompt
    flush stderr
    set echoOff [expr {![catch {exec stty -echo <@stdin 2>@stderr}]}]
    try {
	gets stdin line
    } finally {
	if {$echoOff} {
	    catch {exec stty echo <@stdin 2>@stderr}
	}
	puts stderr ""
    }
    return $line
}

# The archive's password check value, "" when it has none.
proc ::larkspur::kitpassword::checkValue {archive} {
    if {![miniarc::crap::fileinfo $archive layout]} {
	return ""
    }
    return [string trimright $layout(encryptedPassword) \0]
}

# ::larkspur::kitpassword::obtain --
#
#	Returns the password of archive once it matches the check value. An
#	archive without a check value cannot tell a wrong password: it is then
#	taken as given (a wrong one only yields unreadable entries).
proc ::larkspur::kitpassword::obtain {archive} {
    set check [checkValue $archive]
    if {[info exists ::env(LARKSPUR_PASSWORD)]} {
	set password [characters $::env(LARKSPUR_PASSWORD)]
	unset ::env(LARKSPUR_PASSWORD)
    } elseif {[onTerminal]} {
	set password [characters [ask "Password: "] [fconfigure stdin -encoding]]
    } else {
	return -code error -errorcode {LARKSPUR PASSWORD MISSING} \
	    "password needed: set LARKSPUR_PASSWORD or run this on a terminal"
    }
    # An empty key would leave the entries undecrypted.
    if {$password eq "" || [tooLong $password]
	    || ($check ne "" && ![miniarc::crapbuild::checkPassword $check $password])} {
	return -code error -errorcode {LARKSPUR PASSWORD WRONG} "wrong password"
    }
    return $password
}

# Whether the archive's entries are sealed (its check value names the
# key derivation) rather than RC4-encrypted.
proc ::larkspur::kitpassword::sealed {archive} {
    string match {SEAL1$*} [checkValue $archive]
}

# Unlocks the encrypted entries of archive. An RC4 key is the password's
# UTF-8 bytes, as larkwrap encrypts with. A sealed archive must carry its
# whole-archive tag, and it must match.
proc ::larkspur::kitpassword::unlock {archive} {
    if {[sealed $archive]} {
	crapvfs::unlock -whole $archive
	return
    }
    crapvfs::setPassword [encoding convertto utf-8 [obtain $archive]]
}
