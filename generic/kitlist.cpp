/*
 * kitlist.cpp --
 *
 *	larkspur::listkit archive channel
 *	Writes one line per file record of a CRAP archive to channel, as the
 *	records are read: method (its name, or "?" and the code of a method
 *	the runtime lacks), size, stored size, flags, name. Memory stays
 *	the same whatever the number of entries. Names are shown with control
 *	characters escaped (larkwrap's Printable does the same for messages),
 *	so that each entry takes one line and none can drive a terminal.
 *
 *	larkspur::kitentries archive command
 *	Calls command with each file record as a dictionary, so that larkwrap
 *	reads records through the runtime's reader instead of its own.
 */
#include "larkspur.h"

#include "crap.h"
#include "crapmethods.h"
#include "sealed.h"
#include "tclutil.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

/* Lines are handed to the channel in pieces of about this many bytes. */
enum { kListChunk = 65536 };

/* Whether ch is shown as an escape rather than as itself. */
static bool
NeedsEscape(int ch)
{
    return ch < 0x20 || (ch >= 0x7F && ch < 0xA0) || ch == '\\'
	    || ch == 0x2028 || ch == 0x2029 || (ch >= 0x202A && ch <= 0x202E)
	    || (ch >= 0x2066 && ch <= 0x2069);
}

/* Appends text (Tcl's UTF-8) to line with the escapes of NeedsEscape. */
static void
AppendEscaped(Tcl_DString *line, const char *text, int length)
{
    const char *end = text + length;
    while (text < end) {
	Tcl_UniChar ch = 0;
	int step = Tcl_UtfToUniChar(text, &ch);
	if (!NeedsEscape(ch)) {
	    Tcl_DStringAppend(line, text, step);
	} else {
	    char escape[8];
	    switch (ch) {
	    case '\\': snprintf(escape, sizeof(escape), "\\\\"); break;
	    case '\n': snprintf(escape, sizeof(escape), "\\n"); break;
	    case '\r': snprintf(escape, sizeof(escape), "\\r"); break;
	    case '\t': snprintf(escape, sizeof(escape), "\\t"); break;
	    default:
		snprintf(escape, sizeof(escape), ch < 0x100 ? "\\x%02x" : "\\u%04x",
			static_cast<unsigned>(ch));
	    }
	    Tcl_DStringAppend(line, escape, -1);
	}
	text += step;
    }
}

static bool
IsEncrypted(const CrapFileHeader &record)
{
    return record.encrypted == 'E' || record.encrypted == SEALED_FLAG;
}

/* Appends one record's line to lines. */
static void
AppendRecordLine(Tcl_DString *lines, Tcl_Encoding utf8, const CrapFileHeader &record)
{
    bool encrypted = IsEncrypted(record);
    const char *flags = record.corefile == 'C'
	    ? (encrypted ? "core,encrypted" : "core")
	    : (encrypted ? "encrypted" : "-");
    char head[96];
    snprintf(head, sizeof(head), "%-4s %10llu %10llu %-15s ",
	    CrapMethodLabel(record.method).c_str(),
	    static_cast<unsigned long long>(CrapFieldNumber(record.size, sizeof(record.size))),
	    static_cast<unsigned long long>(CrapFieldNumber(record.csize, sizeof(record.csize))),
	    flags);
    Tcl_DStringAppend(lines, head, -1);

    Tcl_DString name;
    Tcl_ExternalToUtfDString(utf8, record.name,
	    static_cast<int>(CrapNameLength(&record)), &name);
    AppendEscaped(lines, Tcl_DStringValue(&name), Tcl_DStringLength(&name));
    Tcl_DStringFree(&name);
    Tcl_DStringAppend(lines, "\n", 1);
}

/* Writes lines to chan and empties it; TCL_ERROR with a message. */
static int
FlushLines(Tcl_Interp *interp, Tcl_Channel chan, Tcl_DString *lines)
{
    int length = Tcl_DStringLength(lines);
    if (length > 0 && Tcl_WriteChars(chan, Tcl_DStringValue(lines), length) < 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing \"%s\": %s",
		Tcl_GetChannelName(chan), Tcl_PosixError(interp)));
	return TCL_ERROR;
    }
    Tcl_DStringSetLength(lines, 0);
    return TCL_OK;
}

