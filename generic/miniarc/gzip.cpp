/*
 * gzip.cpp --
 *
 *	miniarc::gzip and miniarc::gunzip: one file to and from a gzip file.
 *	zlib's gz functions make and check the format; the other side goes
 *	through Tcl's filesystem, so gzip may read from a mounted archive.
 */
#include "miniarc.h"

#include <zlib.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#define GZIP_USAGE "?options? filename ?gzFilename?"
#define GUNZIP_USAGE "?options? gzFilename ?filename?"

/* Suffix that gzip adds and gunzip removes. */
static const char kGzSuffix[] = ".gz";
static const int kGzSuffixLength = sizeof(kGzSuffix) - 1;

static const int kDefaultGzipLevel = 6;

/* A gz file that closes itself unless closed explicitly. */
class GzFileRef {
public:
    explicit GzFileRef(gzFile file) : file_(file) {}
    GzFileRef(const GzFileRef &) = delete;
    GzFileRef &operator=(const GzFileRef &) = delete;
    ~GzFileRef() { if (file_) gzclose(file_); }
    gzFile get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    /* Closes now; returns zlib's status (Z_OK when all went well). */
    int close() { return gzclose(std::exchange(file_, nullptr)); }
private:
    gzFile file_;
};

/* The options of both commands, in the order of their bad-option messages. */
static const char *const gzipOptions[] = {"-delete", "-level", nullptr};
static const char *const gunzipOptions[] = {"-delete", nullptr};
enum GzipOption { GZIP_DELETE, GZIP_LEVEL };

/* What the options of either command set. */
struct GzipSettings {
    int deleteSource = 0;	/* Remove the input after success. */
    int level = kDefaultGzipLevel; /* Compression level, 1 to 9. */
};

/*
 * ParseGzipOptions --
 *
 *	Walks the words in front of the file names. Returns the index of the
 *	first file name, or -1 with the message in interp.
 */
static int
ParseGzipOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
	const char *const *table, const char *usage, GzipSettings *settings)
{
    if (objc < 2) {
	Tcl_WrongNumArgs(interp, 1, objv, usage);
	return -1;
    }
    int i = 1;
    for (; i < objc && Tcl_GetString(objv[i])[0] == '-'; i += 2) {
	int index;
	if (Tcl_GetIndexFromObj(interp, objv[i], table, "option", 0,
		&index) != TCL_OK) {
	    return -1;
	}
	if (i + 1 >= objc) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("no argument given for %s",
		    Tcl_GetString(objv[i])));
	    Tcl_SetErrorCode(interp, "TCL", "ARGUMENT", "MISSING", nullptr);
	    return -1;
	}
	switch (static_cast<GzipOption>(index)) {
	case GZIP_DELETE:
	    if (Tcl_GetBooleanFromObj(interp, objv[i + 1],
		    &settings->deleteSource) != TCL_OK) {
		return -1;
	    }
	    break;
	case GZIP_LEVEL:
	    if (Tcl_GetIntFromObj(interp, objv[i + 1], &settings->level) != TCL_OK) {
		return -1;
	    }
	    if (MiniarcCheckLevel(interp, "GZIP", settings->level, 1) != TCL_OK) {
		return -1;
	    }
	    break;
	}
    }
    if (i >= objc) {
	Tcl_WrongNumArgs(interp, 1, objv, usage);
	return -1;
    }
    return i;
}

/*
 * SameFile --
 *
 *	True when the native path and the Tcl path name one existing file, so
 *	that creating the output would destroy the input before it is read.
 *	A path outside the native filesystem is never the same file.
 */
static bool
SameFile(const char *nativePath, Tcl_Obj *tclPath)
{
    const char *otherNative = static_cast<const char *>(Tcl_FSGetNativePath(tclPath));
    struct stat first, second;
    return otherNative != nullptr && stat(nativePath, &first) == 0
	    && stat(otherNative, &second) == 0 && first.st_dev == second.st_dev
	    && first.st_ino == second.st_ino;
}

static int
SameFileError(Tcl_Interp *interp, Tcl_Obj *input, Tcl_Obj *output)
{
    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
	    "\"%s\" and \"%s\" are the same file", Tcl_GetString(input),
	    Tcl_GetString(output)));
    Tcl_SetErrorCode(interp, "LARKSPUR", "GZIP", "SAMEFILE", nullptr);
    return TCL_ERROR;
}

/*
 * MiniarcGzipObjCmd --
 *
 *	miniarc::gzip ?-delete bool? ?-level 1-9? filename ?gzFilename?
 *	Compresses filename into gzFilename (default filename.gz). Returns an
 *	empty result; after a failure the output is removed and the input is
 *	never deleted.
 */
