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
 *	The tables are process-wide, shared by every interpreter and thread,
 *	and never freed. Index records are reference counted: the index holds
 *	one reference, every Tcl path object whose internal representation is
 *	the record holds another. One lock (VfsIndexLock) guards the tables
 *	of both kinds, the records' fields and their counts: every entry
 *	point takes it, so a record is freed only when no thread holds it.
 */
#ifndef VFSINDEX_H
#define VFSINDEX_H

#include "crap.h"		/* CrapOpen: an archive opened binary through Tcl. */
#include "memberchannel.h"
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
#include <cstdlib>
#include <memory>
#include <new>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/*
 * The lock of the index: a Tcl_Mutex taken once per thread however deeply
 * the entry points nest (opening a member of an archive that lies in a
 * mount looks the archive up through Tcl again). Uncontended, as at a
 * kit's start, it costs an atomic operation per call.
 */
inline Tcl_Mutex vfsIndexMutex = nullptr;
inline thread_local int vfsIndexDepth = 0;

class VfsIndexLock {
public:
    VfsIndexLock() {
	if (vfsIndexDepth++ == 0) {
	    Tcl_MutexLock(&vfsIndexMutex);
	}
    }
    ~VfsIndexLock() {
	if (--vfsIndexDepth == 0) {
	    Tcl_MutexUnlock(&vfsIndexMutex);
	}
    }
    VfsIndexLock(const VfsIndexLock &) = delete;
    VfsIndexLock &operator=(const VfsIndexLock &) = delete;
};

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
    std::shared_ptr<const MemberHostFile> hostFile; /* The archive file when it
				 * lies on the host, for its members. */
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
	    /*
	     * Blocks grow with the archive, from a page to 1 MiB: small
	     * archives stay small, large ones need few allocations.
	     */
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
    uint8_t isdir = 0;		/* 1 for a directory or mount point. */
    bool absent = false;	/* A name no archive holds, in a mounted
				 * directory: held by path objects only, never
				 * indexed (see AbsentRecord). */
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
    const char *errorFormat;	/* Second word of our error codes: CRAP, ZIP. */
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

#if defined(__x86_64__)
    /* User addresses on x86-64 leave the top seven bits free. */
    static_assert(sizeof(uintptr_t) == 8, "record pointers carry a tag in their top bits");
    static constexpr int TAG_SHIFT = 57;
    static constexpr uintptr_t TAG_MASK = ~static_cast<uintptr_t>(0) << TAG_SHIFT;
#else
    /*
     * Elsewhere the top byte may hold the hardware's own pointer tag
     * (aarch64's memory tagging): the tag goes in the low three bits,
     * which records keep free (Carve and malloc align them to 8 bytes).
     */
    static_assert(alignof(File) <= 8, "record pointers carry a tag in their low bits");
    static constexpr int TAG_SHIFT = 0;
    static constexpr uintptr_t TAG_MASK = 7;
