/*
 * larkspur.cpp --
 *
 *	The "larkspur" static package: registration of the kit's packages and
 *	its two commands, larkspur::librarypath and larkspur::loadMiniarc.
 */
#include "larkspur.h"

#include "childshell.h"

#include <tclInt.h>

/*
 * LibraryPathObjCmd --
 *
 *	Without arguments returns Tcl's library path; with one or more, makes
 *	the first the only element of the path and sets the encodings up
 *	again so that encoding files are found along it.
 */
static int
LibraryPathObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
	Tcl_SetObjResult(interp, TclGetLibraryPath());
	return TCL_OK;
    }
    Tcl_Obj *path = Tcl_NewListObj(1, &objv[1]);
    TclSetLibraryPath(path);
    TclpSetInitialEncodings();
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * LoadMiniarcObjCmd --
 *
 *	Registers the archive-writing package on demand.
 */
static int
LoadMiniarcObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    if (Miniarc_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_StaticPackage(interp, "miniarc", Miniarc_Init, nullptr);
    return TCL_OK;
}

/* TclX declares it void: the command it creates is all it does. */
extern "C" void TclX_IdInit(Tcl_Interp *interp);

/*
 * Larkspur_Init --
 *
 *	Registers the kit's filesystems, packages and commands in one
 *	interpreter. Fails when one of them cannot start, with its message.
 */
extern "C" int
Larkspur_Init(Tcl_Interp *interp)
{
    if (Crapvfs_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_StaticPackage(interp, "larkspur", Larkspur_Init, nullptr);
    Tcl_CreateObjCommand(interp, "larkspur::librarypath", LibraryPathObjCmd,
	    nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "larkspur::loadMiniarc", LoadMiniarcObjCmd,
	    nullptr, nullptr);
    LarkspurSafeioInit(interp);
    LarkspurKitListInit(interp);
    ChildShellInit(interp);
    /* Without TclX's stubs the kit runs on, only without "id" and "system". */
    if (TclxStubsReady(interp)) {
	TclX_IdInit(interp);
	if (TclX_InitCommands(interp) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (Zlib_Init(interp) != TCL_OK || Zvfs_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}
