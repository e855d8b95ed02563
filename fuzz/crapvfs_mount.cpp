/*
 * crapvfs_mount.cpp --
 *
 *	Fuzz target: a damaged CRAP archive mounted with Crapvfs_Mount, every
 *	entry read to its end and again through seeks, with and without the
 *	password, alone or sharing its mount point with other archives, then
 *	unmounted while Tcl still holds paths into it.
 *
 *	Input: one byte of options, then the archive.
 *	  bit 0  set the password "secret" (the seed archives' password)
 *	  bit 1  mount a second copy at the same mount point
 *	  bit 2  mount a third copy at a mount point inside the first
 *	  bit 3  unmount the inner mount point first
 *	  bit 4  keep path objects of every entry across the unmount
 *	  bit 5  mount the inner copy before the others
 *
 *	Damaged data may fail to read; a finding is a crash, a leak, or a
 *	channel that answers inconsistently: fewer bytes than the entry's
 *	size without an error, or other bytes after a seek than in a straight
 *	read.
 */
#include "fuzzcommon.h"
#include "larkspur.h"

#include <string>

namespace {

const char kScript[] = R"TCL(
namespace eval fz {
    variable cap 65536
}

# Every path below a directory, depth first.
proc fz::all {dir {depth 0}} {
    set paths {}
    if {$depth > 100} {return $paths}
    foreach child [glob -nocomplain -directory $dir * .*] {
	lappend paths $child
	if {[file isdirectory $child]} {
	    lappend paths {*}[all $child [expr {$depth + 1}]]
	}
    }
    return $paths
}

# Reads one entry straight and through seeks; returns what disagreed.
proc fz::entry {path} {
    variable cap
    set found {}
    catch {file attributes $path}
    catch {file stat $path st}
    catch {file mtime $path}
    if {[catch {file size $path} size]} {
	return [list "$path: no size: $size"]
    }
    if {[catch {open $path r} ch]} {
	return
    }
    fconfigure $ch -translation binary
    set want [expr {$size < $cap ? $size : $cap}]
    if {[catch {read $ch $want} data]} {
	catch {close $ch}
	return
    }
    if {[string length $data] != $want} {
	# Tcl hands over what it has before it raises the driver's error.
	if {![catch {read $ch 1} more]} {
	    lappend found "$path: [string length $data] of $want bytes\
		    without an error (then [string length $more])"
	}
	catch {close $ch}
	return $found
    }
    set positions [list $want [expr {$want / 2}] 1 [expr {$want - 1}] 0]
    foreach pos $positions {
	if {$pos < 0 || $pos > $want} continue
	if {[catch {seek $ch $pos} msg]} {
	    lappend found "$path: seek to $pos of $want failed: $msg"
	    break
	}
	if {[tell $ch] != $pos} {
	    lappend found "$path: at [tell $ch] after a seek to $pos"
	    break
	}
	set last [expr {$pos + 99 < $want ? $pos + 99 : $want - 1}]
	set expect [string range $data $pos $last]
	if {[catch {read $ch [string length $expect]} part]} {
	    lappend found "$path: read at $pos failed after a good read: $part"
	    break
	}
	if {$part ne $expect} {
	    lappend found "$path: bytes at $pos differ after a seek"
	    break
	}
    }
    if {$size <= $cap && $found eq ""} {
	if {[catch {seek $ch -1 end}] != ($size == 0)} {
	    lappend found "$path: seek to end-1 of $size"
	} elseif {$size > 0 && [read $ch] ne [string index $data end]} {
	    lappend found "$path: last byte differs"
	}
	if {![catch {seek $ch [expr {$size + 1}]}]} {
	    lappend found "$path: seek past the end of $size accepted"
	}
	if {![catch {puts -nonewline $ch x; flush $ch}]} {
	    lappend found "$path: write accepted"
	}
    }
    if {[catch {close $ch} msg]} {
	lappend found "$path: close: $msg"
    }
    return $found
}

proc fz::check {mountPoint} {
    set found {}
    catch {file volumes}
    catch {glob -nocomplain -types d -directory $mountPoint *}
    catch {glob -nocomplain -types f -directory $mountPoint *}
    foreach path [all $mountPoint] {
	if {[file isdirectory $path]} {
	    if {[catch {open $path} ch] == 0} {
		if {[catch {read $ch} data] == 0 && $data ne ""} {
		    lappend found "$path: a directory reads as [string length $data] bytes"
		}
		catch {close $ch}
	    }
	} else {
	    lappend found {*}[entry $path]
	}
    }
    return $found
}

# After the last unmount: nothing below the mount point, no path held alive.
proc fz::gone {mountPoint held} {
    set found {}
    if {[file exists $mountPoint]} {
	lappend found "$mountPoint still exists"
    }
    foreach path $held {
	if {[file exists $path]} {
	    lappend found "$path still exists"
	}
	if {[catch {open $path} ch] == 0} {
	    close $ch
	    lappend found "$path still opens"
	}
    }
    if {[crapvfs::mount] ne ""} {
	lappend found "still mounted: [crapvfs::mount]"
    }
    return $found
}
)TCL";

