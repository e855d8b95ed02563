/*
 * miniarc.cpp --
 *
 *	The "miniarc" package: registration and the argument handling shared
 *	by the entry writers.
 */
#include "miniarc.h"

#include "crapmethods.h"
#include "larkspur.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <sys/stat.h>

/* Commands in registration order; the CRAP writers follow, one per method. */
static const struct {
    // The name includes its namespace path, so each command is created under miniarc:: rather than
    // in the global namespace.
    const char *name;		/* Fully qualified command name. */
    Tcl_ObjCmdProc *proc;	/* Its procedure. */
} miniarcCommands[] = {
    {"miniarc::gzip", MiniarcGzipObjCmd},
    {"miniarc::gunzip", MiniarcGunzipObjCmd},
    {"miniarc::zip::addfile", MiniarcZipAddFileObjCmd},
    {"miniarc::tar::addfile", MiniarcTarAddFileObjCmd},
    {"miniarc::crap::fileinfo", MiniarcCrapInfoObjCmd},
    {"miniarc::crap::cryptFile", MiniarcCrapCryptFileObjCmd},
    {"miniarc::crap::centralHeader", MiniarcCrapCentralObjCmd},
    {"miniarc::crap::sealKey", MiniarcCrapSealKeyObjCmd},
    {"miniarc::crap::forgetKey", MiniarcCrapForgetKeyObjCmd},
    {"miniarc::crap::sealArchive", MiniarcCrapSealArchiveObjCmd},
    {"miniarc::crap::keygen", MiniarcCrapKeygenObjCmd},
    {"miniarc::crap::keyfile", MiniarcCrapKeyfileObjCmd},
    {"miniarc::crap::signArchive", MiniarcCrapSignArchiveObjCmd},
    {"miniarc::crap::signature", MiniarcCrapSignatureObjCmd},
};

// Miniarc_Init provides every name here at version 0.1, so a script may require any of them once
// this library is loaded.
static const char *const miniarcPackages[] = {
    "miniarc", "miniarc::tar", "miniarc::zip", "miniarc::crap",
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
    // Sha1_Init runs first, and its result is not checked, so Miniarc_Init returns TCL_OK whatever
    // it does.
    Sha1_Init(interp);
    for (const auto &command : miniarcCommands) {
	// No client data and no delete procedure; creating a command under an existing name replaces
	// it, which is why running Miniarc_Init again is harmless.
	Tcl_CreateObjCommand(interp, command.name, command.proc, nullptr, nullptr);
    }
    for (const char *package : miniarcPackages) {
	Tcl_PkgProvide(interp, package, "0.1");
    }
    /* miniarc::crap::<name>::addfile and the package miniarc::crap::<name>. */
    for (int i = 0; i < crapMethodCount; i++) {
	// Each row of crapMethods becomes one command plus one package; for a method named "x" that is
	// miniarc::crap::x::addfile and the package miniarc::crap::x.
	const CrapMethod *method = &crapMethods[i];
	std::string package = std::string("miniarc::crap::") + method->name;
	// The row goes in as client data (const cast away) so the shared MiniarcCrapAddObjCmd knows
	// which method it serves; no delete procedure frees it.
	Tcl_CreateObjCommand(interp, (package + "::addfile").c_str(), MiniarcCrapAddObjCmd,
		const_cast<CrapMethod *>(method), nullptr);
	Tcl_PkgProvide(interp, package.c_str(), "0.1");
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
    // A value that is not a valid list fails here with Tcl's own list message.
    if (Tcl_ListObjGetElements(interp, optionList, &count, &words) != TCL_OK) {
	return TCL_ERROR;
    }

    // Words are taken in pairs; for {-level 5 -name foo}, i takes the values 0 and 2.
    for (int i = 0; i < count; i += 2) {
	// A word without a leading "-" ends the walk; that word and everything after it are ignored
	// without an error.
	if (Tcl_GetString(words[i])[0] != '-') {
	    break;
	}
	int index;
	// The stride of sizeof(MiniarcOptionSpec) lets Tcl step through the spec table. With flags 0,
	// any unique abbreviation is accepted, and a bad word gets a message listing every option.
	if (Tcl_GetIndexFromObjStruct(interp, words[i], table,
		sizeof(MiniarcOptionSpec), "option", 0, &index) != TCL_OK) {
	    return TCL_ERROR;
	}
	// An option in the last slot, as in {-level}, has no value.
	if (i + 1 >= count) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("no argument given for %s",
		    Tcl_GetString(words[i])));
	    Tcl_SetErrorCode(interp, "TCL", "ARGUMENT", "MISSING", nullptr);
	    return TCL_ERROR;
	}
	Tcl_Obj *valueObj = words[i + 1];
	// values is indexed like table, so it must have at least as many entries as the table has
	// names.
	MiniarcOptionValue &value = values[index];
	switch (table[index].type) {
	case MINIARC_OPT_BOOLEAN:
	    // If a conversion fails, the function returns before given is set, so a bad value never
	    // counts as given.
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
	// A repeated option overwrites the earlier value, so the last one wins.
	value.given = true;
	value.obj = ObjRef(valueObj);
    }
    return TCL_OK;
}

