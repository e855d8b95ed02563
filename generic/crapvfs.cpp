/*
 * crapvfs.cpp --
 *
 *	CRAP archives mounted as read-only directories: the mount table and
 *	index, the channel that decrypts and decompresses one entry, the
 *	filesystem callbacks and the crapvfs commands.
 */
#include "larkspur.h"

#include "crap.h"
#include "LZMADecode.h"
#include "rc4.h"
#include "tclutil.h"
#include "vfsindex.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct CrapvfsArchive : VfsArchiveBase {
    int fullyMounted = 0;	/* 1 once the whole record list has been read. */
    Tcl_WideInt lastOffset = 0;	/* Where the list goes on after a first phase. */
    char version[2] = {0, 0};	/* The central header's version field as read. */
    Tcl_WideInt listEnd = 0;	/* The central header past the record list, 0
				 * when the list's end is not known. */
};

struct CrapvfsFile : VfsFileBase<CrapvfsFile, CrapvfsArchive> {
    Tcl_WideInt offset = 0;	/* First stored byte in the archive file. */
    Tcl_WideInt nByte = 0;	/* Uncompressed size. */
    Tcl_WideInt nByteCompr = 0;	/* Stored bytes. */
    int timestamp = 0;		/* POSIX seconds; 0 for directories. */
    uint8_t method = CRAP_METHOD_STORED; /* Stored, raw deflate or LZMA. */
    uint8_t encrypted = 0;	/* 1 when the stored bytes are RC4-encrypted. */

