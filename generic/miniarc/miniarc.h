/*
 * miniarc.h --
 *
 *	Declarations shared by the archive writers of the "miniarc" package:
 *	its commands, the argument handling common to the entry writers, the
 *	info array through which records go back to the scripts, and the
 *	adapters that connect the LZMA SDK encoder to Tcl channels.
 */
#ifndef MINIARC_H
#define MINIARC_H

#include <tcl.h>

#include <LzmaEnc.h>

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

#include "rc4.h"
#include "tclutil.h"

/*
 * Every copy loop moves data in blocks of this size: deflate's window, so
 * that each block gives the compressor a whole window of fresh input,
 * small enough to sit beside the LZMA encoder's own buffers.
 */
#define MINIARC_BLOCK_SIZE 32768

/*
 * The package's commands, in the order Miniarc_Init registers them. The
 * CRAP add command serves one name per method of crapMethods; its client
 * data is the method's row.
 */
int MiniarcGzipObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcGunzipObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcZipAddFileObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcTarAddFileObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapInfoObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapCryptFileObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapAddObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapCentralObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapSealKeyObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapForgetKeyObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapSealArchiveObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapKeygenObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapKeyfileObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapSignArchiveObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int MiniarcCrapSignatureObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);

/* The sealing key that sealKey made for a handle, or none. */
std::shared_ptr<const class SealedKey> MiniarcSealKeyFor(const char *handle);

/*
 * ---------------------------------------------------------------------
 * Argument handling of the entry writers:
 *	miniarcHandle nativeHandle fileName ?options?
 *
 * A writer declares its options as a table of MiniarcOptionSpec ending
 * with a null name, an enum beside it in the same order, and an array of
 * MiniarcOptionValue of the same length that MiniarcParseEntryArgs fills.
 * ---------------------------------------------------------------------
 */

/* The synopsis shared by the entry writers. */
#define MINIARC_ENTRY_USAGE "miniarcHandle nativeHandle fileName ?options?"

/* How an option's value is converted (the conversion's message on failure). */
typedef enum MiniarcOptionType {
    MINIARC_OPT_BOOLEAN,	/* Tcl_GetBooleanFromObj into intValue. */
    MINIARC_OPT_INT,		/* Tcl_GetIntFromObj into intValue. */
    MINIARC_OPT_WIDE,		/* Tcl_GetWideIntFromObj into wideValue. */
    MINIARC_OPT_TEXT		/* Not converted: only obj is set. */
} MiniarcOptionType;

typedef struct MiniarcOptionSpec {
    const char *name;		/* "-name"; first, as Tcl_GetIndexFromObjStruct
				 * requires. A null name ends the table. */
    MiniarcOptionType type;	/* How its value is converted. */
} MiniarcOptionSpec;

/* The last value given for one option. */
struct MiniarcOptionValue {
    bool given = false;		/* The option appeared at least once. */
    int intValue = 0;		/* MINIARC_OPT_BOOLEAN (0 or 1) and _INT. */
    Tcl_WideInt wideValue = 0;	/* MINIARC_OPT_WIDE. */
    ObjRef obj;			/* The value as given, whatever the type. */
};

/* The parsed pieces common to every entry writer. */
struct MiniarcEntryArgs {
    Tcl_Obj *handleObj = nullptr;	/* miniarcHandle: names the info array
					 * (owned by the caller's objv). */
    Tcl_Channel archive = nullptr;	/* The archive channel; never closed
					 * by the writers. */
    Tcl_Obj *fileNameObj = nullptr;	/* Source path as given (objv). */
    const char *fileName = nullptr;	/* Its UTF-8 text, owned by fileNameObj. */
    int fileNameLength = 0;		/* Bytes of fileName. */
    Tcl_StatBuf stat;			/* Source status, links followed. */
    const char *format = "MINIARC";	/* Second word of the writer's error
					 * codes ("CRAP", "ZIP", "TAR"). */
    Tcl_WideInt sourceBytesRead = 0;	/* Source bytes MiniarcReadSource has
					 * handed out so far. */
};

/*
 * Checks the argument count, finds the archive channel, stats the source
 * and walks the options list into values (one per table entry). Returns
 * TCL_ERROR with the message in interp; nothing has been written then.
 */
int MiniarcParseEntryArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
	const MiniarcOptionSpec *table, MiniarcOptionValue *values,
	MiniarcEntryArgs *args);

/*
 * The name an entry is stored under: the -name value when given and not
 * empty, else the source path, without its leading "/"s (and, for a
 * folder, one trailing "/"). A name that is empty or holds an empty or
 * ".." component or a NUL fails (errorcode LARKSPUR <format> NAME), as
 * does one longer than maxBytes (no limit when negative) with "filename
 * too long". The text stays owned by args or nameValue.
 */
int MiniarcStoredName(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	const MiniarcOptionValue &nameValue, int maxBytes,
	const char **namePtr, int *lengthPtr);

/*
 * Refuses, before anything is written, a source whose bytes the entry
 * could not describe: anything but a regular file unless specialsAllowed
 * (errorcode LARKSPUR <format> FILETYPE), and the archive's own file
 * (LARKSPUR <format> SELF).
 */
