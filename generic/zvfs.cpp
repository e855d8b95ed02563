/*
 * zvfs.cpp --
 *
 *	ZIP archives mounted as read-only directories: the mount that reads
 *	an archive's central directory into the shared index, the channel
 *	that delivers one stored or deflated member, the filesystem callbacks
 *	particular to ZIP members and the zvfs commands.
 */
#include "larkspur.h"

#include "crap.h"
#include "memberchannel.h"
#include "tclutil.h"
#include "vfsindex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ZvfsArchive : VfsArchiveBase {
};

struct ZvfsFile : VfsFileBase<ZvfsFile, ZvfsArchive> {
    uint32_t iOffset = 0;	/* Local header's position in the archive file;
				 * 0 for implied directories and mount points. */
    uint32_t nByte = 0;		/* Uncompressed size (central directory). */
    uint32_t nByteCompr = 0;	/* Compressed size (central directory). */
    Tcl_WideInt timestamp = 0;	/* POSIX seconds; 0 for implied directories. */
    uint32_t iCRC = 0;		/* CRC-32 from the central directory; reported only. */

    void ResetEntry() {
	iOffset = nByte = nByteCompr = iCRC = 0;
	timestamp = 0;
    }
    /* "-crc", unsigned as [zlib crc32] gives it. */
    Tcl_Obj *OwnAttr() const { return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(iCRC)); }
    uint32_t ReportedOffset() const { return iOffset; }
};

static int MountArchive(Tcl_Interp *interp, Tcl_Channel chan, const char *zArchive,
	const char *zMountPoint);
static Tcl_Channel OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode,
	int permissions);

struct ZvfsTraits {
    using File = ZvfsFile;
    static constexpr VfsKind kind = {"zvfs", "zip", "ZIP", "?zipFile? ?mountPoint?", "-crc",
	    Zvfs_Init, MountArchive, OpenFileChannel};
};

using Index = VfsIndex<ZvfsTraits>;

/* ---- ZIP records: every number little-endian, offsets within the record. ---- */

/* End of central directory record, the last 22 bytes of the archive. */
enum ZipEndField : size_t {
    END_SIGNATURE = 0,		/* 4: "PK\5\6" */
    END_ENTRIES = 8,		/* 2: entries on this disk */
    END_DIRECTORY_SIZE = 12,	/* 4: bytes of the central directory */
    END_DIRECTORY_OFFSET = 16,	/* 4: its offset as the writer saw it */
    END_SIZE = 22
};

/* ZIP64 end locator, right before the end record when there is a ZIP64 end record. */
enum Zip64LocatorField : size_t {
    LOCATOR_SIGNATURE = 0,	/* 4: "PK\6\7" */
    LOCATOR_SIZE = 20
};

/* ZIP64 end record, right before its locator (no extensible data follows it). */
enum Zip64EndField : size_t {
    END64_SIGNATURE = 0,	/* 4: "PK\6\6" */
    END64_ENTRIES = 24,		/* 8: entries on this disk */
    END64_DIRECTORY_SIZE = 40,	/* 8 */
    END64_DIRECTORY_OFFSET = 48, /* 8 */
    END64_SIZE = 56
};

/* Central file header: fixed part, then name, extra field and comment. */
enum ZipCentralField : size_t {
    CENTRAL_SIGNATURE = 0,	/* 4: "PK\1\2" */
    CENTRAL_FLAGS = 8,		/* 2: bit 11 = name in UTF-8 */
    CENTRAL_TIME = 12,		/* 2: DOS time; with the date: one 32-bit key */
    CENTRAL_DATE = 14,		/* 2: DOS date */
    CENTRAL_CRC = 16,		/* 4 */
    CENTRAL_COMPRESSED = 20,	/* 4 */
    CENTRAL_UNCOMPRESSED = 24,	/* 4 */
    CENTRAL_NAME_LENGTH = 28,	/* 2 */
    CENTRAL_EXTRA_LENGTH = 30,	/* 2 */
    CENTRAL_COMMENT_LENGTH = 32, /* 2 */
    CENTRAL_LOCAL_OFFSET = 42,	/* 4: local header, from where the writer started */
    CENTRAL_SIZE = 46
};

