/*
 * vfsindex.h --
 *
 *	The index tree, the filesystem callbacks, the commands and the
 *	member channel pieces that the CRAP and ZIP filesystems share. Each
 *	filesystem instantiates VfsIndex with a traits record holding its File
 *	type and a VfsKind (its names, its own attribute, its package
 *	initialisation, its mount and its open); only the records, the readers
 *	and the channels' decoding differ between the two.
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
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/*
 * What every mounted archive record holds. The archive's index records are
 * carved from blocks that the archive owns; they are given back all at
 * once, with the archive, after its last record has been released.
 */
struct VfsArchiveBase {
    int refCount = 1;		/* 1 while mounted, 0 once unmounted. */
    int liveRecords = 0;	/* Index records pointing here; the record is
				 * freed with the last once unmounted. */
    Tcl_Obj *zName = nullptr;	/* Absolute path of the archive file. */
    Tcl_Obj *zMountPoint = nullptr; /* Absolute mount point. */
    std::vector<char *> blocks;	/* Memory of the records (malloc). */
    char *blockNext = nullptr;	/* Free bytes of the newest block. */
    size_t blockLeft = 0;

    VfsArchiveBase() = default;
    VfsArchiveBase(const VfsArchiveBase &) = delete;
    VfsArchiveBase &operator=(const VfsArchiveBase &) = delete;
    ~VfsArchiveBase() {
	for (char *block : blocks) {
	    free(block);
	}
    }

    /* Room for one record of `size` bytes, aligned for any of its fields. */
    void *Carve(size_t size) {
	size = (size + 7) & ~static_cast<size_t>(7);
	if (size > blockLeft) {
	    /* Blocks grow with the archive: small archives stay small. */
	    size_t blockSize = blocks.empty() ? 4096 : 4096 << (blocks.size() < 8 ? blocks.size() : 8);
	    if (blockSize < size) {
		blockSize = size;
	    }
	    char *block = static_cast<char *>(malloc(blockSize));
	    if (block == nullptr) {
		Tcl_Panic("out of memory for an archive index");
	    }
	    blocks.push_back(block);
	    blockNext = block;
	    blockLeft = blockSize;
	}
	void *result = blockNext;
	blockNext += size;
	blockLeft -= size;
	return result;
    }
};

/*
 * What every index record holds; Archive derives from VfsArchiveBase. File
 * adds its kind's fields and ResetEntry() (clears what a directory does not
 * have), OwnAttr() (value of the kind's own attribute) and ReportedOffset()
 * (the "-offset" attribute).
 *
 * A record is one piece of its archive's memory: the File, then its
 * absolute path with its NUL. The path is the record's only string: the index is keyed on it, and
 * the last component (Name()) lies inside it. Children hang off their
 * directory in a list, so a file costs no table of its own.
 */
template <class File, class Archive>
struct VfsFileBase {
    using ArchiveType = Archive;

    int refCount = 1;		/* Index's reference plus one per path object. */
    uint32_t nameStart = 0;	/* Last component's offset in the path; 0 for
				 * a mount point, whose name is the whole path. */
    uint32_t pathLength = 0;	/* Bytes of the path. */
    int isdir = 0;		/* 1 for a directory or mount point. */
    Archive *pArchive = nullptr; /* Archive whose fields the record carries. */
    File *parent = nullptr;	/* Containing directory; none for a mount point. */
    File *firstChild = nullptr;	/* Newest child; the list holds no references. */
    File *nextSibling = nullptr; /* Next child of the same parent. */

    /* Own absolute path, valid after unmount too. */
    const char *Path() const {
	return reinterpret_cast<const char *>(static_cast<const File *>(this) + 1);
    }
    /* Last component; the whole path for a mount point. */
    const char *Name() const { return Path() + nameStart; }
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

/* Hash of an index key: eight bytes at a time, then the tail. */
inline uint64_t
VfsHashPath(const char *key, size_t length)
{
    uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
    for (; length >= 8; key += 8, length -= 8) {
	uint64_t word;
	memcpy(&word, key, 8);
	hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
	hash ^= hash >> 32;
    }
    uint64_t word = 0;
    memcpy(&word, key, length);
    hash = (hash ^ word) * 0xC4CEB9FE1A85EC53ull;
    return hash ^ (hash >> 29);
}

template <class Traits>
class VfsIndex {
public:
    using File = typename Traits::File;
    using Archive = typename File::ArchiveType;
    static constexpr const VfsKind &kind = Traits::kind;

