package ifneeded miniarc::crapbuild 0.1 [list source [file join $dir crapbuild.tcl]]
