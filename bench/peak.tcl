# peakKiB, shared by ours.tcl and the memory kit (memkit.tcl), which carries
# this file beside its main.tcl.

# This process's peak resident size so far (VmHWM) in KiB.
proc peakKiB {} {
    set f [open /proc/self/status r]
    set status [read $f]
    close $f
    regexp {VmHWM:\s+(\d+)} $status -> kib
    return $kib
}
