/*
 * vfsindex.h --
 *
 *	The index tree, the filesystem callbacks and the commands that the
 *	CRAP and ZIP filesystems share. Each filesystem instantiates VfsIndex
 *	with a traits record holding its File type and a VfsKind (its names,
 *	its own attribute, its package initialisation, its mount and its
 *	open); only the records and the readers differ between the two. Both
 *	open members through the member channel (memberchannel.h).
 *
 *	The tables are process-wide, shared by every interpreter, and never
 *	freed. Index records are reference counted: the index holds one
 *	reference, every Tcl path object whose internal representation is the
 *	record holds another.
 */
#ifndef VFSINDEX_H
#define VFSINDEX_H

#include "crap.h"		/* CrapOpen: an archive opened binary through Tcl. */
#include "tclutil.h"
#include "vfspath.h"

#include <sys/stat.h>
#include <tcl.h>

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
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

/*
 * What every index record holds; Archive derives from VfsArchiveBase. File
 * adds its kind's fields and ResetEntry() (clears what a directory does not
 * have), OwnAttr() (value of the kind's own attribute) and ReportedOffset()
 * (the "-offset" attribute).
 */
template <class File, class Archive>
struct VfsFileBase {
    using ArchiveType = Archive;

    int refCount = 1;		/* Index's reference plus one per path object. */
    Tcl_Obj *zName = nullptr;	/* Last component; whole path for a mount point. */
    Tcl_Obj *fullPath = nullptr; /* Own absolute path, valid after unmount too. */
    Archive *pArchive = nullptr; /* Archive whose fields the record carries. */
    int isdir = 0;		/* 1 for a directory or mount point. */
    bool absent = false;	/* A name no archive holds, in a mounted
				 * directory: held by path objects only, never
				 * indexed (see AbsentRecord). */
    File *parent = nullptr;	/* Containing directory; none for a mount point. */
    Tcl_HashTable children;	/* Child's full path -> child; no references. */
};

/*
 * What tells one archive filesystem from the other besides its records. A
 * traits record holds one as `kind` next to its File type.
 */
struct VfsKind {
    const char *typeName;	/* Filesystem, channel and package name, the
				 * commands' namespace and the word in messages. */
    const char *pathType;	/* Second element of [file system]. */
    const char *mountUsage;	/* Arguments of typeName::mount. */
    const char *ownAttrName;	/* Third attribute, File::OwnAttr(). */
    int (*init)(Tcl_Interp *interp); /* Package initialisation. */
    int (*mountArchive)(Tcl_Interp *interp, Tcl_Channel chan,
	    const char *zArchive, const char *zMountPoint);
				/* Mount mode on the opened archive. */
    Tcl_FSOpenFileChannelProc *openFileChannel; /* A member's channel. */
};

/*
 * One probe per filesystem that has made its tables: whether its index
 * holds a resolved path. A filesystem never claims an absent name that
 * another one's mount holds.
 */
inline std::vector<bool (*)(const std::string &resolved)> vfsIndexProbes;

template <class Traits>
class VfsIndex {
public:
    using File = typename Traits::File;
    using Archive = typename File::ArchiveType;
    static constexpr const VfsKind &kind = Traits::kind;

