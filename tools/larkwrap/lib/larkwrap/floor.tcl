# floor.tcl --
#
#	What a kit asks of the machine it runs on, read from the ELF files it
#	is made of (the runtime and the binary extensions it carries): the
#	architecture, the newest glibc and libstdc++ symbol versions any of
#	them needs, and the shared libraries they need beyond the C library.
#	The kits larkwrap makes by default need at most the baseline below.

namespace eval ::larkwrap::floor {
    # The oldest systems kits are made for: glibc 2.28 (RHEL 8, Debian 10)
    # and the libstdc++ of GCC 8.
    variable baseline {glibc 2.28 glibcxx 3.4.25}

    # ELF machine numbers and the names larkwrap gives their targets.
    variable machines {62 x86_64 183 aarch64 3 i386 40 arm}

    # The shared libraries a desktop has, which Tk needs: kits may need
    # them and still count as within the baseline.
    variable desktopLibraries {
	libX11.so.6 libXext.so.6 libXss.so.1 libXft.so.2 libfontconfig.so.1
	libfreetype.so.6
    }

    # Shared libraries every Linux system has: the C library's parts.
    variable baseLibraries {
	libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1
	libutil.so.1 ld-linux-x86-64.so.2 ld-linux.so.2 ld-linux-aarch64.so.1
	libresolv.so.2
    }
}

# ::larkwrap::floor::elf --
#
#	What the ELF file at path (32 or 64 bits, little endian) declares for
#	the dynamic loader: a dictionary of machine (the architecture's name,
#	or EM_n), needed (DT_NEEDED names) and versions (a dictionary of
#	library name -> the symbol versions needed from it). Empty for a file
#	that is no such ELF file.
proc ::larkwrap::floor::elf {path} {
    set chan [open $path rb]
    try {
	return [Read $chan]
    } finally {
	close $chan
    }
}

proc ::larkwrap::floor::Read {chan} {
    variable machines
    set head [read $chan 64]
    if {[string range $head 0 3] ne "\x7fELF" || [string index $head 5] ne "\x01"
	    || [string length $head] < 52} {
	return {}
    }
    binary scan $head @18su machine
    set machine [expr {[dict exists $machines $machine]
		       ? [dict get $machines $machine] : "EM_$machine"}]
    set wide [expr {[string index $head 4] eq "\x02"}]
    if {$wide} {
	binary scan $head @32wu@54sutu phoff phentsize phnum
	set entry wu
    } else {
	binary scan $head @28iu@42sutu phoff phentsize phnum
	set entry iu
    }
    set loads {}
    set dynamic {}
    for {set i 0} {$i < $phnum} {incr i} {
	seek $chan [expr {$phoff + $i * $phentsize}]
	set record [read $chan $phentsize]
	if {$wide} {
	    binary scan $record iuiuwuwuwuwu type flags offset vaddr paddr filesz
	} else {
	    binary scan $record iuiuiuiuiuiu type offset vaddr paddr filesz flags
	}
	if {![info exists filesz]} {
	    return {}
	}
	if {$type == 1} {
	    lappend loads [list $vaddr $offset $filesz]
	} elseif {$type == 2} {
	    set dynamic [list $offset $filesz]
	}
    }
    set result [dict create machine $machine needed {} versions {}]
    if {![llength $dynamic]} {
	return $result
    }
    lassign $dynamic offset size
    seek $chan $offset
    set data [read $chan $size]
    set width [expr {$wide ? 16 : 8}]
    set needed {}
    set tags {}
    for {set at 0} {$at + $width <= [string length $data]} {incr at $width} {
	binary scan $data @$at${entry}$entry tag value
	if {$tag == 0} {
	    break
	} elseif {$tag == 1} {
	    lappend needed $value
	} else {
	    dict set tags $tag $value
	}
    }
    # The string table and the version needs are given by address.
    set strtab [FileOffset $loads [expr {[dict exists $tags 5] ? [dict get $tags 5] : ""}]]
    if {$strtab eq ""} {
	return $result
    }
    dict set result needed [lmap value $needed {String $chan [expr {$strtab + $value}]}]
    # DT_VERNEED and DT_VERNEEDNUM (the keys are the tags in decimal).
    set verneedTag [expr {0x6ffffffe}]
    set countTag [expr {0x6fffffff}]
    set verneed [FileOffset $loads [expr {[dict exists $tags $verneedTag]
					   ? [dict get $tags $verneedTag] : ""}]]
    set count [expr {[dict exists $tags $countTag] ? [dict get $tags $countTag] : 0}]
    set versions {}
    # Elf32_Verneed and Elf64_Verneed are alike: half, half, then words.
    for {set i 0} {$verneed ne "" && $i < $count && $i < 1000} {incr i} {
	seek $chan $verneed
	if {[binary scan [read $chan 16] susuiuiuiu version auxCount file aux next] != 5} {
	    break
	}
	set library [String $chan [expr {$strtab + $file}]]
	set at [expr {$verneed + $aux}]
	for {set j 0} {$j < $auxCount && $j < 1000} {incr j} {
	    seek $chan $at
	    if {[binary scan [read $chan 16] iususuiuiu hash flags other name auxNext] != 5} {
		break
	    }
	    dict lappend versions $library [String $chan [expr {$strtab + $name}]]
	    if {$auxNext == 0} {
		break
	    }
	    incr at $auxNext
	}
	if {$next == 0} {
	    break
	}
	incr verneed $next
    }
    dict set result versions $versions
    return $result
}

