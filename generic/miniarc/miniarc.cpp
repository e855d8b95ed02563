/*
 * miniarc.cpp --
 *
 *	The "miniarc" package: registration and the argument handling shared
 *	by the entry writers.
 */
#include "miniarc.h"

#include "larkspur.h"

#include <cerrno>
#include <string>

/* Commands in registration order; the CRAP writer's client data is its method. */
static const struct {
    const char *name;		/* Fully qualified command name. */
    Tcl_ObjCmdProc *proc;	/* Its procedure. */
    int clientData;		/* Passed as ClientData (0 when unused). */
} miniarcCommands[] = {
    {"miniarc::gzip", MiniarcGzipObjCmd, 0},
    {"miniarc::gunzip", MiniarcGunzipObjCmd, 0},
    {"miniarc::zip::addfile", MiniarcZipAddFileObjCmd, 0},
    {"miniarc::tar::addfile", MiniarcTarAddFileObjCmd, 0},
    {"miniarc::crap::fileinfo", MiniarcCrapInfoObjCmd, 0},
    {"miniarc::crap::cryptFile", MiniarcCrapCryptFileObjCmd, 0},
    {"miniarc::crap::none::addfile", MiniarcCrapAddObjCmd, MINIARC_CRAP_STORED},
    {"miniarc::crap::zlib::addfile", MiniarcCrapAddObjCmd, MINIARC_CRAP_DEFLATE},
    {"miniarc::crap::lzma::addfile", MiniarcCrapAddObjCmd, MINIARC_CRAP_LZMA},
    {"miniarc::crap::sealKey", MiniarcCrapSealKeyObjCmd, 0},
    {"miniarc::crap::forgetKey", MiniarcCrapForgetKeyObjCmd, 0},
};

static const char *const miniarcPackages[] = {
    "miniarc", "miniarc::tar", "miniarc::zip", "miniarc::crap",
    "miniarc::crap::none", "miniarc::crap::zlib", "miniarc::crap::lzma",
};

/*
 * Miniarc_Init --
 *
 *	Creates the package's commands (and "sha1") and provides its package
 *	names. Always TCL_OK; running it again replaces the commands.
 */
extern "C" int
Miniarc_Init(Tcl_Interp *interp)
{
    Sha1_Init(interp);
    for (const auto &command : miniarcCommands) {
	Tcl_CreateObjCommand(interp, command.name, command.proc,
		reinterpret_cast<ClientData>(static_cast<intptr_t>(command.clientData)),
		nullptr);
    }
    for (const char *package : miniarcPackages) {
	Tcl_PkgProvide(interp, package, "0.1");
    }
    return TCL_OK;
}

/*
 * ParseOptions --
 *
 *	Walks a list of alternating option names and values. A word that does
 *	not start with "-" ends the walk; the last value of an option counts.
 */
static int
ParseOptions(Tcl_Interp *interp, Tcl_Obj *optionList,
	const MiniarcOptionSpec *table, MiniarcOptionValue *values)
{
    int count;
    Tcl_Obj **words;
    if (Tcl_ListObjGetElements(interp, optionList, &count, &words) != TCL_OK) {
	return TCL_ERROR;
    }

    for (int i = 0; i < count; i += 2) {
	if (Tcl_GetString(words[i])[0] != '-') {
	    break;
	}
	int index;
	if (Tcl_GetIndexFromObjStruct(interp, words[i], table,
		sizeof(MiniarcOptionSpec), "option", 0, &index) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (i + 1 >= count) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("no argument given for %s",
		    Tcl_GetString(words[i])));
	    return TCL_ERROR;
	}
	Tcl_Obj *valueObj = words[i + 1];
	MiniarcOptionValue &value = values[index];
	switch (table[index].type) {
	case MINIARC_OPT_BOOLEAN:
	    if (Tcl_GetBooleanFromObj(interp, valueObj, &value.intValue) != TCL_OK) {
		return TCL_ERROR;
	    }
	    break;
	case MINIARC_OPT_INT:
	    if (Tcl_GetIntFromObj(interp, valueObj, &value.intValue) != TCL_OK) {
		return TCL_ERROR;
	    }
	    break;
	case MINIARC_OPT_WIDE:
	    if (Tcl_GetWideIntFromObj(interp, valueObj, &value.wideValue) != TCL_OK) {
		return TCL_ERROR;
	    }
	    break;
	case MINIARC_OPT_TEXT:
	    break;
	}
	value.given = true;
	value.obj = ObjRef(valueObj);
    }
    return TCL_OK;
}

/*
 * MiniarcParseEntryArgs --
 *
 *	The common steps of every entry writer, in their fixed order: argument
 *	count, channel, source status (before the options, so that a missing
 *	file wins over bad options), options.
 */