    static const Tcl_Filesystem filesystem;	/* Registered once per process. */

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
	Tcl_FSRegister(nullptr, &filesystem);
	vfsIndexProbes.push_back(Holds);
	isInit = 1;
    }

    static bool
    Holds(const std::string &resolved)
    {
	return Tcl_FindHashEntry(&fileHash, resolved.c_str()) != nullptr;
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
     * RegisterArchive --
     *
     *	Finds or enters an archive and mount point pair in archiveHash. A
     *	new pair gets its archive record and, where none is, a mount point
     *	record. *isNew tells which; *entryPtr is the pair's entry.
     */
    static Archive *
    RegisterArchive(const char *zArchive, const char *zMountPoint,
	    Tcl_HashEntry **entryPtr, int *isNew)
    {
	TclString archiveName(AbsolutePath(zArchive));
	std::string mountPoint = MountPointKey(zMountPoint);
	std::string key = ArchiveKey(archiveName.get(), mountPoint);
	*entryPtr = Tcl_CreateHashEntry(&archiveHash, key.c_str(), isNew);
	if (!*isNew) {
	    return static_cast<Archive *>(Tcl_GetHashValue(*entryPtr));
	}
	Archive *archive = NewArchive(archiveName.get(), mountPoint);
	Tcl_SetHashValue(*entryPtr, archive);
	MountPointRecord(archive, mountPoint);
	return archive;
    }

    /*
     * Mount --
     *
     *	Initialises the package when needed, then lists the mounted
     *	archives (no archive), tells where one is mounted (no mount point),
     *	or opens the archive and leaves the mount to the kind.
     */
    static int
    Mount(Tcl_Interp *interp, const char *zArchive, const char *zMountPoint)
    {
	if (!isInit && kind.init(interp) != TCL_OK) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("failed to initialize %s", kind.typeName));
	    return TCL_ERROR;
	}
	if (zArchive == nullptr) {
	    ListArchives(interp);
	    return TCL_OK;
	}
	if (zMountPoint == nullptr) {
	    return QueryArchive(interp, zArchive);
	}
	ChannelRef chan(CrapOpen(interp, zArchive, "r"));
	if (!chan) {
	    return TCL_ERROR;
	}
	return kind.mountArchive(interp, chan.get(), zArchive, zMountPoint);
    }

    /*
     * The directory the previous entry of one mount went into. Archives
     * list their entries directory by directory, so the next entry most
     * often lands there too. Valid for one mount call only: nothing is
     * unmounted while a mount reads its records.
     */
    struct PathCursor {
	std::string directory;	/* Absolute path of that directory. */
	File *record = nullptr;	/* Its record. */
    };

    /*
     * AddPathToArchive --
     *
     *	Finds or makes the record of a member name below the archive's mount
     *	point, with a directory record for every component on the way.
     *	*newPath tells whether the final record was made here. Returns
     *	nullptr for a name that would reach outside the mount point.
     */
    static File *
    AddPathToArchive(Archive *archive, const char *zName, int *newPath,
	    PathCursor *cursor = nullptr)
    {
	*newPath = 0;
	std::string name = VfsUtfName(zName);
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
	size_t lastSlash = full.rfind('/');
	File *parent = nullptr;
	size_t start = mountPoint.size() + 1;
	if (cursor && cursor->record && cursor->directory.size() == lastSlash
		&& full.compare(0, lastSlash, cursor->directory) == 0) {
	    /* Same directory as the entry before: no walk down the tree. */
	    parent = cursor->record;
	    start = lastSlash + 1;
	} else {
	    Tcl_HashEntry *mountEntry = Tcl_FindHashEntry(&fileHash, mountPoint.c_str());
	    parent = mountEntry ? static_cast<File *>(Tcl_GetHashValue(mountEntry)) : nullptr;
	}

	/* Components below the mount point; the mount point has no "/" after it. */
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
		    parent->ResetEntry();
		    parent->isdir = 1;
		}
	    }
	    start = slash + 1;
	}

	if (cursor) {
	    cursor->directory.assign(full, 0, lastSlash);
	    cursor->record = parent;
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
     *	and a directory that has children stays a directory (a directory
     *	entry may still give it its own fields).
     */
    static bool
    ClaimsEntry(Archive *archive, File *file, int newPath, int isdir = 0)
    {
	if (newPath) {
	    return true;
	}
	if (file->pArchive != archive || file->parent == nullptr) {
	    return false;
	}
	return isdir || !(file->isdir && file->children.numEntries > 0);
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

    /*
     * AbsentRecord --
     *
     *	A record for a name that no mounted archive holds, directly in a
     *	directory that this index holds; nullptr for any other path. Such a
     *	name belongs to the mount as on a read-only disk: it does not
     *	exist, and creating it fails with EROFS instead of reaching the
     *	native filesystem. A host file at that path (under a mount point
     *	that is also a host directory) stays the host's. The record is not
     *	indexed; the path object holds its only reference.
     */
    static File *
    AbsentRecord(Tcl_Obj *pathPtr)
    {
	std::string resolved = ResolvedPath(Tcl_GetString(pathPtr));
	size_t slash = resolved.rfind('/');
	if (slash == std::string::npos || slash + 1 == resolved.size()) {
	    return nullptr;
	}
	Tcl_HashEntry *entry = Tcl_FindHashEntry(&fileHash,
		resolved.substr(0, slash).c_str());
	File *directory = entry ? static_cast<File *>(Tcl_GetHashValue(entry)) : nullptr;
	if (directory == nullptr || !directory->isdir) {
	    return nullptr;
	}
	for (auto holds : vfsIndexProbes) {
	    if (holds(resolved)) {
		return nullptr;
	    }
	}
	Tcl_DString native;
	Tcl_UtfToExternalDString(nullptr, resolved.c_str(), -1, &native);
	struct stat hostStat;
	int savedErrno = errno;
	bool onHost = lstat(Tcl_DStringValue(&native), &hostStat) == 0;
	errno = savedErrno;
	Tcl_DStringFree(&native);
	if (onHost) {
	    return nullptr;
	}
	File *file = new File();
	file->zName = Tcl_NewStringObj(resolved.c_str() + slash + 1, -1);
	Tcl_IncrRefCount(file->zName);
	file->fullPath = Tcl_NewStringObj(resolved.c_str(), -1);
	Tcl_IncrRefCount(file->fullPath);
	file->pArchive = directory->pArchive;
	file->pArchive->liveRecords++;
	file->absent = true;
	Tcl_InitHashTable(&file->children, TCL_STRING_KEYS);
	return file;
    }

    /* The live record Tcl keeps as the path's internal representation. */
    static File *
    FromPath(Tcl_Obj *pathPtr)
    {
	File *file = static_cast<File *>(Tcl_FSGetInternalRep(pathPtr,
		&filesystem));
	if (file == nullptr || file->absent || file->pArchive->refCount == 0) {
	    return nullptr;
	}
	return file;
    }

    /*
     * OpenableRecord --
     *
     *	The record to open for mode, as a native read-only filesystem
     *	decides: asking to write fails with EROFS, a missing name with
     *	ENOENT (EROFS when it was to be created). Leaves Tcl's "couldn't
     *	open" message and POSIX error code in interp (if any) on failure.
     */
    static File *
    OpenableRecord(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode)
    {
	File *file = FromPath(pathPtr);
	int error = 0;
	if ((mode & (O_WRONLY | O_RDWR | O_TRUNC | O_APPEND))
		|| (file == nullptr && (mode & O_CREAT))) {
	    error = EROFS;
	} else if (file == nullptr) {
	    error = ENOENT;
	}
	if (error == 0) {
	    return file;
	}
	Tcl_SetErrno(error);
	if (interp) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s",
		    Tcl_GetString(pathPtr), Tcl_PosixError(interp)));
	}
	return nullptr;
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
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("archive not mounted by %s", kind.typeName));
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
		    up->ResetEntry();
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
		Tcl_AppendResult(interp, zMountPoint, " is not a ", kind.typeName, " mount",
			nullptr);
	    }
	    return TCL_ERROR;
	}
	for (Tcl_HashEntry *entry : matches) {
	    RemoveArchive(entry);
	}
	Tcl_FSMountsChanged(&filesystem);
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
	if (file != nullptr) {
	    file->refCount++;
	} else if ((file = AbsentRecord(pathPtr)) == nullptr) {
	    return -1;
	}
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
	return Tcl_NewStringObj(kind.pathType, -1);
    }

    /* Existence and reading only: nothing in an archive is writable or runnable. */
    static bool
    Permits(int mode)
    {
	return (mode & (W_OK | X_OK)) == 0;
    }

    static int
    Access(Tcl_Obj *pathPtr, int mode)
    {
	if (FromPath(pathPtr) == nullptr) {
	    Tcl_SetErrno(ENOENT);
	    return -1;
	}
	if (!Permits(mode)) {
	    Tcl_SetErrno(mode & W_OK ? EROFS : EACCES);
	    return -1;
	}
	return 0;
    }

    /* What Stat reports: directories and entries alike read-only (0555). */
    static int
    StatMode(const File *file)
    {
	return file->isdir ? 040555 : 0100555;
    }

    /*
     * Changes fail as on a read-only disk, with EROFS; Tcl's generic
     * answer without these procedures would be a missing file, which
     * [file delete] takes for success and [file mkdir] reports wrongly.
     * Tcl itself turns a failed copy or rename into a copy through
     * channels, which the open procedures refuse with EROFS.
     */
    static int
    ReadOnly(Tcl_Obj *pathPtr)
    {
	Tcl_SetErrno(FromPath(pathPtr) ? EROFS : ENOENT);
	return -1;
    }

    static int
    DeleteFile(Tcl_Obj *pathPtr)
    {
	return ReadOnly(pathPtr);
    }

    static int
    RemoveDirectory(Tcl_Obj *pathPtr, int, Tcl_Obj **errorPtr)
    {
	*errorPtr = pathPtr;
	Tcl_IncrRefCount(pathPtr);
	return ReadOnly(pathPtr);
    }

    static int
    CreateDirectory(Tcl_Obj *pathPtr)
    {
	Tcl_SetErrno(FromPath(pathPtr) ? EEXIST : EROFS);
	return -1;
    }

    static int
    Utime(Tcl_Obj *pathPtr, struct utimbuf *)
    {
	return ReadOnly(pathPtr);
    }

    static int
    Chdir(Tcl_Obj *pathPtr)
    {
	File *file = FromPath(pathPtr);
	if (file == nullptr || !file->isdir) {
	    Tcl_SetErrno(file ? ENOTDIR : ENOENT);
	    return -1;
	}
	return 0;
    }

    /*
     * GlobTypeMatches --
     *
     *	Whether an entry of the given name and stat mode passes glob's
     *	-types as Tcl's native matcher decides it: every permission asked
     *	(answered by permits(), an access() mode check) and, when file types
     *	are asked, any one of them.
     */
    template <class PermitsAccess>
    static bool
    GlobTypeMatches(Tcl_GlobTypeData *types, const char *name, int mode,
	    PermitsAccess permits)
    {
	if (types == nullptr) {
	    return true;
	}
	int perm = types->perm;
	if (((perm & TCL_GLOB_PERM_RONLY) && (mode & 0222))
		|| ((perm & TCL_GLOB_PERM_R) && !permits(R_OK))
		|| ((perm & TCL_GLOB_PERM_W) && !permits(W_OK))
		|| ((perm & TCL_GLOB_PERM_X) && !permits(X_OK))
		|| ((perm & TCL_GLOB_PERM_HIDDEN) && name[0] != '.')) {
	    return false;
	}
	if (types->type == 0) {
	    return true;
	}
	return ((types->type & TCL_GLOB_TYPE_DIR) && S_ISDIR(mode))
		|| ((types->type & TCL_GLOB_TYPE_FILE) && S_ISREG(mode));
    }

    static bool
    RecordMatchesType(File *file, const char *name, Tcl_GlobTypeData *types)
    {
	return GlobTypeMatches(types, name, StatMode(file), Permits);
    }

    /*
     * LinkMatchesType --
     *
     *	The type test of "." or "..", which may lead out of the archive (the
     *	".." of a mount point): asked of whichever filesystem owns the path.
     *	A path that cannot be stat'ed is not listed, as natively.
     */
    static bool
    LinkMatchesType(Tcl_Obj *path, const char *name, Tcl_GlobTypeData *types)
    {
	Tcl_StatBuf buf;
	if (Tcl_FSStat(path, &buf) != 0) {
	    return false;
	}
	return GlobTypeMatches(types, name, static_cast<int>(buf.st_mode),
		[path](int mode) { return Tcl_FSAccess(path, mode) == 0; });
    }

    /*
     * Hidden entries (a leading ".") are listed only when the pattern
     * begins with "." or -types asks for hidden ones, and then nothing
     * else is, as in Tcl's native matcher.
     */
    static bool
    WantsHidden(const char *pattern, Tcl_GlobTypeData *types)
    {
	return pattern[0] == '.' || (pattern[0] == '\\' && pattern[1] == '.')
		|| (types != nullptr && (types->perm & TCL_GLOB_PERM_HIDDEN));
    }

    /*
     * ListMountPoints --
     *
     *	Tcl's question for the mount points inside a directory: those whose
     *	parent is exactly that directory and whose last component matches
     *	the pattern, each once, as absolute paths.
     */
    static void
    ListMountPoints(Tcl_Obj *resultPtr, Tcl_Obj *pathPtr, const char *pattern)
    {
	std::string directory = ResolvedPath(Tcl_GetString(pathPtr));
	if (pattern == nullptr) {
	    pattern = "*";
	}
	bool hidden = WantsHidden(pattern, nullptr);
	std::unordered_set<std::string> listed;
	ForEachArchive([&](Tcl_HashEntry *, Archive *archive) {
	    const char *mountPoint = Tcl_GetString(archive->zMountPoint);
	    const char *name = strrchr(mountPoint, '/');
	    if (name != nullptr
		    && static_cast<size_t>(name - mountPoint) == directory.size()
		    && directory.compare(0, directory.size(), mountPoint,
			    directory.size()) == 0
		    && (name[1] == '.') == hidden
		    && Tcl_StringCaseMatch(name + 1, pattern, 0)
		    && listed.insert(mountPoint).second) {
		Tcl_ListObjAppendElement(nullptr, resultPtr,
			Tcl_DuplicateObj(archive->zMountPoint));
	    }
	    return true;
	});
    }

    /* The last component of a path as written, trailing "/"s aside. */
    static std::string
    PathTail(const char *path)
    {
	std::string tail(path);
	while (tail.size() > 1 && tail.back() == '/') {
	    tail.pop_back();
	}
	size_t slash = tail.rfind('/');
	return slash == std::string::npos || tail.size() == 1 ? tail : tail.substr(slash + 1);
    }

    /* Appends directory/name; a name "~x" joined as it is would become a home. */
    static void
    AppendJoined(Tcl_Obj *resultPtr, Tcl_Obj *pathPtr, Tcl_Obj *nameObj)
    {
	const char *name = Tcl_GetString(nameObj);
	ObjRef tailRef(name[0] == '~' ? Tcl_ObjPrintf("./%s", name) : nameObj);
	Tcl_Obj *tail = tailRef.get();
	Tcl_ListObjAppendElement(nullptr, resultPtr, Tcl_FSJoinToPath(pathPtr, 1, &tail));
    }

    /*
     * MatchInDirectory --
     *
     *	glob inside a mount, answered as Tcl's native matcher answers for a
     *	directory holding the same names with the modes that Stat and Access
     *	report, "." and ".." included. With no pattern, tests the path
     *	itself.
     */
    static int
    MatchInDirectory(Tcl_Interp *interp, Tcl_Obj *resultPtr, Tcl_Obj *pathPtr,
	    const char *pattern, Tcl_GlobTypeData *types)
    {
	if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT)) {
	    ListMountPoints(resultPtr, pathPtr, pattern);
	    return TCL_OK;
	}
	File *directory = FromPath(pathPtr);
	if (directory == nullptr) {
	    File *held = static_cast<File *>(Tcl_FSGetInternalRep(pathPtr, &filesystem));
	    if (held && held->absent) {
		/* A missing directory lists nothing, as a native one does. */
		return TCL_OK;
	    }
	    if (interp) {
		Tcl_SetObjResult(interp, Tcl_NewStringObj("stale file handle", -1));
	    }
	    return TCL_ERROR;
	}
	if (pattern == nullptr || pattern[0] == '\0') {
	    if (RecordMatchesType(directory, PathTail(Tcl_GetString(pathPtr)).c_str(),
		    types)) {
		Tcl_ListObjAppendElement(nullptr, resultPtr, pathPtr);
	    }
	    return TCL_OK;
	}
	bool hidden = WantsHidden(pattern, types);
	if (hidden && directory->isdir) {
	    for (const char *link : {".", ".."}) {
		if (!Tcl_StringCaseMatch(link, pattern, 0)) {
		    continue;
		}
		ObjRef linkName(Tcl_NewStringObj(link, -1));
		Tcl_Obj *tail = linkName.get();
		ObjRef linkPath(Tcl_FSJoinToPath(pathPtr, 1, &tail));
		if (LinkMatchesType(linkPath.get(), link, types)) {
		    Tcl_ListObjAppendElement(nullptr, resultPtr, linkPath.get());
		}
	    }
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&directory->children, &search);
		entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
	    File *child = static_cast<File *>(Tcl_GetHashValue(entry));
	    const char *name = Tcl_GetString(child->zName);
	    if ((name[0] == '.') == hidden && RecordMatchesType(child, name, types)
		    && Tcl_StringCaseMatch(name, pattern, 0)) {
		AppendJoined(resultPtr, pathPtr, child->zName);
	    }
	}
	return TCL_OK;
    }

    /* Only sizes and times differ between records. */
    static int
    Stat(Tcl_Obj *pathPtr, Tcl_StatBuf *buf)
    {
	File *file = FromPath(pathPtr);
	if (file == nullptr) {
	    Tcl_SetErrno(ENOENT);
	    return -1;
	}
	memset(buf, 0, sizeof(*buf));
	buf->st_mode = StatMode(file);
	buf->st_size = file->nByte;
	buf->st_atime = buf->st_mtime = buf->st_ctime = file->timestamp;
	return 0;
    }

    /* Attributes, alike for both kinds but for the third. */
    static inline const char *const attrNames[] = {
	"-archive", "-compressedsize", Traits::kind.ownAttrName, "-mount", "-offset",
	"-uncompressedsize", nullptr
    };
    enum Attr {
	ATTR_ARCHIVE, ATTR_COMPRESSEDSIZE, ATTR_OWN, ATTR_MOUNT, ATTR_OFFSET,
	ATTR_UNCOMPRESSEDSIZE
    };

    static const char *const *
    FileAttrStrings(Tcl_Obj *, Tcl_Obj **objPtrRef)
    {
	*objPtrRef = nullptr;
	return attrNames;
    }

    /* Sizes and offsets as they are, however large. */
    static int
    FileAttrsGet(Tcl_Interp *, int index, Tcl_Obj *pathPtr, Tcl_Obj **objPtrRef)
    {
	File *file = FromPath(pathPtr);
	if (file == nullptr) {
	    return TCL_ERROR;
	}
	switch (index) {
	case ATTR_ARCHIVE:
	    *objPtrRef = Tcl_DuplicateObj(file->pArchive->zName);
	    return TCL_OK;
	case ATTR_COMPRESSEDSIZE:
	    *objPtrRef = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(file->nByteCompr));
	    return TCL_OK;
	case ATTR_OWN:
	    *objPtrRef = file->OwnAttr();
	    return TCL_OK;
	case ATTR_MOUNT:
	    *objPtrRef = Tcl_DuplicateObj(file->pArchive->zMountPoint);
	    return TCL_OK;
	case ATTR_OFFSET:
	    *objPtrRef = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(file->ReportedOffset()));
	    return TCL_OK;
	case ATTR_UNCOMPRESSEDSIZE:
	    *objPtrRef = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(file->nByte));
	    return TCL_OK;
	default:
	    return TCL_ERROR;
	}
    }

    /* Nothing can be set in a read-only archive. */
    static int
    FileAttrsSet(Tcl_Interp *, int, Tcl_Obj *, Tcl_Obj *)
    {
	return TCL_ERROR;
    }

    /* ---- Commands and package entry. ---- */

    static int
    MountObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
    {
	if (objc > 3) {
	    Tcl_WrongNumArgs(interp, 1, objv, kind.mountUsage);
	    return TCL_ERROR;
	}
	return Mount(interp, objc > 1 ? Tcl_GetString(objv[1]) : nullptr,
		objc > 2 ? Tcl_GetString(objv[2]) : nullptr);
    }

    static int
    UnmountObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
    {
	if (objc != 2) {
	    Tcl_WrongNumArgs(interp, 1, objv, "mountPoint");
	    return TCL_ERROR;
	}
	return Unmount(interp, Tcl_GetString(objv[1]));
    }

    /* The safe part of the package: the filesystem (once) and "typeName" 1.0. */
    static int
    SafeInit(Tcl_Interp *interp)
    {
	InitTables();
	return Tcl_PkgProvide(interp, kind.typeName, "1.0") == TCL_OK ? TCL_OK : TCL_ERROR;
    }

    /* SafeInit, then typeName::mount and ::unmount unless the interpreter is safe. */
    static int
    Init(Tcl_Interp *interp)
    {
	if (SafeInit(interp) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (!Tcl_IsSafe(interp)) {
	    std::string prefix = std::string(kind.typeName) + "::";
	    Tcl_CreateObjCommand(interp, (prefix + "mount").c_str(), MountObjCmd,
		    nullptr, nullptr);
	    Tcl_CreateObjCommand(interp, (prefix + "unmount").c_str(), UnmountObjCmd,
		    nullptr, nullptr);
	}
	return TCL_OK;
    }
};

