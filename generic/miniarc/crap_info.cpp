/*
 * crap_info.cpp --
 *
 *	miniarc::crap::cryptFile and miniarc::crap::fileinfo.
 */
#include "miniarc.h"

int
MiniarcCrapInfoObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not available", -1));
    return TCL_ERROR;
}

int
MiniarcCrapCryptFileObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not available", -1));
    return TCL_ERROR;
}