# The file offset of the address in one of the loaded segments, or "".
proc ::larkwrap::floor::FileOffset {loads address} {
    if {$address eq ""} {
	return ""
    }
    foreach load $loads {
	lassign $load vaddr offset filesz
	if {$address >= $vaddr && $address < $vaddr + $filesz} {
	    return [expr {$address - $vaddr + $offset}]
	}
    }
    return ""
}

# The NUL-terminated string at offset in chan.
proc ::larkwrap::floor::String {chan offset} {
    seek $chan $offset
    lindex [split [read $chan 256] \0] 0
}

# The newer of two versions ("" is older than any).
proc ::larkwrap::floor::Newer {a b} {
    if {$a eq ""} {
	return $b
    }
    if {$b eq "" || [package vcompare $a $b] >= 0} {
	return $a
    }
    return $b
}

# ::larkwrap::floor::ofFiles --
#
#	The floor of the ELF files among paths (other files are passed
#	over): a dictionary of arch (the architectures met, in order), glibc
#	and glibcxx (the newest versions needed, "" for none) and libraries
#	(the shared libraries needed beyond the C library's).
proc ::larkwrap::floor::ofFiles {paths} {
    variable baseLibraries
    set floor [dict create arch {} glibc "" glibcxx "" libraries {}]
    foreach path $paths {
	set info [elf $path]
	if {![dict size $info]} {
	    continue
	}
	if {[dict get $info machine] ni [dict get $floor arch]} {
	    dict lappend floor arch [dict get $info machine]
	}
	foreach library [dict get $info needed] {
	    if {$library ni $baseLibraries && $library ni [dict get $floor libraries]} {
		dict lappend floor libraries $library
	    }
	}
	dict for {library names} [dict get $info versions] {
	    foreach name $names {
		if {[regexp {^GLIBC_([0-9.]+)$} $name -> version]} {
		    dict set floor glibc [Newer [dict get $floor glibc] $version]
		} elseif {[regexp {^GLIBCXX_([0-9.]+)$} $name -> version]} {
		    dict set floor glibcxx [Newer [dict get $floor glibcxx] $version]
		}
	    }
	}
    }
    return $floor
}

# Whether the floor asks for more than the baseline: a newer glibc or
# libstdc++, or a shared library beyond the C library's and a desktop's.
proc ::larkwrap::floor::exceeds {floor} {
    variable baseline
    variable desktopLibraries
    foreach library [dict get $floor libraries] {
	if {$library ni $desktopLibraries} {
	    return 1
	}
    }
    foreach key {glibc glibcxx} {
	set version [dict get $floor $key]
	if {$version ne "" && [package vcompare $version [dict get $baseline $key]] > 0} {
	    return 1
	}
    }
    return 0
}

