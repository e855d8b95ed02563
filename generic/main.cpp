/*
 * main.cpp --
 *
 *	Entry point of the runtime: hands the command line to Tcl's shell
 *	with Larkspur_Startup as the application initialisation.
 */
#include "larkspur.h"

#include "childshell.h"

#include <tclInt.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>

extern "C" {
/* The command line as main() got it; Larkspur_Startup turns it into tcl_argv. */
int _argc;
char **_argv;
}

/*
 * NameExecutableFromProc --
 *
 *	Makes the file the kernel started, /proc/self/exe, the executable's
 *	name: argv[0] need not name it (exec -a, a PATH search that finds
 *	another file of that name). Where /proc is absent Tcl's answer from
 *	argv[0] stays.
 */
static void
NameExecutableFromProc()
{
    std::string path(256, '\0');
    for (;;) {
	ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
	if (length <= 0) {
	    return;
	}
	if (static_cast<size_t>(length) < path.size()) {
	    path.resize(static_cast<size_t>(length));
	    break;
	}
	/* Possibly cut: readlink does not say. */
	path.resize(path.size() * 2);
    }
    Tcl_Encoding system = Tcl_GetEncoding(nullptr, nullptr);
    Tcl_DString utf;
    Tcl_ExternalToUtfDString(system, path.data(), static_cast<int>(path.size()), &utf);
    /* Tcl keeps the encoding reference. */
    TclSetObjNameOfExecutable(Tcl_NewStringObj(Tcl_DStringValue(&utf),
	    Tcl_DStringLength(&utf)), system);
    Tcl_DStringFree(&utf);
}

/* Whether the mount holds a folder at path. */
static bool
IsMountFolder(const char *path)
{
    int isFolder = 0;
    return Crapvfs_Holds(path, &isFolder) && isFolder;
}

/*
 * SetEnvironment --
 *
 *	Sets a variable of the process environment from UTF-8. Tcl's env
 *	array reads the environment on every access, so it sees the value;
 *	a write through the array would scan the whole environment.
 */
static void
SetEnvironment(const char *name, const char *utfValue)
{
    Tcl_DString native;
    Tcl_UtfToExternalDString(nullptr, utfValue, -1, &native);
    setenv(name, Tcl_DStringValue(&native), 1);
    Tcl_DStringFree(&native);
}

/*
 * PointLibrariesIntoMount --
 *
 *	Points each library variable at its folder of the kit's archive when
 *	the archive holds that folder, so that the kit's own libraries are
 *	found first; variables whose folder is absent (a runtime without an
 *	archive) keep what the user set. TCLLIBPATH keeps the user's folders
 *	after the kit's. Run again after a second mount phase, which may
 *	bring more folders. Returns whether the archive holds Tcl's library.
 */
static bool
PointLibrariesIntoMount()
{
    static const struct { const char *name, *folder; } libraryEnv[] = {
	{"TCL_LIBRARY", LARKSPUR_MOUNT_POINT "/lib/tcl"},
	{"TK_LIBRARY", LARKSPUR_MOUNT_POINT "/lib/tk"},
	{"TILE_LIBRARY", LARKSPUR_MOUNT_POINT "/lib/tile"},
    };
    bool hasTclLibrary = false;
    for (const auto &setting : libraryEnv) {
	if (IsMountFolder(setting.folder)) {
	    SetEnvironment(setting.name, setting.folder);
	    if (&setting == &libraryEnv[0]) {
		hasTclLibrary = true;
	    }
	}
    }
    if (!hasTclLibrary) {
	return false;
    }

    const char *kitLib = libraryEnv[0].folder;
    Tcl_Obj *libPath = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(libPath);
    Tcl_ListObjAppendElement(nullptr, libPath, Tcl_NewStringObj(kitLib, -1));
    if (const char *userValue = getenv("TCLLIBPATH")) {
	Tcl_DString utf;
	Tcl_ExternalToUtfDString(nullptr, userValue, -1, &utf);
	Tcl_Obj *userPath = Tcl_NewStringObj(Tcl_DStringValue(&utf), Tcl_DStringLength(&utf));
	Tcl_DStringFree(&utf);
	Tcl_IncrRefCount(userPath);
	int userCount = 0;
	Tcl_Obj **userFolders = nullptr;
	if (Tcl_ListObjGetElements(nullptr, userPath, &userCount, &userFolders) == TCL_OK) {
	    for (int i = 0; i < userCount; i++) {
		/* Once is enough: a kit started from a kit inherits the folder. */
		if (strcmp(Tcl_GetString(userFolders[i]), kitLib) != 0) {
		    Tcl_ListObjAppendElement(nullptr, libPath, userFolders[i]);
		}
	    }
	} else {
	    /* Not a list: left for init.tcl to report, as tclsh does. */
	    Tcl_AppendStringsToObj(libPath, " ", Tcl_GetString(userPath), nullptr);
	}
	Tcl_DecrRefCount(userPath);
    }
    SetEnvironment("TCLLIBPATH", Tcl_GetString(libPath));
    Tcl_DecrRefCount(libPath);
    return true;
}

