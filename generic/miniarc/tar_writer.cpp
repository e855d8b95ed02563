/*
 * tar_writer.cpp --
 *
 *	miniarc::tar::addfile: one entry of a POSIX ustar archive, its
 *	512-byte header and, for a regular file, its data padded to a whole
 *	block. The scripts end the archive with two zero blocks.
 */
#include "miniarc.h"

#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

/* The ustar header. Text fields are zero-padded; numbers are octal text. */
struct TarHeader {
    char name[100];	/* Stored name, or its part after the split. */
    char mode[8];	/* Mode bits, file type included by default. */
    char uid[8];	/* Owner id. */
    char gid[8];	/* Group id. */
    char size[12];	/* Data bytes (regular files only, else 0). */
    char mtime[12];	/* Modification time, seconds since the epoch. */
    char chksum[8];	/* Sum of the header's bytes: six digits, NUL, space. */
    char typeflag;	/* Entry kind: kTypeRegular and so on. */
    char linkname[100];	/* Target of a symbolic link. */
    char magic[6];	/* "ustar" and NUL. */
    char version[2];	/* Two spaces. */
    char uname[32];	/* Owner name, cut to fit; zeros when unknown. */
    char gname[32];	/* Group name, the same way. */
    char devmajor[8];	/* Device number of a device entry. */
    char devminor[8];
    char prefix[155];	/* Directory part of a split name. */
    char padding[12];	/* Zeros up to the block size. */
};
static const size_t kTarBlock = 512;
static_assert(sizeof(TarHeader) == kTarBlock, "a header is one block");
static_assert(offsetof(TarHeader, mode) == 100, "mode");
static_assert(offsetof(TarHeader, uid) == 108, "uid");
static_assert(offsetof(TarHeader, gid) == 116, "gid");
static_assert(offsetof(TarHeader, size) == 124, "size");
static_assert(offsetof(TarHeader, mtime) == 136, "mtime");
static_assert(offsetof(TarHeader, chksum) == 148, "chksum");
static_assert(offsetof(TarHeader, typeflag) == 156, "typeflag");
static_assert(offsetof(TarHeader, linkname) == 157, "linkname");
static_assert(offsetof(TarHeader, magic) == 257, "magic");
static_assert(offsetof(TarHeader, version) == 263, "version");
static_assert(offsetof(TarHeader, uname) == 265, "uname");
static_assert(offsetof(TarHeader, gname) == 297, "gname");
static_assert(offsetof(TarHeader, devmajor) == 329, "devmajor");
static_assert(offsetof(TarHeader, devminor) == 337, "devminor");
static_assert(offsetof(TarHeader, prefix) == 345, "prefix");
static_assert(offsetof(TarHeader, padding) == 500, "padding");

static const char kTypeRegular = '0';
static const char kTypeSymlink = '2';
static const char kTypeCharDevice = '3';
static const char kTypeBlockDevice = '4';
static const char kTypeDirectory = '5';
static const char kTypeFifo = '6';

/* The checksum is written as six digits and a NUL; the eighth byte stays a space. */
static const size_t kChecksumWidth = 7;

/* The size is kept to 32 bits, as readers of the plain format expect. */
static const uint64_t kMaxEntrySize = 0xffffffffu;

/* The longest stored name: prefix, "/", name. */
static const int kMaxStoredName = sizeof(TarHeader::prefix) + 1 + sizeof(TarHeader::name);

/*
 * CopyOctal --
 *
 *	Writes value into a number field of width bytes as width-1 octal
 *	digits and a NUL. The value is taken as a 32-bit quantity, so -1 is
 *	37777777777; one outside that range, or with more digits than the
 *	field holds, leaves TCL_ERROR with the field's name in -errorcode.
 */
static int
CopyOctal(Tcl_Interp *interp, char *field, size_t width, const char *fieldName,
	Tcl_WideInt value)
{
    bool fits = value >= INT32_MIN && value <= static_cast<Tcl_WideInt>(UINT32_MAX);
    uint32_t bits = static_cast<uint32_t>(value);
    if (fits && width - 1 < 11) {
	fits = bits >> (3 * (width - 1)) == 0;
    }
    if (!fits) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"failed to store integer value: octal too long", -1));
	Tcl_SetErrorCode(interp, "LARKSPUR", "TAR", "TOOBIG", fieldName, nullptr);
	return TCL_ERROR;
    }
    char digits[16];
    snprintf(digits, sizeof(digits), "%0*lo", static_cast<int>(width - 1),
	    static_cast<unsigned long>(bits));
    memcpy(field, digits, width);
    return TCL_OK;
}

