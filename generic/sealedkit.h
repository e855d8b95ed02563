/*
 * sealedkit.h --
 *
 *	The process's keys of sealed archives and the crapvfs::unlock
 *	command that derives them.
 */
#ifndef SEALEDKIT_H
#define SEALEDKIT_H

#include <tcl.h>

#include "sealed.h"

/* The key unlocked for the archive at this absolute path, or none. */
SealedKeyPtr SealedKeyForArchive(const char *absoluteName);

/* Registers crapvfs::unlock, in trusted interpreters only. */
int SealedKit_Init(Tcl_Interp *interp);

#endif /* SEALEDKIT_H */
