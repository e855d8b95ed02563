/*
 * crap_writer.cpp --
 *
 *	miniarc::crap::<method>::addfile: writes one entry's stored bytes
 *	(encoded by its method of crapmethods.h, optionally RC4-encrypted or
 *	sealed) at the archive channel's position and hands its 256-byte file
 *	record to the scripts through the info array. The scripts write the
 *	records and the central header after the last entry.
 */
#include "miniarc.h"

#include "crap.h"
#include "crapmethods.h"
#include "sealed.h"

#include <zlib.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

static const MiniarcOptionSpec crapOptions[] = {
    {"-corefile", MINIARC_OPT_BOOLEAN},
    {"-level", MINIARC_OPT_INT},
    {"-mtime", MINIARC_OPT_WIDE},
    {"-name", MINIARC_OPT_TEXT},
    {"-password", MINIARC_OPT_TEXT},
    {"-seal", MINIARC_OPT_BOOLEAN},
    {nullptr, MINIARC_OPT_TEXT}
};

enum CrapOption {
    CRAP_OPT_COREFILE, CRAP_OPT_LEVEL, CRAP_OPT_MTIME,
    CRAP_OPT_NAME, CRAP_OPT_PASSWORD, CRAP_OPT_SEAL, CRAP_OPT_COUNT
};

/* The longest number a text field holds: its last byte stays a NUL. */
#define CRAP_NUMBER_DIGITS (CRAP_NUMBER_SIZE - 1)

/* Working state of one entry. */
struct CrapEntry {
    Tcl_Interp *interp;		/* For messages. */
    MiniarcEntryArgs *args;	/* Parsed arguments (source, archive). */
    Tcl_Channel source;		/* Open source channel. */
    RC4_CTX *rc4;		/* Keystream when encrypting, else nullptr. */
    Tcl_WideInt written;	/* Stored bytes written so far (csize). */
    SealedWriter *seal;		/* Seals the stored bytes instead, else nullptr. */
};

/* Forgets the key schedule once the entry is done with it. */
class Rc4Wiper {
public:
    explicit Rc4Wiper(RC4_CTX *ctx) : ctx_(ctx) {}
    Rc4Wiper(const Rc4Wiper &) = delete;
    Rc4Wiper &operator=(const Rc4Wiper &) = delete;
    ~Rc4Wiper() {
	volatile unsigned char *bytes = reinterpret_cast<unsigned char *>(ctx_);
	for (size_t i = 0; i < sizeof(*ctx_); i++) {
	    bytes[i] = 0;
	}
    }
private:
    RC4_CTX *ctx_;
};

/*
 * FitsNumberField --
 *
 *	Whether value's decimal text fits a record's number field with its
 *	terminating NUL. Otherwise leaves a message naming the field.
 */
static bool
FitsNumberField(Tcl_Interp *interp, const char *fieldName, long long value)
{
    char text[32];
    int length = snprintf(text, sizeof(text), "%lld", value);
    if (length > CRAP_NUMBER_DIGITS) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"%s %s does not fit the %d characters of a CRAP record field",
		fieldName, text, CRAP_NUMBER_DIGITS));
	Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "TOOBIG", fieldName,
		nullptr);
	return false;
    }
    return true;
}

/* Writes value's decimal text into a zeroed field; FitsNumberField checked it. */
static void
SetNumberField(char (&field)[CRAP_NUMBER_SIZE], long long value)
{
    char text[32];
    int length = snprintf(text, sizeof(text), "%lld", value);
    assert(length > 0 && length <= CRAP_NUMBER_DIGITS);
    memcpy(field, text, length);
}