    void ResetEntry() {
	method = CRAP_METHOD_STORED;
	timestamp = 0;
	offset = nByte = nByteCompr = 0;
	encrypted = 0;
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
    static constexpr VfsKind kind = {"crapvfs", "CRAP", "?filename? ?mountPoint?", "-method",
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

/* Records read at once in the version 2 layout: 1 MiB. */
#define CRAPVFS_RECORD_BLOCK 4096

/*
 * EnterRecord --
 *
 *	Enters one file record, read at recordPos, into the index.
 */
static void
EnterRecord(CrapvfsArchive *archive, const CrapFileHeader *header, Tcl_WideInt recordPos,
	bool version2, Index::PathCursor *cursor)
{
    char name[CRAP_NAME_SIZE + 1];
    size_t nameLength = CrapNameLength(header);
    memcpy(name, header->name, nameLength);
    name[nameLength] = '\0';
    int newPath;
    CrapvfsFile *file = Index::AddPathToArchive(archive, name, &newPath, cursor);
    if (file == nullptr || !Index::ClaimsEntry(archive, file, newPath)) {
	return;
    }
    file->isdir = 0;
    file->method = static_cast<uint8_t>(CrapMethodOf(header));
    file->timestamp = static_cast<int>(static_cast<uint32_t>(
	    CrapFieldNumber(header->mtime, sizeof(header->mtime))));
    file->nByte = static_cast<Tcl_WideInt>(CrapFieldNumber(header->size, sizeof(header->size)));
    file->nByteCompr = static_cast<Tcl_WideInt>(
	    CrapFieldNumber(header->csize, sizeof(header->csize)));
    file->encrypted = header->encrypted == 'E';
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
    CrapvfsArchive *archive = Index::RegisterArchive(zArchive, zMountPoint,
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
	if (next < blockRecords) {
	    const CrapFileHeader *following = header + 1;
	    Index::PrefetchName(archive, following->name, CrapNameLength(following), &cursor);
	}
	EnterRecord(archive, header, pos, version2, &cursor);
	pos += CRAP_RECORD_SIZE;
	if (!version2) {
	    Tcl_WideInt storedBytes = static_cast<Tcl_WideInt>(
		    CrapFieldNumber(header->csize, sizeof(header->csize)));
	    if (storedBytes < 0 || storedBytes > INT64_MAX - pos) {
		break;
	    }
	    pos += storedBytes;
	}
	if (!archive->fullyMounted && CrapNameLength(header) == sizeof(splashName) - 1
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

#define CRAPVFS_BUFFER_SIZE 16384	/* Compressed input block. */
#define CRAPVFS_SKIP_SIZE 65536		/* Scratch for decoding forward over a seek. */

struct CrapvfsChannelInfo {
    Tcl_WideInt nData;		/* Stored bytes of the entry; fixed. */
    Tcl_WideInt nByte;		/* Uncompressed bytes not yet delivered. */
    Tcl_WideInt nByteCompr;	/* Stored bytes not yet read (compressed methods). */
    Tcl_WideInt readSoFar;	/* Uncompressed bytes delivered: the position. */
    Tcl_WideInt startOfData;	/* First stored byte in the archive file. */
    int method;			/* Stored, raw deflate or LZMA. */
    int encrypted;		/* The record's flag. */
    Tcl_Channel chan;		/* The archive file; none after the exit handler. */
    unsigned char *zBuf;	/* Compressed input block (Tcl_Alloc); none if stored. */
    z_stream zlibStream;	/* Inflate state (raw deflate). */
    lzma_stream lzmaStream;	/* LZMA decoder state. */
    RC4_CTX ctx;		/* Keystream of an encrypted entry. */
    Tcl_Obj *password;		/* Key taken at open (one reference); none: no decryption. */
    unsigned char *skipBuf;	/* Scratch for forward seeks (Tcl_Alloc), made on demand. */
    Tcl_WideInt wanted;		/* Position a seek asked for that the next read
				 * decodes to (compressed methods); -1: none. */
};

/*
 * StartDecoder --
 *
 *	Prepares the decompressor for the entry's first stored byte.
 */
static int
StartDecoder(CrapvfsChannelInfo *info)
{
    if (info->method == CRAP_METHOD_DEFLATE) {
	return VfsStartInflate(&info->zlibStream, info->zBuf);
    }
    if (info->method == CRAP_METHOD_LZMA) {
	lzmaInit(&info->lzmaStream);
	info->lzmaStream.stopWhenFull = 1;
	/* No distance reaches back further than the entry's own size. */
	Tcl_WideInt cap = info->nByte + info->readSoFar;
	info->lzmaStream.dictionaryCap = cap > UINT32_MAX ? 0
		: static_cast<uint32_t>(cap < LZMA_DICTIONARY_FLOOR ? LZMA_DICTIONARY_FLOOR : cap);
    }
    return TCL_OK;
}

static void
EndDecoder(CrapvfsChannelInfo *info)
{
    if (info->method == CRAP_METHOD_DEFLATE) {
	inflateEnd(&info->zlibStream);
    } else if (info->method == CRAP_METHOD_LZMA) {
	lzmaEnd(&info->lzmaStream);
    }
}

static void
KeyStream(CrapvfsChannelInfo *info)
{
    if (info->password) {
	rc4_init(info->password, &info->ctx);
    }
}

/*
 * RefillInput --
 *
 *	Reads the next block of stored bytes into zBuf and decrypts it.
 *	Returns the count (0 once the stored bytes are used up) or -1 with
 *	the archive channel's error.
 */
static int
RefillInput(CrapvfsChannelInfo *info, int *errorCodePtr)
{
    Tcl_WideInt want = info->nByteCompr < CRAPVFS_BUFFER_SIZE ? info->nByteCompr
	    : CRAPVFS_BUFFER_SIZE;
    if (want <= 0) {
	return 0;
    }
    int got = Tcl_Read(info->chan, reinterpret_cast<char *>(info->zBuf),
	    static_cast<int>(want));
    if (got < 0) {
	*errorCodePtr = Tcl_GetErrno();
	return -1;
    }
    if (info->password) {
	rc4_crypt(&info->ctx, info->zBuf, got);
    }
    info->nByteCompr -= got;
    return got;
}

/*
 * ReadEntry --
 *
 *	Delivers up to toRead bytes of the entry from the current position.
 *	Returns the count, 0 at the end, or -1 with a POSIX error code.
 */
static int
ReadEntry(CrapvfsChannelInfo *info, char *buf, int toRead, int *errorCodePtr)
{
    *errorCodePtr = 0;
    if (info->chan == nullptr) {
	*errorCodePtr = EBADF;
	return -1;
    }
    if (toRead > info->nByte) {
	toRead = static_cast<int>(info->nByte);
    }
    if (toRead <= 0) {
	return 0;
    }

    if (info->method == CRAP_METHOD_STORED) {
	int got = Tcl_Read(info->chan, buf, toRead);
	if (got < 0) {
	    *errorCodePtr = Tcl_GetErrno();
	    return -1;
	}
	if (got == 0) {
	    /* The archive ends before the entry: an error, as for LZMA, not an early end. */
	    *errorCodePtr = EBADF;
	    return -1;
	}
	if (info->password) {
	    rc4_crypt(&info->ctx, reinterpret_cast<unsigned char *>(buf), got);
	}
	toRead = got;
    } else if (info->method == CRAP_METHOD_DEFLATE) {
	int status = VfsInflate(&info->zlibStream, buf, toRead, [&] {
	    int got = RefillInput(info, errorCodePtr);
	    info->zlibStream.next_in = info->zBuf;
	    info->zlibStream.avail_in = static_cast<uInt>(got < 0 ? 0 : got);
	    return got >= 0;
	});
	if (status != Z_OK) {
	    /* Damaged or short data: zlib's status as errno would read "Unknown error". */
	    if (status != VFS_INFLATE_READ_FAILED) {
		*errorCodePtr = EIO;
	    }
	    return -1;
	}
    } else {
	lzma_stream *stream = &info->lzmaStream;
	stream->next_out = reinterpret_cast<LByte *>(buf);
	stream->avail_out = static_cast<uint32_t>(toRead);
	while (stream->avail_out > 0) {
	    bool exhausted = false;
	    if (stream->avail_in == 0) {
		int got = RefillInput(info, errorCodePtr);
		if (got < 0) {
		    return -1;
		}
		stream->next_in = info->zBuf;
		stream->avail_in = static_cast<uint32_t>(got);
		exhausted = got == 0;
	    }
	    uint32_t roomBefore = stream->avail_out;
	    int status = lzmaDecode(stream);
	    if (status != 0 || (exhausted && stream->avail_out == roomBefore)) {
		/* An error, the end marker before the entry's size, or no bytes left. */
		*errorCodePtr = EBADF;
		return -1;
	    }
	}
    }
    info->nByte -= toRead;
    info->readSoFar += toRead;
    return toRead;
}

/*
 * RestartEntry --
 *
 *	Goes back to the entry's first byte: decoder, keystream and counters
 *	as at open.
 */
static int
RestartEntry(CrapvfsChannelInfo *info)
{
    EndDecoder(info);
    info->nByte += info->readSoFar;
    info->readSoFar = 0;
    info->nByteCompr = info->nData;
    if (Tcl_Seek(info->chan, info->startOfData, SEEK_SET) < 0
	    || StartDecoder(info) != TCL_OK) {
	return TCL_ERROR;
    }
    KeyStream(info);
    return TCL_OK;
}

/*
 * DriverSeek --
 *
 *	Stored entries move the archive channel (and keep the keystream in
 *	step); compressed entries note the position, which the next read
 *	decodes to.
 */
static int
DriverSeek(ClientData instanceData, long offset, int mode, int *errorCodePtr)
{
    CrapvfsChannelInfo *info = static_cast<CrapvfsChannelInfo *>(instanceData);
    *errorCodePtr = 0;
    Tcl_WideInt size = info->readSoFar + info->nByte;
    Tcl_WideInt position = info->wanted >= 0 ? info->wanted : info->readSoFar;
    Tcl_WideInt target = offset;
    if (mode == SEEK_CUR) {
	target += position;
    } else if (mode == SEEK_END) {
	target += size;
    }
    if (info->chan == nullptr || target < 0 || target > size || target > INT_MAX) {
	*errorCodePtr = EINVAL;
	return -1;
    }
    if (target == position) {
	return static_cast<int>(target);
    }

    if (info->method == CRAP_METHOD_STORED) {
	/*
	 * Bytes past the archive's end do not exist, and with a damaged size
	 * re-aligning the keystream there could cost gigabytes of RC4.
	 */
	Tcl_WideInt here = Tcl_Tell(info->chan);
	Tcl_WideInt archiveEnd = Tcl_Seek(info->chan, 0, SEEK_END);
	if (here < 0 || archiveEnd < 0 || info->startOfData + target > archiveEnd
		|| Tcl_Seek(info->chan, info->startOfData + target, SEEK_SET) < 0) {
	    if (here >= 0) {
		Tcl_Seek(info->chan, here, SEEK_SET);
	    }
	    *errorCodePtr = EINVAL;
	    return -1;
	}
	if (info->password) {
	    if (target < info->readSoFar) {
		KeyStream(info);
		rc4_skip(&info->ctx, target);
	    } else {
		rc4_skip(&info->ctx, target - info->readSoFar);
	    }
	}
	info->readSoFar = target;
	info->nByte = size - target;
	return static_cast<int>(target);
    }

    /* Decoding waits for the next read: seeks that follow each other cost nothing. */
    info->wanted = target == info->readSoFar ? -1 : target;
    return static_cast<int>(target);
}

/*
 * CatchUp --
 *
 *	Decodes to the position a seek asked for: onward from the current
 *	position, or from the entry's start when it lies behind.
 */
static int
CatchUp(CrapvfsChannelInfo *info, int *errorCodePtr)
{
    Tcl_WideInt target = info->wanted;
    if (target < info->readSoFar && RestartEntry(info) != TCL_OK) {
	*errorCodePtr = EIO;
	return TCL_ERROR;
    }
    if (info->skipBuf == nullptr) {
	info->skipBuf = reinterpret_cast<unsigned char *>(Tcl_Alloc(CRAPVFS_SKIP_SIZE));
    }
    while (info->readSoFar < target) {
	Tcl_WideInt step = target - info->readSoFar;
	if (step > CRAPVFS_SKIP_SIZE) {
	    step = CRAPVFS_SKIP_SIZE;
	}
	if (ReadEntry(info, reinterpret_cast<char *>(info->skipBuf),
		static_cast<int>(step), errorCodePtr) <= 0) {
	    if (*errorCodePtr == 0) {
		*errorCodePtr = EIO;
	    }
	    return TCL_ERROR;
	}
    }
    info->wanted = -1;
    return TCL_OK;
}

static int
DriverInput(ClientData instanceData, char *buf, int toRead, int *errorCodePtr)
{
    CrapvfsChannelInfo *info = static_cast<CrapvfsChannelInfo *>(instanceData);
    if (info->wanted >= 0 && CatchUp(info, errorCodePtr) != TCL_OK) {
	return -1;
    }
    return ReadEntry(info, buf, toRead, errorCodePtr);
}

static int
DriverClose(ClientData instanceData, Tcl_Interp *interp)
{
    CrapvfsChannelInfo *info = static_cast<CrapvfsChannelInfo *>(instanceData);
    EndDecoder(info);
    if (info->zBuf) {
	Tcl_Free(reinterpret_cast<char *>(info->zBuf));
    }
    if (info->skipBuf) {
	Tcl_Free(reinterpret_cast<char *>(info->skipBuf));
    }
    if (info->password) {
	Tcl_DecrRefCount(info->password);
    }
    VfsCloseArchive(info, interp);
    delete info;
    return 0;
}

static const Tcl_ChannelType vfsChannelType =
	VfsChannelType("crapvfs", DriverClose, DriverInput, DriverSeek);

/*
 * OpenFileChannel --
 *
 *	Opens the entry's archive anew and makes a read-only channel over the
 *	entry, whatever mode was asked for.
 */
static Tcl_Channel
OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int, int)
{
    CrapvfsFile *file = Index::FromPath(pathPtr);
    if (file == nullptr) {
	return nullptr;
    }
    ChannelRef archiveChan(CrapOpen(interp, Tcl_GetString(file->pArchive->zName), "r"));
    if (!archiveChan) {
	return nullptr;
    }
    if (Tcl_Seek(archiveChan.get(), file->offset, SEEK_SET) < 0) {
	if (interp) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("bad offset of archive entry", -1));
	}
	return nullptr;
    }
    /* Fewer, larger reads of the archive; one buffer per open entry. */
    Tcl_SetChannelBufferSize(archiveChan.get(), CRAPVFS_BUFFER_SIZE);

    std::unique_ptr<CrapvfsChannelInfo> info(new CrapvfsChannelInfo());
    info->method = file->method;
    info->encrypted = file->encrypted;
    info->nByte = file->nByte;
    info->nData = info->nByteCompr = file->nByteCompr;
    info->readSoFar = 0;
    info->wanted = -1;
    info->startOfData = Tcl_Tell(archiveChan.get());
    if (info->encrypted && passwordObj) {
	info->password = passwordObj;
	Tcl_IncrRefCount(info->password);
	KeyStream(info.get());
    }
    if (info->method != CRAP_METHOD_STORED) {
	info->zBuf = reinterpret_cast<unsigned char *>(Tcl_Alloc(CRAPVFS_BUFFER_SIZE));
    }
    if (StartDecoder(info.get()) != TCL_OK) {
	if (info->zBuf) {
	    Tcl_Free(reinterpret_cast<char *>(info->zBuf));
	}
	if (info->password) {
	    Tcl_DecrRefCount(info->password);
	}
	if (interp) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot start the decompressor", -1));
	}
	return nullptr;
    }
    return VfsCreateChannel(&vfsChannelType, file, std::move(info), archiveChan);
}

/* The "-method" attribute. */
Tcl_Obj *
CrapvfsFile::OwnAttr() const
{
    static const char *const methodNames[] = {"none", "zlib", "lzma"};
    return Tcl_NewStringObj(method <= 2 ? methodNames[method] : "unknown", -1);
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
    static const struct { const char *element; int value; } infoValues[] = {
	{"maxFilename", CRAP_NAME_SIZE},
	{"fileHeaderSize", CRAP_RECORD_SIZE},
	{"centralHeaderSize", CRAP_RECORD_SIZE},
    };
    for (const auto &item : infoValues) {
	Tcl_SetVar2Ex(interp, "::crapvfs::info", item.element,
		Tcl_NewIntObj(item.value), TCL_GLOBAL_ONLY);
    }
    return TCL_OK;
}