/* Local file header in front of each member's data. */
enum ZipLocalField : size_t {
    LOCAL_SIGNATURE = 0,	/* 4: "PK\3\4" */
    LOCAL_FLAGS = 6,		/* 2: bit 0 = encrypted */
    LOCAL_METHOD = 8,		/* 2 */
    LOCAL_NAME_LENGTH = 26,	/* 2 */
    LOCAL_EXTRA_LENGTH = 28,	/* 2 */
    LOCAL_SIZE = 30
};

static const unsigned char endSignature[4] = {0x50, 0x4B, 0x05, 0x06};
static const unsigned char locatorSignature[4] = {0x50, 0x4B, 0x06, 0x07};
static const unsigned char end64Signature[4] = {0x50, 0x4B, 0x06, 0x06};
static const unsigned char centralSignature[4] = {0x50, 0x4B, 0x01, 0x02};
static const unsigned char localSignature[4] = {0x50, 0x4B, 0x03, 0x04};

#define ZIP_FLAG_ENCRYPTED 0x0001
#define ZIP_FLAG_UTF8 0x0800
#define ZIP_METHOD_STORED 0
#define ZIP_METHOD_DEFLATE 8

static const char badEndMessage[] = "bad end of central directory record";
static const char badCentralMessage[] = "bad central file record";

static uint32_t
Le16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

static uint32_t
Le32(const unsigned char *p)
{
    return Le16(p) | Le16(p + 2) << 16;
}