/* Encrypts (when asked) and writes one block of stored bytes. */
static int
WriteStored(CrapEntry *entry, unsigned char *buf, int count)
{
    if (entry->seal != nullptr) {
	/* The sealer's sink writes and counts the sealed chunks. */
	return entry->seal->Add(buf, static_cast<size_t>(count)) ? TCL_OK : TCL_ERROR;
    }
    if (entry->rc4 != nullptr) {
	rc4_crypt(entry->rc4, buf, count);
    }
    if (MiniarcWriteArchive(entry->interp, entry->args->archive, buf, count)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    entry->written += count;
    return TCL_OK;
}

/* Stored method: the source's bytes as they are. */
int
CrapEncodeStored(CrapEntry *entry, int)
{
    std::vector<unsigned char> block(MINIARC_BLOCK_SIZE);
    for (;;) {
	int got = MiniarcReadSource(entry->interp, entry->args, entry->source,
		block.data(), MINIARC_BLOCK_SIZE);
	if (got < 0) {
	    return TCL_ERROR;
	}
	if (got == 0) {
	    return TCL_OK;
	}
	if (WriteStored(entry, block.data(), got) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
}

/* A deflate stream that ends itself. */
class Deflater {
public:
    Deflater() { memset(&stream_, 0, sizeof(stream_)); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    ~Deflater() { if (started_) deflateEnd(&stream_); }
    int start(int level) {
	int status = deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 9,
		Z_DEFAULT_STRATEGY);
	started_ = (status == Z_OK);
	return status;
    }
    z_stream *get() { return &stream_; }
private:
    z_stream stream_;		/* zlib's state; default allocator. */
    bool started_ = false;	/* deflateInit2 succeeded. */
};

static int
DeflateError(Tcl_Interp *interp, const z_stream *stream)
{
    return MiniarcDeflateError(interp, stream->msg);
}

/* Raw deflate method: no zlib header, no checksum. */
int
CrapEncodeDeflate(CrapEntry *entry, int level)
{
    std::vector<unsigned char> input(MINIARC_BLOCK_SIZE);
    std::vector<unsigned char> output(MINIARC_BLOCK_SIZE);
    Deflater deflater;
    z_stream *stream = deflater.get();
    if (deflater.start(level) != Z_OK) {
	return DeflateError(entry->interp, stream);
    }
    stream->next_out = output.data();
    stream->avail_out = MINIARC_BLOCK_SIZE;

    for (;;) {
	if (stream->avail_in == 0) {
	    int got = MiniarcReadSource(entry->interp, entry->args, entry->source,
		    input.data(), MINIARC_BLOCK_SIZE);
	    if (got < 0) {
		return TCL_ERROR;
	    }
	    if (got == 0) {
		break;
	    }
	    stream->next_in = input.data();
	    stream->avail_in = static_cast<uInt>(got);
	}
	int status = deflate(stream, Z_NO_FLUSH);
	if (status != Z_OK && status != Z_STREAM_END) {
	    return DeflateError(entry->interp, stream);
	}
	if (stream->avail_out == 0) {
	    if (WriteStored(entry, output.data(), MINIARC_BLOCK_SIZE) != TCL_OK) {
		return TCL_ERROR;
	    }
	    stream->next_out = output.data();
	    stream->avail_out = MINIARC_BLOCK_SIZE;
	}
    }

    int status;
    do {
	status = deflate(stream, Z_FINISH);
	if (status != Z_OK && status != Z_STREAM_END) {
	    return DeflateError(entry->interp, stream);
	}
	int produced = MINIARC_BLOCK_SIZE - static_cast<int>(stream->avail_out);
	if (produced > 0
		&& WriteStored(entry, output.data(), produced) != TCL_OK) {
	    return TCL_ERROR;
	}
	stream->next_out = output.data();
	stream->avail_out = MINIARC_BLOCK_SIZE;
    } while (status == Z_OK);
    return TCL_OK;
}

/* An LZMA SDK encoder that destroys itself. */
struct LzmaEncoderDeleter {
    void operator()(void *encoder) const {
	LzmaEnc_Destroy(encoder, MiniarcLzmaAlloc(), MiniarcLzmaAlloc());
    }
};
using LzmaEncoder = std::unique_ptr<void, LzmaEncoderDeleter>;

/*
 * CrapEncodeLzma --
 *
 *	LZMA method: the five properties bytes, then the range-coded stream
 *	with neither size field nor end marker, made with the encoder's
 *	default settings. csize comes from the channel position, so the
 *	properties are counted once.
 */
int
CrapEncodeLzma(CrapEntry *entry, int)
{
    Tcl_Interp *interp = entry->interp;
    Tcl_Channel archive = entry->args->archive;

    LzmaEncoder encoder(LzmaEnc_Create(MiniarcLzmaAlloc()));
    if (!encoder) {
	LarkspurSetError(interp, "LZMA", "ALLOC", "ALLOC FAILED");
	return TCL_ERROR;
    }
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    if (LzmaEnc_SetProps(encoder.get(), &props) != SZ_OK) {
	LarkspurSetError(interp, "LZMA", "PROPS", "PROPS FAILED");
	return TCL_ERROR;
    }
    unsigned char header[LZMA_PROPS_SIZE];
    SizeT headerSize = LZMA_PROPS_SIZE;
    if (LzmaEnc_WriteProperties(encoder.get(), header, &headerSize) != SZ_OK
	    || headerSize != LZMA_PROPS_SIZE) {
	LarkspurSetError(interp, "LZMA", "PROPS", "WRITE PROPS FAILED");
	return TCL_ERROR;
    }

    Tcl_WideInt start = Tcl_Tell(archive);
    if (WriteStored(entry, header, LZMA_PROPS_SIZE) != TCL_OK) {
	return TCL_ERROR;
    }
    InStream in;
    OutStream out;
    MiniarcInitInStream(&in, entry->source,
	    static_cast<Tcl_WideInt>(entry->args->stat.st_size) + 1);
    MiniarcInitOutStream(&out, archive, entry->rc4);
    out.seal = entry->seal;
    SRes status = LzmaEnc_Encode(encoder.get(), &out.funcTable, &in.funcTable,
	    nullptr, MiniarcLzmaAlloc(), MiniarcLzmaAlloc());
    if (in.readErrno != 0) {
	Tcl_SetErrno(in.readErrno);
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading \"%s\": %s",
		entry->args->fileName, Tcl_PosixError(interp)));
	return TCL_ERROR;
    }
    if (out.writeErrno != 0) {
	Tcl_SetErrno(out.writeErrno);
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing archive \"%s\": %s",
		Tcl_GetChannelName(archive), Tcl_PosixError(interp)));
	return TCL_ERROR;
    }
    if (status != SZ_OK) {
	LarkspurSetError(interp, "LZMA", "ENCODE", Tcl_ObjPrintf(
		"LZMA encoding of \"%s\" failed (encoder status %d)",
		entry->args->fileName, static_cast<int>(status)));
	return TCL_ERROR;
    }
    if (MiniarcCheckSourceLength(interp, entry->args, in.bytesRead) != TCL_OK) {
	return TCL_ERROR;
    }
    entry->written = Tcl_Tell(archive) - start;
    return TCL_OK;
}

