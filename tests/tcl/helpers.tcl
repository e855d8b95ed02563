# Shared by the tcltest files: where the build is, and a scratch folder.
set ::larkspurExe $env(LARKSPUR)
set ::python3 [expr {[info exists env(PYTHON3)] ? $env(PYTHON3) : "python3"}]
set ::testTools [file normalize [file join [file dirname [info script]] .. tools]]
set ::scratch [file normalize [file join [pwd] scratch-[pid]]]
file mkdir $::scratch

# Writes bytes to a file in the scratch folder and returns its path.
proc writeBinary {name data} {
    set path [file join $::scratch $name]
    file mkdir [file dirname $path]
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
    return $path
}

proc readBinary {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

# Runs command (a list) with stdin from /dev/null; a dict of status, out
# and err. -env {NAME value ...} sets variables for it, -unset {NAME ...}
# removes them.
proc run {command args} {
    set options [dict merge {-env {} -unset {}} $args]
    set changed [concat [dict keys [dict get $options -env]] [dict get $options -unset]]
    set saved {}
    foreach name $changed {
	if {[info exists ::env($name)]} {
	    dict set saved $name $::env($name)
	}
	unset -nocomplain ::env($name)
    }
    dict for {name value} [dict get $options -env] {
	set ::env($name) $value
    }
    set outFile [file join $::scratch run-stdout]
    set errFile [file join $::scratch run-stderr]
    set status 0
    try {
	if {[catch {exec {*}$command >$outFile 2>$errFile </dev/null} message info]} {
	    if {[lindex [dict get $info -errorcode] 0] ne "CHILDSTATUS"} {
		return -options $info $message
	    }
	    set status [lindex [dict get $info -errorcode] 2]
	}
    } finally {
	foreach name $changed {
	    unset -nocomplain ::env($name)
	    if {[dict exists $saved $name]} {
		set ::env($name) [dict get $saved $name]
	    }
	}
    }
    dict create status $status out [readBinary $outFile] err [readBinary $errFile]
}