/* CopyOctal over a whole field of the header, naming it after its member. */
#define TAR_OCTAL(interp, header, member, value) \
    CopyOctal((interp), (header).member, sizeof((header).member), #member, (value))

/* Copies text into a zeroed field, cut to the field's width. */
template <size_t W>
static void
CopyText(char (&field)[W], const char *text, size_t length)
{
    memcpy(field, text, std::min(length, W));
}

/*
 * PlaceName --
 *
 *	Puts the stored name into name, or splits it at a "/" into prefix
 *	and name. The latest "/" that leaves both parts short enough is
 *	taken. Fails with "filename too long" when none does.
 */
static int
PlaceName(Tcl_Interp *interp, TarHeader *header, const std::string &fullName)
{
    const size_t nameRoom = sizeof(header->name);
    const size_t prefixRoom = sizeof(header->prefix);
    size_t length = fullName.size();
    if (length <= nameRoom) {
	CopyText(header->name, fullName.data(), length);
	return TCL_OK;
    }
    /* A directory's own trailing "/" stays with the name part. */
    size_t searchEnd = length - 2;
    for (size_t slash = fullName.rfind('/', searchEnd); slash != std::string::npos;
	    slash = slash == 0 ? std::string::npos : fullName.rfind('/', slash - 1)) {
	size_t tailLength = length - slash - 1;
	if (tailLength > nameRoom) {
	    break;
	}
	if (slash <= prefixRoom) {
	    CopyText(header->prefix, fullName.data(), slash);
	    CopyText(header->name, fullName.data() + slash + 1, tailLength);
	    return TCL_OK;
	}
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj("filename too long", -1));
    Tcl_SetErrorCode(interp, "LARKSPUR", "TAR", "NAME", nullptr);
    return TCL_ERROR;
}

/* Sums the header's bytes with chksum as spaces, and stores the sum. */
static void
SealHeader(TarHeader *header)
{
    memset(header->chksum, ' ', sizeof(header->chksum));
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(header);
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof(TarHeader); i++) {
	sum += bytes[i];
    }
    int status = CopyOctal(nullptr, header->chksum, kChecksumWidth, "chksum", sum);
    assert(status == TCL_OK);	/* 512 bytes of 255 take six digits. */
    (void) status;
}

/* The TAR options, in the order of the bad-option message. */
enum TarOption {
    TAR_GID, TAR_GNAME, TAR_MTIME, TAR_NAME, TAR_PERMISSIONS, TAR_UID, TAR_UNAME,
    TAR_OPTION_COUNT
};
static const MiniarcOptionSpec tarOptions[] = {
    {"-gid", MINIARC_OPT_INT},		/* Group id. */
    {"-gname", MINIARC_OPT_TEXT},	/* Group name; empty leaves zeros. */
    {"-mtime", MINIARC_OPT_WIDE},	/* Seconds since the epoch. */
    {"-name", MINIARC_OPT_TEXT},	/* Stored name; empty means fileName. */
    {"-permissions", MINIARC_OPT_INT},	/* The whole mode field. */
    {"-uid", MINIARC_OPT_INT},		/* Owner id. */
    {"-uname", MINIARC_OPT_TEXT},	/* Owner name; empty leaves zeros. */
    {nullptr, MINIARC_OPT_TEXT}
};
static_assert(sizeof(tarOptions) / sizeof(tarOptions[0]) == TAR_OPTION_COUNT + 1,
	"one entry per option and the end marker");

/* The option's text if given, else the name that lookup finds (may be null). */
static void
FillOwnerName(char *field, size_t width, const MiniarcOptionValue &option,
	const char *lookedUp)
{
    const char *text = lookedUp;
    int length = lookedUp ? static_cast<int>(strlen(lookedUp)) : 0;
    if (option.given) {
	text = Tcl_GetStringFromObj(option.obj.get(), &length);
    }
    if (text) {
	memcpy(field, text, std::min(static_cast<size_t>(length), width));
    }
}