/*
 * MiniarcCrapAddObjCmd --
 *
 *	miniarcHandle nativeHandle fileName ?options?
 *	Writes one entry and returns its stored byte count (csize). On
 *	failure no record is appended; bytes already written stay in the
 *	channel but no record names them.
 */
int
MiniarcCrapAddObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    const CrapMethod *method = static_cast<const CrapMethod *>(clientData);
    MiniarcEntryArgs args;
    args.format = "CRAP";
    MiniarcOptionValue values[CRAP_OPT_COUNT];
    if (MiniarcParseEntryArgs(interp, objc, objv, crapOptions, values, &args)
	    != TCL_OK || MiniarcCheckSource(interp, &args, false) != TCL_OK) {
	return TCL_ERROR;
    }

    int level = -1;
    if (values[CRAP_OPT_LEVEL].given) {
	level = values[CRAP_OPT_LEVEL].intValue;
	if (MiniarcCheckLevel(interp, "CRAP", level, method->minLevel, method->maxLevel)
		!= TCL_OK) {
	    return TCL_ERROR;
	}
    }
    bool corefile = values[CRAP_OPT_COREFILE].intValue != 0;
    if (level == 0) {
	method = &CrapStoredMethod();
    }

    RC4_CTX rc4;
    Rc4Wiper wipeKey(&rc4);
    bool encrypt = false;
    if (values[CRAP_OPT_PASSWORD].given && !corefile) {
	int keyLength = 0;
	Tcl_GetByteArrayFromObj(values[CRAP_OPT_PASSWORD].obj.get(), &keyLength);
	if (keyLength > 0) {
	    rc4_init(values[CRAP_OPT_PASSWORD].obj.get(), &rc4);
	    encrypt = true;
	}
    }

    SealedKeyPtr sealKey;
    if (values[CRAP_OPT_SEAL].intValue != 0 && !corefile) {
	if (encrypt) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(
		    "-password and -seal exclude each other", -1));
	    return TCL_ERROR;
	}
	sealKey = MiniarcSealKeyFor(Tcl_GetString(args.handleObj));
	if (!sealKey) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		    "no sealing key for \"%s\": call miniarc::crap::sealKey first",
		    Tcl_GetString(args.handleObj)));
	    return TCL_ERROR;
	}
    }

    const char *name;
    int nameLength;
    if (MiniarcStoredName(interp, &args, values[CRAP_OPT_NAME], CRAP_NAME_SIZE,
	    &name, &nameLength) != TCL_OK) {
	return TCL_ERROR;
    }

    int32_t mtime = static_cast<int32_t>(values[CRAP_OPT_MTIME].given
	    ? values[CRAP_OPT_MTIME].wideValue
	    : static_cast<Tcl_WideInt>(args.stat.st_mtime));
    Tcl_WideInt size = static_cast<Tcl_WideInt>(args.stat.st_size);
    Tcl_WideInt offset = Tcl_Tell(args.archive);
    if (offset < 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot get the position of archive channel \"%s\"",
		Tcl_GetChannelName(args.archive)));
	return TCL_ERROR;
    }
    if (!FitsNumberField(interp, "size", size)
	    || !FitsNumberField(interp, "offset", offset)) {
	return TCL_ERROR;
    }

    /* Opened before anything is written, so a source that cannot be
     * opened leaves the archive untouched whatever the method. */
    ChannelRef source(MiniarcOpenSource(interp, &args));
    if (!source) {
	return TCL_ERROR;
    }

    std::unique_ptr<SealedWriter> sealer;
    Tcl_WideInt sealedWritten = 0;
    if (sealKey) {
	SealedBinding binding;
	binding.method = method->code[0];
	binding.size = static_cast<uint64_t>(size);
	binding.name.assign(name, nameLength);
	Tcl_Channel archive = args.archive;
	sealer.reset(new SealedWriter(sealKey, binding,
		[interp, archive, &sealedWritten](const unsigned char *bytes, size_t count) {
	    if (MiniarcWriteArchive(interp, archive, bytes, static_cast<int>(count))
		    != TCL_OK) {
		return false;
	    }
	    sealedWritten += static_cast<Tcl_WideInt>(count);
	    return true;
	}));
    }

    CrapEntry entry = {interp, &args, source.get(), encrypt ? &rc4 : nullptr, 0,
	    sealer.get()};
    int status = method->encoder(&entry, level);
    if (status == TCL_OK && sealer) {
	status = sealer->Finish() ? TCL_OK : TCL_ERROR;
	entry.written = sealedWritten;
    }
    if (status != TCL_OK || MiniarcFlushArchive(interp, args.archive) != TCL_OK
	    || !FitsNumberField(interp, "csize", entry.written)) {
	return TCL_ERROR;
    }

    CrapFileHeader record;
    memset(&record, 0, sizeof(record));
    memcpy(record.magic, "FILE", sizeof(record.magic));
    memcpy(record.method, method->code, sizeof(record.method));
    memcpy(record.name, name, nameLength);
    SetNumberField(record.size, size);
    SetNumberField(record.csize, entry.written);
    SetNumberField(record.mtime, mtime);
    record.corefile = corefile ? 'C' : '\0';
    record.encrypted = encrypt ? 'E' : '\0';
    SetNumberField(record.offset, offset);
    if (sealer) {
	sealer->FillRecord(&record);
    }

    MiniarcAppendHeaders(interp, args.handleObj,
	    MiniarcBytesToString(&record, sizeof(record)));
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(entry.written));
    return TCL_OK;
}

