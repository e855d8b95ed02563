# Shared by the tcltest files: where the build is, and a scratch folder.
set ::larkspurExe $env(LARKSPUR)
set ::python3 [expr {[info exists env(PYTHON3)] ? $env(PYTHON3) : "python3"}]
set ::testTools [file normalize [file join [file dirname [info script]] .. tools]]
set ::scratch [file normalize [file join [pwd] scratch-[pid]]]
# Folders of runs that ended without removing theirs (a failure or a
# crash); those of runs still going are left alone.
foreach folder [glob -nocomplain -directory [pwd] -type d scratch-*] {
    set owner [string range [file tail $folder] 8 end]
    if {[string is digit -strict $owner] && ![file exists /proc/$owner]} {
	file delete -force $folder
    }
}
unset -nocomplain folder owner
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

# Runs a Python script with arguments and returns its standard output.
proc python {script args} {
    exec $::python3 -c $script {*}$args
}

# Deterministic bytes that compress poorly.
proc noise {count {seed 1}} {
    set bytes {}
    for {set i 0} {$i < $count} {incr i} {
	set seed [expr {($seed * 1103515245 + 12345) & 0x7fffffff}]
	lappend bytes [expr {($seed >> 16) & 0xff}]
    }
    binary format c* $bytes
}

# Runs command (a list) with stdin from /dev/null; a dict of status, out
# and err. -env {NAME value ...} sets variables for it, -unset {NAME ...}
# removes them, -dir runs it in that folder, -input FILE reads stdin from
# FILE.
proc run {command args} {
    set options [dict merge {-env {} -unset {} -dir {} -input /dev/null} $args]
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
    set here [pwd]
    if {[dict get $options -dir] ne ""} {
	cd [dict get $options -dir]
    }
    set status 0
    try {
	if {[catch {exec {*}$command >$outFile 2>$errFile <[dict get $options -input]} \
		message info]} {
	    set code [dict get $info -errorcode]
	    if {[lindex $code 0] ne "CHILDSTATUS"} {
		return -options $info $message
	    }
	    set status [lindex $code 2]
	}
    } finally {
	cd $here
	foreach name $changed {
	    unset -nocomplain ::env($name)
	    if {[dict exists $saved $name]} {
		set ::env($name) [dict get $saved $name]
	    }
	}
    }
    dict create status $status out [readBinary $outFile] err [readBinary $errFile]
}
