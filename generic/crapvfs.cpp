/*
 * crapvfs.cpp --
 *
 *	CRAP archives mounted as read-only directories: the mount table and
 *	index, the channel that decrypts and decompresses one entry, the
 *	filesystem callbacks and the crapvfs commands.
 */
#include "larkspur.h"

#include "crap.h"
#include "crapmethods.h"
#include "memberchannel.h"
#include "sealedkit.h"
#include "tclutil.h"
#include "vfsindex.h"

#include <unordered_map>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct CrapvfsFile;

struct CrapvfsArchive : VfsArchiveBase {
    int fullyMounted = 0;	/* 1 once the whole record list has been read. */
    Tcl_WideInt lastOffset = 0;	/* Where the list goes on after a first phase. */
    char version[2] = {0, 0};	/* The central header's version field as read. */
    Tcl_WideInt listEnd = 0;	/* The central header past the record list, 0
				 * when the list's end is not known. */
    /* The records of sealed entries, which their reader needs; kept beside
     * the index so that other entries do not pay for them. */
    std::unordered_map<const CrapvfsFile *, CrapFileHeader> sealedRecords;
};

struct CrapvfsFile : VfsFileBase<CrapvfsFile, CrapvfsArchive> {
    Tcl_WideInt offset = 0;	/* First stored byte in the archive file. */
    Tcl_WideInt nByte = 0;	/* Uncompressed size. */
    Tcl_WideInt nByteCompr = 0;	/* Stored bytes. */
    Tcl_WideInt timestamp = 0;	/* POSIX seconds; 0 for directories. */
    char method[2] = {'0', '0'}; /* The record's method code, a known one or not. */
    uint8_t encrypted = 0;	/* 1 when the stored bytes are RC4-encrypted. */

    void ResetEntry() {
	memcpy(method, CrapStoredMethod().code, sizeof(method));
	timestamp = 0;
	offset = nByte = nByteCompr = 0;
	encrypted = 0;
	pArchive->sealedRecords.erase(this);
    }
    Tcl_Obj *OwnAttr() const;
    Tcl_WideInt ReportedOffset() const { return offset; }
};

static int MountArchive(Tcl_Interp *interp, Tcl_Channel chan, const char *zArchive,
	const char *zMountPoint);
static Tcl_Channel OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode,
	int permissions);

struct CrapvfsTraits {
    using File = CrapvfsFile;
    static constexpr VfsKind kind = {"crapvfs", "CRAP", "CRAP", "?filename? ?mountPoint?", "-method",
	    Crapvfs_Init, MountArchive, OpenFileChannel};
};

using Index = VfsIndex<CrapvfsTraits>;

/* The process password of crapvfs::setPassword; one reference, or none. */
static Tcl_Obj *passwordObj = nullptr;

static const char splashName[] = "splash.tcl";

/*
 * Crapvfs_Mount --
 *
 *	Lists the mounted archives (no archive), tells where one is mounted
 *	(no mount point), or mounts one (MountArchive).
 */
extern "C" int
Crapvfs_Mount(Tcl_Interp *interp, const char *zArchive, const char *zMountPoint)
{
    return Index::Mount(interp, zArchive, zMountPoint);
}

/*
 * Crapvfs_Holds --
 *
 *	Whether a mounted archive holds an entry at an absolute, clean path,
 *	and whether it is a folder: the start-up asks before it has made any
 *	path object, without the native lookups a stat would cost.
 */
extern "C" int
Crapvfs_Holds(const char *path, int *isFolderPtr)
{
    CrapvfsFile *file = Index::FindRecord(path, strlen(path));
    if (file == nullptr) {
	return 0;
    }
    *isFolderPtr = file->isdir;
    return 1;
}

/* Records read at once in the version 2 layout: 1 MiB. */
#define CRAPVFS_RECORD_BLOCK 4096

/*
 * EnterRecord --
 *
 *	Enters one file record, read at recordPos, into the index; its name
 *	has nameLength bytes.
 */
