/*
 * zip_writer.cpp --
 *
 *	miniarc::zip::addfile: one deflated entry of a ZIP archive (PKWARE
 *	APPNOTE, no ZIP64). The command writes the local header, the name and
 *	the data; the entry's central directory record goes to the scripts
 *	through the info array, and they write the directory and its end
 *	record (miniarc::zipbuild::finish does that).
 */
#include "miniarc.h"

#include <zlib.h>

#include <fcntl.h>

#include <cassert>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

/* One little-endian field of a ZIP record. */
struct ZipField {
    const char *name;		/* Its name in APPNOTE; named in overflow errors. */
    size_t offset;		/* Bytes from the start of the record. */
    size_t size;		/* Width in bytes: 2 or 4. */
};

/* True when fields follow one another without gap or overlap up to total. */
template <size_t N>
constexpr bool
FieldsTile(const ZipField (&fields)[N], size_t total)
{
    size_t at = 0;
    for (const ZipField &field : fields) {
	if (field.offset != at) {
	    return false;
	}
	at += field.size;
    }
    return at == total;
}

/* The local file header; the name follows it directly. */
namespace LocalHeader {
constexpr ZipField signature{"local header signature", 0, 4};
constexpr ZipField versionNeeded{"version needed to extract", 4, 2};
constexpr ZipField flags{"general purpose bit flag", 6, 2};
constexpr ZipField method{"compression method", 8, 2};
constexpr ZipField modTime{"last mod file time", 10, 2};
constexpr ZipField modDate{"last mod file date", 12, 2};
constexpr ZipField crc{"crc-32", 14, 4};
constexpr ZipField compressedSize{"compressed size", 18, 4};
constexpr ZipField uncompressedSize{"uncompressed size", 22, 4};
constexpr ZipField nameLength{"file name length", 26, 2};
constexpr ZipField extraLength{"extra field length", 28, 2};
constexpr size_t kSize = 30;
constexpr ZipField kAll[] = {signature, versionNeeded, flags, method, modTime,
    modDate, crc, compressedSize, uncompressedSize, nameLength, extraLength};
static_assert(FieldsTile(kAll, kSize), "local header fields tile 30 bytes");
}

/* The central directory record; the scripts put the name after it. */
namespace CentralHeader {
constexpr ZipField signature{"central file header signature", 0, 4};
constexpr ZipField versionMadeBy{"version made by", 4, 2};
constexpr ZipField versionNeeded{"version needed to extract", 6, 2};
constexpr ZipField flags{"general purpose bit flag", 8, 2};
constexpr ZipField method{"compression method", 10, 2};
constexpr ZipField modTime{"last mod file time", 12, 2};
constexpr ZipField modDate{"last mod file date", 14, 2};
constexpr ZipField crc{"crc-32", 16, 4};
constexpr ZipField compressedSize{"compressed size", 20, 4};
constexpr ZipField uncompressedSize{"uncompressed size", 24, 4};
constexpr ZipField nameLength{"file name length", 28, 2};
constexpr ZipField extraLength{"extra field length", 30, 2};
constexpr ZipField commentLength{"file comment length", 32, 2};
constexpr ZipField diskStart{"disk number start", 34, 2};
constexpr ZipField internalAttributes{"internal file attributes", 36, 2};
constexpr ZipField externalAttributes{"external file attributes", 38, 4};
constexpr ZipField localHeaderOffset{"relative offset of local header", 42, 4};
constexpr size_t kSize = 46;
constexpr ZipField kAll[] = {signature, versionMadeBy, versionNeeded, flags,
    method, modTime, modDate, crc, compressedSize, uncompressedSize,
    nameLength, extraLength, commentLength, diskStart, internalAttributes,
    externalAttributes, localHeaderOffset};
static_assert(FieldsTile(kAll, kSize), "central header fields tile 46 bytes");
}

static const uint32_t kLocalHeaderSignature = 0x04034b50;	/* "PK\3\4" */
static const uint32_t kCentralHeaderSignature = 0x02014b50;	/* "PK\1\2" */
static const int kVersionNeeded = 20;	/* 2.0: deflate. */
static const int kMethodDeflate = 8;
/* Set when the name holds bytes beyond ASCII: it is UTF-8. */
static const int kFlagUtf8Name = 0x0800;

