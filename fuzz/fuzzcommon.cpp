/*
 * fuzzcommon.cpp --
 *
 *	The interpreter and memory file shared by the fuzz targets.
 */
#include "fuzzcommon.h"

#include "larkspur.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Makes the interpreter on the first call and hands back the same one afterwards; a failing
// Larkspur_Init prints its message and aborts.
Tcl_Interp *
FuzzInterp()
{
    // Static, so every target and every input share one interpreter and whatever state earlier
    // inputs left in it.
    static Tcl_Interp *interp = nullptr;
    if (interp == nullptr) {
	// Tcl_FindExecutable initialises Tcl's process-wide state and has to come before the first
	// interpreter is created.
	Tcl_FindExecutable("fuzz");
	interp = Tcl_CreateInterp();
	if (Larkspur_Init(interp) != TCL_OK) {
	    fprintf(stderr, "Larkspur_Init: %s\n", Tcl_GetStringResult(interp));
	    abort();
	}
    }
    return interp;
}

// memfd_create gives an anonymous in-memory file; its /proc/self/fd path lets Tcl's open make a
// new descriptor with its own offset, independent of fd_. Failure aborts.
FuzzMemFile::FuzzMemFile(const char *tag)
{
    fd_ = memfd_create(tag, 0);
    if (fd_ < 0) {
	perror("memfd_create");
	abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

// After this, Path() no longer names the file, and the memory goes once no other descriptor holds
// it.
FuzzMemFile::~FuzzMemFile()
{
    close(fd_);
}

void
FuzzMemFile::Set(const uint8_t *data, size_t size)
{
    // Truncating first keeps a longer earlier input's tail from surviving behind a shorter one;
    // writing 3 bytes after 10 leaves exactly 3.
    if (ftruncate(fd_, 0) != 0) {
	abort();
    }
    size_t done = 0;
    // pwrite may write fewer bytes than asked, so the loop continues at explicit offsets until all
    // are written; a zero or failing write aborts. With size 0 the file stays empty.
    while (done < size) {
	ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
	if (n <= 0) {
	    abort();
	}
	done += static_cast<size_t>(n);
    }
}

std::string
FuzzMemFile::Contents() const
{
    // lseek to the end gives the size; pread at offset 0 ignores the descriptor's position, so the
    // move does not disturb the read. An empty file gives an empty string, and a short read
    // aborts.
    off_t size = lseek(fd_, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0 && pread(fd_, &bytes[0], bytes.size(), 0) != size) {
	abort();
    }
    return bytes;
}

void
FuzzEvalOrDie(Tcl_Interp *interp, const char *script)
{
    // Evaluated at global level; on failure, errorInfo is printed with the result to show where
    // the script stopped.
    if (Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
	fprintf(stderr, "script failed: %s\n%s\n", Tcl_GetStringResult(interp),
		Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY));
	abort();
    }
}

// Prints the source location, the failed condition's text and the formatted message, then aborts
// so the fuzzer records the input as a crash.
void
FuzzFail(const char *file, int line, const char *cond, const char *format, ...)
{
    fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, cond);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}

/*
 * The Tcl side of the mount targets: walk a mounted tree, read every entry
 * straight and through seeks, and check that an unmount leaves nothing.
 */
static const char walkerScript[] = R"TCL(
namespace eval fz {
    variable cap 65536
}

# Every path below a directory, depth first.
proc fz::all {dir {depth 0}} {
    set paths {}
    if {$depth > 100} {return $paths}
    foreach child [glob -nocomplain -directory $dir * .*] {
	# As on a native folder, ".*" also gives "." and "..".
	if {[file tail $child] in {. ..}} {
	    continue
	}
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
	# Past the end, as on a native file: the seek succeeds, the read gives
	# nothing (or fails, for a member whose CRC-32 does not hold).
	if {[catch {seek $ch [expr {$size + 1}]} msg]} {
	    lappend found "$path: seek past the end of $size failed: $msg"
	} elseif {![catch {read $ch 1} part] && $part ne ""} {
	    lappend found "$path: a read past the end of $size gave [string length $part] bytes"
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
proc fz::gone {mountCommand mountPoint held} {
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
    if {[$mountCommand] ne ""} {
	lappend found "still mounted: [$mountCommand]"
    }
    return $found
}
)TCL";

// Defines the fz procs in the given interpreter; targets call it once, before using fz::check,
// fz::all or fz::gone, and a second call just redefines them.
void
FuzzLoadWalker(Tcl_Interp *interp)
{
    FuzzEvalOrDie(interp, walkerScript);
}
