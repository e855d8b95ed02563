/*
 * tclXcmds.cpp --
 *
 *	The kit's share of TclX: its "id" command and its "system" command,
 *	and nothing else of TclX.
 */
#include "larkspur.h"

/*
 * TclX is built against the stubs table; in this (non-stubs) build tcl.h
 * turns Tcl_InitStubs into a macro, so name the library's real routine.
 */
#undef Tcl_InitStubs
extern "C" const char *Tcl_InitStubs(Tcl_Interp *interp, const char *version,
	int exact);
extern "C" void TclX_OsCmdsInit(Tcl_Interp *interp);
extern "C" int TclX_CreateObjCommand(Tcl_Interp *interp, const char *cmdName,
	Tcl_ObjCmdProc *proc, ClientData clientData,
	Tcl_CmdDeleteProc *deleteProc, int flags);

/*
 * TclxStubsReady --
 *
 *	Fills the stubs table TclX calls through. Returns 0 when Tcl refuses.
 */
int
TclxStubsReady(Tcl_Interp *interp)
{
    return Tcl_InitStubs(interp, "8.6", 0) != nullptr;
}

/*
 * SystemCommandProc --
 *
 *	TclX keeps its "system" procedure file-local; register TclX's OS
 *	commands in a scratch interpreter once and take the procedure from
 *	there. Returns nullptr when TclX does not provide it.
 */
static Tcl_ObjCmdProc *
SystemCommandProc()
{
    static Tcl_ObjCmdProc *systemProc = nullptr;
    if (systemProc == nullptr) {
	Tcl_Interp *scratch = Tcl_CreateInterp();
	Tcl_CmdInfo info;
	TclX_OsCmdsInit(scratch);
	if (Tcl_GetCommandInfo(scratch, "system", &info)) {
	    systemProc = info.objProc;
	}
	Tcl_DeleteInterp(scratch);
    }
    return systemProc;
}

/*
 * TclX_InitCommands --
 *
 *	Registers "id" and "system" (TclX also names the latter
 *	"tclx_system"). Returns TCL_ERROR when TclX cannot be reached.
 */
extern "C" int
TclX_InitCommands(Tcl_Interp *interp)
{
    if (!TclxStubsReady(interp)) {
	return TCL_ERROR;
    }
    Tcl_ObjCmdProc *systemProc = SystemCommandProc();
    if (systemProc == nullptr) {
	return TCL_ERROR;
    }
    return TclX_CreateObjCommand(interp, "system", systemProc, nullptr, nullptr, 0);
}