/*
 * OpenAtFirstRecord --
 *
 *	Opens an archive and finds its central header, leaving the channel at
 *	the first file record; nullptr with a message otherwise. *version2Ptr
 *	tells the version 2 layout (records in a row) from version 1 (each
 *	record followed by its entry's bytes), by the mount's rule.
 */
static Tcl_Channel
OpenAtFirstRecord(Tcl_Interp *interp, const char *path, bool *version2Ptr)
{
    ChannelRef archive(CrapOpen(interp, path, "r"));
    if (!archive) {
	return nullptr;
    }
    CrapCentralHeader central;
    if (CrapReadCentralHeader(nullptr, archive.get(), &central) != TCL_OK) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"\"%s\" holds no readable CRAP archive", path));
	Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "NOARCHIVE", nullptr);
	return nullptr;
    }
    *version2Ptr = central.version[1] == '2';
    return archive.release();
}

/* The error of a record list that ends on a bad record after count entries. */
static int
BadRecordError(Tcl_Interp *interp, const char *path, Tcl_WideInt count)
{
    if (count == 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"\"%s\" holds no readable CRAP archive", path));
    } else {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"\"%s\": %s after %" TCL_LL_MODIFIER
		"d entries", path, crapBadRecordMessage, count));
    }
    Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "BADRECORD", nullptr);
    return TCL_ERROR;
}

/*
 * ReadRecords --
 *
 *	Opens the archive at path and hands each file record, in archive
 *	order, to visit(utf8, record, dataOffset) (where the entry's bytes
 *	start, in either layout), which returns a Tcl status: TCL_OK or
 *	TCL_CONTINUE go on, TCL_BREAK stops early, anything else fails. Then
 *	done(status) finishes the caller's work and may change the status.
 *	Leaves the number of records read as the result, or the error of a
 *	record list that ends on a bad record.
 */
template <class Visit, class Done>
static int
ReadRecords(Tcl_Interp *interp, const char *path, Visit visit, Done done)
{
    bool version2 = true;
    ChannelRef archive(OpenAtFirstRecord(interp, path, &version2));
    if (!archive) {
	return TCL_ERROR;
    }
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_WideInt count = 0;
    int status = TCL_OK;
    CrapFileHeader record;
    int next;
    while ((next = CrapNextFile(nullptr, archive.get(), &record)) == CRAP_NEXT_FILE) {
	count++;
	/* Version 1: the entry's bytes follow its record, the next record them. */
	Tcl_WideInt dataOffset = version2 ? static_cast<Tcl_WideInt>(
		CrapFieldNumber(record.offset, sizeof(record.offset)))
		: Tcl_Tell(archive.get());
	status = visit(utf8, record, dataOffset);
	if (status == TCL_CONTINUE) {
	    status = TCL_OK;
	}
	if (status != TCL_OK) {
	    break;
	}
	if (!version2) {
	    Tcl_WideInt storedBytes = static_cast<Tcl_WideInt>(
		    CrapFieldNumber(record.csize, sizeof(record.csize)));
	    if (storedBytes < 0 || storedBytes > INT64_MAX - dataOffset
		    || Tcl_Seek(archive.get(), storedBytes, SEEK_CUR) < 0) {
		next = CRAP_NEXT_BAD;
		break;
	    }
	}
    }
    Tcl_FreeEncoding(utf8);
    status = done(status);
    if (status == TCL_BREAK) {
	status = TCL_OK;
    } else if (status == TCL_OK && next != CRAP_NEXT_END) {
	return BadRecordError(interp, path, count);
    }
    if (status == TCL_OK) {
	Tcl_SetObjResult(interp, Tcl_NewWideIntObj(count));
    }
    return status;
}

/*
 * ListKitObjCmd --
 *
 *	larkspur::listkit archive channel
 *	Returns the number of entries listed. An archive without a central
 *	header or first record fails before anything is written; a bad
 *	record later fails after the lines of the records before it, and an
 *	entry of an unknown method after all the lines (LARKSPUR CRAP METHOD).
 */
