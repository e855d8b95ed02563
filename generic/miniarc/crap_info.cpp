/*
 * crap_info.cpp --
 *
 *	Commands over finished CRAP archives: miniarc::crap::cryptFile
 *	RC4-encrypts in place every entry but the core files of an archive
 *	not encrypted yet, and miniarc::crap::fileinfo reports an archive's
 *	layout.
 */
#include "miniarc.h"

#include "crap.h"
#include "sealed.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

/* Name of the entry that closes an archive's core part, with its NUL. */
static const char bootName[] = "boot.tcl";

/* One file record met by the walk of cryptFile. */
struct CryptTarget {
    Tcl_WideInt recordPos;	/* Where the record starts. */
    CrapFileHeader record;	/* The record as read. */
    Tcl_WideInt dataPos;	/* First stored byte of the entry. */
    Tcl_WideInt dataSize;	/* Stored bytes (csize). */
};

/* An RC4 context whose key schedule is wiped when it goes. */
class KeyedRc4 {
public:
    KeyedRc4() = default;
    KeyedRc4(const KeyedRc4 &) = delete;
    KeyedRc4 &operator=(const KeyedRc4 &) = delete;
    ~KeyedRc4() {
	volatile unsigned char *bytes = reinterpret_cast<unsigned char *>(&ctx);
	for (size_t i = 0; i < sizeof(ctx); i++) {
	    bytes[i] = 0;
	}
    }
    RC4_CTX ctx;
};

static std::string
RecordName(const CrapFileHeader &record)
{
    return std::string(record.name, CrapNameLength(&record));
}

/* Seeks and writes all bytes; TCL_ERROR with a message naming what. */
static int
WriteAt(Tcl_Interp *interp, Tcl_Channel chan, Tcl_WideInt pos,
	const void *buf, int size, const char *what)
{
    Tcl_SetErrno(0);
    if (Tcl_Seek(chan, pos, SEEK_SET) < 0
	    || Tcl_Write(chan, static_cast<const char *>(buf), size) != size) {
	int errorNumber = Tcl_GetErrno();
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing %s: %s", what,
		errorNumber ? Tcl_ErrnoMsg(errorNumber) : "short write"));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * EncryptEntryData --
 *
 *	Runs a fresh keystream over the csize stored bytes of one entry, in
 *	place, block by block. Data that ends early fails the command.
 */
