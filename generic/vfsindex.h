/*
 * vfsindex.h --
 *
 *	The index tree and the filesystem callbacks that the CRAP and ZIP
 *	filesystems share. Each filesystem instantiates VfsIndex with a
 *	traits record naming its record types, its Tcl_Filesystem and its
 *	messages; only the records, the readers, stat and the attributes
 *	differ between the two.
 *
 *	The tables are process-wide, shared by every interpreter, and never
 *	freed. Index records are reference counted: the index holds one
 *	reference, every Tcl path object whose internal representation is the
 *	record holds another.
 */
#ifndef VFSINDEX_H
#define VFSINDEX_H

#include "tclutil.h"
#include "vfspath.h"

#include <tcl.h>

#include <cassert>
#include <cerrno>
#include <unistd.h>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

/* What every mounted archive record holds. */
struct VfsArchiveBase {
    int refCount = 1;		/* 1 while mounted, 0 once unmounted. */
    int liveRecords = 0;	/* Index records pointing here; the record is
				 * freed with the last once unmounted. */
    Tcl_Obj *zName = nullptr;	/* Absolute path of the archive file. */
    Tcl_Obj *zMountPoint = nullptr; /* Absolute mount point. */
};

/* What every index record holds; Archive derives from VfsArchiveBase. */
template <class File, class Archive>
struct VfsFileBase {
    int refCount = 1;		/* Index's reference plus one per path object. */
    Tcl_Obj *zName = nullptr;	/* Last component; whole path for a mount point. */
    Tcl_Obj *fullPath = nullptr; /* Own absolute path, valid after unmount too. */
    Archive *pArchive = nullptr; /* Archive whose fields the record carries. */
    int isdir = 0;		/* 1 for a directory or mount point. */
    File *parent = nullptr;	/* Containing directory; none for a mount point. */
    Tcl_HashTable children;	/* Child's full path -> child; no references. */
};

template <class Traits>
class VfsIndex {
public:
    using File = typename Traits::File;
    using Archive = typename Traits::Archive;

    static inline Tcl_HashTable fileHash;	/* Absolute path -> File. */
    static inline Tcl_HashTable archiveHash;	/* "archive:mount" -> Archive. */
    static inline int isInit = 0;		/* Tables ready, filesystem registered. */

    /*
     * InitTables --
     *
     *	Registers the filesystem and makes the tables, once per process.
     */
    static void
    InitTables()
    {
	if (isInit) {
	    return;
	}
	Tcl_InitHashTable(&fileHash, TCL_STRING_KEYS);
	Tcl_InitHashTable(&archiveHash, TCL_STRING_KEYS);
	Tcl_FSRegister(nullptr, Traits::Filesystem());
	isInit = 1;
    }

    static Archive *
    NewArchive(const char *archiveName, const std::string &mountPoint)
    {
	Archive *archive = new Archive();
	archive->zName = Tcl_NewStringObj(archiveName, -1);
	Tcl_IncrRefCount(archive->zName);
	archive->zMountPoint = Tcl_NewStringObj(mountPoint.c_str(), -1);
	Tcl_IncrRefCount(archive->zMountPoint);
	return archive;
    }

    /*
     * NewRecord --
     *
     *	Makes a record holding the index's reference and enters it in
     *	fileHash (and in its parent's children) under fullPath.
     */
    static File *
    NewRecord(Archive *archive, Tcl_HashEntry *entry, const char *fullPath,
	    size_t nameStart, File *parent, int isdir)
    {
	File *file = new File();
	file->zName = Tcl_NewStringObj(fullPath + nameStart, -1);
	Tcl_IncrRefCount(file->zName);
	file->fullPath = Tcl_NewStringObj(fullPath, -1);
	Tcl_IncrRefCount(file->fullPath);
	file->pArchive = archive;
	archive->liveRecords++;
	file->isdir = isdir;
	file->parent = parent;
	Tcl_InitHashTable(&file->children, TCL_STRING_KEYS);
	Tcl_SetHashValue(entry, file);
	if (parent) {
	    int isNew;
	    Tcl_SetHashValue(Tcl_CreateHashEntry(&parent->children, fullPath, &isNew),
		    file);
	}
	return file;
    }

