/*
 * tkstatic.cpp --
 *
 *	Makes build/larkspur-tk, the runtime with Tk linked in: Tk is
 *	registered as a static package before the shell starts, so a kit's
 *	lib/tk/pkgIndex.tcl loads it with [load {} Tk], with no shared library
 *	copied out of the archive (and so also where the temporary folder is
 *	mounted noexec). The link wraps Tcl_MainEx (--wrap), which leaves
 *	the start-up code of the console runtime as it is.
 */
#include <tcl.h>
#include <tk.h>

extern "C" void __real_Tcl_MainEx(int argc, char **argv, Tcl_AppInitProc *appInitProc,
	Tcl_Interp *interp);

/*
 * __wrap_Tcl_MainEx --
 *
 *	Registers Tk for every interpreter of the process (no interpreter is
 *	named, so Tk is not marked loaded anywhere yet), then runs the shell.
 */
extern "C" void
__wrap_Tcl_MainEx(int argc, char **argv, Tcl_AppInitProc *appInitProc, Tcl_Interp *interp)
{
    Tcl_StaticPackage(nullptr, "Tk", Tk_Init, Tk_SafeInit);
    __real_Tcl_MainEx(argc, argv, appInitProc, interp);
}
