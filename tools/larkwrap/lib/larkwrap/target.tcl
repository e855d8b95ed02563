# target.tcl --
#
#	The machine a kit is made for (-target linux-x86_64 or linux-aarch64)
#	and what larkwrap takes for it: the runtimes and binary packages
#	built for the old baseline, which the build puts in
#	targets/linux-ARCH beside larkwrap (tools/baseline). Without them a
#	kit for this machine's architecture is made from larkwrap's own
#	runtime and the machine's packages, as the inner-loop build has it.

namespace eval ::larkwrap::target {
    variable names {linux-x86_64 linux-aarch64}
    variable default linux-x86_64
}

# The folder of target's runtimes and packages beside larkwrap, or "".
proc ::larkwrap::target::folder {target} {
    set dir [file join [file dirname [info nameofexecutable]] targets $target]
    if {[file isfile [file join $dir larkspur-bare]]} {
	return $dir
    }
    return ""
}

# ::larkwrap::target::apply --
#
#	Fills in what the target of the wrap options asks for: runtime (when
#	not given), tkRuntime, packageDirs (the baseline's package folders,
#	searched before the machine's) and arch. An error when nothing beside
#	larkwrap runs on the target, or when the runtime given is for another
#	architecture.
proc ::larkwrap::target::apply {options} {
    set target [dict get $options target]
    set arch [string range $target 6 end]
    set dir [folder $target]
    dict set options arch $arch
    dict set options packageDirs {}
    set runtime [dict get $options runtime]
    if {$dir ne ""} {
	if {$runtime eq ""} {
	    dict set options runtime [file join $dir larkspur-bare]
	}
	set tkRuntime [file join $dir larkspur-tk]
	if {[file isdirectory [file join $dir packages]]} {
	    dict set options packageDirs [list [file join $dir packages]]
	}
    } else {
	set own [info nameofexecutable]
	if {$runtime eq "" && [Arch $own] ne $arch} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"no runtime for $target beside larkwrap (targets/$target): the build makes it"
	}
	set tkRuntime [file join [file dirname $own] larkspur-tk]
    }
    if {$runtime ne ""} {
	set tkRuntime $runtime
    }
    dict set options tkRuntime $tkRuntime
    set path [dict get $options runtime]
    if {$path eq ""} {
	set path [info nameofexecutable]
    }
    set runtimeArch [Arch $path]
    if {$runtimeArch ne "" && $runtimeArch ne $arch} {
	return -code error -errorcode {LARKWRAP INPUT} \
	    "the runtime \"$path\" is for linux-$runtimeArch, not $target"
    }
    return $options
}

# The architecture an ELF file is for, or "" when it is none.
proc ::larkwrap::target::Arch {path} {
    set info [::larkwrap::floor::elf $path]
    expr {[dict size $info] ? [dict get $info machine] : ""}
}