template <class Traits>
const Tcl_Filesystem VfsIndex<Traits>::filesystem = {
    Traits::kind.typeName,	/* Name shown by [file system]. */
    sizeof(Tcl_Filesystem),	/* Size of this record. */
    TCL_FILESYSTEM_VERSION_1,
    PathInFilesystem,		/* Claims paths indexed by a mount. */
    DupInternalRep,
    FreeInternalRep,
    InternalToNormalized,
    nullptr,			/* createInternalRepProc: paths are claimed only. */
    nullptr,			/* normalizePathProc: index keys are normal. */
    FilesystemPathType,
    FilesystemSeparator,
    Stat,
    Access,
    Traits::kind.openFileChannel, /* The kind's own member channel. */
    MatchInDirectory,
    Utime,			/* Refuses: read-only. */
    nullptr,			/* linkProc: read-only. */
    nullptr,			/* listVolumesProc: Tcl takes any path that
				 * begins with a volume's text for that volume,
				 * so a mount point listed as one would capture
				 * native paths (a mount at /u would own /usr). */
    FileAttrStrings,
    FileAttrsGet,
    FileAttrsSet,
    CreateDirectory,		/* Refuses: read-only. */
    RemoveDirectory,		/* Refuses: read-only. */
    DeleteFile,			/* Refuses: read-only. */
    nullptr,			/* copyFileProc: read-only. */
    nullptr,			/* renameFileProc: read-only. */
    nullptr,			/* copyDirectoryProc: read-only. */
    nullptr,			/* lstatProc: no links in an archive. */
    nullptr,			/* loadFileProc: Tcl copies to a temp file. */
    nullptr,			/* getCwdProc: Tcl keeps the cwd. */
    Chdir,
};

#endif /* VFSINDEX_H */
