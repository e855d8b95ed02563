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
 * SystemObjCmd --
 *
 *	Hands the call to TclX's "system". The procedure is looked up at the
 *	first call, so that starting a kit costs no scratch interpreter.
 */
static int
SystemObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    Tcl_ObjCmdProc *systemProc = SystemCommandProc();
    if (systemProc == nullptr) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("TclX's system command is missing", -1));
	return TCL_ERROR;
    }
    return systemProc(clientData, interp, objc, objv);
}

/*
 * TclX_InitCommands --
 *
 *	Registers "system" (TclX also names it "tclx_system"). Returns
 *	TCL_ERROR when TclX cannot be reached.
 */
extern "C" int
TclX_InitCommands(Tcl_Interp *interp)
{
    if (!TclxStubsReady(interp)) {
	return TCL_ERROR;
    }
    return TclX_CreateObjCommand(interp, "system", SystemObjCmd, nullptr, nullptr, 0);
}
