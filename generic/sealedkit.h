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

/* Keeps a key that the parent of a child shell unlocked for the archive
 * at this absolute path; crapvfs::unlock of it then asks for nothing. */
void SealedKitAdoptKey(const std::string &name, SealedKeyPtr key);

/* Calls visit with each unlocked archive's path and key. */
void SealedKitEachKey(const std::function<void(const std::string &, const SealedKeyPtr &)> &visit);

/*
 * Unlocks the sealed archive at archive: the password from
 * LARKSPUR_PASSWORD or the terminal, the key derived and, when the archive
 * carries a whole-archive tag, the tag checked (requireTag: an archive
 * without one is refused). Keeps the key; nothing when it is held already.
 */
int SealedUnlock(Tcl_Interp *interp, Tcl_Obj *archive, bool requireTag);

/* Registers crapvfs::unlock, in trusted interpreters only. */
int SealedKit_Init(Tcl_Interp *interp);

#endif /* SEALEDKIT_H */
