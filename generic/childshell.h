/*
 * childshell.h --
 *
 *	A kit as a shell for its own children: larkspur::shell, the marker
 *	that tells a child of the kit's executable what it is to be, and the
 *	hand-over of the parent's mounts and sealed keys.
 */
#ifndef CHILDSHELL_H
#define CHILDSHELL_H

#include <tcl.h>

#include "tclutil.h"

/* What a start of the executable is, by the marker its parent left. */
enum ChildShellStart {
    CHILD_SHELL_NONE,		/* Not started by itself: a user's start. */
    CHILD_SHELL_RUN,		/* Started as a shell through larkspur::shell. */
    CHILD_SHELL_REFUSED		/* A wrapped kit started by itself otherwise. */
};

/* Reads and removes the marker; before anything else of the start-up. */
ChildShellStart ChildShellClassify(Tcl_Interp *interp);

/* Says why a kit started by itself stops, and ends the process. */
[[noreturn]] void ChildShellRefuse();

/*
 * Takes the sealed keys that the parent holds, through the socket the
 * marker names; before boot.tcl unlocks the kit.
 */
void ChildShellTakeKeys();

/* argv0, argv and argc as the shell set them, kept across boot.tcl. */
class ChildShellArgs {
public:
    explicit ChildShellArgs(Tcl_Interp *interp);
    void Restore(Tcl_Interp *interp) const;
private:
    ObjRef argv0_, argv_, argc_;
};

/*
 * Makes the started child the parent's shell after boot.tcl: the shell's
 * own arguments back, the parent's mounts, and the same offer to its own
 * children.
 */
void ChildShellBecome(Tcl_Interp *interp, const ChildShellArgs &args);

/* Marks this wrapped kit's children, so that one started by itself stops. */
void ChildShellGuard(Tcl_Interp *interp);

/* The sealed keys changed: children get the new ones. */
void ChildShellKeysChanged(Tcl_Interp *interp);

/* Creates larkspur::shell, in trusted interpreters only. */
void ChildShellInit(Tcl_Interp *interp);

#endif /* CHILDSHELL_H */