    /*
     * MountPointRecord --
     *
     *	The record at an archive's mount point, made when none is there; an
     *	existing one (another archive's) is used as it is.
     */
    static File *
    MountPointRecord(Archive *archive, const std::string &mountPoint)
    {
	int isNew;
	Tcl_HashEntry *entry = Tcl_CreateHashEntry(&fileHash, mountPoint.c_str(), &isNew);
	if (!isNew) {
	    return static_cast<File *>(Tcl_GetHashValue(entry));
	}
	return NewRecord(archive, entry, mountPoint.c_str(), 0, nullptr, 1);
    }

    /*
     * AddPathToArchive --
     *
     *	Finds or makes the record of a member name below the archive's mount
     *	point, with a directory record for every component on the way.
     *	*newPath tells whether the final record was made here. Returns
     *	nullptr for a name that would reach outside the mount point.
     */
    static File *
    AddPathToArchive(Archive *archive, const char *zName, int *newPath)
    {
	*newPath = 0;
	std::string name(zName);
	if (!VfsCleanEntryName(name)) {
	    return nullptr;
	}
	std::string mountPoint(Tcl_GetString(archive->zMountPoint));
	TclString joined(CanonicalPath(mountPoint.c_str(), name.c_str()));
	std::string full(joined.get());
	if (full.size() > 1 && full.back() == '/') {
	    full.pop_back();
	}
	if (full.size() <= mountPoint.size()) {
	    return nullptr;
	}
	Tcl_HashEntry *mountEntry = Tcl_FindHashEntry(&fileHash, mountPoint.c_str());
	File *parent = mountEntry ? static_cast<File *>(Tcl_GetHashValue(mountEntry))
		: nullptr;

	/* Components below the mount point; the mount point has no "/" after it. */
	size_t start = mountPoint.size() + 1;
	for (size_t slash = full.find('/', start); slash != std::string::npos;
		slash = full.find('/', slash + 1)) {
	    std::string prefix(full, 0, slash);
	    int isNew;
	    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&fileHash, prefix.c_str(), &isNew);
	    if (isNew) {
		parent = NewRecord(archive, entry, prefix.c_str(), start, parent, 1);
	    } else {
		parent = static_cast<File *>(Tcl_GetHashValue(entry));
		if (!parent->isdir) {
		    /* A path that is both a file and a directory prefix: the directory wins. */
		    Traits::ResetEntry(parent);
		    parent->isdir = 1;
		}
	    }
	    start = slash + 1;
	}

