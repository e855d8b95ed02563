/*
 * zlib.cpp --
 *
 *	The "zlib" command: checksums and in-memory compression.
 */
#include "larkspur.h"

extern "C" int Zlib_Init(Tcl_Interp *) { return TCL_OK; }
