/*
 * zlib.cpp --
 *
 *	The "zlib" command: Adler-32 and CRC-32 checksums and one-shot,
 *	in-memory compression and decompression in the zlib format and as
 *	raw deflate. It takes the place of the command Tcl 8.6 creates in
 *	every interpreter and hands every other form of it (gzip, gunzip,
 *	stream, push) to Tcl's own implementation, so the command is a
 *	superset of Tcl's.
 */
#include "larkspur.h"
#include "tclutil.h"

#include <zlib.h>

#include <climits>
#include <cstdio>

/*
 * The zlib interface version the command is written against. zlib only
 * checks that the major digit agrees with the library it is linked with.
 */
static const char kZlibInterfaceVersion[] = "1.2.3";

/* Output size of the first decompression attempt without a size argument. */
static const long kDefaultInflateSize = 16384;

/*
 * Deflate never expands more than 1032 to 1 (a 258-byte match in two bits);
 * a larger first output buffer than this would never be filled.
 */
static const long kMaxInflateRatio = 1032;
static const long kInflateSlack = 1024;

/*
 * The version of the zlib package that Tcl 8.6 provides; scripts written
 * for tclsh 8.6 may ask for it.
 */
static const char kTclZlibVersion[] = "2.0.1";

enum ZlibOption {
    ZLIB_ADLER32, ZLIB_CRC32, ZLIB_COMPRESS, ZLIB_DEFLATE, ZLIB_DECOMPRESS,
    ZLIB_INFLATE, ZLIB_TCL_FORM
};

/*
 * Every first word of Tcl's command, in Tcl's order, so that an
 * abbreviation means what it means in tclsh; the six of our own map to
 * their option, the rest go to Tcl.
 */
static const char *const zlibForms[] = {
    "adler32", "compress", "crc32", "decompress", "deflate", "gunzip",
    "gzip", "inflate", "push", "stream", nullptr
};
static const ZlibOption zlibFormOptions[] = {
    ZLIB_ADLER32, ZLIB_COMPRESS, ZLIB_CRC32, ZLIB_DECOMPRESS, ZLIB_DEFLATE,
    ZLIB_TCL_FORM, ZLIB_TCL_FORM, ZLIB_INFLATE, ZLIB_TCL_FORM, ZLIB_TCL_FORM
};
static_assert(sizeof(zlibForms) / sizeof(zlibForms[0]) - 1
	== sizeof(zlibFormOptions) / sizeof(zlibFormOptions[0]),
	"one option per form");

/* Only when Tcl's own command is missing: the words of our own. */
static const char *const zlibOptions[] = {
    "adler32", "crc32", "compress", "deflate", "decompress", "inflate", nullptr
};

/* Tcl's own zlib command, taken over when ours replaces it. */
struct ZlibTclCommand {
    Tcl_ObjCmdProc *proc;	/* Its command procedure; null when the
				 * interpreter had no zlib command. */
    ClientData clientData;	/* What Tcl created it with. */
};

/* Window bits: 15 gives the zlib format, -15 raw deflate. */
static const int kZlibFormatBits = 15;
static const int kRawDeflateBits = -15;
static const int kDeflateMemLevel = 9;

/* Smallest step by which the output of compression grows. */
static const uLong kDeflateGrowth = 64;

/* Status of our own when compressed data stops before its stream ends. */
static const int kTruncatedStream = 1;

/* More than a byte array's header in front of its bytes. */
static const unsigned kByteArrayOverhead = 64;

/*
 * AttemptByteArrayLength --
 *
 *	Tcl_SetByteArrayLength with a way out: Tcl 8.6 panics when it cannot
 *	get the memory, so a trial allocation of the new size, made while
 *	the old block is still held as a reallocation may need, goes first.
 *	Returns the bytes, or null (the object unchanged) when the trial
 *	fails.
 */