/*
 * CopyData --
 *
 *	Copies the source to the archive, then zeros to the next block. A
 *	source that is not exactly size bytes long when read fails the copy;
 *	what it gave is padded with zeros to size all the same, so that the
 *	archive's blocks stay where the header says.
 */
static int
CopyData(Tcl_Interp *interp, MiniarcEntryArgs &args, Tcl_Channel source,
	uint64_t size)
{
    std::vector<char> block(MINIARC_BLOCK_SIZE);
    uint64_t copied = 0;
    bool readFailed = false;
    for (;;) {
	int got = MiniarcReadSource(interp, &args, source, block.data(),
		MINIARC_BLOCK_SIZE);
	if (got <= 0) {
	    readFailed = got < 0;
	    break;
	}
	if (MiniarcWriteArchive(interp, args.archive, block.data(), got) != TCL_OK) {
	    return TCL_ERROR;
	}
	copied += static_cast<uint64_t>(got);
    }
    assert(copied <= size);
    uint64_t left = size - copied + (kTarBlock - size % kTarBlock) % kTarBlock;
    std::fill(block.begin(), block.end(), 0);
    while (left > 0) {
	int count = static_cast<int>(std::min<uint64_t>(left, MINIARC_BLOCK_SIZE));
	if (readFailed) {
	    /* The read's message must survive a successful write. */
	    ObjRef readError(Tcl_GetObjResult(interp));
	    if (MiniarcWriteArchive(interp, args.archive, block.data(), count) != TCL_OK) {
		return TCL_ERROR;
	    }
	    Tcl_SetObjResult(interp, readError.get());
	} else if (MiniarcWriteArchive(interp, args.archive, block.data(),
		count) != TCL_OK) {
	    return TCL_ERROR;
	}
	left -= static_cast<uint64_t>(count);
    }
    return readFailed ? TCL_ERROR : TCL_OK;
}

/*
 * MiniarcTarAddFileObjCmd --
 *
 *	miniarc::tar::addfile miniarcHandle nativeHandle fileName ?options?
 *	Writes one ustar entry at the channel's position. Returns the data
 *	bytes written with their padding for a regular file, else an empty
 *	result. Every check, the opening of the source included, comes before
 *	the header is written.
 */
