/*
 * zlib.cpp --
 *
 *	The "zlib" command: Adler-32 and CRC-32 checksums and one-shot,
 *	in-memory compression and decompression in the zlib format and as
 *	raw deflate. It replaces the command and package that Tcl 8.6 has
 *	under the same name.
 */
#include "larkspur.h"
#include "tclutil.h"

#include <zlib.h>

#include <climits>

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

static const char *const zlibOptions[] = {
    "adler32", "crc32", "compress", "deflate", "decompress", "inflate", nullptr
};
enum ZlibOption {
    ZLIB_ADLER32, ZLIB_CRC32, ZLIB_COMPRESS, ZLIB_DEFLATE, ZLIB_DECOMPRESS,
    ZLIB_INFLATE
};

/* Window bits: 15 gives the zlib format, -15 raw deflate. */
static const int kZlibFormatBits = 15;
static const int kRawDeflateBits = -15;
static const int kDeflateMemLevel = 9;

/* Smallest step by which the output of compression grows. */
static const uLong kDeflateGrowth = 64;

/* Status of our own when compressed data stops before its stream ends. */
static const int kTruncatedStream = 1;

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
	unsigned char *bytes = Tcl_SetByteArrayLength(out.get(),
		static_cast<int>(outSize));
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
 *	wrong guess costs no decoding twice. Returns a zlib
 *	status or kTruncatedStream; on Z_OK *result holds the new object
 *	(reference count 1).
 */
static int
DecompressData(const unsigned char *data, int dataLen, long sizeHint,
	int windowBits, Tcl_Obj **result)
{
    long size = sizeHint > 0 ? sizeHint : kDefaultInflateSize;
    long largest = static_cast<long>(dataLen) * kMaxInflateRatio + kInflateSlack;
    if (size > largest) {
	size = largest;
    }
    if (size > INT_MAX) {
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
    ObjRef out(Tcl_NewByteArrayObj(nullptr, static_cast<int>(size)));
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
	    if (size * 2 > INT_MAX) {
		inflateEnd(&stream);
		return Z_MEM_ERROR;
	    }
	    size *= 2;
	    Tcl_SetByteArrayLength(out.get(), static_cast<int>(size));
	    continue;
	}
	inflateEnd(&stream);
	return status == Z_OK || status == Z_BUF_ERROR ? kTruncatedStream : status;
    }
    return HandOver(status, out, stream.total_out, result);
}

/*
 * Larkspur_ZlibCmd --
 *
 *	zlib option data ?number?: checksums (as integers) or compressed and
 *	decompressed bytes (as byte arrays). Errors carry zlib's own text.
 */
static int
Larkspur_ZlibCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "option data ?...?");
	return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObj(interp, objv[1], zlibOptions, "option", 0,
	    &index) != TCL_OK) {
	return TCL_ERROR;
    }
    ZlibOption option = static_cast<ZlibOption>(index);
    bool haveNumber = objc > 3;
    long number = 0;
    if (haveNumber && Tcl_GetLongFromObj(interp, objv[3], &number) != TCL_OK) {
	return TCL_ERROR;
    }
    int dataLen;
    const unsigned char *data = Tcl_GetByteArrayFromObj(objv[2], &dataLen);

    int status = Z_OK;
    Tcl_Obj *bytes = nullptr;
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
		&bytes);
	break;
    }
    if (status == kTruncatedStream) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"compressed data ends early", -1));
	Tcl_SetErrorCode(interp, "LARKSPUR", "ZLIB", "TRUNCATED", nullptr);
	return TCL_ERROR;
    }
    if (status != Z_OK) {
	Tcl_SetResult(interp, const_cast<char *>(zError(status)), TCL_STATIC);
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, bytes);
    Tcl_DecrRefCount(bytes);
    return TCL_OK;
}

/*
 * Zlib_Init --
 *
 *	Creates the zlib command and provides package zlib 1.0 in place of
 *	the one Tcl itself provides.
 */
extern "C" int
Zlib_Init(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "zlib", Larkspur_ZlibCmd, nullptr, nullptr);
    /* Tcl has already provided its own zlib 2.x; a second version would conflict. */
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_EvalEx(interp, "::package forget zlib", -1, TCL_EVAL_GLOBAL);
    Tcl_RestoreInterpState(interp, saved);
    return Tcl_PkgProvide(interp, "zlib", "1.0");
}
