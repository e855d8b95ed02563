/*
 * miniarc.cpp --
 *
 *	The "miniarc" package: registration and the argument handling shared
 *	by the entry writers.
 */
#include "larkspur.h"

extern "C" int
Miniarc_Init(Tcl_Interp *interp)
{
    Sha1_Init(interp);
    return TCL_OK;
}