static unsigned char *
AttemptByteArrayLength(Tcl_Obj *obj, int length)
{
    char *trial = Tcl_AttemptAlloc(static_cast<unsigned>(length) + kByteArrayOverhead);
    if (trial == nullptr) {
	return nullptr;
    }
    Tcl_Free(trial);
    return Tcl_SetByteArrayLength(obj, length);
}

/*
 * HandOver --
 *
 *	On Z_OK trims out to the bytes produced and gives the caller a
 *	reference to it in *result; otherwise passes the status on.
 */
static int
HandOver(int status, const ObjRef &out, uLong produced, Tcl_Obj **result)
{
    if (status != Z_OK) {
	return status;
    }
    Tcl_SetByteArrayLength(out.get(), static_cast<int>(produced));
    Tcl_IncrRefCount(out.get());
    *result = out.get();
    return Z_OK;
}

/*
 * CompressData --
 *
 *	Deflates data in one call into a new byte array. Returns a zlib
 *	status; on Z_OK *result holds the new object (reference count 1, owned
 *	by the caller).
 */
static int
CompressData(const unsigned char *data, int dataLen, long level, int windowBits,
	Tcl_Obj **result)
{
    if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
	return Z_STREAM_ERROR;
    }
    z_stream stream = {};
    int status = deflateInit2_(&stream, static_cast<int>(level), Z_DEFLATED,
	    windowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY,
	    kZlibInterfaceVersion, static_cast<int>(sizeof(z_stream)));
    if (status != Z_OK) {
	return status;
    }
    /*
     * deflateBound is not always enough for tiny stored streams, so the
     * output grows whenever deflate fills it before the stream ends.
     */
    uLong outSize = deflateBound(&stream, static_cast<uLong>(dataLen));
    ObjRef out(Tcl_NewByteArrayObj(nullptr, 0));
    stream.next_in = const_cast<Bytef *>(data);
    stream.avail_in = static_cast<uInt>(dataLen);
    do {
	if (outSize > static_cast<uLong>(INT_MAX)) {
	    status = Z_MEM_ERROR;
	    break;
	}
	unsigned char *bytes = AttemptByteArrayLength(out.get(),
		static_cast<int>(outSize));
	if (bytes == nullptr) {
	    status = Z_MEM_ERROR;
	    break;
	}
	stream.next_out = bytes + stream.total_out;
	stream.avail_out = static_cast<uInt>(outSize - stream.total_out);
	status = deflate(&stream, Z_FINISH);
	outSize += outSize / 2 + kDeflateGrowth;
    } while ((status == Z_OK || status == Z_BUF_ERROR) && stream.avail_out == 0);

    if (status == Z_STREAM_END) {
	status = deflateEnd(&stream);
    } else {
	deflateEnd(&stream);
	if (status == Z_OK) {
	    status = Z_BUF_ERROR;
	}
    }
    return HandOver(status, out, stream.total_out, result);
}

/*
 * DecompressData --
 *
 *	Inflates data into a new byte array, starting with an output of
 *	sizeHint bytes and doubling it in place while it is too small, so a
 *	wrong guess costs no decoding twice. Output that memory cannot hold
 *	ends in Z_MEM_ERROR. Returns a zlib status or kTruncatedStream; on
 *	Z_OK *result holds the new object (reference count 1), on
 *	Z_NEED_DICT *dictionaryId the Adler-32 of the dictionary wanted.
 */
