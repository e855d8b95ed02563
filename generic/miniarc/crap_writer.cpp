/*
 * crap_writer.cpp --
 *
 *	miniarc::crap::{none,zlib,lzma}::addfile: one entry of a CRAP archive.
 */
#include "miniarc.h"

int
MiniarcCrapAddObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not available", -1));
    return TCL_ERROR;
}
