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

# The runtime named name (larkspur-bare, larkspur-tk) that build/larkwrap
# makes kits from by default: the baseline one where the build made the
# targets (tools/baseline), else the one of this build.
proc kitRuntime {name} {
    set baseline [file join $::env(LARKSPUR_BUILD) targets linux-x86_64 $name]
    if {[file exists $baseline]} {
	return $baseline
    }
    file join $::env(LARKSPUR_BUILD) $name
}