static int
ListKitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "archive channel");
	return TCL_ERROR;
    }
    int mode;
    Tcl_Channel out = Tcl_GetChannel(interp, Tcl_GetString(objv[2]), &mode);
    if (out == nullptr) {
	return TCL_ERROR;
    }
    Tcl_DString lines;
    Tcl_DStringInit(&lines);
    /* The first entry of a method no row knows: listed, then reported. */
    std::string unknownName;
    char unknownCode[2] = {0, 0};
    int status = ReadRecords(interp, Tcl_GetString(objv[1]),
	    [&](Tcl_Encoding utf8, const CrapFileHeader &record, Tcl_WideInt) {
		AppendRecordLine(&lines, utf8, record);
		if (unknownName.empty() && CrapMethodOf(&record) == nullptr) {
		    Tcl_DString name;
		    Tcl_ExternalToUtfDString(utf8, record.name,
			    static_cast<int>(CrapNameLength(&record)), &name);
		    unknownName.assign(Tcl_DStringValue(&name), Tcl_DStringLength(&name));
		    Tcl_DStringFree(&name);
		    memcpy(unknownCode, record.method, sizeof(unknownCode));
		}
		return Tcl_DStringLength(&lines) >= kListChunk
			? FlushLines(interp, out, &lines) : TCL_OK;
	    },
	    [&](int status) {
		/* The lines of the records before a bad one are written first. */
		status = status == TCL_OK ? FlushLines(interp, out, &lines) : status;
		if (status == TCL_OK && !unknownName.empty()) {
		    CrapMethodError(interp, unknownCode, unknownName.c_str());
		    status = TCL_ERROR;
		}
		return status;
	    });
    Tcl_DStringFree(&lines);
    return status;
}

/* A file record as a dictionary: name method size csize mtime offset core encrypted. */
static Tcl_Obj *
RecordDict(Tcl_Encoding utf8, const CrapFileHeader &record, Tcl_WideInt dataOffset)
{
    Tcl_DString name;
    Tcl_ExternalToUtfDString(utf8, record.name,
	    static_cast<int>(CrapNameLength(&record)), &name);
    auto number = [](const char *field) {
	return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(
		CrapFieldNumber(field, CRAP_NUMBER_SIZE)));
    };
    Tcl_Obj *const items[] = {
	Tcl_NewStringObj("name", -1),
	Tcl_NewStringObj(Tcl_DStringValue(&name), Tcl_DStringLength(&name)),
	Tcl_NewStringObj("method", -1),
	Tcl_NewStringObj(CrapMethodLabel(record.method).c_str(), -1),
	Tcl_NewStringObj("size", -1), number(record.size),
	Tcl_NewStringObj("csize", -1), number(record.csize),
	/* Signed, as the filesystem shows it: "-5" is -5, 4102444800 is 2100. */
	Tcl_NewStringObj("mtime", -1), number(record.mtime),
	Tcl_NewStringObj("offset", -1), Tcl_NewWideIntObj(dataOffset),
	Tcl_NewStringObj("core", -1), Tcl_NewBooleanObj(record.corefile == 'C'),
	Tcl_NewStringObj("encrypted", -1), Tcl_NewBooleanObj(IsEncrypted(record)),
    };
    Tcl_DStringFree(&name);
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (size_t i = 0; i < sizeof(items) / sizeof(items[0]); i += 2) {
	Tcl_DictObjPut(nullptr, dict, items[i], items[i + 1]);
    }
    return dict;
}

/*
 * KitEntriesObjCmd --
 *
 *	larkspur::kitentries archive command
 *	Evaluates command with each record's dictionary appended, in archive
 *	order, reading the records as it goes; break in command stops early.
 *	Returns the number of records read. Fails like listkit on an archive
 *	without a header or with a bad record.
 */
static int
KitEntriesObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "archive command");
	return TCL_ERROR;
    }
    int prefixLength;
    if (Tcl_ListObjLength(interp, objv[2], &prefixLength) != TCL_OK) {
	return TCL_ERROR;
    }
    return ReadRecords(interp, Tcl_GetString(objv[1]),
	    [&](Tcl_Encoding utf8, const CrapFileHeader &record, Tcl_WideInt dataOffset) {
		ObjRef command(Tcl_DuplicateObj(objv[2]));
		Tcl_ListObjAppendElement(nullptr, command.get(),
			RecordDict(utf8, record, dataOffset));
		return Tcl_EvalObjEx(interp, command.get(), 0);
	    },
	    [](int status) { return status; });
}

/*
 * LarkspurKitListInit --
 *
 *	Creates larkspur::listkit and larkspur::kitentries.
 */
void
LarkspurKitListInit(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "larkspur::listkit", ListKitObjCmd, nullptr,
	    nullptr);
    Tcl_CreateObjCommand(interp, "larkspur::kitentries", KitEntriesObjCmd, nullptr,
	    nullptr);
}