/* A zeroed record of size N, filled through Put. */
template <size_t N>
struct ZipRecord {
    unsigned char bytes[N] = {};	/* The record as written. */

    /*
     * Stores value little-endian in field. A value the field cannot hold
     * leaves TCL_ERROR and a message naming the field.
     */
    int Put(Tcl_Interp *interp, const ZipField &field, uint64_t value) {
	assert(field.offset + field.size <= N);
	if (field.size < 8 && value >> (8 * field.size) != 0) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		    "ZIP field \"%s\" cannot hold %s%s", field.name,
		    std::to_string(value).c_str(), field.size == 4
		    ? " (no ZIP64: sizes and offsets stay below 4 GiB)" : ""));
	    Tcl_SetErrorCode(interp, "LARKSPUR", "ZIP", "TOOBIG", field.name,
		    nullptr);
	    return TCL_ERROR;
	}
	for (size_t i = 0; i < field.size; i++) {
	    bytes[field.offset + i] = static_cast<unsigned char>(value >> (8 * i));
	}
	return TCL_OK;
    }
};

/* The DOS date and time of 1 January 1980, 00:00:00, the earliest there is. */
static const uint32_t kEarliestDosTime = (1u << 5 | 1u) << 16;
/* 31 December 2107, 23:59:58, the latest. */
static const uint32_t kLatestDosTime =
	(127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);

/*
 * GetZipDate --
 *
 *	The local time of mtime as DOS date (high half) and time (low half),
 *	seconds rounded down to even. Times outside 1980 to 2107 are held at
 *	the nearest end of that range.
 */
static uint32_t
GetZipDate(Tcl_WideInt mtime)
{
    time_t when = static_cast<time_t>(mtime);
    struct tm local;
    tzset();
    if (localtime_r(&when, &local) == nullptr) {
	return mtime < 0 ? kEarliestDosTime : kLatestDosTime;
    }
    int year = local.tm_year + 1900;
    if (year < 1980) {
	return kEarliestDosTime;
    }
    if (year > 2107) {
	return kLatestDosTime;
    }
    uint32_t date = static_cast<uint32_t>(local.tm_mday + (local.tm_mon + 1) * 32
	    + (year - 1980) * 512);
    uint32_t time = static_cast<uint32_t>(local.tm_sec / 2 + local.tm_min * 32
	    + local.tm_hour * 2048);
    return date << 16 | time;
}

/* The ZIP options, in the order of the bad-option message. */
enum ZipOption {
    ZIP_LEVEL, ZIP_MTIME, ZIP_NAME, ZIP_OPTION_COUNT
};
static const MiniarcOptionSpec zipOptions[] = {
    {"-level", MINIARC_OPT_INT},	/* Deflate level 1 to 9. */
    {"-mtime", MINIARC_OPT_WIDE},	/* Seconds since the epoch. */
    {"-name", MINIARC_OPT_TEXT},	/* Stored name; empty means fileName. */
    {nullptr, MINIARC_OPT_TEXT}
};
static_assert(sizeof(zipOptions) / sizeof(zipOptions[0]) == ZIP_OPTION_COUNT + 1,
	"one entry per option and the end marker");

/* A deflate stream that ends itself. */
struct DeflateStream {
    z_stream stream = {};	/* zlib's state; allocators left to zlib. */
    bool started = false;	/* deflateInit2 succeeded. */
    ~DeflateStream() { if (started) deflateEnd(&stream); }
};

/* What deflating the source produced. */
struct ZipEntryData {
    uint32_t crc = 0;			/* CRC-32 of the source bytes. */
    uint64_t uncompressedSize = 0;	/* Source bytes read. */
    uint64_t compressedSize = 0;	/* Deflate bytes written. */
};

/*
 * DeflateSource --
 *
 *	Deflates the source into the archive in blocks, as raw deflate.
 *	Returns TCL_ERROR with a message on a read, deflate or write error;
 *	what was written by then stays in the archive.
 */