int
MiniarcCheckLevel(Tcl_Interp *interp, const char *format, int level, int minLevel,
	int maxLevel)
{
    // For example, level 0 against 1..9 gives "invalid level "0": must be an integer between 1 and
    // 9".
    if (level >= minLevel && level <= maxLevel) {
	return TCL_OK;
    }
    LarkspurSetError(interp, format, "LEVEL", Tcl_ObjPrintf(
	    "invalid level \"%d\": must be an integer between %d and %d", level, minLevel,
	    maxLevel));
    return TCL_ERROR;
}

int
MiniarcDeflateError(Tcl_Interp *interp, const char *detail)
{
    LarkspurSetError(interp, "ZLIB", "DEFLATE",
	    Tcl_ObjPrintf("unexpected zlib deflate error: %s", detail ? detail : ""));
    return TCL_ERROR;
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
    // Needs at least the command word, handle, channel and file name; objv[4], when present, is
    // the whole option list.
    if (objc < 4) {
	Tcl_WrongNumArgs(interp, 1, objv, MINIARC_ENTRY_USAGE);
	return TCL_ERROR;
    }
    args->handleObj = objv[1];
    int mode;
    // An unknown channel name fails with Tcl_GetChannel's own message; the open mode is not
    // checked.
    args->archive = Tcl_GetChannel(interp, Tcl_GetString(objv[2]), &mode);
    if (args->archive == nullptr) {
	return TCL_ERROR;
    }
    args->fileNameObj = objv[3];
    args->fileName = Tcl_GetStringFromObj(objv[3], &args->fileNameLength);
    // Any stat failure is reported as ENOENT, whatever the real cause. Tcl_FSStat follows links,
    // so args->stat describes the link's target.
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

/* Why name cannot be stored, or nullptr when it can. */
static const char *
UnsafeNameReason(const char *name, int length)
{
    if (length == 0) {
	return "it is empty";
    }
    /* Tcl keeps U+0000 as the two bytes C0 80 inside its strings. */
    for (int i = 0; i < length; i++) {
	if (name[i] == '\0' || (static_cast<unsigned char>(name[i]) == 0xC0
		&& i + 1 < length && static_cast<unsigned char>(name[i + 1]) == 0x80)) {
	    return "it holds a NUL character";
	}
    }
    int start = 0;
    // Running to i == length makes the end of the name act like one more "/". So "a/" ends with an
    // empty component, as does "a//b" at its middle.
    for (int i = 0; i <= length; i++) {
	if (i < length && name[i] != '/') {
	    continue;
	}
	int partLength = i - start;
	if (partLength == 0) {
	    return "it has an empty component";
	}
	// Only a component that is exactly ".." is refused; ".", "..." and ".x" pass.
	if (partLength == 2 && name[start] == '.' && name[start + 1] == '.') {
	    return "it has a \"..\" component";
	}
	start = i + 1;
    }
    return nullptr;
}

int
MiniarcStoredName(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	const MiniarcOptionValue &nameValue, int maxBytes,
	const char **namePtr, int *lengthPtr)
{
    const char *name = args->fileName;
    int length = args->fileNameLength;
    if (nameValue.given) {
	int valueLength;
	const char *value = Tcl_GetStringFromObj(nameValue.obj.get(), &valueLength);
	// An empty -name value falls back to the source path instead of failing.
	if (valueLength > 0) {
	    name = value;
	    length = valueLength;
	}
    }
    /* Every reader would place an absolute name below its own folder. */
    while (length > 0 && name[0] == '/') {
	name++;
	length--;
    }
    // Only one trailing "/" is dropped, so a directory "a//" becomes "a/" and fails with an empty
    // component; length > 1 keeps "/" itself for the empty check.
    if (S_ISDIR(args->stat.st_mode) && length > 1 && name[length - 1] == '/') {
	length--;
    }
    const char *reason = UnsafeNameReason(name, length);
    if (reason != nullptr) {
	// The name is not NUL-terminated at length, so it is copied with its exact length before
	// printing.
	ObjRef shown(Tcl_NewStringObj(name, length));
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad entry name \"%s\": %s",
		Tcl_GetString(shown.get()), reason));
	Tcl_SetErrorCode(interp, "LARKSPUR", args->format, "NAME", nullptr);
	return TCL_ERROR;
    }
    // The limit counts bytes after leading "/"s and a folder's trailing "/" are removed.
    if (maxBytes >= 0 && length > maxBytes) {
	LarkspurSetError(interp, args->format, "NAME", "filename too long");
	return TCL_ERROR;
    }
    *namePtr = name;
    *lengthPtr = length;
    return TCL_OK;
}