/*
 * Checks a compression level against minLevel..maxLevel. TCL_ERROR with
 * the one level message of every writer and LARKSPUR <format> LEVEL
 * otherwise.
 */
int MiniarcCheckLevel(Tcl_Interp *interp, const char *format, int level, int minLevel,
	int maxLevel = 9);

/* Always TCL_ERROR: zlib's deflate failed, with its detail (LARKSPUR ZLIB DEFLATE). */
int MiniarcDeflateError(Tcl_Interp *interp, const char *detail);

int MiniarcCheckSource(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	bool specialsAllowed);

/*
 * Opens the source for reading ("rb"). nullptr with Tcl's message, or
 * when what was opened is no longer the regular file that was checked.
 */
Tcl_Channel MiniarcOpenSource(Tcl_Interp *interp, MiniarcEntryArgs *args);

/*
 * Reads up to size bytes of the source, never more in all than its
 * status's size. Returns the count (0 at its end), or -1 with "error
 * reading \"<fileName>\": <reason>" in interp; a source that turns out
 * longer or shorter than its status said is such an error (errorcode
 * LARKSPUR <format> CHANGED).
 */
int MiniarcReadSource(Tcl_Interp *interp, MiniarcEntryArgs *args,
	Tcl_Channel source, void *buf, int size);

/* The same check for a reader that counted by itself (the LZMA encoder's). */
int MiniarcCheckSourceLength(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	Tcl_WideInt bytesRead);

/*
 * Writes all size bytes to the archive channel. TCL_ERROR with "error
 * writing archive: <reason>" when the channel takes fewer.
 */
int MiniarcWriteArchive(Tcl_Interp *interp, Tcl_Channel archive,
	const void *buf, int size);

/*
 * Pushes buffered archive bytes to the file so that a failed write shows
 * before the entry is reported written. TCL_ERROR with the same message.
 */
int MiniarcFlushArchive(Tcl_Interp *interp, Tcl_Channel archive);

/*
 * A string value whose characters are bytes read as UTF-8, NULs becoming
 * U+0000 in Tcl's own form, so that scripts compare and measure it like any
 * other string and [encoding convertto utf-8] gives the bytes back. This is
 * how records and raw header fields go to the scripts.
 */
Tcl_Obj *MiniarcBytesToString(const void *bytes, int length);

/* The UTF-8 bytes of a value's text (U+0000 as a NUL byte). */
std::string MiniarcStringToBytes(Tcl_Obj *obj);

/*
 * Appends record (as a string append) to the element "headers" of the
 * array ::miniarc::<handle>:info, creating it when absent. A variable that
 * cannot be set is passed over silently; the interpreter result is left
 * alone.
 */
void MiniarcAppendHeaders(Tcl_Interp *interp, Tcl_Obj *handleObj, Tcl_Obj *record);

/*
 * ---------------------------------------------------------------------
 * LZMA SDK glue: the allocator and the stream adapters over channels.
 * In both stream records the interface comes first, so the pointer the SDK
 * hands back to a callback is the record's own.
 * ---------------------------------------------------------------------
 */

void *SzAlloc(void *p, size_t size);
void SzFree(void *p, void *address);
SRes LzmaRead(void *p, void *buf, size_t *size);
size_t LzmaWrite(void *pp, const void *buf, size_t size);

/* malloc/free for the SDK; constant, passed as both allocators. */
extern const ISzAlloc g_Alloc;

/* The SDK takes a non-const allocator but never writes through it. */
inline ISzAlloc *
MiniarcLzmaAlloc()
{
    return const_cast<ISzAlloc *>(&g_Alloc);
}

struct InStream {
    ISeqInStream funcTable;	/* Read = LzmaRead. */
    Tcl_Channel chan;		/* The source, read with Tcl_Read. */
    int readErrno;		/* errno of a failed read (the encoding then
				 * stops), else 0. */
    Tcl_WideInt limit;		/* Bytes to read at most: the source's
				 * size and one more, to see it grow. */
    Tcl_WideInt bytesRead;	/* Bytes read so far. */
};

struct OutStream {
    ISeqOutStream funcTable;	/* Write = LzmaWrite. */
    Tcl_Channel chan;		/* The archive, written with Tcl_Write. */
    RC4_CTX *rc4;		/* Keystream of an encrypted entry, else
				 * nullptr; the SDK's buffer is not changed. */
    class SealedWriter *seal;	/* Seals the bytes instead (it writes them),
				 * else nullptr. */
    int writeErrno;		/* errno of a short write, else 0. */
};

static_assert(offsetof(InStream, funcTable) == 0, "interface first");
static_assert(offsetof(OutStream, funcTable) == 0, "interface first");

/* A stream pair over the given channels. */
void MiniarcInitInStream(InStream *in, Tcl_Channel chan, Tcl_WideInt limit);
void MiniarcInitOutStream(OutStream *out, Tcl_Channel chan, RC4_CTX *rc4);

#endif /* MINIARC_H */