static int
DeflateSource(Tcl_Interp *interp, MiniarcEntryArgs &args,
	Tcl_Channel source, int level, ZipEntryData *entry)
{
    DeflateStream deflater;
    if (deflateInit2(&deflater.stream, level, Z_DEFLATED, -MAX_WBITS, 9,
	    Z_DEFAULT_STRATEGY) != Z_OK) {
	return MiniarcDeflateError(interp, "insufficient memory");
    }
    deflater.started = true;
    z_stream &stream = deflater.stream;
    std::vector<unsigned char> input(MINIARC_BLOCK_SIZE);
    std::vector<unsigned char> output(MINIARC_BLOCK_SIZE);
    uLong crc = crc32(0, nullptr, 0);

    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
	int got = MiniarcReadSource(interp, &args, source, input.data(),
		MINIARC_BLOCK_SIZE);
	if (got < 0) {
	    return TCL_ERROR;
	}
	crc = crc32(crc, input.data(), static_cast<uInt>(got));
	entry->uncompressedSize += static_cast<uint64_t>(got);
	stream.next_in = input.data();
	stream.avail_in = static_cast<uInt>(got);
	flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
	do {
	    stream.next_out = output.data();
	    stream.avail_out = MINIARC_BLOCK_SIZE;
	    int status = deflate(&stream, flush);
	    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
		return MiniarcDeflateError(interp, stream.msg ? stream.msg : zError(status));
	    }
	    int produced = MINIARC_BLOCK_SIZE - static_cast<int>(stream.avail_out);
	    if (MiniarcWriteArchive(interp, args.archive, output.data(),
		    produced) != TCL_OK) {
		return TCL_ERROR;
	    }
	    entry->compressedSize += static_cast<uint64_t>(produced);
	} while (stream.avail_out == 0);
	assert(stream.avail_in == 0);
    }
    entry->crc = static_cast<uint32_t>(crc);
    return TCL_OK;
}

/*
 * True when the channel's file was opened for appending: every write then
 * goes to the end, so the local header could not be completed in place.
 */
static bool
Appends(Tcl_Channel archive)
{
    ClientData handle;
    if (Tcl_GetChannelHandle(archive, TCL_WRITABLE, &handle) != TCL_OK) {
	return false;
    }
    int flags = fcntl(static_cast<int>(reinterpret_cast<intptr_t>(handle)), F_GETFL);
    return flags != -1 && (flags & O_APPEND) != 0;
}

/* Leaves the message of a failed seek on the archive channel. */
static int
SeekError(Tcl_Interp *interp, Tcl_Channel archive)
{
    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
	    "error seeking in archive \"%s\": %s", Tcl_GetChannelName(archive),
	    Tcl_PosixError(interp)));
    return TCL_ERROR;
}

/*
 * MiniarcZipAddFileObjCmd --
 *
 *	miniarc::zip::addfile miniarcHandle nativeHandle fileName ?options?
 *	Writes one deflated entry at the channel's position and appends its
 *	central record and name to ::miniarc::<handle>:info(headers). Returns
 *	the compressed size. Nothing is written when the arguments, the
 *	source's kind, the channel's position or a field's range is wrong;
 *	after a later failure the partial entry stays in the channel but has
 *	no central record.
 */