/* What kind of file mode is, for messages. */
static const char *
FileKind(mode_t mode)
{
    if (S_ISDIR(mode)) {
	return "a directory";
    } else if (S_ISFIFO(mode)) {
	return "a FIFO";
    } else if (S_ISCHR(mode)) {
	return "a character device";
    } else if (S_ISBLK(mode)) {
	return "a block device";
    } else if (S_ISSOCK(mode)) {
	return "a socket";
    } else if (S_ISLNK(mode)) {
	return "a symbolic link";
    }
    // The fallback for any mode that none of the tests above matched.
    return "not a regular file";
}

/* The descriptor under a channel, or -1 when it has none. */
static int
ChannelFd(Tcl_Channel chan, int direction)
{
    ClientData handle;
    // This fails when the channel has no side in that direction.
    if (Tcl_GetChannelHandle(chan, direction, &handle) != TCL_OK) {
	return -1;
    }
    // For a native file channel, the handle holds the file descriptor as a pointer-sized integer.
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

/* Whether the archive channel writes to the file with this identity. */
static bool
IsArchiveFile(Tcl_Channel archive, dev_t device, ino_t inode)
{
    // The writable side is tried first; a read-only archive channel falls back to its readable
    // side.
    int fd = ChannelFd(archive, TCL_WRITABLE);
    if (fd < 0) {
	fd = ChannelFd(archive, TCL_READABLE);
    }
    struct stat archiveStat;
    // Only a regular file can match, so an archive that is a pipe or socket never counts as the
    // source.
    return fd >= 0 && fstat(fd, &archiveStat) == 0 && S_ISREG(archiveStat.st_mode)
	    && archiveStat.st_dev == device && archiveStat.st_ino == inode;
}

static int
SelfError(Tcl_Interp *interp, const MiniarcEntryArgs *args)
{
    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
	    "error adding \"%s\": it is the archive being written", args->fileName));
    Tcl_SetErrorCode(interp, "LARKSPUR", args->format, "SELF", nullptr);
    return TCL_ERROR;
}

int
MiniarcCheckSource(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	bool specialsAllowed)
{
    mode_t mode = args->stat.st_mode;
    // Directories get their own message; every other non-regular kind is named by FileKind.
    if (!S_ISREG(mode)) {
	if (specialsAllowed) {
	    return TCL_OK;
	}
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(S_ISDIR(mode)
		? "error adding \"%s\": is a directory"
		: "error adding \"%s\": not a regular file (%s)",
		args->fileName, FileKind(mode)));
	Tcl_SetErrorCode(interp, "LARKSPUR", args->format, "FILETYPE", nullptr);
	return TCL_ERROR;
    }
    /* Only a native path's status names a real device and inode. */
    if (Tcl_FSGetNativePath(args->fileNameObj) != nullptr
	    && IsArchiveFile(args->archive, args->stat.st_dev, args->stat.st_ino)) {
	return SelfError(interp, args);
    }
    return TCL_OK;
}

Tcl_Channel
MiniarcOpenSource(Tcl_Interp *interp, MiniarcEntryArgs *args)
{
    // Passing interp leaves Tcl's own open message on failure.
    Tcl_Channel source = Tcl_FSOpenFileChannel(interp, args->fileNameObj, "rb", 0);
    if (source == nullptr) {
	return nullptr;
    }
    // Reset before the first MiniarcReadSource, which counts against the size from stat.
    args->sourceBytesRead = 0;
    int fd = ChannelFd(source, TCL_READABLE);
    struct stat opened;
    // Without a descriptor to check, the channel is returned unverified.
    if (fd < 0 || fstat(fd, &opened) != 0) {
	return source;
    }
    /* The path may have been swapped between the status and the open. */
    if (!S_ISREG(opened.st_mode) || opened.st_dev != args->stat.st_dev
	    || opened.st_ino != args->stat.st_ino) {
	Tcl_Close(nullptr, source);
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"error adding \"%s\": it was replaced while being added",
		args->fileName));
	Tcl_SetErrorCode(interp, "LARKSPUR", args->format, "CHANGED", nullptr);
	return nullptr;
    }
    // Repeated with the opened file's identity, because the path checked earlier may now lead
    // somewhere else.
    if (IsArchiveFile(args->archive, opened.st_dev, opened.st_ino)) {
	Tcl_Close(nullptr, source);
	SelfError(interp, args);
	return nullptr;
    }
    return source;
}

