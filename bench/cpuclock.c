/*
 * cpuclock.c --
 *
 *	The command "cpuclock" for the benchmark scripts: the calling thread's
 *	processor time in nanoseconds. /proc's counters only move at scheduler
 *	ticks (milliseconds); this clock is exact, so short work can be timed.
 *	Loaded by bench/ours.tcl with [load]; built by bench/run.
 */
#include <tcl.h>
#include <time.h>

static int
CpuClockObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    struct timespec now;

    (void) clientData;
    if (objc != 1) {
	Tcl_WrongNumArgs(interp, 1, objv, "");
	return TCL_ERROR;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    Tcl_SetObjResult(interp,
	    Tcl_NewWideIntObj((Tcl_WideInt) now.tv_sec * 1000000000 + now.tv_nsec));
    return TCL_OK;
}

int
Cpuclock_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "cpuclock", CpuClockObjCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "cpuclock", "1.0");
}