int
MiniarcZipAddFileObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MiniarcOptionValue values[ZIP_OPTION_COUNT];
    MiniarcEntryArgs args;
    args.format = "ZIP";
    if (MiniarcParseEntryArgs(interp, objc, objv, zipOptions, values,
	    &args) != TCL_OK) {
	return TCL_ERROR;
    }
    int level = Z_DEFAULT_COMPRESSION;
    if (values[ZIP_LEVEL].given) {
	level = values[ZIP_LEVEL].intValue;
	if (MiniarcCheckLevel(interp, "ZIP", level, 1) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (MiniarcCheckSource(interp, &args, false) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_WideInt mtime = values[ZIP_MTIME].given ? values[ZIP_MTIME].wideValue
	    : static_cast<Tcl_WideInt>(args.stat.st_mtime);
    const char *name;
    int nameLength;
    if (MiniarcStoredName(interp, &args, values[ZIP_NAME], -1, &name,
	    &nameLength) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_WideInt headerOffset = Tcl_Tell(args.archive);
    if (headerOffset < 0 || Appends(args.archive)) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(headerOffset < 0
		? "channel \"%s\" cannot seek: ZIP entries need a seekable channel"
		: "channel \"%s\" appends: ZIP entries need to rewrite their local header",
		Tcl_GetChannelName(args.archive)));
	Tcl_SetErrorCode(interp, "LARKSPUR", "ZIP", "NOSEEK", nullptr);
	return TCL_ERROR;
    }

    uint32_t dosTime = GetZipDate(mtime);
    ObjRef nameObj(Tcl_NewStringObj(name, nameLength));
    std::string nameBytes = MiniarcStringToBytes(nameObj.get());
    int flags = 0;
    for (unsigned char byte : nameBytes) {
	if (byte >= 0x80) {
	    flags = kFlagUtf8Name;
	}
    }
    namespace L = LocalHeader;
    namespace C = CentralHeader;
    ZipRecord<L::kSize> local;
    ZipRecord<C::kSize> central;
    uint64_t statSize = static_cast<uint64_t>(args.stat.st_size);
    if (local.Put(interp, L::signature, kLocalHeaderSignature) != TCL_OK
	    || local.Put(interp, L::versionNeeded, kVersionNeeded) != TCL_OK
	    || local.Put(interp, L::flags, flags) != TCL_OK
	    || local.Put(interp, L::method, kMethodDeflate) != TCL_OK
	    || local.Put(interp, L::modTime, dosTime & 0xffff) != TCL_OK
	    || local.Put(interp, L::modDate, dosTime >> 16) != TCL_OK
	    || local.Put(interp, L::uncompressedSize, statSize) != TCL_OK
	    || local.Put(interp, L::nameLength, nameBytes.size()) != TCL_OK
	    || central.Put(interp, C::signature, kCentralHeaderSignature) != TCL_OK
	    || central.Put(interp, C::versionNeeded, kVersionNeeded) != TCL_OK
	    || central.Put(interp, C::flags, flags) != TCL_OK
	    || central.Put(interp, C::method, kMethodDeflate) != TCL_OK
	    || central.Put(interp, C::modTime, dosTime & 0xffff) != TCL_OK
	    || central.Put(interp, C::modDate, dosTime >> 16) != TCL_OK
	    || central.Put(interp, C::nameLength, nameBytes.size()) != TCL_OK
	    || central.Put(interp, C::localHeaderOffset,
		    static_cast<uint64_t>(headerOffset)) != TCL_OK) {
	return TCL_ERROR;
    }

    /* Opened before anything is written, so that a failure leaves nothing. */
    ChannelRef source(MiniarcOpenSource(interp, &args));
    if (!source) {
	return TCL_ERROR;
    }
    if (MiniarcWriteArchive(interp, args.archive, local.bytes, L::kSize) != TCL_OK
	    || MiniarcWriteArchive(interp, args.archive, nameBytes.data(),
		    static_cast<int>(nameBytes.size())) != TCL_OK) {
	return TCL_ERROR;
    }
    ZipEntryData entry;
    if (DeflateSource(interp, args, source.get(), level, &entry) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Close(nullptr, source.release());

    if (local.Put(interp, L::crc, entry.crc) != TCL_OK
	    || local.Put(interp, L::compressedSize, entry.compressedSize) != TCL_OK
	    || local.Put(interp, L::uncompressedSize, entry.uncompressedSize) != TCL_OK
	    || central.Put(interp, C::crc, entry.crc) != TCL_OK
	    || central.Put(interp, C::compressedSize, entry.compressedSize) != TCL_OK
	    || central.Put(interp, C::uncompressedSize,
		    entry.uncompressedSize) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_WideInt footerOffset = Tcl_Tell(args.archive);
    if (footerOffset < 0
	    || Tcl_Seek(args.archive, headerOffset, SEEK_SET) != headerOffset) {
	return SeekError(interp, args.archive);
    }
    if (MiniarcWriteArchive(interp, args.archive, local.bytes, L::kSize) != TCL_OK) {
	return TCL_ERROR;
    }
    if (Tcl_Seek(args.archive, footerOffset, SEEK_SET) != footerOffset) {
	return SeekError(interp, args.archive);
    }
    if (MiniarcFlushArchive(interp, args.archive) != TCL_OK) {
	return TCL_ERROR;
    }

    Tcl_Obj *record = Tcl_NewByteArrayObj(central.bytes, C::kSize);
    Tcl_AppendObjToObj(record, nameObj.get());
    MiniarcAppendHeaders(interp, args.handleObj, record);
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(
	    static_cast<Tcl_WideInt>(entry.compressedSize)));
    return TCL_OK;
}
