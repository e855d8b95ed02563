# kitfile.tcl --
#
#	Reading finished kits: where the runtime ends (from the layout that
#	miniarc::crap::fileinfo reports) and the file records, one per entry,
#	as the runtime's reader gives them (larkspur::kitentries).

namespace eval ::larkwrap::kit {}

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

# ::larkwrap::kit::eachEntry --
#
#	Calls the command prefix callback with each entry of the kit at path,
#	in archive order, as a dictionary: name, method (a name of
#	::crapvfs::info(methods), or "?" and the code of an unknown one),
#	size, csize, mtime, offset, core and encrypted (booleans; RC4 or
#	sealed). The records are read as the callbacks go, so memory does not
#	grow with their number.
proc ::larkwrap::kit::eachEntry {path callback} {
    set layout [layout $path]
    if {[dict get $layout nFiles] == 0} {
	return
    }
    larkspur::kitentries $path $callback
    return
}

# The entries of the kit at path in archive order, as eachEntry gives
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

# ::larkwrap::kit::mount --
#
#	Mounts the kit at path (whose file records are entries) at
#	mountPoint for reading, in two steps when it has a splash script;
#	the password first when any entry is encrypted.
proc ::larkwrap::kit::mount {path entries mountPoint} {
    foreach entry $entries {
	if {[dict get $entry encrypted]} {
	    ::larkspur::kitpassword::unlock $path
	    break
	}
    }
    set path [file normalize $path]
    set code [catch {crapvfs::mount $path $mountPoint} message]
    if {$code == 16777215} {
	set code [catch {crapvfs::mount $path $mountPoint} message]
    }
    if {$code != 0} {
	return -code error -errorcode {LARKWRAP INPUT} $message
    }
}