void
Mount(Tcl_Interp *interp, const FuzzMemFile &file, const char *mountPoint)
{
    int rc = CRAPVFS_MOUNT_PARTIAL;
    /* Each phase stops after one more "splash.tcl": at most one per record. */
    for (int phase = 0; rc == CRAPVFS_MOUNT_PARTIAL && phase < 100000; phase++) {
	rc = Crapvfs_Mount(interp, file.Path().c_str(), mountPoint);
    }
    FUZZ_CHECK(rc == TCL_OK, "mount %s: %d %s", mountPoint, rc, Tcl_GetStringResult(interp));
}

void
Unmount(Tcl_Interp *interp, const char *mountPoint)
{
    FUZZ_CHECK(Crapvfs_Unmount(interp, mountPoint) == TCL_OK, "unmount %s: %s", mountPoint,
	    Tcl_GetStringResult(interp));
}

void
Check(Tcl_Interp *interp, const char *mountPoint)
{
    std::string script = std::string("fz::check ") + mountPoint;
    FuzzEvalOrDie(interp, script.c_str());
    FUZZ_CHECK(*Tcl_GetStringResult(interp) == '\0', "%s", Tcl_GetStringResult(interp));
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzMemFile first("first"), second("second"), inner("inner");
    Tcl_Interp *interp = FuzzInterp();
    static bool ready = false;
    if (!ready) {
	FuzzEvalOrDie(interp, kScript);
	ready = true;
    }
    if (size < 1) {
	return 0;
    }
    const unsigned options = data[0];
    data++;
    size--;
    first.Set(data, size);
    second.Set(data, size);
    inner.Set(data, size);

    FuzzEvalOrDie(interp, options & 1 ? "crapvfs::setPassword secret"
	    : "crapvfs::setPassword {}");
    if (options & 4 && options & 32) {
	Mount(interp, inner, "/fz/in");
    }
    Mount(interp, first, "/fz");
    if (options & 2) {
	Mount(interp, second, "/fz");
    }
    if (options & 4 && !(options & 32)) {
	Mount(interp, inner, "/fz/in");
    }
    Check(interp, "/fz");
    if (options & 16) {
	FuzzEvalOrDie(interp, "set ::fz::held [fz::all /fz]");
    } else {
	FuzzEvalOrDie(interp, "set ::fz::held {}");
    }

    if (options & 4 && options & 8) {
	Unmount(interp, "/fz/in");
	Check(interp, "/fz");
	Unmount(interp, "/fz");
    } else {
	Unmount(interp, "/fz");
	if (options & 4) {
	    Check(interp, "/fz/in");
	    Unmount(interp, "/fz/in");
	}
    }
    FuzzEvalOrDie(interp, "fz::gone /fz $::fz::held");
    FUZZ_CHECK(*Tcl_GetStringResult(interp) == '\0', "%s", Tcl_GetStringResult(interp));
    FuzzEvalOrDie(interp, "unset ::fz::held; crapvfs::setPassword {}");
    Tcl_ResetResult(interp);
    return 0;
}