    static const Tcl_Filesystem filesystem;	/* Registered once per process. */

    /*
     * The index: every record by its path, in an open-addressed table
     * (linear probing, at most three quarters full). A slot holds a record
     * pointer with the top bits of the key's hash in the pointer's unused
     * top bits, so a probe looks at a record only when those agree.
     */
    static inline uintptr_t *slots = nullptr;
    static inline size_t slotCount = 0;		/* Slots of the table. */
    static inline size_t recordCount = 0;	/* Records in the table. */
    static inline Tcl_HashTable archiveHash;	/* "archive:mount" -> Archive. */
    static inline int isInit = 0;		/* Tables ready, filesystem registered. */

    static_assert(sizeof(uintptr_t) == 8, "record pointers carry a tag in their top bits");
    static constexpr uintptr_t TAG_MASK = ~static_cast<uintptr_t>(0) << 57;

    static File *
    SlotRecord(size_t i)
    {
	return reinterpret_cast<File *>(slots[i] & ~TAG_MASK);
    }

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
	Tcl_InitHashTable(&archiveHash, TCL_STRING_KEYS);
	Tcl_FSRegister(nullptr, &filesystem);
	isInit = 1;
    }

    /* A key's tag: its hash's low bits, placed where pointers have none. */
    static uintptr_t
    TagOf(uint64_t hash)
    {
	return static_cast<uintptr_t>(hash) << 57;
    }

