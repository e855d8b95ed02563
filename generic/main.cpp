/*
 * main.cpp --
 *
 *	Entry point of the runtime: hands the command line to Tcl's shell
 *	with Larkspur_Startup as the application initialisation.
 */
#include "larkspur.h"

#include <tclInt.h>

extern "C" {
/* The command line as main() got it; Larkspur_Startup turns it into tcl_argv. */
int _argc;
char **_argv;
}

/*
 * Larkspur_Startup --
 *
 *	Sets tcl_argv, registers the kit's packages, mounts the executable,
 *	points the library variables into the mount, initialises Tcl and runs
 *	boot.tcl; for a wrapped kit makes main.tcl the startup script and runs
 *	splash.tcl before the rest of the index is read.
 */
extern "C" int
Larkspur_Startup(Tcl_Interp *interp)
{
    Tcl_Obj *argvList = Tcl_NewListObj(0, nullptr);
    Tcl_Encoding system = Tcl_GetEncoding(nullptr, nullptr);
    for (int i = 0; i < _argc; i++) {
	Tcl_DString ds;
	Tcl_UtfToExternalDString(system, _argv[i], -1, &ds);
	Tcl_ListObjAppendElement(nullptr, argvList,
		Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds)));
	Tcl_DStringFree(&ds);
    }
    Tcl_FreeEncoding(system);
    Tcl_SetVar2Ex(interp, "tcl_argv", nullptr, argvList, TCL_GLOBAL_ONLY);

    if (Larkspur_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }

    const char *self = Tcl_GetNameOfExecutable();
    int mounted = Crapvfs_Mount(interp, self, LARKSPUR_MOUNT_POINT);
    if (mounted == TCL_ERROR) {
	return TCL_ERROR;
    }

    static const struct { const char *name, *value; } libraryEnv[] = {
	{"TCLLIBPATH", LARKSPUR_MOUNT_POINT "/lib/tcl"},
	{"TCL_LIBRARY", LARKSPUR_MOUNT_POINT "/lib/tcl"},
	{"TK_LIBRARY", LARKSPUR_MOUNT_POINT "/lib/tk"},
	{"TILE_LIBRARY", LARKSPUR_MOUNT_POINT "/lib/tile"},
    };
    for (const auto &setting : libraryEnv) {
	Tcl_SetVar2(interp, "env", setting.name, setting.value, TCL_GLOBAL_ONLY);
    }

    if (Tcl_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }

    /* A missing or failing boot script leaves the kit unwrapped. */
    Tcl_EvalFile(interp, LARKSPUR_MOUNT_POINT "/boot.tcl");

    Tcl_Obj *wrappedObj = Tcl_GetVar2Ex(interp, "::larkspur::wrapped", nullptr,
	    TCL_GLOBAL_ONLY);
    int wrapped = 0;
    if (wrappedObj != nullptr
	    && Tcl_GetIntFromObj(interp, wrappedObj, &wrapped) == TCL_OK
	    && wrapped != 0) {
	Tcl_SetStartupScript(Tcl_NewStringObj(LARKSPUR_MOUNT_POINT "/main.tcl", -1),
		nullptr);
	if (mounted == CRAPVFS_MOUNT_PARTIAL) {
	    Tcl_Obj *splash = Tcl_NewStringObj(LARKSPUR_MOUNT_POINT "/splash.tcl", -1);
	    Tcl_IncrRefCount(splash);
	    Tcl_FSEvalFile(interp, splash);
	    Tcl_DecrRefCount(splash);
	    Crapvfs_Mount(interp, self, LARKSPUR_MOUNT_POINT);
	}
    }
    return TCL_OK;
}

int
main(int argc, char **argv)
{
    _argc = argc;
    _argv = argv;
    Tcl_Main(argc, argv, Larkspur_Startup);
    return 0;
}
