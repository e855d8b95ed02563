/*
 * crap.h --
 *
 *	On-disk records of the CRAP archive format and its reader. Every
 *	number in a record is text; records are exactly 256 bytes.
 */
#ifndef CRAP_H
#define CRAP_H

#include <tcl.h>

#include <cstddef>
#include <cstdint>

#define CRAP_RECORD_SIZE 256	/* Size of every record on disk. */
#define CRAP_WINDOW_SIZE 16384	/* Trailer search window at the end of a file. */
#define CRAP_NAME_SIZE 128	/* Bytes of a file record's name field. */
#define CRAP_NUMBER_SIZE 12	/* Bytes of a numeric text field. */

typedef struct CrapCentralHeader {
    char magic[4];		/* "CRAP" */
    char version[2];		/* "02" trailer layout, "01" version 1. */
    char offset[12];		/* Position of the first file record. */
    char chksum[64];		/* Free text for the archive-building scripts. */
    char password[64];		/* Free text: the scripts' password check value. */
    char junk[110];		/* Reserved. */
    /* In memory only, filled by CrapReadCentralHeader: */
    Tcl_WideInt fileOffset;	/* First file record, 0 when none stands there. */
    Tcl_WideInt centralOffset;	/* Where the header was found. */
    int headerVersion;		/* version read as an integer, 0 if it is none. */
} CrapCentralHeader;

typedef struct CrapFileHeader {
    char magic[4];		/* "FILE" */
    char method[2];		/* A code of crapMethods (crapmethods.h). */
    char name[128];		/* UTF-8 path, NUL-padded (no NUL at 128 bytes). */
    char size[12];		/* Uncompressed bytes. */
    char csize[12];		/* Stored bytes, after compression and encryption. */
    char mtime[12];		/* POSIX seconds. */
    char corefile;		/* 'C' for a core file, else NUL. */
    char encrypted;		/* 'E' when the stored bytes are RC4-encrypted. */
    char offset[12];		/* First stored byte (version 2 layout only). */
    char junk[72];		/* Reserved, NUL. */
} CrapFileHeader;

static_assert(offsetof(CrapCentralHeader, version) == 4, "version");
static_assert(offsetof(CrapCentralHeader, offset) == 6, "offset");
static_assert(offsetof(CrapCentralHeader, chksum) == 18, "chksum");
static_assert(offsetof(CrapCentralHeader, password) == 82, "password");
static_assert(offsetof(CrapCentralHeader, junk) == 146, "junk");
static_assert(offsetof(CrapCentralHeader, fileOffset) >= CRAP_RECORD_SIZE, "in-memory fields");
static_assert(offsetof(CrapFileHeader, method) == 4, "method");
static_assert(offsetof(CrapFileHeader, name) == 6, "name");
static_assert(offsetof(CrapFileHeader, size) == 134, "size");
static_assert(offsetof(CrapFileHeader, csize) == 146, "csize");
static_assert(offsetof(CrapFileHeader, mtime) == 158, "mtime");
static_assert(offsetof(CrapFileHeader, corefile) == 170, "corefile");
static_assert(offsetof(CrapFileHeader, encrypted) == 171, "encrypted");
static_assert(offsetof(CrapFileHeader, offset) == 172, "offset");
static_assert(offsetof(CrapFileHeader, junk) == 184, "junk");
static_assert(sizeof(CrapFileHeader) == CRAP_RECORD_SIZE, "file record size");

/*
 * Results of CrapNextFile. They are part of its exported interface, which
 * is why the end is 3 and not 2: callers built against it compare with 3.
 */
enum {
    CRAP_NEXT_FILE = 0,		/* A file record; the channel stands after it. */
    CRAP_NEXT_BAD = 1,		/* Neither "FILE" nor "CRAP", or cut short. */
    CRAP_NEXT_END = 3		/* The central header: end of the list. */
};

extern "C" {
Tcl_Channel CrapOpen(Tcl_Interp *interp, const char *filename, const char *mode);
int CrapReadCentralHeader(Tcl_Interp *interp, Tcl_Channel chan,
	CrapCentralHeader *central);
int CrapNextFile(Tcl_Interp *interp, Tcl_Channel chan, CrapFileHeader *header);
}

/*
 * The reader's messages (error codes LARKSPUR CRAP NOCENTRAL and
 * LARKSPUR CRAP BADRECORD), for the callers that add the archive's name.
 */
extern const char crapNoCentralMessage[];
extern const char crapBadRecordMessage[];

/* What the 256 bytes of a record are: CRAP_NEXT_FILE, _END or _BAD. */
int CrapRecordKind(const char *record);

/*
 * A numeric field of either record (the central header's version and
 * offset too) read as strtoull with base 0 reads the text before its first
 * NUL: leading white space and sign, "0x" hexadecimal, another leading "0"
 * octal, else decimal, up to the first character that is no digit of the
 * base; no digits read as 0. Never reads past the field's own bytes.
 */
uint64_t CrapFieldNumber(const char *field, size_t fieldSize);

/* A file record's name: up to its first NUL, never past the 128 bytes. */
size_t CrapNameLength(const CrapFileHeader *header);

#endif /* CRAP_H */