	int isNew;
	Tcl_HashEntry *entry = Tcl_CreateHashEntry(&fileHash, full.c_str(), &isNew);
	if (!isNew) {
	    return static_cast<File *>(Tcl_GetHashValue(entry));
	}
	*newPath = 1;
	return NewRecord(archive, entry, full.c_str(), start, parent, 0);
    }

    /*
     * ClaimsEntry --
     *
     *	Whether a mount may fill the fields of a record it reached: a record
     *	keeps its archive and its fields together (the first archive wins),
     *	and a directory that has children stays a directory.
     */
    static bool
    ClaimsEntry(Archive *archive, File *file, int newPath)
    {
	if (newPath) {
	    return true;
	}
	if (file->pArchive != archive || file->parent == nullptr) {
	    return false;
	}
	return !(file->isdir && file->children.numEntries > 0);
    }

    /* Drops one reference; the last frees the record (and a released archive). */
    static void
    Release(File *file)
    {
	assert(file->refCount > 0);
	if (--file->refCount > 0) {
	    return;
	}
	Tcl_DeleteHashTable(&file->children);
	Tcl_DecrRefCount(file->zName);
	Tcl_DecrRefCount(file->fullPath);
	Archive *archive = file->pArchive;
	delete file;
	if (--archive->liveRecords == 0 && archive->refCount == 0) {
	    delete archive;
	}
    }

    /* The record indexed under the absolute form of a path. */
    static File *
    Lookup(Tcl_Obj *pathPtr)
    {
	std::string resolved = ResolvedPath(Tcl_GetString(pathPtr));
	Tcl_HashEntry *entry = Tcl_FindHashEntry(&fileHash, resolved.c_str());
	return entry ? static_cast<File *>(Tcl_GetHashValue(entry)) : nullptr;
    }

    /* The live record Tcl keeps as the path's internal representation. */
    static File *
    FromPath(Tcl_Obj *pathPtr)
    {
	File *file = static_cast<File *>(Tcl_FSGetInternalRep(pathPtr,
		Traits::Filesystem()));
	if (file == nullptr || file->pArchive->refCount == 0) {
	    return nullptr;
	}
	return file;
    }

    /* Listing mode of mount: the archive files, in table order. */
    static void
    ListArchives(Tcl_Interp *interp)
    {
	Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
	ForEachArchive([&](Tcl_HashEntry *, Archive *archive) {
	    Tcl_ListObjAppendElement(nullptr, result, Tcl_DuplicateObj(archive->zName));
	    return true;
	});
	Tcl_SetObjResult(interp, result);
    }

    /* Query mode of mount: where an archive is mounted. */
    static int
    QueryArchive(Tcl_Interp *interp, const char *archiveName)
    {
	TclString absolute(AbsolutePath(archiveName));
	Archive *found = nullptr;
	ForEachArchive([&](Tcl_HashEntry *, Archive *archive) {
	    if (strcmp(Tcl_GetString(archive->zName), absolute.get()) == 0) {
		found = archive;
		return false;
	    }
	    return true;
	});
	if (found == nullptr) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(Traits::notMountedMessage, -1));
	    return TCL_ERROR;
	}
	Tcl_SetObjResult(interp, Tcl_DuplicateObj(found->zMountPoint));
	return TCL_OK;
    }

    static std::string
    ArchiveKey(const char *archiveName, const std::string &mountPoint)
    {
	return std::string(archiveName) + ":" + mountPoint;
    }

    /*
     * RemoveArchive --
     *
     *	Takes one archive out of the tables. Its records leave the index,
     *	except directories that still lead to another archive's records or
     *	mount point: those pass to that archive, so no surviving record is
     *	left with a dangling child or parent. Records that path objects
     *	still hold stay allocated and count as gone.
     */
    static void
    RemoveArchive(Tcl_HashEntry *archiveEntry)
    {
	Archive *archive = static_cast<Archive *>(Tcl_GetHashValue(archiveEntry));
	Tcl_DeleteHashEntry(archiveEntry);

	std::unordered_set<File *> survivors;
	auto keepAncestors = [&](File *from, Archive *heir) {
	    for (File *up = from; up != nullptr; up = up->parent) {
		if (up->pArchive == archive) {
		    if (!survivors.insert(up).second) {
			break;
		    }
		    up->pArchive = heir;
		    archive->liveRecords--;
		    heir->liveRecords++;
		    Traits::ResetEntry(up);
		    up->isdir = 1;
		}
	    }
	};
	std::vector<File *> removed;
	ForEachFile([&](File *file) {
	    if (file->pArchive == archive) {
		removed.push_back(file);
	    } else if (file->parent && file->parent->pArchive == archive) {
		keepAncestors(file->parent, file->pArchive);
	    }
	});
	ForEachArchive([&](Tcl_HashEntry *, Archive *other) {
	    Tcl_HashEntry *entry = Tcl_FindHashEntry(&fileHash,
		    Tcl_GetString(other->zMountPoint));
	    if (entry) {
		keepAncestors(static_cast<File *>(Tcl_GetHashValue(entry)), other);
	    }
	    return true;
	});

	/* Unlink from surviving parents while every record is still allocated. */
	for (File *file : removed) {
	    if (survivors.count(file) == 0 && file->parent
		    && file->parent->pArchive != archive) {
		Tcl_HashEntry *link = Tcl_FindHashEntry(&file->parent->children,
			Tcl_GetString(file->fullPath));
		if (link) {
		    Tcl_DeleteHashEntry(link);
		}
	    }
	}
	for (File *file : removed) {
	    if (survivors.count(file)) {
		continue;
	    }
	    file->parent = nullptr;
	    Tcl_DeleteHashEntry(Tcl_FindHashEntry(&fileHash, Tcl_GetString(file->fullPath)));
	    Release(file);
	}

	Tcl_DecrRefCount(archive->zName);
	Tcl_DecrRefCount(archive->zMountPoint);
	archive->zName = archive->zMountPoint = nullptr;
	/* Only now: Release frees an unmounted archive with its last record. */
	archive->refCount = 0;
	if (archive->liveRecords == 0) {
	    delete archive;
	}
    }

    /*
     * Unmount --
     *
     *	Unmounts every archive whose stored mount point, used as a glob
     *	pattern, matches the given string.
     */
    static int
    Unmount(Tcl_Interp *interp, const char *zMountPoint)
    {
	std::vector<Tcl_HashEntry *> matches;
	ForEachArchive([&](Tcl_HashEntry *entry, Archive *archive) {
	    if (Tcl_StringCaseMatch(zMountPoint, Tcl_GetString(archive->zMountPoint), 0)) {
		matches.push_back(entry);
	    }
	    return true;
	});
	if (matches.empty()) {
	    if (interp) {
		Tcl_AppendResult(interp, zMountPoint, Traits::notAMountSuffix, nullptr);
	    }
	    return TCL_ERROR;
	}
	for (Tcl_HashEntry *entry : matches) {
	    RemoveArchive(entry);
	}
	Tcl_FSMountsChanged(Traits::Filesystem());
	return TCL_OK;
    }

    template <class Visit>
    static void
    ForEachArchive(Visit visit)
    {
	if (!isInit) {
	    return;
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&archiveHash, &search);
		entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
	    if (!visit(entry, static_cast<Archive *>(Tcl_GetHashValue(entry)))) {
		return;
	    }
	}
    }

    template <class Visit>
    static void
    ForEachFile(Visit visit)
    {
	Tcl_HashSearch search;
	for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&fileHash, &search);
		entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
	    visit(static_cast<File *>(Tcl_GetHashValue(entry)));
	}
    }

    /* ---- Filesystem callbacks alike for both archive kinds. ---- */

    static int
    PathInFilesystem(Tcl_Obj *pathPtr, ClientData *clientDataPtr)
    {
	File *file = Lookup(pathPtr);
	if (file == nullptr) {
	    return -1;
	}
	file->refCount++;
	*clientDataPtr = file;
	return TCL_OK;
    }

    static ClientData
    DupInternalRep(ClientData clientData)
    {
	static_cast<File *>(clientData)->refCount++;
	return clientData;
    }

    static void
    FreeInternalRep(ClientData clientData)
    {
	Release(static_cast<File *>(clientData));
    }

    static Tcl_Obj *
    InternalToNormalized(ClientData clientData)
    {
	return Tcl_DuplicateObj(static_cast<File *>(clientData)->fullPath);
    }

    static Tcl_Obj *
    FilesystemSeparator(Tcl_Obj *)
    {
	return Tcl_NewStringObj("/", 1);
    }

    static Tcl_Obj *
    FilesystemPathType(Tcl_Obj *)
    {
	return Tcl_NewStringObj(Traits::pathType, -1);
    }

    /* Existence and reading only: nothing in an archive is writable or runnable. */
    static int
    Access(Tcl_Obj *pathPtr, int mode)
    {
	if (mode & (W_OK | X_OK)) {
	    return -1;
	}
	return FromPath(pathPtr) ? 0 : -1;
    }

    /*
     * Deleting must fail loudly: without these procedures Tcl reports a
     * missing file, which [file delete] takes for success.
     */
    static int
    DeleteFile(Tcl_Obj *)
    {
	Tcl_SetErrno(EROFS);
	return -1;
    }

    static int
    RemoveDirectory(Tcl_Obj *pathPtr, int, Tcl_Obj **errorPtr)
    {
	*errorPtr = pathPtr;
	Tcl_IncrRefCount(pathPtr);
	Tcl_SetErrno(EROFS);
	return -1;
    }

    static int
    Chdir(Tcl_Obj *pathPtr)
    {
	File *file = FromPath(pathPtr);
	return (file && file->isdir) ? 0 : -1;
    }

    /* A copy of each mount point; Tcl drops the reference handed to it. */
    static Tcl_Obj *
    ListVolumes()
    {
	Tcl_Obj *volumes = Tcl_NewListObj(0, nullptr);
	ForEachArchive([&](Tcl_HashEntry *, Archive *archive) {
	    Tcl_ListObjAppendElement(nullptr, volumes, Tcl_DuplicateObj(archive->zMountPoint));
	    return true;
	});
	Tcl_IncrRefCount(volumes);
	return volumes;
    }

    static bool
    MatchesType(File *file, Tcl_GlobTypeData *types)
    {
	if (types == nullptr) {
	    return true;
	}
	if ((types->type & TCL_GLOB_TYPE_FILE) && file->isdir) {
	    return false;
	}
	if ((types->type & (TCL_GLOB_TYPE_DIR | TCL_GLOB_TYPE_MOUNT)) && !file->isdir) {
	    return false;
	}
	if ((types->type & TCL_GLOB_TYPE_MOUNT) && file->parent != nullptr) {
	    return false;
	}
	return true;
    }

    static int
    MatchInDirectory(Tcl_Interp *interp, Tcl_Obj *resultPtr, Tcl_Obj *pathPtr,
	    const char *pattern, Tcl_GlobTypeData *types)
    {
	if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT)) {
	    TclString directory(AbsolutePath(Tcl_GetString(pathPtr)));
	    std::string mountPattern = std::string(directory.get()) + "/"
		    + (pattern ? pattern : "*");
	    std::unordered_set<std::string> listed;
	    ForEachArchive([&](Tcl_HashEntry *, Archive *archive) {
		const char *mountPoint = Tcl_GetString(archive->zMountPoint);
		if (Tcl_StringCaseMatch(mountPoint, mountPattern.c_str(), 0)
			&& listed.insert(mountPoint).second) {
		    Tcl_ListObjAppendElement(nullptr, resultPtr,
			    Tcl_DuplicateObj(archive->zMountPoint));
		}
		return true;
	    });
	    return TCL_OK;
	}
	File *directory = FromPath(pathPtr);
	if (directory == nullptr) {
	    if (interp) {
		Tcl_SetObjResult(interp, Tcl_NewStringObj("stale file handle", -1));
	    }
	    return TCL_ERROR;
	}
	if (pattern == nullptr) {
	    if (MatchesType(directory, types)) {
		Tcl_ListObjAppendElement(nullptr, resultPtr, pathPtr);
	    }
	    return TCL_OK;
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&directory->children, &search);
		entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
	    File *child = static_cast<File *>(Tcl_GetHashValue(entry));
	    if (MatchesType(child, types)
		    && Tcl_StringCaseMatch(Tcl_GetString(child->zName), pattern, 0)) {
		Tcl_ListObjAppendElement(nullptr, resultPtr,
			Tcl_FSJoinToPath(pathPtr, 1, &child->zName));
	    }
	}
	return TCL_OK;
    }
};

#endif /* VFSINDEX_H */