int
MiniarcTarAddFileObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MiniarcOptionValue values[TAR_OPTION_COUNT];
    MiniarcEntryArgs args;
    args.format = "TAR";
    if (MiniarcParseEntryArgs(interp, objc, objv, tarOptions, values,
	    &args) != TCL_OK || MiniarcCheckSource(interp, &args, true) != TCL_OK) {
	return TCL_ERROR;
    }
    const char *storedName;
    int storedLength;
    if (MiniarcStoredName(interp, &args, values[TAR_NAME], kMaxStoredName,
	    &storedName, &storedLength) != TCL_OK) {
	return TCL_ERROR;
    }
    const Tcl_StatBuf &stat = args.stat;
    TarHeader header;
    memset(&header, 0, sizeof(header));
    ObjRef storedObj(Tcl_NewStringObj(storedName, storedLength));
    std::string fullName = MiniarcStringToBytes(storedObj.get());
    if (S_ISDIR(stat.st_mode) && (fullName.empty() || fullName.back() != '/')) {
	fullName += '/';
    }
    if (PlaceName(interp, &header, fullName) != TCL_OK) {
	return TCL_ERROR;
    }

    auto option = [&](TarOption which, Tcl_WideInt fallback) -> Tcl_WideInt {
	return values[which].given ? values[which].intValue : fallback;
    };
    Tcl_WideInt mtime = values[TAR_MTIME].given ? values[TAR_MTIME].wideValue
	    : static_cast<Tcl_WideInt>(stat.st_mtime);
    if (TAR_OCTAL(interp, header, mode, option(TAR_PERMISSIONS, stat.st_mode)) != TCL_OK
	    || TAR_OCTAL(interp, header, uid, option(TAR_UID, stat.st_uid)) != TCL_OK
	    || TAR_OCTAL(interp, header, gid, option(TAR_GID, stat.st_gid)) != TCL_OK
	    || TAR_OCTAL(interp, header, size, 0) != TCL_OK
	    || TAR_OCTAL(interp, header, mtime, mtime) != TCL_OK) {
	return TCL_ERROR;
    }
    memcpy(header.magic, "ustar", sizeof(header.magic));
    memcpy(header.version, "  ", sizeof(header.version));

    const struct passwd *owner = values[TAR_UNAME].given ? nullptr : getpwuid(stat.st_uid);
    FillOwnerName(header.uname, sizeof(header.uname), values[TAR_UNAME],
	    owner ? owner->pw_name : nullptr);
    const struct group *group = values[TAR_GNAME].given ? nullptr : getgrgid(stat.st_gid);
    FillOwnerName(header.gname, sizeof(header.gname), values[TAR_GNAME],
	    group ? group->gr_name : nullptr);

    uint64_t dataSize = 0;
    if (S_ISREG(stat.st_mode)) {
	header.typeflag = kTypeRegular;
	dataSize = static_cast<uint64_t>(stat.st_size);
	if (dataSize > kMaxEntrySize) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		    "error adding \"%s\": files of 4 GiB or more cannot be stored",
		    args.fileName));
	    Tcl_SetErrorCode(interp, "LARKSPUR", "TAR", "TOOBIG", "size", nullptr);
	    return TCL_ERROR;
	}
	if (TAR_OCTAL(interp, header, size, static_cast<Tcl_WideInt>(dataSize)) != TCL_OK) {
	    return TCL_ERROR;
	}
    } else if (S_ISDIR(stat.st_mode)) {
	header.typeflag = kTypeDirectory;
    } else if (S_ISLNK(stat.st_mode)) {
	header.typeflag = kTypeSymlink;
	Tcl_Obj *linkTarget = Tcl_FSLink(args.fileNameObj, nullptr, 0);
	if (linkTarget == nullptr) {
	    Tcl_ResetResult(interp);
	    return TCL_ERROR;
	}
	/* Tcl_FSLink hands over a reference of its own. */
	ObjRef target(linkTarget);
	Tcl_DecrRefCount(linkTarget);
	int targetLength;
	const char *targetText = Tcl_GetStringFromObj(target.get(), &targetLength);
	if (static_cast<size_t>(targetLength) > sizeof(header.linkname)) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		    "error adding \"%s\": link target too long", args.fileName));
	    Tcl_SetErrorCode(interp, "LARKSPUR", "TAR", "NAME", nullptr);
	    return TCL_ERROR;
	}
	CopyText(header.linkname, targetText, static_cast<size_t>(targetLength));
    } else if (S_ISCHR(stat.st_mode) || S_ISBLK(stat.st_mode)) {
	header.typeflag = S_ISCHR(stat.st_mode) ? kTypeCharDevice : kTypeBlockDevice;
	if (TAR_OCTAL(interp, header, devmajor, major(stat.st_rdev)) != TCL_OK
		|| TAR_OCTAL(interp, header, devminor, minor(stat.st_rdev)) != TCL_OK) {
	    return TCL_ERROR;
	}
    } else if (S_ISFIFO(stat.st_mode)) {
	header.typeflag = kTypeFifo;
    } else {
	LarkspurSetError(interp, "TAR", "FILETYPE", "bad file type");
	return TCL_ERROR;
    }
    SealHeader(&header);

    bool hasData = header.typeflag == kTypeRegular;
    ChannelRef source(hasData ? MiniarcOpenSource(interp, &args) : nullptr);
    if (hasData && !source) {
	return TCL_ERROR;
    }
    Tcl_WideInt headerOffset = Tcl_Tell(args.archive);
    if (MiniarcWriteArchive(interp, args.archive, &header, sizeof(header)) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!hasData) {
	return MiniarcFlushArchive(interp, args.archive);
    }
    if (CopyData(interp, args, source.get(), dataSize) != TCL_OK) {
	/* Where the channel can seek, the next entry or the end blocks
	 * take the failed entry's place; otherwise it stays, padded. */
	if (headerOffset >= 0) {
	    Tcl_Seek(args.archive, headerOffset, SEEK_SET);
	}
	return TCL_ERROR;
    }
    if (MiniarcFlushArchive(interp, args.archive) != TCL_OK) {
	return TCL_ERROR;
    }
    uint64_t written = (dataSize + kTarBlock - 1) / kTarBlock * kTarBlock;
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(written)));
    return TCL_OK;
}
