/*
 * lzma_glue.cpp --
 *
 *	The allocator and the sequential stream adapters through which the
 *	LZMA SDK encoder reads a source channel and writes an archive channel.
 */
#include "miniarc.h"

#include "sealed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

void *
SzAlloc(void *, size_t size)
{
    return malloc(size);
}

void
SzFree(void *, void *address)
{
    free(address);
}

const ISzAlloc g_Alloc = {SzAlloc, SzFree};

/*
 * LzmaRead --
 *
 *	Reads up to *size bytes from the record's channel; *size becomes the
 *	count, 0 at the end of the input or once the limit is read. A failed read stops the encoder
 *	(SZ_ERROR_READ) and is remembered so the command can report it.
 */
SRes
LzmaRead(void *p, void *buf, size_t *size)
{
    InStream *in = static_cast<InStream *>(p);
    if (*size == 0) {
	return SZ_OK;
    }
    Tcl_WideInt left = in->limit - in->bytesRead;
    int want = static_cast<int>(std::min<Tcl_WideInt>(
	    std::min<size_t>(*size, MINIARC_BLOCK_SIZE), left));
    if (want <= 0) {
	*size = 0;
	return SZ_OK;
    }
    Tcl_SetErrno(0);
    int got = Tcl_Read(in->chan, static_cast<char *>(buf), want);
    if (got < 0) {
	in->readErrno = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
	*size = 0;
	return SZ_ERROR_READ;
    }
    in->bytesRead += got;
    *size = static_cast<size_t>(got);
    return SZ_OK;
}

/*
 * LzmaWrite --
 *
 *	Writes the encoder's bytes to the record's channel, through a copy
 *	when they must be encrypted. Returns the count written; anything short
 *	of size makes the encoder stop with a write error.
 */
size_t
LzmaWrite(void *pp, const void *buf, size_t size)
{
    OutStream *out = static_cast<OutStream *>(pp);
    if (out->seal != nullptr) {
	Tcl_SetErrno(0);
	if (!out->seal->Add(static_cast<const unsigned char *>(buf), size)) {
	    out->writeErrno = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
	    return 0;
	}
	return size;
    }
    const char *bytes = static_cast<const char *>(buf);
    size_t written = 0;
    unsigned char block[MINIARC_BLOCK_SIZE];
    while (written < size) {
	int step = static_cast<int>(std::min<size_t>(size - written, sizeof(block)));
	const char *source = bytes + written;
	if (out->rc4 != nullptr) {
	    memcpy(block, source, step);
	    rc4_crypt(out->rc4, block, step);
	    source = reinterpret_cast<const char *>(block);
	}
	Tcl_SetErrno(0);
	if (Tcl_Write(out->chan, source, step) != step) {
	    out->writeErrno = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
	    return written;
	}
	written += step;
    }
    return written;
}

void
MiniarcInitInStream(InStream *in, Tcl_Channel chan, Tcl_WideInt limit)
{
    in->funcTable.Read = LzmaRead;
    in->chan = chan;
    in->readErrno = 0;
    in->limit = limit;
    in->bytesRead = 0;
}

void
MiniarcInitOutStream(OutStream *out, Tcl_Channel chan, RC4_CTX *rc4)
{
    out->funcTable.Write = LzmaWrite;
    out->chan = chan;
    out->rc4 = rc4;
    out->seal = nullptr;
    out->writeErrno = 0;
}