static void
EnterRecord(CrapvfsArchive *archive, const CrapFileHeader *header, size_t nameLength,
	Tcl_WideInt recordPos, bool version2, Index::PathCursor *cursor)
{
    char name[CRAP_NAME_SIZE + 1];
    memcpy(name, header->name, nameLength);
    name[nameLength] = '\0';
    int newPath;
    CrapvfsFile *file = Index::AddPathToArchive(archive, name, &newPath, cursor);
    if (file == nullptr || !Index::ClaimsEntry(archive, file, newPath)) {
	return;
    }
    file->isdir = 0;
    /* An unknown method stays in the index and fails when the entry is opened. */
    memcpy(file->method, header->method, sizeof(file->method));
    file->timestamp = static_cast<Tcl_WideInt>(
	    CrapFieldNumber(header->mtime, sizeof(header->mtime)));
    file->nByte = static_cast<Tcl_WideInt>(CrapFieldNumber(header->size, sizeof(header->size)));
    file->nByteCompr = static_cast<Tcl_WideInt>(
	    CrapFieldNumber(header->csize, sizeof(header->csize)));
    file->encrypted = header->encrypted == 'E';
    if (header->encrypted == SEALED_FLAG) {
	archive->sealedRecords[file] = *header;
    } else if (!archive->sealedRecords.empty()) {
	archive->sealedRecords.erase(file);
    }
    file->offset = version2 ? static_cast<Tcl_WideInt>(
	    CrapFieldNumber(header->offset, sizeof(header->offset)))
	    : recordPos + CRAP_RECORD_SIZE;
}

/*
 * ReadFully --
 *
 *	Reads up to size bytes, fewer only at the end of the file, without
 *	copying them through the channel's buffers, which must be empty (as
 *	after a seek). Returns the count or -1.
 */
static int
ReadFully(Tcl_Channel chan, char *buf, int size)
{
    int done = 0;
    while (done < size) {
	int got = Tcl_ReadRaw(chan, buf + done, size - done);
	if (got < 0) {
	    return done > 0 ? done : -1;
	}
	if (got == 0) {
	    break;
	}
	done += got;
    }
    return done;
}

/*
 * MountArchive --
 *
 *	Reads the archive's records into the index. A mount stops right after
 *	an entry named "splash.tcl" and returns CRAPVFS_MOUNT_PARTIAL; the
 *	same call again reads the rest of the index.
 *
 *	In the version 2 layout the records stand one after another up to the
 *	central header, so they are read in blocks (a kit's whole list at
 *	once); in the version 1 layout each record is followed by its data,
 *	which is skipped.
 */
static int
MountArchive(Tcl_Interp *interp, Tcl_Channel chan, const char *zArchive,
	const char *zMountPoint)
{
    int isNew;
    Tcl_HashEntry *archiveEntry;
    CrapvfsArchive *archive = Index::RegisterArchive(zArchive, zMountPoint, chan,
	    &archiveEntry, &isNew);
    Tcl_WideInt pos = -1;	/* The next record; -1: none to read. */
    if (!isNew) {
	if (archive->fullyMounted) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(zMountPoint, -1));
	    return TCL_OK;
	}
	pos = archive->lastOffset;
    } else {
	CrapCentralHeader central;
	memset(&central, 0, sizeof(central));
	/* No central header: an empty index, not an error. */
	if (CrapReadCentralHeader(interp, chan, &central) == TCL_OK) {
	    memcpy(archive->version, central.version, sizeof(archive->version));
	    pos = central.fileOffset;
	    if (central.centralOffset > pos) {
		archive->listEnd = central.centralOffset;
		/* Every record, and room for the directories they imply. */
		size_t records = static_cast<size_t>(archive->listEnd - pos) / CRAP_RECORD_SIZE;
		Index::Reserve(records + records / 8);
	    }
	}
    }
    bool version2 = archive->version[1] == '2';

    /* The list goes straight from the file into the block, past Tcl's buffers. */
    std::unique_ptr<char[]> block;
    size_t blockSize = 0;
    size_t blockRecords = 0;	/* Whole records in the block. */
    size_t next = 0;		/* The next of them. */
    Tcl_WideInt chanPos = -1;	/* Where the channel stands, when known. */
    Index::PathCursor cursor;
    while (pos >= 0) {
	if (next == blockRecords) {
	    size_t want = 1;
	    if (version2) {
		want = CRAPVFS_RECORD_BLOCK;
		if (archive->listEnd > pos) {
		    /* The list up to and with the central header, in one read. */
		    Tcl_WideInt left = (archive->listEnd - pos) / CRAP_RECORD_SIZE + 1;
		    want = left < CRAPVFS_RECORD_BLOCK ? static_cast<size_t>(left) : want;
		}
	    }
	    if (want * CRAP_RECORD_SIZE > blockSize) {
		blockSize = want * CRAP_RECORD_SIZE;
		block.reset(new char[blockSize]);
	    }
	    if (chanPos != pos && Tcl_Seek(chan, pos, SEEK_SET) < 0) {
		break;
	    }
	    int got = ReadFully(chan, block.get(), static_cast<int>(want * CRAP_RECORD_SIZE));
	    if (got <= 0) {
		break;
	    }
	    chanPos = pos + got;
	    blockRecords = static_cast<size_t>(got) / CRAP_RECORD_SIZE;
	    next = 0;
	    if (blockRecords == 0) {
		break;
	    }
	}
	const CrapFileHeader *header = reinterpret_cast<const CrapFileHeader *>(
		block.get() + next * CRAP_RECORD_SIZE);
	next++;
	if (CrapRecordKind(reinterpret_cast<const char *>(header)) != CRAP_NEXT_FILE) {
	    break;
	}
	if (next < blockRecords && Index::WorthPrefetching()) {
	    const CrapFileHeader *following = header + 1;
	    Index::PrefetchName(archive, following->name, CrapNameLength(following), &cursor);
	}
	size_t nameLength = CrapNameLength(header);
	EnterRecord(archive, header, nameLength, pos, version2, &cursor);
	pos += CRAP_RECORD_SIZE;
	if (!version2) {
	    Tcl_WideInt storedBytes = static_cast<Tcl_WideInt>(
		    CrapFieldNumber(header->csize, sizeof(header->csize)));
	    if (storedBytes < 0 || storedBytes > INT64_MAX - pos) {
		break;
	    }
	    pos += storedBytes;
	}
	if (!archive->fullyMounted && nameLength == sizeof(splashName) - 1
		&& memcmp(header->name, splashName, sizeof(splashName) - 1) == 0) {
	    archive->lastOffset = pos;
	    return CRAPVFS_MOUNT_PARTIAL;
	}
    }
    archive->fullyMounted = 1;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(zMountPoint, -1));
    Tcl_FSMountsChanged(&Index::filesystem);
    return TCL_OK;
}

