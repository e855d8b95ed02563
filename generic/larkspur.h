/*
 * larkspur.h --
 *
 *	Entry points that the runtime exports and that its modules call in
 *	one another. All of them keep C linkage so that extensions loaded
 *	with [load] can bind to them.
 */
#ifndef LARKSPUR_H
#define LARKSPUR_H

#include <tcl.h>

/* Completion code of a mount whose first phase stopped after "splash.tcl". */
#define CRAPVFS_MOUNT_PARTIAL 0xFFFFFF

#define LARKSPUR_MOUNT_POINT "/larkspurvfs"

extern "C" {
int Larkspur_Startup(Tcl_Interp *interp);
int Larkspur_Init(Tcl_Interp *interp);
int TclX_InitCommands(Tcl_Interp *interp);

int Crapvfs_Init(Tcl_Interp *interp);
int Crapvfs_SafeInit(Tcl_Interp *interp);
int Crapvfs_Mount(Tcl_Interp *interp, const char *zArchive, const char *zMountPoint);
int Crapvfs_Unmount(Tcl_Interp *interp, const char *zMountPoint);
int Crapvfs_Holds(const char *path, int *isFolderPtr);

int Zvfs_Init(Tcl_Interp *interp);
int Zvfs_SafeInit(Tcl_Interp *interp);
int Zvfs_Mount(Tcl_Interp *interp, const char *zArchive, const char *zMountPoint);
int Zvfs_Unmount(Tcl_Interp *interp, const char *zMountPoint);

int Miniarc_Init(Tcl_Interp *interp);
int Sha1_Init(Tcl_Interp *interp);
int Zlib_Init(Tcl_Interp *interp);
}

/* Creates larkspur::extractfile and larkspur::removeOnSignal. */
void LarkspurSafeioInit(Tcl_Interp *interp);

/* Creates larkspur::listkit. */
void LarkspurKitListInit(Tcl_Interp *interp);

/*
 * Checks the kit at self before any script runs: its signature, the key
 * pinned into the runtime, a sealed kit's password and archive tag. Ends
 * the process with a message and status 1 when one fails.
 */
extern "C" void LarkspurCheckKit(Tcl_Interp *interp, const char *self);

/* Fills the stubs table that TclX calls through; 0 when Tcl refuses. */
int TclxStubsReady(Tcl_Interp *interp);

#endif /* LARKSPUR_H */
