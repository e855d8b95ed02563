/*
 * zvfs_mount.cpp --
 *
 *	Fuzz target: a damaged ZIP archive mounted with Zvfs_Mount, every
 *	member read to its end and again through seeks, alone or sharing its
 *	mount point with other archives, then unmounted while Tcl still holds
 *	paths into it. A mount that fails must leave nothing registered.
 *
 *	Input: one byte of options, then the archive.
 *	  bit 1  mount a second copy at the same mount point
 *	  bit 2  mount a third copy at a mount point inside the first
 *	  bit 3  unmount the inner mount point first
 *	  bit 4  keep path objects of every member across the unmount
 */
#include "fuzzcommon.h"
#include "larkspur.h"

#include <cstdio>
#include <string>

namespace {

/* Mounts; returns whether the archive was taken. A refusal leaves no trace. */
bool
Mount(Tcl_Interp *interp, const FuzzMemFile &file, const char *mountPoint)
{
    int rc = Zvfs_Mount(interp, file.Path().c_str(), mountPoint);
    if (rc == TCL_OK) {
	return true;
    }
    FUZZ_CHECK(rc == TCL_ERROR, "mount %s: %d", mountPoint, rc);
    FUZZ_CHECK(Zvfs_Mount(interp, file.Path().c_str(), nullptr) == TCL_ERROR,
	    "a refused archive is listed as mounted at %s", Tcl_GetStringResult(interp));
    return false;
}

void
Check(Tcl_Interp *interp, const char *mountPoint)
{
    std::string script = std::string("fz::check ") + mountPoint;
    FuzzEvalOrDie(interp, script.c_str());
    FUZZ_CHECK(*Tcl_GetStringResult(interp) == '\0', "%s", Tcl_GetStringResult(interp));
}

void
Unmount(Tcl_Interp *interp, const char *mountPoint)
{
    FUZZ_CHECK(Zvfs_Unmount(interp, mountPoint) == TCL_OK, "unmount %s: %s", mountPoint,
	    Tcl_GetStringResult(interp));
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzMemFile first("first"), second("second"), inner("inner");
    Tcl_Interp *interp = FuzzInterp();
    static bool ready = false, present = false;
    if (!ready) {
	FuzzLoadWalker(interp);
	FuzzEvalOrDie(interp, "info commands zvfs::mount");
	present = *Tcl_GetStringResult(interp) != '\0';
	if (!present) {
	    fprintf(stderr, "zvfs_mount: this runtime has no ZIP filesystem yet\n");
	}
	ready = true;
    }
    if (size < 1 || !present) {
	return 0;
    }
    const unsigned options = data[0];
    first.Set(data + 1, size - 1);
    second.Set(data + 1, size - 1);
    inner.Set(data + 1, size - 1);

    bool outer = Mount(interp, first, "/zf");
    if (outer && options & 2) {
	Mount(interp, second, "/zf");
    }
    bool nested = options & 4 && Mount(interp, inner, "/zf/in");
    if (!outer && !nested) {
	FuzzEvalOrDie(interp, "fz::gone zvfs::mount /zf {}");
	FUZZ_CHECK(*Tcl_GetStringResult(interp) == '\0', "%s", Tcl_GetStringResult(interp));
	Tcl_ResetResult(interp);
	return 0;
    }
    if (outer) {
	Check(interp, "/zf");
    }
    if (nested) {
	Check(interp, "/zf/in");
    }
    FuzzEvalOrDie(interp, options & 16 ? "set ::fz::held [concat [fz::all /zf] [fz::all /zf/in]]"
	    : "set ::fz::held {}");

    if (nested && options & 8) {
	Unmount(interp, "/zf/in");
	if (outer) {
	    Check(interp, "/zf");
	    Unmount(interp, "/zf");
	}
    } else {
	if (outer) {
	    Unmount(interp, "/zf");
	}
	if (nested) {
	    Check(interp, "/zf/in");
	    Unmount(interp, "/zf/in");
	}
    }
    FuzzEvalOrDie(interp, "fz::gone zvfs::mount /zf $::fz::held");
    FUZZ_CHECK(*Tcl_GetStringResult(interp) == '\0', "%s", Tcl_GetStringResult(interp));
    FuzzEvalOrDie(interp, "unset ::fz::held");
    Tcl_ResetResult(interp);
    return 0;
}
