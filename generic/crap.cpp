/*
 * crap.cpp --
 *
 *	The CRAP archive reader: open an archive channel, find its central
 *	header (at the start, in the last record or in the last 16 KiB), and
 *	read the file records one after another.
 */
#include "crap.h"

#include "tclutil.h"

#include <cstring>
#include <string>
#include <vector>

static const char crapMagic[] = "CRAP";
static const char fileMagic[] = "FILE";
const char crapNoCentralMessage[] = "no CRAP central header";
const char crapBadRecordMessage[] = "bad CRAP file record";

/*
 * CrapOpen --
 *
 *	Opens an archive through Tcl's filesystem (so it may lie inside a
 *	mount) and makes it binary. Returns nullptr with Tcl's message.
 */
extern "C" Tcl_Channel
CrapOpen(Tcl_Interp *interp, const char *filename, const char *mode)
{
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, filename, mode, 0);
    if (chan == nullptr) {
	return nullptr;
    }
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
	Tcl_Close(nullptr, chan);
	return nullptr;
    }
    return chan;
}

/*
 * ReadAt --
 *
 *	Reads up to size bytes at pos. Returns the count read, -1 when the
 *	position cannot be reached.
 */
static Tcl_WideInt
ReadAt(Tcl_Channel chan, Tcl_WideInt pos, char *buf, Tcl_WideInt size)
{
    if (pos < 0 || Tcl_Seek(chan, pos, SEEK_SET) < 0) {
	return -1;
    }
    return Tcl_Read(chan, buf, static_cast<int>(size));
}

/*
 * CrapReadCentralHeader --
 *
 *	Finds the central header and fills the record, leaving the channel at
 *	the first file record (fileOffset). TCL_ERROR when there is none.
 */
extern "C" int
CrapReadCentralHeader(Tcl_Interp *interp, Tcl_Channel chan,
	CrapCentralHeader *central)
{
    char *record = reinterpret_cast<char *>(central);
    Tcl_WideInt candidate;

    /* A file too short for a whole record has no header at its start. */
    Tcl_WideInt got = ReadAt(chan, 0, record, CRAP_RECORD_SIZE);
    if (got == CRAP_RECORD_SIZE && memcmp(record, crapMagic, 4) == 0) {
	central->centralOffset = 0;
	candidate = Tcl_Tell(chan);
    } else {
	Tcl_WideInt end = Tcl_Seek(chan, 0, SEEK_END);
	Tcl_WideInt headerPos = -1;
	if (end >= CRAP_RECORD_SIZE
		&& ReadAt(chan, end - CRAP_RECORD_SIZE, record, CRAP_RECORD_SIZE)
		    == CRAP_RECORD_SIZE
		&& memcmp(record, crapMagic, 4) == 0) {
	    headerPos = end - CRAP_RECORD_SIZE;
	} else if (end >= CRAP_RECORD_SIZE) {
	    /* A file shorter than the window is searched over what it has. */
	    Tcl_WideInt windowPos = end > CRAP_WINDOW_SIZE ? end - CRAP_WINDOW_SIZE : 0;
	    /*
	     * Built at run time, so that the runtime's own bytes never hold the
	     * pattern an archive-less executable is searched for.
	     */
	    char windowMagic[6];
	    memcpy(windowMagic, crapMagic, 4);
	    windowMagic[4] = '0';
	    windowMagic[5] = '2';
	    std::vector<char> window(CRAP_WINDOW_SIZE);
	    Tcl_WideInt windowBytes = ReadAt(chan, windowPos, window.data(),
		    CRAP_WINDOW_SIZE);
	    for (Tcl_WideInt i = 0; i + CRAP_RECORD_SIZE <= windowBytes; i++) {
		if (memcmp(&window[i], windowMagic, 6) == 0) {
		    headerPos = windowPos + i;
		    memcpy(record, &window[i], CRAP_RECORD_SIZE);
		    break;
		}
	    }
	}
	if (headerPos < 0) {
	    LarkspurSetError(interp, "CRAP", "NOCENTRAL", crapNoCentralMessage);
	    return TCL_ERROR;
	}
	central->centralOffset = headerPos;
	/* A negative or wild position finds no record and reads as none. */
	candidate = static_cast<Tcl_WideInt>(
		CrapFieldNumber(central->offset, sizeof(central->offset)));
    }

    central->headerVersion = static_cast<int>(
	    CrapFieldNumber(central->version, sizeof(central->version)));

    char magic[4];
    if (ReadAt(chan, candidate, magic, 4) != 4 || memcmp(magic, fileMagic, 4) != 0) {
	candidate = 0;
    }
    Tcl_Seek(chan, candidate, SEEK_SET);
    central->fileOffset = candidate;
    return TCL_OK;
}

/*
 * CrapNextFile --
 *
 *	Reads the next record: CRAP_NEXT_FILE, CRAP_NEXT_END at the central
 *	header, CRAP_NEXT_BAD (with a message) for anything else.
 */
extern "C" int
CrapNextFile(Tcl_Interp *interp, Tcl_Channel chan, CrapFileHeader *header)
{
    char *record = reinterpret_cast<char *>(header);
    int got = Tcl_Read(chan, record, CRAP_RECORD_SIZE);
    int kind = got == CRAP_RECORD_SIZE ? CrapRecordKind(record) : CRAP_NEXT_BAD;
    if (kind != CRAP_NEXT_BAD) {
	return kind;
    }
    LarkspurSetError(interp, "CRAP", "BADRECORD", crapBadRecordMessage);
    return CRAP_NEXT_BAD;
}

int
CrapRecordKind(const char *record)
{
    if (memcmp(record, crapMagic, 4) == 0) {
	return CRAP_NEXT_END;
    }
    if (memcmp(record, fileMagic, 4) == 0) {
	return CRAP_NEXT_FILE;
    }
    return CRAP_NEXT_BAD;
}

/*
 * CrapFieldNumber --
 *
 *	The one number rule of every numeric field: strtoull with base 0 over
 *	the text before the field's first NUL. Writers put plain decimal, which
 *	every reading of the rule agrees on.
 */
uint64_t
CrapFieldNumber(const char *field, size_t fieldSize)
{
    /* What the writer puts: decimal digits without a leading zero, then NUL. */
    if (fieldSize > 0 && field[0] >= '1' && field[0] <= '9') {
	/* Up to 19 digits cannot overflow. */
	size_t limit = fieldSize < 19 ? fieldSize : 19;
	uint64_t value = 0;
	size_t i = 0;
	for (; i < limit; i++) {
	    unsigned digit = static_cast<unsigned char>(field[i]) - static_cast<unsigned>('0');
	    if (digit > 9) {
		break;
	    }
	    value = value * 10 + digit;
	}
	if (i == fieldSize || field[i] == '\0') {
	    return value;
	}
    }
    char text[64];
    size_t length = strnlen(field, fieldSize < sizeof(text) - 1 ? fieldSize : sizeof(text) - 1);
    memcpy(text, field, length);
    text[length] = '\0';
    return strtoull(text, nullptr, 0);
}

size_t
CrapNameLength(const CrapFileHeader *header)
{
    return strnlen(header->name, sizeof(header->name));
}