static uint64_t
Le64(const unsigned char *p)
{
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

/* Sets a ZIP format error: the message and a LARKSPUR ZIP error code. */
static void
FormatError(Tcl_Interp *interp, const char *code, const char *message)
{
    LarkspurSetError(interp, "ZIP", code, message);
}

/*
 * ReadExactly --
 *
 *	Reads size bytes at pos. False when the position cannot be reached or
 *	the file ends first.
 */
static bool
ReadExactly(Tcl_Channel chan, Tcl_WideInt pos, unsigned char *buf, size_t size)
{
    if (pos < 0 || Tcl_Seek(chan, pos, SEEK_SET) < 0) {
	return false;
    }
    /* Blocks keep each count within an int however large the directory. */
    const size_t block = 1 << 20;
    for (size_t done = 0; done < size;) {
	int want = static_cast<int>(size - done < block ? size - done : block);
	if (Tcl_Read(chan, reinterpret_cast<char *>(buf + done), want) != want) {
	    return false;
	}
	done += want;
    }
    return true;
}

/*
 * DosTimeDate --
 *
 *	POSIX seconds of a DOS date and time read as local time; whether
 *	daylight saving applies is decided for that date, not for today.
 */
static time_t
DosTimeDate(int dosDate, int dosTime)
{
    struct tm broken;
    memset(&broken, 0, sizeof(broken));
    broken.tm_year = ((dosDate >> 9) & 0x7f) + 80;
    broken.tm_mon = ((dosDate >> 5) & 0x0f) - 1;
    broken.tm_mday = dosDate & 0x1f;
    broken.tm_hour = (dosTime >> 11) & 0x1f;
    broken.tm_min = (dosTime >> 5) & 0x3f;
    broken.tm_sec = (dosTime & 0x1f) * 2;
    broken.tm_isdst = -1;
    return mktime(&broken);
}

/* Where the central directory lies, from the end record(s). */
struct CentralDirectory {
    Tcl_WideInt start = 0;	/* Position of the first central file header. */
    Tcl_WideInt size = 0;	/* Bytes of the directory. */
    uint64_t entries = 0;	/* Central file headers it holds. */
    Tcl_WideInt shift = 0;	/* Bytes in front of the archive proper (a
				 * self-extracting stub) that the stored
				 * offsets do not count. */
};

/*
 * FindCentralDirectory --
 *
 *	Reads the end record, which must be the last 22 bytes of the file, and
 *	the ZIP64 end record when a locator stands in front of it. Returns the
 *	message of a damaged end, or nullptr.
 */
static const char *
FindCentralDirectory(Tcl_Channel chan, CentralDirectory *dir)
{
    Tcl_WideInt endPos = Tcl_Seek(chan, -static_cast<Tcl_WideInt>(END_SIZE), SEEK_END);
    unsigned char end[END_SIZE];
    if (endPos < 0 || !ReadExactly(chan, endPos, end, sizeof(end))
	    || memcmp(end + END_SIGNATURE, endSignature, 4) != 0) {
	return badEndMessage;
    }
    Tcl_WideInt directoryEnd = endPos;
    dir->entries = Le16(end + END_ENTRIES);
    dir->size = Le32(end + END_DIRECTORY_SIZE);
    Tcl_WideInt storedOffset = Le32(end + END_DIRECTORY_OFFSET);

    /* More than 65535 members: the counts live in the ZIP64 end record. */
    unsigned char locator[LOCATOR_SIZE];
    Tcl_WideInt locatorPos = endPos - LOCATOR_SIZE;
    if (locatorPos >= 0 && ReadExactly(chan, locatorPos, locator, sizeof(locator))
	    && memcmp(locator + LOCATOR_SIGNATURE, locatorSignature, 4) == 0) {
	unsigned char end64[END64_SIZE];
	Tcl_WideInt end64Pos = locatorPos - END64_SIZE;
	if (!ReadExactly(chan, end64Pos, end64, sizeof(end64))
		|| memcmp(end64 + END64_SIGNATURE, end64Signature, 4) != 0) {
	    return badEndMessage;
	}
	uint64_t size = Le64(end64 + END64_DIRECTORY_SIZE);
	uint64_t offset = Le64(end64 + END64_DIRECTORY_OFFSET);
	if (size > static_cast<uint64_t>(end64Pos) || offset > static_cast<uint64_t>(end64Pos)) {
	    return badCentralMessage;
	}
	directoryEnd = end64Pos;
	dir->entries = Le64(end64 + END64_ENTRIES);
	dir->size = static_cast<Tcl_WideInt>(size);
	storedOffset = static_cast<Tcl_WideInt>(offset);
    }
    dir->start = directoryEnd - dir->size;
    if (dir->start < 0) {
	return badCentralMessage;
    }
    dir->shift = dir->start > storedOffset ? dir->start - storedOffset : 0;
    return nullptr;
}

/*
 * MemberName --
 *
 *	A member name in Tcl's internal form: UTF-8 when the writer flagged
 *	it so, else one character per byte (ISO 8859-1).
 */
static std::string
MemberName(const unsigned char *bytes, size_t length, bool utf8)
{
    std::string name;
    if (utf8) {
	Tcl_DString converted;
	Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
	Tcl_ExternalToUtfDString(encoding, reinterpret_cast<const char *>(bytes),
		static_cast<int>(length), &converted);
	name.assign(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted));
	Tcl_DStringFree(&converted);
	Tcl_FreeEncoding(encoding);
	return name;
    }
    name.reserve(length);
    for (size_t i = 0; i < length; i++) {
	unsigned char c = bytes[i];
	if (c != 0 && c < 0x80) {
	    name.push_back(static_cast<char>(c));
	} else {
	    /* Two-byte form; NUL too, as Tcl keeps it inside strings. */
	    name.push_back(static_cast<char>(0xC0 | (c >> 6)));
	    name.push_back(static_cast<char>(0x80 | (c & 0x3F)));
	}
    }
    return name;
}

/*
 * IndexCentralDirectory --
 *
 *	Enters every central file header of the directory bytes into the
 *	index. Returns false at a header that lacks its signature or does not
 *	fit in the directory.
 */