/*
 * MiniarcCrapCentralObjCmd --
 *
 *	miniarc::crap::centralHeader firstRecord ?checksum? ?passwordField?
 *	Returns the central header that ends an archive whose first file
 *	record stands at firstRecord, as a byte array. The two texts go in
 *	as UTF-8, cut to their fields' widths.
 */
int
MiniarcCrapCentralObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "firstRecord ?checksum? ?passwordField?");
	return TCL_ERROR;
    }
    Tcl_WideInt first;
    if (Tcl_GetWideIntFromObj(interp, objv[1], &first) != TCL_OK) {
	return TCL_ERROR;
    }
    if (first < 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"bad first record position \"%s\": must not be negative",
		Tcl_GetString(objv[1])));
	Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "OFFSET", nullptr);
	return TCL_ERROR;
    }
    if (!FitsNumberField(interp, "offset", first)) {
	return TCL_ERROR;
    }
    CrapCentralHeader central;
    memset(&central, 0, CRAP_RECORD_SIZE);
    memcpy(central.magic, "CRAP", sizeof(central.magic));
    memcpy(central.version, "02", sizeof(central.version));
    SetNumberField(central.offset, first);
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    auto putText = [utf8](char *field, size_t width, Tcl_Obj *text) {
	Tcl_DString bytes;
	Tcl_UtfToExternalDString(utf8, Tcl_GetString(text), -1, &bytes);
	size_t length = static_cast<size_t>(Tcl_DStringLength(&bytes));
	memcpy(field, Tcl_DStringValue(&bytes), length < width ? length : width);
	Tcl_DStringFree(&bytes);
    };
    if (objc > 2) {
	putText(central.chksum, sizeof(central.chksum), objv[2]);
    }
    if (objc > 3) {
	putText(central.password, sizeof(central.password), objv[3]);
    }
    Tcl_FreeEncoding(utf8);
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(
	    reinterpret_cast<const unsigned char *>(&central), CRAP_RECORD_SIZE));
    return TCL_OK;
}
