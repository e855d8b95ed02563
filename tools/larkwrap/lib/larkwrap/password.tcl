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

namespace eval ::larkspur::kitpassword {}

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
	set password $::env(LARKSPUR_PASSWORD)
	unset ::env(LARKSPUR_PASSWORD)
    } elseif {[onTerminal]} {
	set password [ask "Password: "]
    } else {
	return -code error -errorcode {LARKSPUR PASSWORD MISSING} \
	    "password needed: set LARKSPUR_PASSWORD or run this on a terminal"
    }
    # An empty key would leave the entries undecrypted.
    if {$password eq ""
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
