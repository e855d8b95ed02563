package ifneeded miniarc::crapbuild 0.1 [list source [file join $dir crapbuild.tcl]]
package ifneeded miniarc::zipbuild 0.1 [list source [file join $dir zipbuild.tcl]]