int
MiniarcGzipObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    GzipSettings settings;
    int first = ParseGzipOptions(interp, objc, objv, gzipOptions, GZIP_USAGE,
	    &settings);
    if (first < 0) {
	return TCL_ERROR;
    }
    Tcl_Obj *sourceObj = objv[first];
    ObjRef gzNameObj;
    if (objc - first == 2) {
	gzNameObj = ObjRef(objv[first + 1]);
    } else {
	gzNameObj = ObjRef(Tcl_DuplicateObj(sourceObj));
	Tcl_AppendToObj(gzNameObj.get(), kGzSuffix, kGzSuffixLength);
    }
    Tcl_DString gzNative;
    Tcl_UtfToExternalDString(nullptr, Tcl_GetString(gzNameObj.get()), -1, &gzNative);
    std::string gzPath(Tcl_DStringValue(&gzNative), Tcl_DStringLength(&gzNative));
    Tcl_DStringFree(&gzNative);

    if (SameFile(gzPath.c_str(), sourceObj)) {
	return SameFileError(interp, sourceObj, gzNameObj.get());
    }
    ChannelRef source(Tcl_FSOpenFileChannel(nullptr, sourceObj, "rb", 0));
    if (!source) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot open \"%s\": no such file or directory",
		Tcl_GetString(sourceObj)));
	Tcl_PosixError(interp);
	return TCL_ERROR;
    }
    char mode[] = {'w', 'b', static_cast<char>('0' + settings.level), '\0'};
    GzFileRef output(gzopen(gzPath.c_str(), mode));
    if (!output) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"failed to open \"%s\" for output", Tcl_GetString(gzNameObj.get())));
	Tcl_PosixError(interp);
	return TCL_ERROR;
    }

    /* A failed run leaves no output that looks like a whole file. */
    auto fail = [&](Tcl_Obj *message) {
	Tcl_SetObjResult(interp, message);
	output.close();
	Tcl_FSDeleteFile(gzNameObj.get());
	return TCL_ERROR;
    };
    std::vector<char> block(MINIARC_BLOCK_SIZE);
    for (;;) {
	int got = Tcl_Read(source.get(), block.data(), MINIARC_BLOCK_SIZE);
	if (got < 0) {
	    return fail(Tcl_ObjPrintf("error reading \"%s\": %s",
		    Tcl_GetString(sourceObj), Tcl_PosixError(interp)));
	}
	if (got == 0) {
	    break;
	}
	if (gzwrite(output.get(), block.data(), static_cast<unsigned>(got)) != got) {
	    Tcl_PosixError(interp);
	    return fail(Tcl_NewStringObj("error writing compressed data", -1));
	}
    }
    Tcl_Close(nullptr, source.release());
    if (output.close() != Z_OK) {
	Tcl_PosixError(interp);
	return fail(Tcl_NewStringObj("error closing compressed file", -1));
    }
    if (settings.deleteSource) {
	Tcl_FSDeleteFile(sourceObj);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * MiniarcGunzipObjCmd --
 *
 *	miniarc::gunzip ?-delete bool? gzFilename ?filename?
 *	Expands gzFilename into filename (default gzFilename without ".gz";
 *	a name without that suffix needs an explicit output name). Data that
 *	is not gzip is copied unchanged, as zlib reads it through.
 */
int
MiniarcGunzipObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    GzipSettings settings;
    int first = ParseGzipOptions(interp, objc, objv, gunzipOptions,
	    GUNZIP_USAGE, &settings);
    if (first < 0) {
	return TCL_ERROR;
    }
    Tcl_Obj *gzNameObj = objv[first];
    int gzNameLength;
    const char *gzName = Tcl_GetStringFromObj(gzNameObj, &gzNameLength);
    ObjRef targetObj;
    if (objc - first == 2) {
	targetObj = ObjRef(objv[first + 1]);
    } else if (Tcl_StringCaseMatch(gzName, "*.gz", TCL_MATCH_NOCASE)) {
	targetObj = ObjRef(Tcl_NewStringObj(gzName, gzNameLength - kGzSuffixLength));
    } else {
	/* Its own name would be the output, destroyed before it is read. */
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot choose an output name: \"%s\" does not end in \".gz\"",
		gzName));
	Tcl_SetErrorCode(interp, "LARKSPUR", "GZIP", "NAME", nullptr);
	return TCL_ERROR;
    }
    Tcl_DString gzNative;
    Tcl_UtfToExternalDString(nullptr, gzName, gzNameLength, &gzNative);
    std::string gzPath(Tcl_DStringValue(&gzNative), Tcl_DStringLength(&gzNative));
    Tcl_DStringFree(&gzNative);

    if (SameFile(gzPath.c_str(), targetObj.get())) {
	return SameFileError(interp, gzNameObj, targetObj.get());
    }
    GzFileRef input(gzopen(gzPath.c_str(), "rb"));
    if (!input) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot open \"%s\": no such file or directory", gzName));
	Tcl_PosixError(interp);
	return TCL_ERROR;
    }
    ChannelRef output(Tcl_FSOpenFileChannel(nullptr, targetObj.get(), "wb", 0644));
    if (!output) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"failed to open \"%s\" for output", Tcl_GetString(targetObj.get())));
	Tcl_PosixError(interp);
	return TCL_ERROR;
    }

    /* A failed run leaves no output that looks like a whole file. */
    auto fail = [&](const char *message, const char *code) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
	if (code) {
	    Tcl_SetErrorCode(interp, "LARKSPUR", "GZIP", code, nullptr);
	} else {
	    Tcl_PosixError(interp);
	}
	if (output) {
	    Tcl_Close(nullptr, output.release());
	}
	Tcl_FSDeleteFile(targetObj.get());
	return TCL_ERROR;
    };
    std::vector<char> block(MINIARC_BLOCK_SIZE);
    for (;;) {
	int got = gzread(input.get(), block.data(), MINIARC_BLOCK_SIZE);
	if (got < 0) {
	    return fail("error reading from file", "DATA");
	}
	if (got == 0) {
	    break;
	}
	if (Tcl_Write(output.get(), block.data(), got) != got) {
	    return fail("error writing output data", nullptr);
	}
    }
    if (Tcl_Close(nullptr, output.release()) != TCL_OK) {
	return fail("error writing output data", nullptr);
    }
    if (input.close() != Z_OK) {
	return fail("error closing compressed file", "DATA");
    }
    if (settings.deleteSource) {
	Tcl_FSDeleteFile(gzNameObj);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}