static int
DecompressData(const unsigned char *data, int dataLen, long sizeHint,
	int windowBits, Tcl_Obj **result, uLong *dictionaryId)
{
    long size = sizeHint > 0 ? sizeHint : kDefaultInflateSize;
    long largest = static_cast<long>(dataLen) * kMaxInflateRatio + kInflateSlack;
    if (size > largest) {
	size = largest;
    }
    if (size > INT_MAX) {
	return Z_MEM_ERROR;
    }
    ObjRef out(Tcl_NewByteArrayObj(nullptr, 0));
    if (AttemptByteArrayLength(out.get(), static_cast<int>(size)) == nullptr) {
	return Z_MEM_ERROR;
    }
    z_stream stream = {};
    stream.next_in = const_cast<Bytef *>(data);
    stream.avail_in = static_cast<uInt>(dataLen);
    int status = inflateInit2_(&stream, windowBits, kZlibInterfaceVersion,
	    static_cast<int>(sizeof(z_stream)));
    if (status != Z_OK) {
	return status;
    }
    for (;;) {
	/* The output grows in place; inflate goes on where it stopped. */
	unsigned char *base = Tcl_GetByteArrayFromObj(out.get(), nullptr);
	stream.next_out = base + stream.total_out;
	stream.avail_out = static_cast<uInt>(size - static_cast<long>(stream.total_out));
	status = inflate(&stream, Z_FINISH);
	if (status == Z_STREAM_END) {
	    status = inflateEnd(&stream);
	    break;
	}
	if ((status == Z_OK || status == Z_BUF_ERROR) && stream.avail_out == 0) {
	    if (size * 2 > INT_MAX || AttemptByteArrayLength(out.get(),
		    static_cast<int>(size * 2)) == nullptr) {
		inflateEnd(&stream);
		return Z_MEM_ERROR;
	    }
	    size *= 2;
	    continue;
	}
	*dictionaryId = stream.adler;
	inflateEnd(&stream);
	return status == Z_OK || status == Z_BUF_ERROR ? kTruncatedStream : status;
    }
    return HandOver(status, out, stream.total_out, result);
}

/*
 * SetZlibError --
 *
 *	Leaves zlib's text for a status as the result, with the error code
 *	that Tcl's own zlib command gives it ("TCL ZLIB DATA", "TCL ZLIB
 *	NEED_DICT adler" ...), so scripts tell the failures apart alike.
 */
static void
SetZlibError(Tcl_Interp *interp, int status, uLong dictionaryId)
{
    Tcl_SetResult(interp, const_cast<char *>(zError(status)), TCL_STATIC);
    char detail[TCL_INTEGER_SPACE] = "";
    const char *kind;
    switch (status) {
    case Z_STREAM_ERROR:
	kind = "STREAM";
	break;
    case Z_DATA_ERROR:
	kind = "DATA";
	break;
    case Z_MEM_ERROR:
	kind = "MEM";
	break;
    case Z_BUF_ERROR:
	kind = "BUF";
	break;
    case Z_VERSION_ERROR:
	kind = "VERSION";
	break;
    case Z_NEED_DICT:
	kind = "NEED_DICT";
	snprintf(detail, sizeof(detail), "%lu", dictionaryId);
	break;
    default:
	kind = "UNKNOWN";
	snprintf(detail, sizeof(detail), "%d", status);
	break;
    }
    Tcl_SetErrorCode(interp, "TCL", "ZLIB", kind, detail[0] ? detail : nullptr,
	    nullptr);
}

/*
 * OwnOption --
 *
 *	Tells our six options from the rest of Tcl's command. Returns the
 *	option, or ZLIB_TCL_FORM when the words belong to Tcl's command
 *	(which also reports words that name no form at all).
 */
static ZlibOption
OwnOption(const ZlibTclCommand *tcl, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    int index;
    if (tcl->proc == nullptr) {
	if (objc < 2) {
	    return ZLIB_ADLER32;	/* The argument count is checked next. */
	}
	return Tcl_GetIndexFromObj(interp, objv[1], zlibOptions, "option", 0,
		&index) == TCL_OK ? static_cast<ZlibOption>(index) : ZLIB_TCL_FORM;
    }
    if (objc < 2 || Tcl_GetIndexFromObj(nullptr, objv[1], zlibForms, "command",
	    0, &index) != TCL_OK) {
	return ZLIB_TCL_FORM;
    }
    return zlibFormOptions[index];
}

/*
 * Larkspur_ZlibCmd --
 *
 *	zlib option data ?number?: checksums (as integers) or compressed and
 *	decompressed bytes (as byte arrays). Errors carry zlib's own text.
 *	Every other form is Tcl's own command's.
 */