/*
 * Crapvfs_Unmount --
 *
 *	Unmounts every archive whose mount point, taken as a glob pattern,
 *	matches zMountPoint.
 */
extern "C" int
Crapvfs_Unmount(Tcl_Interp *interp, const char *zMountPoint)
{
    return Index::Unmount(interp, zMountPoint);
}

/* ---- The channel of one entry. ---- */

static const Tcl_ChannelType channelType = MemberChannelType("crapvfs");

/*
 * SealedStage --
 *
 *	A sealed entry's plaintext over its stored bytes: the reader finds and
 *	authenticates the chunk of any position itself, so a seek only notes
 *	the position.
 */
class SealedStage final : public MemberStage {
public:
    SealedStage(std::unique_ptr<MemberStage> below, std::unique_ptr<SealedReader> reader)
	: below_(std::move(below)), reader_(std::move(reader)) {}

    /* Opens the first chunk: a changed size or name shows at open. */
    bool Check(int *errorCodePtr) {
	return reader_->Check(Source(), errorCodePtr);
    }

    int Read(unsigned char *buf, int count, int *errorCodePtr) override {
	int got = reader_->Read(Source(), position_, buf, count, errorCodePtr);
	if (got > 0) {
	    position_ += got;
	}
	return got;
    }

    bool SeekTo(Tcl_WideInt position, int *) override {
	position_ = position;
	return true;
    }

private:
    /* The stored bytes at an offset, for the reader. */
    SealedSource Source() {
	return [this](Tcl_WideInt offset, unsigned char *buf, int count, int *errorCodePtr) {
	    return below_->SeekTo(offset, errorCodePtr) ? below_->Read(buf, count, errorCodePtr)
		    : -1;
	};
    }

    std::unique_ptr<MemberStage> below_; /* The entry's stored bytes. */
    std::unique_ptr<SealedReader> reader_; /* Key, nonce and the current chunk. */
    Tcl_WideInt position_ = 0;	/* Next plaintext byte delivered. */
};

/*
 * OpenFileChannel --
 *
 *	Opens the entry's archive anew and makes a read-only member channel
 *	over the entry, decrypting it when it is encrypted and a password is
 *	set. Opening for writing fails with EROFS.
 */