static int
EncryptEntryData(Tcl_Interp *interp, Tcl_Channel chan, Tcl_Obj *passwordObj,
	const CryptTarget &target)
{
    KeyedRc4 rc4;
    rc4_init(passwordObj, &rc4.ctx);
    std::vector<unsigned char> block(MINIARC_BLOCK_SIZE);
    Tcl_WideInt pos = target.dataPos;
    Tcl_WideInt left = target.dataSize;
    while (left > 0) {
	int want = static_cast<int>(std::min<Tcl_WideInt>(left, MINIARC_BLOCK_SIZE));
	if (Tcl_Seek(chan, pos, SEEK_SET) < 0) {
	    break;
	}
	int got = Tcl_Read(chan, reinterpret_cast<char *>(block.data()), want);
	if (got <= 0) {
	    break;
	}
	rc4_crypt(&rc4.ctx, block.data(), got);
	std::string what = "entry \"" + RecordName(target.record) + "\"";
	if (WriteAt(interp, chan, pos, block.data(), got, what.c_str()) != TCL_OK) {
	    return TCL_ERROR;
	}
	pos += got;
	left -= got;
    }
    if (left > 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"data of entry \"%s\" ends before its %s stored bytes",
		RecordName(target.record).c_str(),
		std::to_string(target.dataSize).c_str()));
	Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "TRUNCATED", nullptr);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * MiniarcCrapCryptFileObjCmd --
 *
 *	filename password encryptedPassword
 *	Encrypts the remaining entries in place and stores encryptedPassword
 *	(the scripts' check value; the password itself is never stored) in
 *	the central header. The whole record list is read and checked first,
 *	so a damaged archive fails before a byte of it changes.
 */
int
MiniarcCrapCryptFileObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "filename password encryptedPassword");
	return TCL_ERROR;
    }
    const char *fileName = Tcl_GetString(objv[1]);
    Tcl_Obj *passwordObj = objv[2];
    int keyLength = 0;
    Tcl_GetByteArrayFromObj(passwordObj, &keyLength);
    if (keyLength == 0) {
	LarkspurSetError(interp, "CRAP", "PASSWORD",
		"cannot encrypt with an empty password");
	return TCL_ERROR;
    }

    ChannelRef archive(CrapOpen(nullptr, fileName, "rb+"));
    if (!archive) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot open \"%s\": no such file or directory", fileName));
	Tcl_SetErrorCode(interp, "POSIX", "ENOENT", "no such file or directory", nullptr);
	return TCL_ERROR;
    }
    Tcl_Channel chan = archive.get();
    CrapCentralHeader central;
    if (CrapReadCentralHeader(interp, chan, &central) != TCL_OK) {
	return TCL_ERROR;
    }
    /*
     * A second key over entries of the first would leave a password field
     * that accepts the wrong password: changing a password is no re-run.
     */
    bool encrypted = std::any_of(central.password,
	    central.password + sizeof(central.password), [](char c) { return c != '\0'; });

    std::vector<CryptTarget> targets;
    for (;;) {
	CryptTarget target;
	target.recordPos = Tcl_Tell(chan);
	int next = CrapNextFile(interp, chan, &target.record);
	if (next == CRAP_NEXT_END) {
	    break;
	}
	if (next != CRAP_NEXT_FILE) {
	    return TCL_ERROR;
	}
	if (target.record.encrypted == 'E' || target.record.encrypted == SEALED_FLAG) {
	    encrypted = true;
	}
	if (target.record.corefile == 'C') {
	    continue;
	}
	target.dataPos = static_cast<Tcl_WideInt>(
		CrapFieldNumber(target.record.offset, sizeof(target.record.offset)));
	target.dataSize = static_cast<Tcl_WideInt>(
		CrapFieldNumber(target.record.csize, sizeof(target.record.csize)));
	targets.push_back(target);
    }
    if (encrypted) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("archive is already encrypted", -1));
	Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "ENCRYPTED", nullptr);
	return TCL_ERROR;
    }
    Tcl_WideInt afterList = Tcl_Tell(chan);
    Tcl_WideInt fileSize = Tcl_Seek(chan, 0, SEEK_END);
    for (const CryptTarget &target : targets) {
	if (target.dataPos < 0 || target.dataSize < 0
		|| target.dataPos > fileSize
		|| target.dataSize > fileSize - target.dataPos) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		    "data of entry \"%s\" lies outside the archive",
		    RecordName(target.record).c_str()));
	    Tcl_SetErrorCode(interp, "LARKSPUR", "CRAP", "TRUNCATED", nullptr);
	    return TCL_ERROR;
	}
    }

    for (CryptTarget &target : targets) {
	/* Marked first: an interrupted run leaves an entry marked encrypted. */
	target.record.encrypted = 'E';
	std::string what = "record of \"" + RecordName(target.record) + "\"";
	if (WriteAt(interp, chan, target.recordPos, &target.record,
		CRAP_RECORD_SIZE, what.c_str()) != TCL_OK
		|| EncryptEntryData(interp, chan, passwordObj, target) != TCL_OK) {
	    return TCL_ERROR;
	}
    }

    /*
     * The new header goes right after the list's end record when that is
     * the end of the file or the header being replaced (a copy appended by
     * an earlier run). Anything else there belongs to the archive, and a
     * header at the start is read before any later copy, so then the
     * header is rewritten where it was found.
     */
    Tcl_WideInt headerPos = central.centralOffset;
    if (central.centralOffset != 0
	    && (afterList == fileSize || afterList == central.centralOffset)) {
	headerPos = afterList;
    }
    std::string encryptedPassword = MiniarcStringToBytes(objv[3]);
    memset(central.password, 0, sizeof(central.password));
    memcpy(central.password, encryptedPassword.data(),
	    std::min(encryptedPassword.size(), sizeof(central.password)));
    if (WriteAt(interp, chan, headerPos, &central, CRAP_RECORD_SIZE,
	    "central header") != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    if (Tcl_Close(interp, archive.release()) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* Sets arrayName(element) to value, without reporting errors. */
static void
SetElement(Tcl_Interp *interp, Tcl_Obj *arrayName, const char *element,
	Tcl_Obj *value, int flags = 0)
{
    ObjRef keepValue(value);
    ObjRef elementName(Tcl_NewStringObj(element, -1));
    Tcl_ObjSetVar2(interp, arrayName, elementName.get(), value, flags);
}

/*
 * ReadLayout --
 *
 *	Walks the archive on chan and fills arrayName. Returns 1 when the
 *	archive was read to its end record, 0 otherwise.
 */
static int
ReadLayout(Tcl_Interp *interp, Tcl_Channel chan, Tcl_Obj *arrayName)
{
    CrapCentralHeader central;
    if (CrapReadCentralHeader(nullptr, chan, &central) != TCL_OK) {
	return 0;
    }
    Tcl_WideInt dataOffset = -1;
    Tcl_WideInt coreOffset = -1;
    int nFiles = 0;
    int encrypted = 0;
    bool collecting = true;
    CrapFileHeader record;
    int next;
    while ((next = CrapNextFile(nullptr, chan, &record)) == CRAP_NEXT_FILE) {
	nFiles++;
	Tcl_WideInt offset = static_cast<Tcl_WideInt>(
		CrapFieldNumber(record.offset, sizeof(record.offset)));
	if (dataOffset == -1) {
	    dataOffset = offset;
	}
	if (record.encrypted == 'E' || record.encrypted == SEALED_FLAG) {
	    encrypted = 1;
	}
	if (collecting) {
	    SetElement(interp, arrayName, "coreHeaders",
		    MiniarcBytesToString(&record, sizeof(record)), TCL_APPEND_VALUE);
	    if (memcmp(record.name, bootName, sizeof(bootName)) == 0) {
		collecting = false;
		coreOffset = offset + static_cast<Tcl_WideInt>(
			CrapFieldNumber(record.csize, sizeof(record.csize)));
	    }
	}
    }
    if (next != CRAP_NEXT_END) {
	return 0;
    }
    Tcl_WideInt headerOffset = central.fileOffset;
    SetElement(interp, arrayName, "version", Tcl_NewIntObj(central.headerVersion));
    SetElement(interp, arrayName, "centralOffset",
	    Tcl_NewWideIntObj(central.centralOffset));
    SetElement(interp, arrayName, "headerOffset", Tcl_NewWideIntObj(headerOffset));
    SetElement(interp, arrayName, "dataOffset", Tcl_NewWideIntObj(dataOffset));
    SetElement(interp, arrayName, "coreOffset", Tcl_NewWideIntObj(coreOffset));
    SetElement(interp, arrayName, "encrypted", Tcl_NewIntObj(encrypted));
    SetElement(interp, arrayName, "encryptedPassword",
	    MiniarcBytesToString(central.password, sizeof(central.password)));
    SetElement(interp, arrayName, "checksum", MiniarcBytesToString(central.chksum,
	    static_cast<int>(strnlen(central.chksum, sizeof(central.chksum)))));
    SetElement(interp, arrayName, "nFiles", Tcl_NewIntObj(nFiles));
    SetElement(interp, arrayName, "extraSize",
	    Tcl_NewIntObj(static_cast<int>(dataOffset)));
    SetElement(interp, arrayName, "dataSize",
	    Tcl_NewIntObj(static_cast<int>(headerOffset - dataOffset)));
    SetElement(interp, arrayName, "headerSize",
	    Tcl_NewIntObj(static_cast<int>(central.centralOffset - headerOffset)));
    SetElement(interp, arrayName, "fullDataSize", Tcl_NewWideIntObj(headerOffset));
    return 1;
}

/*
 * MiniarcCrapInfoObjCmd --
 *
 *	?-handle? filename arrayName
 *	Fills arrayName with the archive's layout. Result 1 when the archive
 *	was read whole, 0 when it is no CRAP archive or a record is bad; only
 *	argument and channel errors fail.
 */
int
MiniarcCrapInfoObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 3 && objc != 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "?-handle? filename arrayName");
	return TCL_ERROR;
    }
    Tcl_Obj *arrayName = objv[objc - 1];
    int complete;
    if (objc == 3) {
	ChannelRef archive(CrapOpen(interp, Tcl_GetString(objv[1]), "r"));
	if (!archive) {
	    return TCL_ERROR;
	}
	complete = ReadLayout(interp, archive.get(), arrayName);
    } else {
	int mode;
	Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[2]), &mode);
	if (chan == nullptr) {
	    return TCL_ERROR;
	}
	Tcl_WideInt position = Tcl_Tell(chan);
	if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
	    return TCL_ERROR;
	}
	complete = ReadLayout(interp, chan, arrayName);
	if (position >= 0) {
	    Tcl_Seek(chan, position, SEEK_SET);
	}
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(complete));
    return TCL_OK;
}
