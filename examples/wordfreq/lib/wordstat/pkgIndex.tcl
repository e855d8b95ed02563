package ifneeded wordstat 1.0 [list source [file join $dir wordstat.tcl]]
