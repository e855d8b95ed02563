/*
 * zvfs.cpp --
 *
 *	ZIP archives mounted as read-only directories.
 */
#include "larkspur.h"

extern "C" int Zvfs_SafeInit(Tcl_Interp *) { return TCL_OK; }
extern "C" int Zvfs_Init(Tcl_Interp *) { return TCL_OK; }
extern "C" int Zvfs_Mount(Tcl_Interp *, const char *, const char *) { return TCL_ERROR; }
extern "C" int Zvfs_Unmount(Tcl_Interp *, const char *) { return TCL_ERROR; }