static int
Larkspur_ZlibCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    const ZlibTclCommand *tcl = static_cast<const ZlibTclCommand *>(clientData);
    ZlibOption option = OwnOption(tcl, interp, objc, objv);
    if (option == ZLIB_TCL_FORM) {
	return tcl->proc == nullptr ? TCL_ERROR
		: tcl->proc(tcl->clientData, interp, objc, objv);
    }
    if (objc < 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "option data ?...?");
	return TCL_ERROR;
    }
    bool haveNumber = objc > 3;
    long number = 0;
    if (haveNumber && Tcl_GetLongFromObj(interp, objv[3], &number) != TCL_OK) {
	return TCL_ERROR;
    }
    int dataLen;
    const unsigned char *data = Tcl_GetByteArrayFromObj(objv[2], &dataLen);

    int status = Z_OK;
    Tcl_Obj *bytes = nullptr;
    uLong dictionaryId = 0;
    switch (option) {
    case ZLIB_ADLER32: {
	uLong start = haveNumber ? static_cast<uLong>(number) : adler32(0, nullptr, 0);
	Tcl_SetObjResult(interp, Tcl_NewLongObj(static_cast<long>(
		adler32(start, data, static_cast<uInt>(dataLen)))));
	return TCL_OK;
    }
    case ZLIB_CRC32: {
	uLong start = haveNumber ? static_cast<uLong>(number) : crc32(0, nullptr, 0);
	Tcl_SetObjResult(interp, Tcl_NewLongObj(static_cast<long>(
		crc32(start, data, static_cast<uInt>(dataLen)))));
	return TCL_OK;
    }
    case ZLIB_COMPRESS:
    case ZLIB_DEFLATE:
	status = CompressData(data, dataLen,
		haveNumber ? number : Z_DEFAULT_COMPRESSION,
		option == ZLIB_COMPRESS ? kZlibFormatBits : kRawDeflateBits, &bytes);
	break;
    case ZLIB_DECOMPRESS:
    case ZLIB_INFLATE:
	status = DecompressData(data, dataLen, haveNumber ? number : 0,
		option == ZLIB_DECOMPRESS ? kZlibFormatBits : kRawDeflateBits,
		&bytes, &dictionaryId);
	break;
    case ZLIB_TCL_FORM:
	break;
    }
    if (status == kTruncatedStream) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"compressed data ends early", -1));
	Tcl_SetErrorCode(interp, "LARKSPUR", "ZLIB", "TRUNCATED", nullptr);
	return TCL_ERROR;
    }
    if (status != Z_OK) {
	SetZlibError(interp, status, dictionaryId);
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, bytes);
    Tcl_DecrRefCount(bytes);
    return TCL_OK;
}

/*
 * DeleteZlibCmd --
 *
 *	Frees the record of Tcl's command when ours goes.
 */
static void
DeleteZlibCmd(ClientData clientData)
{
    delete static_cast<ZlibTclCommand *>(clientData);
}

/*
 * Zlib_Init --
 *
 *	Puts the zlib command in place of Tcl's, keeping Tcl's procedure for
 *	the forms it handles, and provides the zlib package at Tcl's version.
 */
extern "C" int
Zlib_Init(Tcl_Interp *interp)
{
    auto *tcl = new ZlibTclCommand{nullptr, nullptr};
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp, "::zlib", &info)) {
	if (info.objProc == Larkspur_ZlibCmd) {
	    *tcl = *static_cast<ZlibTclCommand *>(info.objClientData);
	} else {
	    tcl->proc = info.objProc;
	    tcl->clientData = info.objClientData;
	}
    }
    Tcl_CreateObjCommand(interp, "::zlib", Larkspur_ZlibCmd, tcl, DeleteZlibCmd);
    /* Tcl has provided it already; the same version again is no conflict. */
    return Tcl_PkgProvide(interp, "zlib", kTclZlibVersion);
}