# ::larkwrap::floor::describe --
#
#	The floor in words, for one line: "linux-x86_64, glibc 2.28 or newer,
#	libstdc++ (GLIBCXX_3.4.25) or newer, and libX11.so.6, libXft.so.2".
proc ::larkwrap::floor::describe {floor} {
    set parts [list [join [lmap arch [dict get $floor arch] {string cat linux- $arch}] " and "]]
    if {[dict get $floor glibc] ne ""} {
	lappend parts "glibc [dict get $floor glibc] or newer"
    } else {
	lappend parts "any glibc"
    }
    if {[dict get $floor glibcxx] ne ""} {
	lappend parts "libstdc++ (GLIBCXX_[dict get $floor glibcxx]) or newer"
    }
    set text [join $parts ", "]
    if {[llength [dict get $floor libraries]]} {
	append text ", and " [join [dict get $floor libraries] ", "]
    }
    return $text
}

# ::larkwrap::floor::ofKit --
#
#	The floor of the kit at path: its runtime's and that of each ELF file
#	in its archive, read through the archive's filesystem. Encrypted
#	entries are not read (that needs the password); a dictionary as
#	ofFiles gives, with unread, their number.
proc ::larkwrap::floor::ofKit {path} {
    set mountPoint /larkwrap-floor-[pid]
    set files [list $path]
    set unread 0
    ::larkwrap::kit::mount $path {} $mountPoint
    try {
	foreach entry [::larkwrap::kit::entries $path] {
	    if {[dict get $entry encrypted]} {
		incr unread
	    } elseif {[dict get $entry size] >= 64} {
		lappend files $mountPoint/[dict get $entry name]
	    }
	}
	set floor [ofFiles $files]
    } finally {
	crapvfs::unmount $mountPoint
    }
    dict set floor unread $unread
    return $floor
}

# ::larkwrap::floor::check --
#
#	The floor of a kit about to be made from runtime and the packages of
#	bundle, for the wrap options (arch, packageDirs, portable). Fails
#	when a binary is for another architecture, or, with -portable, when
#	the floor is above the baseline. Binaries taken from this machine
#	rather than from the baseline's package folders are named on stderr
#	with the floor they give the kit.
proc ::larkwrap::floor::check {runtime bundle options} {
    variable baseline
    set arch [dict get $options arch]
    set files [list $runtime]
    set host {}
    foreach {path name} [dict get $bundle entries] {
	set info [elf $path]
	if {![dict size $info]} {
	    continue
	}
	if {[dict get $info machine] ne $arch} {
	    return -code error -errorcode {LARKWRAP INPUT} \
		"\"$path\" is for linux-[dict get $info machine], not linux-$arch: no such package is built for linux-$arch"
	}
	lappend files $path
	set ours 0
	foreach dir [dict get $options packageDirs] {
	    if {[::larkwrap::wrap::Inside [file normalize $path] [file normalize $dir]]} {
		set ours 1
	    }
	}
	if {!$ours} {
	    lappend host $path
	}
    }
    set floor [ofFiles $files]
    # A dry run says it on standard output, with what it would bundle.
    set dryrun [expr {[dict exists $options dryrun] && [dict get $options dryrun]}]
    set chan [expr {$dryrun ? "stdout" : "stderr"}]
    if {[llength $host]} {
	puts $chan "larkwrap: binaries from this machine: [join $host {, }]"
	puts $chan "larkwrap: the kit needs [describe $floor]"
    }
    if {[exceeds $floor]} {
	set wanted "glibc [dict get $baseline glibc], GLIBCXX_[dict get $baseline glibcxx] and the X11 libraries"
	if {[dict exists $options portable] && [dict get $options portable]} {
	    return -code error -errorcode {LARKWRAP FLOOR} \
		"the kit would need [describe $floor]: more than $wanted (-portable)"
	}
	# A runtime chosen here (-runtime, or a build with no baseline) is
	# the user's choice; what larkwrap took from this machine is worth a
	# word.
	if {[llength $host]} {
	    puts $chan "larkwrap: the kit needs more than $wanted: it may not start on older systems"
	}
    }
    return $floor
}