#endif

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
	VfsIndexLock lock;
	if (isInit) {
	    return;
	}
	Tcl_InitHashTable(&archiveHash, TCL_STRING_KEYS);
	Tcl_FSRegister(nullptr, &filesystem);
	vfsIndexProbes.push_back(Holds);
	isInit = 1;
    }

    static bool
    Holds(const std::string &resolved)
    {
	return FindRecord(resolved) != nullptr;
    }

    /* A key's tag: its hash's low bits, placed where pointers have none. */
    static uintptr_t
    TagOf(uint64_t hash)
    {
	return (static_cast<uintptr_t>(hash) << TAG_SHIFT) & TAG_MASK;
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
	file->isdir = static_cast<uint8_t>(isdir);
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
     *	new pair gets its archive record, the host file behind chan (the
     *	opened archive) when there is one, and, where none is, a mount point
     *	record. *isNew tells which; *entryPtr is the pair's entry.
     */
    static Archive *
    RegisterArchive(const char *zArchive, const char *zMountPoint, Tcl_Channel chan,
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
	archive->hostFile = MemberHostFile::Of(chan);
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
	VfsIndexLock lock;
	if (!isInit && kind.init(interp) != TCL_OK) {
	    LarkspurSetError(interp, kind.errorFormat, "INIT",
		    Tcl_ObjPrintf("failed to initialize %s", kind.typeName));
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
     * StoredBytes --
     *
     *	The lowest stage of a member's channel: storedSize bytes of its
     *	archive from start (0 or more), read through the archive's host
     *	file, or else through a channel on the archive opened for the
     *	member. nullptr with Tcl's message when that open fails.
     */
    static std::unique_ptr<MemberStage>
    StoredBytes(Tcl_Interp *interp, Archive *archive, Tcl_WideInt start,
	    Tcl_WideInt storedSize)
    {
	if (archive->hostFile) {
	    return MemberHostStage(archive->hostFile, start, storedSize);
	}
	ChannelRef chan(CrapOpen(interp, Tcl_GetString(archive->zName), "r"));
	if (!chan || Tcl_Seek(chan.get(), start, SEEK_SET) < 0) {
	    return nullptr;
	}
	return MemberArchiveStage(chan.release(), start, storedSize);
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
	bool fullHasMountPoint = false; /* full starts with the mount point and "/". */
	std::string ahead;	/* Scratch: the path of PrefetchName. */
    };

    /* A table of up to 512 KiB stays in the caches: building a key to prefetch costs more. */
    static bool
    WorthPrefetching()
    {
	return slots != nullptr && slotCount > (1u << 16);
    }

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
	    if (!cursor->fullHasMountPoint) {
		full.assign(mountPoint, mountLength).append(1, '/');
		cursor->fullHasMountPoint = true;
	    }
	    full.resize(mountLength + 1);
	    full.append(zName, nameLength);
	} else {
	    cursor->fullHasMountPoint = false;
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
	bool ownMemory = file->absent;
	file->~File();
	if (ownMemory) {
	    free(file);
	}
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
	File *directory = FindRecord(resolved.data(), slash);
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
	/* Not carved from the archive's blocks: it goes with its last path object. */
	void *memory = malloc(sizeof(File) + resolved.size() + 1);
	if (memory == nullptr) {
	    return nullptr;
	}
	File *file = new (memory) File();
	memcpy(reinterpret_cast<char *>(file + 1), resolved.c_str(), resolved.size() + 1);
	file->nameStart = static_cast<uint32_t>(slash + 1);
	file->pathLength = static_cast<uint32_t>(resolved.size());
	file->pArchive = directory->pArchive;
	file->pArchive->liveRecords++;
	file->absent = true;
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
	    LarkspurSetError(interp, kind.errorFormat, "NOTMOUNTED",
		    Tcl_ObjPrintf("archive not mounted by %s", kind.typeName));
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
	VfsIndexLock lock;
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
		Tcl_SetErrorCode(interp, "LARKSPUR", kind.errorFormat, "NOTMOUNTED", nullptr);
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
	VfsIndexLock lock;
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
	VfsIndexLock lock;
	static_cast<File *>(clientData)->refCount++;
	return clientData;
    }

    static void
    FreeInternalRep(ClientData clientData)
    {
	VfsIndexLock lock;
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
    static bool
    Permits(int mode)
    {
	return (mode & (W_OK | X_OK)) == 0;
    }

    static int
    Access(Tcl_Obj *pathPtr, int mode)
    {
	VfsIndexLock lock;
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
	return file->isdir ? (S_IFDIR | 0555) : (S_IFREG | 0555);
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
	VfsIndexLock lock;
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
	VfsIndexLock lock;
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
	VfsIndexLock lock;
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
    AppendJoined(Tcl_Obj *resultPtr, Tcl_Obj *pathPtr, const char *name)
    {
	ObjRef tailRef(name[0] == '~' ? Tcl_ObjPrintf("./%s", name) : Tcl_NewStringObj(name, -1));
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
	VfsIndexLock lock;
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
	for (File *child = directory->firstChild; child != nullptr;
		child = child->nextSibling) {
	    const char *name = child->Name();
	    if ((name[0] == '.') == hidden && RecordMatchesType(child, name, types)
		    && Tcl_StringCaseMatch(name, pattern, 0)) {
		AppendJoined(resultPtr, pathPtr, name);
	    }
	}
	return TCL_OK;
    }

    /* Only sizes and times differ between records. */
    static int
    Stat(Tcl_Obj *pathPtr, Tcl_StatBuf *buf)
    {
	VfsIndexLock lock;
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
	VfsIndexLock lock;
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

    /* The kind's open, under the lock: it reads the record's fields. */
    static Tcl_Channel
    OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode, int permissions)
    {
	VfsIndexLock lock;
	return kind.openFileChannel(interp, pathPtr, mode, permissions);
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
    OpenFileChannel,		/* The kind's own member channel. */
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