int
MiniarcParseEntryArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
	const MiniarcOptionSpec *table, MiniarcOptionValue *values,
	MiniarcEntryArgs *args)
{
    if (objc < 4) {
	Tcl_WrongNumArgs(interp, 1, objv, MINIARC_ENTRY_USAGE);
	return TCL_ERROR;
    }
    args->handleObj = objv[1];
    int mode;
    args->archive = Tcl_GetChannel(interp, Tcl_GetString(objv[2]), &mode);
    if (args->archive == nullptr) {
	return TCL_ERROR;
    }
    args->fileNameObj = objv[3];
    args->fileName = Tcl_GetStringFromObj(objv[3], &args->fileNameLength);
    if (Tcl_FSStat(objv[3], &args->stat) != 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"error adding \"%s\": no such file or directory", args->fileName));
	Tcl_SetErrorCode(interp, "POSIX", "ENOENT", "no such file or directory",
		nullptr);
	return TCL_ERROR;
    }
    if (objc > 4) {
	return ParseOptions(interp, objv[4], table, values);
    }
    return TCL_OK;
}

int
MiniarcStoredName(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	const MiniarcOptionValue &nameValue, bool stripSlash, int maxBytes,
	const char **namePtr, int *lengthPtr)
{
    const char *name = args->fileName;
    int length = args->fileNameLength;
    if (nameValue.given) {
	int valueLength;
	const char *value = Tcl_GetStringFromObj(nameValue.obj.get(), &valueLength);
	if (valueLength > 0) {
	    name = value;
	    length = valueLength;
	}
    }
    if (stripSlash && length > 0 && name[0] == '/') {
	name++;
	length--;
    }
    if (maxBytes >= 0 && length > maxBytes) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("filename too long", -1));
	return TCL_ERROR;
    }
    *namePtr = name;
    *lengthPtr = length;
    return TCL_OK;
}

Tcl_Channel
MiniarcOpenSource(Tcl_Interp *interp, const MiniarcEntryArgs *args)
{
    return Tcl_FSOpenFileChannel(interp, args->fileNameObj, "rb", 0);
}

int
MiniarcReadSource(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	Tcl_Channel source, void *buf, int size)
{
    int got = Tcl_Read(source, static_cast<char *>(buf), size);
    if (got < 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading \"%s\": %s",
		args->fileName, Tcl_PosixError(interp)));
	return -1;
    }
    return got;
}

/* Leaves the message of a failed archive write; errno 0 means a short write. */
static int
ArchiveWriteError(Tcl_Interp *interp, Tcl_Channel archive, int errorNumber)
{
    const char *reason = "short write";
    if (errorNumber != 0) {
	Tcl_SetErrno(errorNumber);
	reason = Tcl_PosixError(interp);
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing archive \"%s\": %s",
	    Tcl_GetChannelName(archive), reason));
    return TCL_ERROR;
}

int
MiniarcWriteArchive(Tcl_Interp *interp, Tcl_Channel archive,
	const void *buf, int size)
{
    if (size <= 0) {
	return TCL_OK;
    }
    Tcl_SetErrno(0);
    if (Tcl_Write(archive, static_cast<const char *>(buf), size) != size) {
	return ArchiveWriteError(interp, archive, Tcl_GetErrno());
    }
    return TCL_OK;
}

int
MiniarcFlushArchive(Tcl_Interp *interp, Tcl_Channel archive)
{
    Tcl_SetErrno(0);
    if (Tcl_Flush(archive) != TCL_OK) {
	return ArchiveWriteError(interp, archive, Tcl_GetErrno());
    }
    return TCL_OK;
}

void
MiniarcAppendHeaders(Tcl_Interp *interp, Tcl_Obj *handleObj, Tcl_Obj *record)
{
    ObjRef keepRecord(record);
    ObjRef arrayName(Tcl_ObjPrintf("::miniarc::%s:info", Tcl_GetString(handleObj)));
    ObjRef element(Tcl_NewStringObj("headers", -1));
    Tcl_ObjSetVar2(interp, arrayName.get(), element.get(), record,
	    TCL_APPEND_VALUE);
}

Tcl_Obj *
MiniarcBytesToString(const void *bytes, int length)
{
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString text;
    Tcl_ExternalToUtfDString(utf8, static_cast<const char *>(bytes), length, &text);
    Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&text), Tcl_DStringLength(&text));
    Tcl_DStringFree(&text);
    Tcl_FreeEncoding(utf8);
    return obj;
}

std::string
MiniarcStringToBytes(Tcl_Obj *obj)
{
    int length;
    const char *text = Tcl_GetStringFromObj(obj, &length);
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString bytes;
    Tcl_UtfToExternalDString(utf8, text, length, &bytes);
    std::string result(Tcl_DStringValue(&bytes), Tcl_DStringLength(&bytes));
    Tcl_DStringFree(&bytes);
    Tcl_FreeEncoding(utf8);
    return result;
}