int
MiniarcCheckSourceLength(Tcl_Interp *interp, const MiniarcEntryArgs *args,
	Tcl_WideInt bytesRead)
{
    Tcl_WideInt expected = static_cast<Tcl_WideInt>(args->stat.st_size);
    if (bytesRead == expected) {
	return TCL_OK;
    }
    // For example, with a stat size of 10: reading 11 reports growth, and reading 7 gives "7 of
    // its 10 bytes".
    if (bytesRead > expected) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"error reading \"%s\": it grew while being read (past its %"
		TCL_LL_MODIFIER "d bytes)", args->fileName, expected));
    } else {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"error reading \"%s\": it shrank while being read (%"
		TCL_LL_MODIFIER "d of its %" TCL_LL_MODIFIER "d bytes)",
		args->fileName, bytesRead, expected));
    }
    Tcl_SetErrorCode(interp, "LARKSPUR", args->format, "CHANGED", nullptr);
    return TCL_ERROR;
}

int
MiniarcReadSource(Tcl_Interp *interp, MiniarcEntryArgs *args,
	Tcl_Channel source, void *buf, int size)
{
    /* One byte past the size is enough to see that the file grew. */
    Tcl_WideInt room = static_cast<Tcl_WideInt>(args->stat.st_size) + 1
	    - args->sourceBytesRead;
    if (room < size) {
	size = static_cast<int>(room);
    }
    // A non-positive size skips the read, which then counts as reaching the end.
    int got = size > 0 ? Tcl_Read(source, static_cast<char *>(buf), size) : 0;
    if (got < 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading \"%s\": %s",
		args->fileName, Tcl_PosixError(interp)));
	return -1;
    }
    args->sourceBytesRead += got;
    // Length is checked only at the end or on an overrun, so reads in between do not fail because
    // the total is still short.
    if ((got == 0 || args->sourceBytesRead > args->stat.st_size)
	    && MiniarcCheckSourceLength(interp, args, args->sourceBytesRead) != TCL_OK) {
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
	// The saved errno is put back so that Tcl_PosixError sets the POSIX error code and returns its
	// message text.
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
    // A zero or negative size writes nothing and succeeds.
    if (size <= 0) {
	return TCL_OK;
    }
    // errno is cleared first, so a short write that sets no errno is reported as "short write".
    Tcl_SetErrno(0);
    if (Tcl_Write(archive, static_cast<const char *>(buf), size) != size) {
	return ArchiveWriteError(interp, archive, Tcl_GetErrno());
    }
    return TCL_OK;
}

int
MiniarcFlushArchive(Tcl_Interp *interp, Tcl_Channel archive)
{
    // Same errno handling as MiniarcWriteArchive, applied to bytes still buffered in the channel.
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
    // A handle "h1" names the array ::miniarc::h1:info.
    ObjRef arrayName(Tcl_ObjPrintf("::miniarc::%s:info", Tcl_GetString(handleObj)));
    ObjRef element(Tcl_NewStringObj("headers", -1));
    // Without TCL_LEAVE_ERR_MSG, a failed set leaves no message, and its result is ignored.
    Tcl_ObjSetVar2(interp, arrayName.get(), element.get(), record,
	    TCL_APPEND_VALUE);
}

Tcl_Obj *
MiniarcBytesToString(const void *bytes, int length)
{
    // UTF-8 is requested by name so the result does not depend on the system encoding.
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString text;
    // Converting to Tcl's internal form turns a NUL byte into C0 80, so the bytes "a", NUL become
    // 61 C0 80.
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
    // Converting back turns C0 80 into a single NUL byte, undoing MiniarcBytesToString.
    Tcl_UtfToExternalDString(utf8, text, length, &bytes);
    std::string result(Tcl_DStringValue(&bytes), Tcl_DStringLength(&bytes));
    Tcl_DStringFree(&bytes);
    Tcl_FreeEncoding(utf8);
    return result;
}
