# main.tcl of the memory kit. The command line (tcl_argv keeps it whole):
#     kit openmany DIR   open every file under DIR at once, read a byte of each
#     kit readone FILE   read FILE to its end in 64 KiB pieces
# DIR and FILE lie in the kit (/larkspurvfs/...) or on the native disk, so the
# same kit measures both sides. Prints the peak resident size in KiB.

source [file join [file dirname [info script]] peak.tcl]

lassign $tcl_argv self task path
switch $task {
    openmany {
        set channels {}
        foreach name [lsort [glob -directory $path *]] {
            set f [open $name rb]
            if {[string length [read $f 1]] != 1} {
                error "$name gave no byte"
            }
            lappend channels $f
        }
        puts "open [llength $channels]"
        puts "peak [peakKiB]"
        foreach f $channels {
            close $f
        }
    }
    readone {
        set f [open $path rb]
        set total 0
        while {[set n [string length [read $f 65536]]]} {
            incr total $n
        }
        close $f
        puts "bytes $total"
        puts "peak [peakKiB]"
    }
    default {
        puts stderr "usage: kit openmany DIR | kit readone FILE"
        exit 1
    }
}