static bool
IndexCentralDirectory(ZvfsArchive *archive, const std::vector<unsigned char> &directory,
	const CentralDirectory &dir)
{
    /* mktime looks at the zone file on every call; members share few times. */
    std::unordered_map<uint32_t, Tcl_WideInt> times;
    size_t pos = 0;
    Index::PathCursor cursor;
    for (uint64_t n = 0; n < dir.entries; n++) {
	if (directory.size() - pos < CENTRAL_SIZE) {
	    return false;
	}
	const unsigned char *header = directory.data() + pos;
	if (memcmp(header + CENTRAL_SIGNATURE, centralSignature, 4) != 0) {
	    return false;
	}
	size_t nameLength = Le16(header + CENTRAL_NAME_LENGTH);
	size_t recordSize = CENTRAL_SIZE + nameLength + Le16(header + CENTRAL_EXTRA_LENGTH)
		+ Le16(header + CENTRAL_COMMENT_LENGTH);
	if (directory.size() - pos < recordSize) {
	    return false;
	}
	pos += recordSize;

	int isdir = nameLength > 0 && header[CENTRAL_SIZE + nameLength - 1] == '/';
	std::string name = MemberName(header + CENTRAL_SIZE, nameLength - isdir,
		(Le16(header + CENTRAL_FLAGS) & ZIP_FLAG_UTF8) != 0);
	Tcl_WideInt localOffset = Le32(header + CENTRAL_LOCAL_OFFSET) + dir.shift;
	if (localOffset > UINT32_MAX) {
	    return false;
	}
	int newPath;
	ZvfsFile *file = Index::AddPathToArchive(archive, name.c_str(), &newPath, &cursor);
	if (file == nullptr || !Index::ClaimsEntry(archive, file, newPath, isdir)) {
	    continue;
	}
	file->isdir = isdir;
	file->iOffset = static_cast<uint32_t>(localOffset);
	uint32_t dosTime = Le32(header + CENTRAL_TIME);
	auto known = times.find(dosTime);
	if (known == times.end()) {
	    known = times.emplace(dosTime, static_cast<Tcl_WideInt>(
		    DosTimeDate(dosTime >> 16, dosTime & 0xFFFF))).first;
	}
	file->timestamp = known->second;
	file->iCRC = Le32(header + CENTRAL_CRC);
	file->nByteCompr = Le32(header + CENTRAL_COMPRESSED);
	file->nByte = Le32(header + CENTRAL_UNCOMPRESSED);
    }
    return true;
}

/*
 * MountArchive --
 *
 *	Reads the central directory into the index. A damaged directory fails
 *	the mount and takes back everything it had entered.
 */
static int
MountArchive(Tcl_Interp *interp, Tcl_Channel chan, const char *zArchive,
	const char *zMountPoint)
{
    CentralDirectory dir;
    if (const char *message = FindCentralDirectory(chan, &dir)) {
	FormatError(interp, message == badEndMessage ? "BADEND" : "BADCENTRAL", message);
	return TCL_ERROR;
    }

    int isNew;
    Tcl_HashEntry *archiveEntry;
    ZvfsArchive *archive = Index::RegisterArchive(zArchive, zMountPoint, chan,
	    &archiveEntry, &isNew);
    if (!isNew) {
	/* Already mounted there: nothing is read again; the answer is the same. */
	Tcl_SetObjResult(interp, Tcl_NewStringObj(zMountPoint, -1));
	return TCL_OK;
    }

    /* One read for the whole directory; members are never touched here. */
    std::vector<unsigned char> directory;
    bool good = dir.entries <= static_cast<uint64_t>(dir.size) / CENTRAL_SIZE;
    if (good) {
	directory.resize(static_cast<size_t>(dir.size));
	good = ReadExactly(chan, dir.start, directory.data(), directory.size())
		&& IndexCentralDirectory(archive, directory, dir);
    }
    if (!good) {
	Index::RemoveArchive(archiveEntry);
	Tcl_FSMountsChanged(&Index::filesystem);
	FormatError(interp, "BADCENTRAL", badCentralMessage);
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(zMountPoint, -1));
    Tcl_FSMountsChanged(&Index::filesystem);
    return TCL_OK;
}

/* ---- The channel of one member. ---- */

static const Tcl_ChannelType channelType = MemberChannelType("zvfs");