    /* A key's first slot, from its hash's high bits (any table size). */
    static size_t
    HomeSlot(uint64_t hash)
    {
	return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slotCount) >> 64);
    }

    /*
     * FindSlot --
     *
     *	The slot holding the record indexed under path[0..length), or the
     *	empty slot where it would go. The table must exist.
     */
    static size_t
    FindSlot(const char *path, size_t length, uint64_t hash)
    {
	uintptr_t tag = TagOf(hash);
	for (size_t i = HomeSlot(hash);; i = i + 1 == slotCount ? 0 : i + 1) {
	    uintptr_t slot = slots[i];
	    if (slot == 0) {
		return i;
	    }
	    if ((slot & TAG_MASK) == tag) {
		File *file = reinterpret_cast<File *>(slot & ~TAG_MASK);
		if (file->pathLength == length && memcmp(file->Path(), path, length) == 0) {
		    return i;
		}
	    }
	}
    }

    /* The record indexed under path[0..length), or none. */
    static File *
    FindRecord(const char *path, size_t length)
    {
	if (slots == nullptr) {
	    return nullptr;
	}
	return SlotRecord(FindSlot(path, length, VfsHashPath(path, length)));
    }

    static File *
    FindRecord(const std::string &path)
    {
	return FindRecord(path.data(), path.size());
    }

    /* Puts a record that is not in the table into an empty slot. */
    static void
    PlaceRecord(File *file, uint64_t hash)
    {
	uintptr_t pointer = reinterpret_cast<uintptr_t>(file);
	if (pointer & TAG_MASK) {
	    Tcl_Panic("%s index: record address out of range", kind.typeName);
	}
	size_t i = HomeSlot(hash);
	while (slots[i] != 0) {
	    i = i + 1 == slotCount ? 0 : i + 1;
	}
	slots[i] = pointer | TagOf(hash);
    }

    /* Makes the table `size` slots large and refills it. */
    static void
    Rehash(size_t size)
    {
	uintptr_t *old = slots;
	size_t oldCount = old ? slotCount : 0;
	slots = static_cast<uintptr_t *>(calloc(size, sizeof(uintptr_t)));
	if (slots == nullptr) {
	    Tcl_Panic("out of memory for the %s index", kind.typeName);
	}
	slotCount = size;
	for (size_t i = 0; i < oldCount; i++) {
	    if (old[i]) {
		File *file = reinterpret_cast<File *>(old[i] & ~TAG_MASK);
		PlaceRecord(file, VfsHashPath(file->Path(), file->pathLength));
	    }
	}
	free(old);
    }

    /* Whether `records` fit in `size` slots: at most four fifths full. */
    static bool
    Fits(size_t records, size_t size)
    {
	return records * 5 <= size * 4;
    }

    /* Room for `more` records beyond those held, without growing on the way. */
    static void
    Reserve(size_t more)
    {
	size_t wanted = recordCount + more;
	if (slots == nullptr || !Fits(wanted, slotCount)) {
	    Rehash(wanted + wanted / 4 + 16);
	}
    }

    /* Enters a record not in the table yet, doubling the table when full. */
    static void
    InsertRecord(File *file, uint64_t hash)
    {
	if (slots == nullptr || !Fits(recordCount + 1, slotCount)) {
	    Rehash(slots == nullptr ? 64 : slotCount * 2);
	}
	PlaceRecord(file, hash);
	recordCount++;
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
     *	Makes a record holding the index's reference, with its path right
     *	behind it, and enters it in the index and in its parent's children.
     */
    static File *
    NewRecord(Archive *archive, const char *fullPath, size_t length, size_t nameStart,
	    File *parent, int isdir, uint64_t hash = 0)
    {
	File *file = new (archive->Carve(sizeof(File) + length + 1)) File();
	char *path = reinterpret_cast<char *>(file + 1);
	memcpy(path, fullPath, length);
	path[length] = '\0';
	file->nameStart = static_cast<uint32_t>(nameStart);
	file->pathLength = static_cast<uint32_t>(length);
	file->pArchive = archive;
	archive->liveRecords++;
	file->isdir = isdir;
	file->parent = parent;
	if (parent) {
	    file->nextSibling = parent->firstChild;
	    parent->firstChild = file;
	}
	InsertRecord(file, hash != 0 ? hash : VfsHashPath(fullPath, length));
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
	File *existing = FindRecord(mountPoint);
	if (existing) {
	    return existing;
	}
	return NewRecord(archive, mountPoint.data(), mountPoint.size(), 0, nullptr, 1);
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
     * What one mount carries from entry to entry: the directory the
     * previous entry went into (archives list their entries directory by
     * directory, so the next one most often lands there too) and a buffer
     * for the paths it builds. Valid for one mount call only: nothing is
     * unmounted while a mount reads its records.
     */
    struct PathCursor {
	std::string directory;	/* Absolute path of that directory. */
	File *record = nullptr;	/* Its record. */
	std::string full;	/* Scratch: the entry's absolute path. */
	std::string ahead;	/* Scratch: the path of PrefetchName. */
    };

    /*
     * PrefetchName --
     *
     *	Starts loading the table slot where the record of a member name
     *	(length bytes, not cleaned) would be, so that entering it a little
     *	later does not wait for memory: in a large index nearly every slot
     *	lies outside the caches.
     */
    static void
    PrefetchName(Archive *archive, const char *name, size_t length, PathCursor *cursor)
    {
	if (slots == nullptr) {
	    return;
	}
	std::string &path = cursor->ahead;
	path.assign(Tcl_GetString(archive->zMountPoint), archive->zMountPoint->length)
		.append(1, '/').append(name, length);
	__builtin_prefetch(&slots[HomeSlot(VfsHashPath(path.data(), path.size()))]);
    }

    /*
     * PlainName --
     *
     *	Whether a member name is already in the form the index keeps: ASCII,
     *	not empty, no leading, trailing or doubled "/", and no component
     *	that starts with ".". Such a name joins its mount point unchanged.
     */
    static bool
    PlainName(const char *name, size_t *lengthPtr)
    {
	const unsigned char *scan = reinterpret_cast<const unsigned char *>(name);
	unsigned char previous = '/';
	size_t i = 0;
	for (; scan[i] != 0; i++) {
	    unsigned char c = scan[i];
	    if (c >= 0x80 || (previous == '/' && (c == '/' || c == '.'))) {
		return false;
	    }
	    previous = c;
	}
	*lengthPtr = i;
	return i > 0 && previous != '/';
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
    AddPathToArchive(Archive *archive, const char *zName, int *newPath,
	    PathCursor *cursor = nullptr)
    {
	PathCursor scratch;
	if (cursor == nullptr) {
	    cursor = &scratch;
	}
	*newPath = 0;
	const char *mountPoint = Tcl_GetString(archive->zMountPoint);
	size_t mountLength = archive->zMountPoint->length;
	std::string &full = cursor->full;
	size_t nameLength;
	if (PlainName(zName, &nameLength)) {
	    full.assign(mountPoint, mountLength).append(1, '/').append(zName, nameLength);
	} else {
	    std::string name = VfsUtfName(zName);
	    if (!VfsCleanEntryName(name)) {
		return nullptr;
	    }
	    TclString joined(CanonicalPath(mountPoint, name.c_str()));
	    full.assign(joined.get());
	    if (full.size() > 1 && full.back() == '/') {
		full.pop_back();
	    }
	}
	if (full.size() <= mountLength) {
	    return nullptr;
	}
	const char *path = full.data();
	size_t lastSlash = static_cast<const char *>(memrchr(path, '/', full.size())) - path;
	File *parent = nullptr;
	size_t start = mountLength + 1;
	if (cursor->record && cursor->directory.size() == lastSlash
		&& memcmp(path, cursor->directory.data(), lastSlash) == 0) {
	    /* Same directory as the entry before: no walk down the tree. */
	    parent = cursor->record;
	    start = lastSlash + 1;
	} else {
	    parent = FindRecord(mountPoint, mountLength);
	    /* Components below the mount point; it has no "/" after it. */
	    while (start <= lastSlash) {
		size_t slash = static_cast<const char *>(
			memchr(path + start, '/', lastSlash + 1 - start)) - path;
		File *directory = FindRecord(path, slash);
		if (directory == nullptr) {
		    directory = NewRecord(archive, path, slash, start, parent, 1);
		} else if (!directory->isdir) {
		    /* A path that is both a file and a directory prefix: the directory wins. */
		    directory->ResetEntry();
		    directory->isdir = 1;
		}
		parent = directory;
		start = slash + 1;
	    }
	    cursor->directory.assign(path, lastSlash);
	    cursor->record = parent;
	}

	uint64_t hash = VfsHashPath(path, full.size());
	if (slots != nullptr) {
	    File *file = SlotRecord(FindSlot(path, full.size(), hash));
	    if (file) {
		return file;
	    }
	}
	*newPath = 1;
	return NewRecord(archive, path, full.size(), start, parent, 0, hash);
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
	return isdir || !(file->isdir && file->firstChild != nullptr);
    }

    /* Drops one reference; the last frees the record (and a released archive). */
    static void
    Release(File *file)
    {
	assert(file->refCount > 0);
	if (--file->refCount > 0) {
	    return;
	}
	Archive *archive = file->pArchive;
	file->~File();
	if (--archive->liveRecords == 0 && archive->refCount == 0) {
	    delete archive;
	}
    }

    /* The record indexed under the absolute form of a path. */
    static File *
    Lookup(Tcl_Obj *pathPtr)
    {
	std::string resolved = ResolvedPath(Tcl_GetString(pathPtr));
	return FindRecord(resolved);
    }

    /* The live record Tcl keeps as the path's internal representation. */
    static File *
    FromPath(Tcl_Obj *pathPtr)
    {
	File *file = static_cast<File *>(Tcl_FSGetInternalRep(pathPtr,
		&filesystem));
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
     *	mount point: those go on as copies made in that archive, so no
     *	record in the index is left with a dangling child or parent. Records
     *	that path objects still hold stay allocated and count as gone; Tcl
     *	looks such paths up again once told that the mounts changed.
     */
    static void
    RemoveArchive(Tcl_HashEntry *archiveEntry)
    {
	Archive *archive = static_cast<Archive *>(Tcl_GetHashValue(archiveEntry));
	Tcl_DeleteHashEntry(archiveEntry);

	std::unordered_map<File *, Archive *> heirs;
	auto keepAncestors = [&](File *from, Archive *heir) {
	    for (File *up = from; up != nullptr; up = up->parent) {
		if (up->pArchive == archive && !heirs.emplace(up, heir).second) {
		    break;
		}
	    }
	};
	ForEachFile([&](File *file) {
	    if (file->pArchive != archive && file->parent
		    && file->parent->pArchive == archive) {
		keepAncestors(file->parent, file->pArchive);
	    }
	});
	ForEachArchive([&](Tcl_HashEntry *, Archive *other) {
	    File *mountRecord = FindRecord(Tcl_GetString(other->zMountPoint),
		    other->zMountPoint->length);
	    if (mountRecord) {
		keepAncestors(mountRecord, other);
	    }
	    return true;
	});
	std::unordered_map<File *, File *> copies;
	for (const auto &heir : heirs) {
	    File *old = heir.first;
	    File *copy = new (heir.second->Carve(sizeof(File) + old->pathLength + 1)) File();
	    memcpy(const_cast<char *>(copy->Path()), old->Path(), old->pathLength + 1);
	    copy->nameStart = old->nameStart;
	    copy->pathLength = old->pathLength;
	    copy->isdir = 1;
	    copy->pArchive = heir.second;
	    heir.second->liveRecords++;
	    copy->parent = old->parent;
	    copies.emplace(old, copy);
	}

	/* What stays: the other archives' records and the copies. */
	std::vector<File *> removed;
	std::vector<File *> kept;
	ForEachFile([&](File *file) {
	    if (file->pArchive != archive) {
		kept.push_back(file);
		return;
	    }
	    removed.push_back(file);
	    auto copy = copies.find(file);
	    if (copy != copies.end()) {
		kept.push_back(copy->second);
	    }
	});
	for (File *file : kept) {
	    auto copy = copies.find(file->parent);
	    if (copy != copies.end()) {
		file->parent = copy->second;
	    }
	    file->firstChild = file->nextSibling = nullptr;
	}
	for (File *file : kept) {
	    if (file->parent) {
		file->nextSibling = file->parent->firstChild;
		file->parent->firstChild = file;
	    }
	}
	free(slots);
	slots = nullptr;
	slotCount = recordCount = 0;
	if (!kept.empty()) {
	    Reserve(kept.size());
	    for (File *file : kept) {
		InsertRecord(file, VfsHashPath(file->Path(), file->pathLength));
	    }
	}
	for (File *file : removed) {
	    file->parent = file->firstChild = file->nextSibling = nullptr;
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
	for (size_t i = 0; slots != nullptr && i < slotCount; i++) {
	    if (slots[i]) {
		visit(SlotRecord(i));
	    }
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
	return Tcl_NewStringObj(static_cast<File *>(clientData)->Path(), -1);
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
	for (File *child = directory->firstChild; child != nullptr;
		child = child->nextSibling) {
	    if (MatchesType(child, types)
		    && Tcl_StringCaseMatch(child->Name(), pattern, 0)) {
		/* Joined as it is, a name "~x" would replace the directory by a home. */
		ObjRef name(child->Name()[0] == '~'
			? Tcl_ObjPrintf("./%s", child->Name()) : Tcl_NewStringObj(child->Name(), -1));
		Tcl_Obj *nameObj = name.get();
		Tcl_ListObjAppendElement(nullptr, resultPtr,
			Tcl_FSJoinToPath(pathPtr, 1, &nameObj));
	    }
	}
	return TCL_OK;
    }

    /* Directories and entries alike read-only (0555); only sizes and times differ. */
    static int
    Stat(Tcl_Obj *pathPtr, Tcl_StatBuf *buf)
    {
	File *file = FromPath(pathPtr);
	if (file == nullptr) {
	    return -1;
	}
	memset(buf, 0, sizeof(*buf));
	buf->st_mode = file->isdir ? 040555 : 0100555;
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

    /* Sizes and offsets are reported as 32-bit integers. */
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
	    *objPtrRef = Tcl_NewIntObj(static_cast<int>(file->nByteCompr));
	    return TCL_OK;
	case ATTR_OWN:
	    *objPtrRef = file->OwnAttr();
	    return TCL_OK;
	case ATTR_MOUNT:
	    *objPtrRef = Tcl_DuplicateObj(file->pArchive->zMountPoint);
	    return TCL_OK;
	case ATTR_OFFSET:
	    *objPtrRef = Tcl_NewIntObj(static_cast<int>(file->ReportedOffset()));
	    return TCL_OK;
	case ATTR_UNCOMPRESSEDSIZE:
	    *objPtrRef = Tcl_NewIntObj(static_cast<int>(file->nByte));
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
    nullptr,			/* utimeProc: read-only. */
    nullptr,			/* linkProc: read-only. */
    ListVolumes,
    FileAttrStrings,
    FileAttrsGet,
    FileAttrsSet,
    nullptr,			/* createDirectoryProc: read-only. */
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

/* ---- Member channels: what the CRAP and ZIP channels have alike. ---- */

/* Process-wide counter for channel names. */
inline unsigned int vfsChannelCount = 1;

inline int
VfsDriverOutput(ClientData, const char *, int, int *errorCodePtr)
{
    *errorCodePtr = EINVAL;
    return -1;
}

inline void
VfsDriverWatch(ClientData, int)
{
    /* An archive member raises no file events. */
}

inline int
VfsDriverGetHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

/* A member channel type: read-only, 32-bit seeks, no events, no OS handle. */
inline Tcl_ChannelType
VfsChannelType(const char *typeName, Tcl_DriverCloseProc *closeProc,
	Tcl_DriverInputProc *inputProc, Tcl_DriverSeekProc *seekProc)
{
    return Tcl_ChannelType{
	typeName,		/* Type name. */
	TCL_CHANNEL_VERSION_2,	/* Version with a seek procedure. */
	closeProc,		/* Close. */
	inputProc,		/* Input. */
	VfsDriverOutput,	/* Output: always EINVAL. */
	seekProc,		/* Seek (32-bit positions). */
	nullptr,		/* Set option: none. */
	nullptr,		/* Get option: none. */
	VfsDriverWatch,		/* Watch: no events. */
	VfsDriverGetHandle,	/* No OS handle. */
	nullptr,		/* close2Proc */
	nullptr,		/* blockModeProc */
	nullptr,		/* flushProc */
	nullptr,		/* handlerProc */
	nullptr,		/* wideSeekProc */
	nullptr,		/* threadActionProc */
	nullptr,		/* truncateProc */
    };
}

/* Exit handler: Tcl closes the archive channel itself after the exit handlers. */
template <class Info>
void
VfsChannelExit(ClientData instanceData)
{
    static_cast<Info *>(instanceData)->chan = nullptr;
}

/*
 * VfsCreateChannel --
 *
 *	Makes the member channel over info, which takes the archive channel
 *	(none for a member without data); the channel is named after the
 *	index record and the process-wide counter.
 */
template <class Info>
Tcl_Channel
VfsCreateChannel(const Tcl_ChannelType *type, const void *record,
	std::unique_ptr<Info> info, ChannelRef &archiveChan)
{
    info->chan = archiveChan.release();
    if (info->chan) {
	Tcl_CreateExitHandler(VfsChannelExit<Info>, info.get());
    }
    char name[64];
    snprintf(name, sizeof(name), "%s%lx%x", type->typeName,
	    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record) >> 12),
	    vfsChannelCount++);
    return Tcl_CreateChannel(type, name, info.release(), TCL_READABLE);
}

/* Closes the archive channel of a member channel, unless Tcl's exit took it. */
template <class Info>
void
VfsCloseArchive(Info *info, Tcl_Interp *interp)
{
    if (info->chan) {
	Tcl_Close(interp, info->chan);
	Tcl_DeleteExitHandler(VfsChannelExit<Info>, info);
	info->chan = nullptr;
    }
}

/*
 * VfsDriverClose --
 *
 *	Close procedure of a member channel whose info frees its own buffers
 *	and decoder: the archive channel, then the info.
 */
template <class Info>
int
VfsDriverClose(ClientData instanceData, Tcl_Interp *interp)
{
    Info *info = static_cast<Info *>(instanceData);
    VfsCloseArchive(info, interp);
    delete info;
    return 0;
}

/*
 * VfsStartInflate --
 *
 *	Prepares inflate for raw deflate data: a two-byte zlib header goes in
 *	front (written at the start of zBuf) so that zlib's ordinary decoder
 *	reads it; readers stop at the entry's size, before the absent
 *	checksum would be needed.
 */
inline int
VfsStartInflate(z_stream *stream, unsigned char *zBuf)
{
    memset(stream, 0, sizeof(*stream));
    zBuf[0] = 0x78;
    zBuf[1] = 0x01;
    stream->next_in = zBuf;
    stream->avail_in = 2;
    return inflateInit(stream) == Z_OK ? TCL_OK : TCL_ERROR;
}

/* VfsInflate's answer when the refill could not read the archive. */
constexpr int VFS_INFLATE_READ_FAILED = -100;

/*
 * VfsInflate --
 *
 *	Inflates until buf holds toRead bytes, calling refill() whenever the
 *	stream has no input left; refill points the stream at the next block
 *	and returns false when the archive cannot be read. Returns Z_OK once
 *	buf is full, VFS_INFLATE_READ_FAILED after a failed refill, else
 *	zlib's status (Z_STREAM_END, 1: the data ended before toRead bytes).
 */
template <class Refill>
int
VfsInflate(z_stream *stream, char *buf, int toRead, Refill refill)
{
    stream->next_out = reinterpret_cast<Bytef *>(buf);
    stream->avail_out = static_cast<uInt>(toRead);
    while (stream->avail_out > 0) {
	if (stream->avail_in == 0 && !refill()) {
	    return VFS_INFLATE_READ_FAILED;
	}
	int status = inflate(stream, Z_NO_FLUSH);
	if (status != Z_OK) {
	    return status == Z_STREAM_END && stream->avail_out == 0 ? Z_OK : status;
	}
    }
    return Z_OK;
}

#endif /* VFSINDEX_H */
