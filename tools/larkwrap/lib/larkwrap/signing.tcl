# signing.tcl --
#
#	Ed25519 signatures of kits: larkwrap keygen NAME writes NAME.key (the
#	secret key, mode 0600, optionally protected by a password) and
#	NAME.pub; wrap -sign NAME.key signs the finished kit; larkwrap verify
#	KIT -key NAME.pub checks it against a key obtained separately. The
#	signature covers every byte of the kit, runtime and archive.

namespace eval ::larkwrap::signing {}

# ::larkwrap::signing::Keygen --
#
#	larkwrap keygen NAME ?-encrypt? ?-password-file FILE? ?-kdf-cost COST?
#	The key's password is read as wrap reads its password.
proc ::larkwrap::signing::Keygen {args} {
    set arguments $args
    set options {password "" password-file "" encrypt 0 kdf-cost interactive}
    set names {}
    while {[llength $arguments]} {
	set arguments [lassign $arguments word]
	switch -- $word {
	    -encrypt {dict set options encrypt 1}
	    -password-file - -kdf-cost {
		if {![llength $arguments]} {
		    ::larkwrap::UsageError "option \"$word\" needs a value"
		}
		set arguments [lassign $arguments value]
		set option [string range $word 1 end]
		::larkwrap::password::checkOption $option $value
		dict set options $option $value
	    }
	    default {
		if {[string match -* $word]} {
		    ::larkwrap::UsageError "unknown option \"$word\""
		}
		lappend names $word
	    }
	}
    }
    if {[llength $names] != 1} {
	::larkwrap::UsageError "keygen takes one NAME"
    }
    set name [lindex $names 0]
    set options [::larkwrap::password::resolve $options]
    set password [dict get $options password]
    set words [list $name.key $name.pub]
    if {$password ne ""} {
	lappend words [encoding convertto utf-8 $password] [dict get $options kdf-cost]
    }
    set keyId [miniarc::crap::keygen {*}$words]
    puts "key $keyId: secret key $name.key, public key $name.pub"
}

# ::larkwrap::signing::prepare --
#
#	What signing with the secret key file at path needs: a dictionary of
#	path, publicKey, keyId and password (its UTF-8 bytes, "" when the key
#	is not protected). The password comes from LARKSPUR_KEY_PASSWORD or
#	the terminal. Asked before anything is written.
proc ::larkwrap::signing::prepare {path} {
    if {![file isfile $path] || ![file readable $path]} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "cannot read the secret key \"$path\": no such file"
    }
    set info [miniarc::crap::keyfile $path]
    set password ""
    if {[dict get $info protected]} {
	if {[info exists ::env(LARKSPUR_KEY_PASSWORD)]} {
	    set password $::env(LARKSPUR_KEY_PASSWORD)
	    unset ::env(LARKSPUR_KEY_PASSWORD)
	} elseif {[::larkspur::kitpassword::onTerminal]} {
	    set password [::larkspur::kitpassword::ask "Password of $path: "]
	} else {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"the key \"$path\" needs its password: set LARKSPUR_KEY_PASSWORD or run this on a terminal"
	}
	set password [encoding convertto utf-8 $password]
    }
    dict set info path $path
    dict set info password $password
    return $info
}

# Signs the finished kit at out with what prepare gave; the key id.
proc ::larkwrap::signing::sign {out signing} {
    set words [list $out [dict get $signing path]]
    if {[dict get $signing password] ne ""} {
	lappend words [dict get $signing password]
    }
    miniarc::crap::signArchive {*}$words
}

# ::larkwrap::signing::Verify --
#
#	larkwrap verify KIT -key NAME.pub: status 0 only when KIT is signed by
#	that key and unchanged since.
proc ::larkwrap::signing::Verify {args} {
    set arguments $args
    set key ""
    set kits {}
    while {[llength $arguments]} {
	set arguments [lassign $arguments word]
	if {$word eq "-key"} {
	    if {![llength $arguments]} {
		::larkwrap::UsageError "option \"-key\" needs a value"
	    }
	    set arguments [lassign $arguments key]
	} elseif {[string match -* $word]} {
	    ::larkwrap::UsageError "unknown option \"$word\""
	} else {
	    lappend kits $word
	}
    }
    if {[llength $kits] != 1 || $key eq ""} {
	::larkwrap::UsageError "verify takes one KIT and -key NAME.pub"
    }
    set kit [lindex $kits 0]
    set layout [::larkwrap::kit::layout $kit]
    set result [miniarc::crap::signature $kit $key]
    set size [file size $kit]
    set runtime [dict get $layout dataOffset]
    if {$runtime < 0} {
	set runtime [dict get $layout centralOffset]
    }
    puts "signed by key [dict get $result keyId]"
    puts "signed: all $size bytes of \"[::larkwrap::Printable $kit]\": the runtime\
	(bytes 0 to $runtime) and the archive of [dict get $layout nFiles] entries\
	(bytes $runtime to $size)"
}

# The rows larkwrap info shows about the whole-kit checks of kit.
proc ::larkwrap::signing::infoRows {kit} {
    if {[catch {miniarc::crap::signature $kit} result]} {
	return [list signed "(unreadable: $result)"]
    }
    list signed [expr {[dict get $result signed]
		       ? "yes, by key [dict get $result keyId]" : "no"}] \
	"archive tag" [expr {[dict get $result tagged] ? "yes" : "no"}]
}