/*
 * OpenMemberData --
 *
 *	Reads the member's local header and makes the stage of its stored
 *	bytes, which start after it. Sets *method to the compression method.
 *	Returns nullptr with a message in interp (if any).
 */
static std::unique_ptr<MemberStage>
OpenMemberData(Tcl_Interp *interp, ZvfsFile *file, int *method)
{
    unsigned char local[LOCAL_SIZE];
    std::unique_ptr<MemberStage> header = Index::StoredBytes(interp, file->pArchive,
	    file->iOffset, sizeof(local));
    if (!header) {
	return nullptr;
    }
    int errorCode = 0;
    if (!MemberReadExactly(*header, local, sizeof(local), &errorCode)
	    || memcmp(local + LOCAL_SIGNATURE, localSignature, 4) != 0) {
	FormatError(interp, "BADCENTRAL", badCentralMessage);
	return nullptr;
    }
    header.reset();
    if (Le16(local + LOCAL_FLAGS) & ZIP_FLAG_ENCRYPTED) {
	FormatError(interp, "ENCRYPTED", "encrypted ZIP member not supported");
	return nullptr;
    }
    *method = static_cast<int>(Le16(local + LOCAL_METHOD));
    if (*method != ZIP_METHOD_STORED && *method != ZIP_METHOD_DEFLATE) {
	LarkspurSetError(interp, "ZIP", "METHOD", Tcl_ObjPrintf(
		"unsupported ZIP compression method %d", *method));
	return nullptr;
    }
    /* The local extra field may differ from the central one. */
    Tcl_WideInt dataStart = static_cast<Tcl_WideInt>(file->iOffset) + LOCAL_SIZE
	    + Le16(local + LOCAL_NAME_LENGTH) + Le16(local + LOCAL_EXTRA_LENGTH);
    return Index::StoredBytes(interp, file->pArchive, dataStart,
	    *method == ZIP_METHOD_DEFLATE ? file->nByteCompr : file->nByte);
}

/*
 * OpenFileChannel --
 *
 *	Makes a read-only channel over the member; opening for writing fails
 *	with EROFS. Sizes come from the central directory, so members written
 *	with a data descriptor read whole. A directory opens as an empty
 *	channel.
 */
static Tcl_Channel
OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode, int)
{
    ZvfsFile *file = Index::OpenableRecord(interp, pathPtr, mode);
    if (file == nullptr) {
	return nullptr;
    }
    if (file->isdir) {
	/* No data and no archive channel: every read is at the end. */
	return MemberChannelCreate(interp, {&channelType, file, MemberStoredDecoder, 0},
		nullptr);
    }
    int method = 0;
    std::unique_ptr<MemberStage> stored = OpenMemberData(interp, file, &method);
    if (!stored) {
	return nullptr;
    }
    bool deflated = method == ZIP_METHOD_DEFLATE;
    return MemberChannelCreate(interp, {&channelType, file,
	    deflated ? MemberDeflateDecoder : MemberStoredDecoder, file->nByte},
	    std::move(stored));
}

/* ---- Package entry points. ---- */

/*
 * Zvfs_Mount --
 *
 *	Lists the mounted archives (no archive), tells where one is mounted
 *	(no mount point), or mounts a ZIP archive (MountArchive).
 */
extern "C" int
Zvfs_Mount(Tcl_Interp *interp, const char *zArchive, const char *zMountPoint)
{
    return Index::Mount(interp, zArchive, zMountPoint);
}

/* Unmounts every archive whose mount point, as a glob pattern, matches. */
extern "C" int
Zvfs_Unmount(Tcl_Interp *interp, const char *zMountPoint)
{
    return Index::Unmount(interp, zMountPoint);
}

/* Registers the filesystem (once per process) and provides "zvfs" 1.0. */
extern "C" int
Zvfs_SafeInit(Tcl_Interp *interp)
{
    return Index::SafeInit(interp);
}

/* Zvfs_SafeInit, and the zvfs commands in an interpreter that is not safe. */
extern "C" int
Zvfs_Init(Tcl_Interp *interp)
{
    return Index::Init(interp);
}