/*
 * Tcl_Init calls a tclInit command that exists instead of defining its own,
 * which searches a list of folders for init.tcl. The kit knows the folder,
 * and compiling that search, a long procedure, would cost a start-up more
 * than everything else the kit adds. This one does what Tcl's does when
 * tcl_library is set and init.tcl is there, messages included.
 */
static const char kitTclInit[] = R"(
proc tclInit {} {
    global tcl_library tclDefaultLibrary
    rename tclInit {}
    set tclfile [file join $tcl_library init.tcl]
    set failed [catch {uplevel #0 [list source $tclfile]} msg opts]
    unset -nocomplain tclDefaultLibrary
    if {$failed} {
	error "Can't find a usable init.tcl in the following directories: \n    [list $tcl_library]\n\n$tclfile: $msg\n[dict get $opts -errorinfo]\n\n\nThis probably means that Tcl wasn't installed properly.\n"
    }
}
)";

/*
 * HoldStandardChannels --
 *
 *	Registers stdin, stdout and stderr in the main interpreter now.
 *	tclsh's main interpreter holds them from its first package search;
 *	a kit that finds its packages without one would otherwise let a
 *	child interpreter's close (snit's compiler closes all three) be the
 *	last reference, and descriptors 0 to 2 would be gone for good.
 */
static void
HoldStandardChannels(Tcl_Interp *interp)
{
    /* The first lookup makes the interpreter's channel table, which
     * registers the standard channels that exist. */
    Tcl_GetChannel(interp, "stdin", nullptr);
    Tcl_ResetResult(interp);
}

/*
 * Larkspur_Startup --
 *
 *	Sets tcl_argv, registers the kit's packages, mounts the executable,
 *	points the library variables at the archive's library folders,
 *	initialises Tcl and runs
 *	boot.tcl; for a wrapped kit makes main.tcl the startup script and runs
 *	splash.tcl before the rest of the index is read.
 */
extern "C" int
Larkspur_Startup(Tcl_Interp *interp)
{
    NameExecutableFromProc();
    ChildShellStart start = ChildShellClassify(interp);
    if (start == CHILD_SHELL_REFUSED) {
	ChildShellRefuse();
    }
    bool shell = start == CHILD_SHELL_RUN;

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

    HoldStandardChannels(interp);

    if (Larkspur_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    if (shell) {
	ChildShellTakeKeys();
    }

    const char *self = Tcl_GetNameOfExecutable();
    LarkspurCheckKit(interp, self);
    int mounted = Crapvfs_Mount(interp, self, LARKSPUR_MOUNT_POINT);
    if (mounted == TCL_ERROR) {
	return TCL_ERROR;
    }

    int isFolder = 0;
    if (PointLibrariesIntoMount()
	    && Crapvfs_Holds(LARKSPUR_MOUNT_POINT "/lib/tcl/init.tcl", &isFolder) && !isFolder) {
	Tcl_SetVar2(interp, "tcl_library", nullptr, LARKSPUR_MOUNT_POINT "/lib/tcl",
		TCL_GLOBAL_ONLY);
	Tcl_Eval(interp, kitTclInit);
    }

    if (Tcl_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }

    /* A missing or failing boot script leaves the kit unwrapped. */
    ChildShellArgs shellArgs(interp);
    Tcl_EvalFile(interp, LARKSPUR_MOUNT_POINT "/boot.tcl");

    Tcl_Obj *wrappedObj = Tcl_GetVar2Ex(interp, "::larkspur::wrapped", nullptr,
	    TCL_GLOBAL_ONLY);
    int wrapped = 0;
    if (wrappedObj != nullptr
	    && Tcl_GetIntFromObj(interp, wrappedObj, &wrapped) == TCL_OK
	    && wrapped != 0) {
	/* A shell started by the kit runs what its command line names. */
	if (!shell) {
	    ChildShellGuard(interp);
	    Tcl_SetStartupScript(Tcl_NewStringObj(LARKSPUR_MOUNT_POINT "/main.tcl", -1),
		    nullptr);
	}
	if (mounted == CRAPVFS_MOUNT_PARTIAL) {
	    if (!shell) {
		Tcl_Obj *splash = Tcl_NewStringObj(LARKSPUR_MOUNT_POINT "/splash.tcl", -1);
		Tcl_IncrRefCount(splash);
		Tcl_FSEvalFile(interp, splash);
		Tcl_DecrRefCount(splash);
	    }
	    Crapvfs_Mount(interp, self, LARKSPUR_MOUNT_POINT);
	    PointLibrariesIntoMount();
	}
    }
    if (shell) {
	ChildShellBecome(interp, shellArgs);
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
