/*
 * crapvfs.cpp --
 *
 *	CRAP archives mounted as read-only directories.
 */
#include "larkspur.h"

extern "C" int Crapvfs_SafeInit(Tcl_Interp *interp) { return Tcl_PkgProvide(interp, "crapvfs", "1.0"); }
extern "C" int Crapvfs_Init(Tcl_Interp *interp) { return Crapvfs_SafeInit(interp); }
extern "C" int Crapvfs_Mount(Tcl_Interp *, const char *, const char *) { return TCL_OK; }
extern "C" int Crapvfs_Unmount(Tcl_Interp *, const char *) { return TCL_ERROR; }