static Tcl_Channel
OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode, int)
{
    CrapvfsFile *file = Index::OpenableRecord(interp, pathPtr, mode);
    if (file == nullptr) {
	return nullptr;
    }
    if (file->offset < 0) {
	LarkspurSetError(interp, "CRAP", "BADOFFSET", "bad offset of archive entry");
	return nullptr;
    }
    const CrapMethod *method = CrapMethodByCode(file->method);
    if (method == nullptr) {
	CrapMethodError(interp, file->method);
	Tcl_SetErrno(EIO);
	return nullptr;
    }
    auto sealedRecord = file->pArchive->sealedRecords.find(file);
    if (sealedRecord != file->pArchive->sealedRecords.end()) {
	SealedKeyPtr key = SealedKeyForArchive(Tcl_GetString(file->pArchive->zName));
	std::string why = "entry is sealed and its archive is locked";
	int errorCode = 0;
	std::unique_ptr<SealedReader> reader;
	if (key) {
	    reader = SealedReader::Open(key, sealedRecord->second, file->nByteCompr, &why);
	}
	std::unique_ptr<SealedStage> sealed;
	if (reader) {
	    std::unique_ptr<MemberStage> stored = Index::StoredBytes(interp, file->pArchive,
		    file->offset, file->nByteCompr);
	    if (!stored) {
		return nullptr;
	    }
	    sealed.reset(new SealedStage(std::move(stored), std::move(reader)));
	    if (!sealed->Check(&errorCode)) {
		/* Its chunks hold the record's size and name: a changed one shows here. */
		sealed.reset();
		why = "sealed entry fails authentication";
	    }
	}
	if (!sealed) {
	    if (interp) {
		Tcl_SetObjResult(interp, Tcl_NewStringObj(why.c_str(), -1));
		Tcl_SetErrorCode(interp, "LARKSPUR", "SEALED", key ? "DAMAGED" : "LOCKED",
			nullptr);
	    }
	    Tcl_SetErrno(key ? EIO : EACCES);
	    return nullptr;
	}
	return MemberChannelCreate(interp, {&channelType, file, method->decoder, file->nByte},
		std::move(sealed));
    }
    /*
     * A stored entry reads as long as its size says, whatever its stored
     * count (a damaged record), up to the archive's end.
     */
    Tcl_WideInt storedSize = method == &CrapStoredMethod() ? file->nByte : file->nByteCompr;
    std::unique_ptr<MemberStage> stored = Index::StoredBytes(interp, file->pArchive,
	    file->offset, storedSize);
    if (!stored) {
	return nullptr;
    }
    if (file->encrypted && passwordObj) {
	stored = MemberRc4Stage(std::move(stored), passwordObj);
    }
    return MemberChannelCreate(interp, {&channelType, file, method->decoder, file->nByte},
	    std::move(stored));
}

/* The "-method" attribute. */
Tcl_Obj *
CrapvfsFile::OwnAttr() const
{
    std::string label = CrapMethodLabel(method);
    return Tcl_NewStringObj(label.data(), static_cast<int>(label.size()));
}

/* ---- Commands. ---- */

/*
 * SetPasswordObjCmd --
 *
 *	Sets the process password for channels opened from now on; an empty
 *	one clears it. The password is kept only as the key.
 */
static int
SetPasswordObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "password");
	return TCL_ERROR;
    }
    if (passwordObj) {
	Tcl_DecrRefCount(passwordObj);
	passwordObj = nullptr;
    }
    int length;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(objv[1], &length);
    if (length > 0) {
	passwordObj = Tcl_NewByteArrayObj(bytes, length);
	Tcl_IncrRefCount(passwordObj);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

extern "C" int
Crapvfs_SafeInit(Tcl_Interp *interp)
{
    return Index::SafeInit(interp);
}

extern "C" int
Crapvfs_Init(Tcl_Interp *interp)
{
    if (Index::Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "crapvfs::setPassword", SetPasswordObjCmd,
	    nullptr, nullptr);
    SealedKit_Init(interp);
    static const struct { const char *element; int value; } infoValues[] = {
	{"maxFilename", CRAP_NAME_SIZE},
	{"fileHeaderSize", CRAP_RECORD_SIZE},
	{"centralHeaderSize", CRAP_RECORD_SIZE},
    };
    for (const auto &item : infoValues) {
	Tcl_SetVar2Ex(interp, "::crapvfs::info", item.element,
		Tcl_NewIntObj(item.value), TCL_GLOBAL_ONLY);
    }
    Tcl_SetVar2Ex(interp, "::crapvfs::info", "methods", CrapMethodNames(), TCL_GLOBAL_ONLY);
    return TCL_OK;
}
