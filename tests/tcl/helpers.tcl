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
