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
	FuzzLoadWalker(interp);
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
    FuzzEvalOrDie(interp, "fz::gone crapvfs::mount /fz $::fz::held");
    FUZZ_CHECK(*Tcl_GetStringResult(interp) == '\0', "%s", Tcl_GetStringResult(interp));
    FuzzEvalOrDie(interp, "unset ::fz::held; crapvfs::setPassword {}");
    Tcl_ResetResult(interp);
    return 0;
}
