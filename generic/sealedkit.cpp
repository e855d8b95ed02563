/*
 * sealedkit.cpp --
 *
 *	The keys of sealed archives in this process, and the command that
 *	unlocks one: crapvfs::unlock takes the password from LARKSPUR_PASSWORD
 *	(and removes it from the environment) or from the terminal, checks it
 *	against the archive's verifier and keeps only the derived key. The
 *	password never becomes a Tcl value; the process stays non-dumpable
 *	while it holds a key.
 */
#include "sealedkit.h"

#include "childshell.h"
#include "kitauth.h"
#include "tclutil.h"
#include "vfsindex.h"
#include "vfspath.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

static const char passwordVariable[] = "LARKSPUR_PASSWORD";

/*
 * The longest password, in bytes of UTF-8; larkwrap refuses a longer one,
 * so a longer one given here is wrong.
 */
#define SEALED_PASSWORD_MAX 1024

/* Keys by the absolute path of their archive; lives until the process exit. */
static SealedKeyring keyring;

/* Called with the index's lock held. */
SealedKeyPtr
SealedKeyForArchive(const char *absoluteName)
{
    return keyring.Find(absoluteName);
}

/* Names of the keys a shell started by the kit took from its parent. */
static std::set<std::string> inherited;

void
SealedKitAdoptKey(const std::string &name, SealedKeyPtr key)
{
    VfsIndexLock lock;
    keyring.Put(name, std::move(key));
    inherited.insert(name);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void
SealedKitEachKey(const std::function<void(const std::string &, const SealedKeyPtr &)> &visit)
{
    VfsIndexLock lock;
    keyring.Each(visit);
}

/* A password in guarded memory, wiped on release. */
class Secret {
public:
    Secret() : bytes_(SealedInit()
	    ? static_cast<char *>(sodium_malloc(SEALED_PASSWORD_MAX + 1)) : nullptr) {}
    ~Secret() { sodium_free(bytes_); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    char *bytes() { return bytes_; }
    size_t length = 0;		/* Bytes of the password. */
private:
    char *bytes_;		/* SEALED_PASSWORD_MAX + 1 bytes or none: one
				 * more tells a password that is too long. */
};

/* Converts src with encoding into dst, as Tcl's [encoding] does. */
static void
Convert(Tcl_Encoding encoding, bool toUtf, const char *src, size_t length,
	Tcl_DString *dst)
{
    if (toUtf) {
	Tcl_ExternalToUtfDString(encoding, src, static_cast<int>(length), dst);
    } else {
	Tcl_UtfToExternalDString(encoding, src, static_cast<int>(length), dst);
    }
}

static void
WipeDString(Tcl_DString *ds)
{
    sodium_memzero(Tcl_DStringValue(ds), static_cast<size_t>(Tcl_DStringLength(ds)));
    Tcl_DStringFree(ds);
}

/*
 * PasswordAsUtf8 --
 *
 *	The bytes of the password as larkwrap encrypts with them: the
 *	characters typed, in UTF-8. Bytes that are UTF-8 already are taken as
 *	they are; others are read in the system encoding (Latin-1 under the C
 *	locale). False when the result is longer than any wrap accepts.
 */
static bool
PasswordAsUtf8(Secret *secret)
{
    if (secret->length > SEALED_PASSWORD_MAX) {
	return false;
    }
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString chars, back;
    Convert(utf8, true, secret->bytes(), secret->length, &chars);
    Convert(utf8, false, Tcl_DStringValue(&chars), Tcl_DStringLength(&chars), &back);
    bool isUtf8 = static_cast<size_t>(Tcl_DStringLength(&back)) == secret->length
	    && memcmp(Tcl_DStringValue(&back), secret->bytes(), secret->length) == 0;
    WipeDString(&chars);
    WipeDString(&back);
    bool fits = true;
    if (!isUtf8) {
	Convert(nullptr, true, secret->bytes(), secret->length, &chars);
	Convert(utf8, false, Tcl_DStringValue(&chars), Tcl_DStringLength(&chars), &back);
	size_t length = static_cast<size_t>(Tcl_DStringLength(&back));
	fits = length <= SEALED_PASSWORD_MAX;
	if (fits) {
	    memcpy(secret->bytes(), Tcl_DStringValue(&back), length);
	    secret->length = length;
	}
	WipeDString(&chars);
	WipeDString(&back);
    }
    Tcl_FreeEncoding(utf8);
    return fits;
}

/*
 * TakeFromEnvironment --
 *
 *	Copies LARKSPUR_PASSWORD into secret and removes it from the process
 *	environment and the interpreter's env array, wiping the copies that
 *	can be reached. Returns false when it is not set.
 */
static bool
TakeFromEnvironment(Tcl_Interp *interp, Secret *secret)
{
    char *value = getenv(passwordVariable);
    if (value == nullptr) {
	return false;
    }
    size_t length = strlen(value);
    secret->length = length <= SEALED_PASSWORD_MAX ? length : SEALED_PASSWORD_MAX + 1;
    memcpy(secret->bytes(), value, secret->length);

    Tcl_Obj *mirror = Tcl_GetVar2Ex(interp, "env", passwordVariable, TCL_GLOBAL_ONLY);
    if (mirror != nullptr && mirror->bytes != nullptr && !Tcl_IsShared(mirror)) {
	sodium_memzero(mirror->bytes, static_cast<size_t>(mirror->length));
    }
    /* The string may be the one /proc/PID/environ shows: wipe it in place. */
    sodium_memzero(value, length);
    Tcl_UnsetVar2(interp, "env", passwordVariable, TCL_GLOBAL_ONLY);
    unsetenv(passwordVariable);
    return true;
}

/* Restores the terminal's echo on every return. */
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
	if (tcgetattr(fd_, &saved_) == 0) {
	    struct termios quiet = saved_;
	    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
	    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
	}
    }
    ~EchoOff() { if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_); }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
private:
    int fd_;
    struct termios saved_;
    bool active_ = false;
};

/*
 * AskOnTerminal --
 *
 *	Reads one line from standard input with echo off, byte by byte so
 *	that nothing after it is taken from the application.
 */
static void
AskOnTerminal(Secret *secret)
{
    static const char prompt[] = "Password: ";
    if (write(STDERR_FILENO, prompt, sizeof(prompt) - 1) < 0) {
	/* Nowhere to show the prompt: the answer is still read. */
    }
    {
	EchoOff quiet(STDIN_FILENO);
	char byte;
	while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
	    if (secret->length <= SEALED_PASSWORD_MAX) {
		secret->bytes()[secret->length++] = byte;
	    }
	}
	sodium_memzero(&byte, sizeof(byte));
    }
    if (write(STDERR_FILENO, "\n", 1) < 0) {
	/* As above. */
    }
}

/* The sealed parameters of the archive's central header (read into state). */
static int
ReadArchiveParams(Tcl_Interp *interp, Tcl_Obj *archive, KitAuthState *state,
	SealedParams *params)
{
    if (KitAuthRead(interp, archive, state) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!SealedParseField(state->central.password, sizeof(state->central.password), params)) {
	if (strncmp(state->central.password, SEALED_FIELD_PREFIX,
		strlen(SEALED_FIELD_PREFIX)) == 0) {
	    /* Refused before any key derivation runs. */
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" has a damaged password "
		    "field, or one asking for more work than any kit is made with",
		    Tcl_GetString(archive)));
	    Tcl_SetErrorCode(interp, "LARKSPUR", "PASSWORD", "DAMAGED", nullptr);
	    return TCL_ERROR;
	}
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not sealed with a password",
		Tcl_GetString(archive)));
	Tcl_SetErrorCode(interp, "LARKSPUR", "PASSWORD", "NOTSEALED", nullptr);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * CheckArchiveTag --
 *
 *	Compares the archive's whole-archive tag with the one key gives.
 *	LARKSPUR SEALED UNTAGGED when it has none (an error only when
 *	required), LARKSPUR SEALED CHANGED when it does not match.
 */
static int
CheckArchiveTag(Tcl_Interp *interp, Tcl_Obj *archive, const KitAuthState &state,
	const SealedKey *key, bool required)
{
    if (!state.tagged) {
	if (!required) {
	    return TCL_OK;
	}
	LarkspurSetError(interp, "SEALED", "UNTAGGED", Tcl_ObjPrintf(
		"\"%s\" carries no archive tag: it may have been changed",
		Tcl_GetString(archive)));
	return TCL_ERROR;
    }
    assert(key != nullptr);
    unsigned char digest[KIT_DIGEST_BYTES];
    unsigned char tag[KIT_TAG_BYTES];
    if (KitAuthDigest(interp, archive, state, digest, key->tagKey(), tag) != TCL_OK) {
	return TCL_ERROR;
    }
    if (sodium_memcmp(tag, state.fields.tag, KIT_TAG_BYTES) != 0) {
	LarkspurSetError(interp, "SEALED", "CHANGED", Tcl_ObjPrintf(
		"\"%s\" was changed after it was sealed: its archive tag does not match",
		Tcl_GetString(archive)));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* Non-dumpable exactly while a key is held. */
static void
MatchDumpable()
{
    bool holding = !keyring.Empty();
    prctl(PR_SET_DUMPABLE, holding ? 0 : 1, 0, 0, 0);
}

int
SealedUnlock(Tcl_Interp *interp, Tcl_Obj *archiveObj, bool requireTag)
{
    KitAuthState state;
    SealedParams params;
    if (ReadArchiveParams(interp, archiveObj, &state, &params) != TCL_OK) {
	return TCL_ERROR;
    }
    if (requireTag && !state.tagged) {
	return CheckArchiveTag(interp, archiveObj, state, nullptr, true);
    }
    TclString absolute(AbsolutePath(Tcl_GetString(archiveObj)));
    SealedKeyPtr held;
    {
	VfsIndexLock lock;
	held = keyring.Find(absolute.get());
    }
    if (held) {
	/*
	 * Unlocked already (by the kit's start-up, for one), its tag checked;
	 * a key from the parent of a child shell has its tag checked here.
	 */
	if (inherited.erase(absolute.get()) != 0
		&& CheckArchiveTag(interp, archiveObj, state, held.get(), requireTag) != TCL_OK) {
	    return TCL_ERROR;
	}
	Tcl_ResetResult(interp);
	return TCL_OK;
    }

    /* The password is about to be in memory. */
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    SealedKeyPtr key;
    SealedDeriveStatus status;
    {
	Secret secret;
	if (secret.bytes() == nullptr) {
	    MatchDumpable();
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot allocate the password buffer", -1));
	    return TCL_ERROR;
	}
	if (!TakeFromEnvironment(interp, &secret)) {
	    if (!isatty(STDIN_FILENO)) {
		MatchDumpable();
		Tcl_SetObjResult(interp, Tcl_NewStringObj(
			"password needed: set LARKSPUR_PASSWORD or run this on a terminal", -1));
		Tcl_SetErrorCode(interp, "LARKSPUR", "PASSWORD", "MISSING", nullptr);
		return TCL_ERROR;
	    }
	    AskOnTerminal(&secret);
	}
	status = !PasswordAsUtf8(&secret) ? SEALED_KEY_WRONG
		: SealedDeriveKey(reinterpret_cast<const unsigned char *>(secret.bytes()),
			secret.length, &params, false, &key);
    }
    if (status != SEALED_KEY_OK) {
	MatchDumpable();
	if (status == SEALED_KEY_WRONG) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("wrong password", -1));
	    Tcl_SetErrorCode(interp, "LARKSPUR", "PASSWORD", "WRONG", nullptr);
	} else {
	    LarkspurSetError(interp, "PASSWORD", "KDF", "cannot derive the key: out of memory");
	}
	return TCL_ERROR;
    }
    if (CheckArchiveTag(interp, archiveObj, state, key.get(), requireTag) != TCL_OK) {
	MatchDumpable();
	return TCL_ERROR;
    }
    /* Mounted by the name given or by its normalized form (links resolved). */
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(interp, archiveObj);
    {
	/* Opening an entry in another thread looks the key up. */
	VfsIndexLock lock;
	keyring.Put(absolute.get(), key);
	if (normalized != nullptr) {
	    keyring.Put(Tcl_GetString(normalized), key);
	}
    }
    MatchDumpable();
    ChildShellKeysChanged(interp);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * UnlockObjCmd --
 *
 *	crapvfs::unlock ?-whole? archive
 *	Derives and keeps the key of a sealed archive, and checks its
 *	whole-archive tag when it has one (-whole: refuses one without).
 *	Errors: "wrong password" (LARKSPUR PASSWORD WRONG), no password to be
 *	had (LARKSPUR PASSWORD MISSING), an archive without a sealed field,
 *	a changed or untagged archive (LARKSPUR SEALED CHANGED|UNTAGGED).
 */
static int
UnlockObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    bool whole = objc == 3 && strcmp(Tcl_GetString(objv[1]), "-whole") == 0;
    if (objc != 2 && !whole) {
	Tcl_WrongNumArgs(interp, 1, objv, "?-whole? archive");
	return TCL_ERROR;
    }
    return SealedUnlock(interp, objv[objc - 1], whole);
}

int
SealedKit_Init(Tcl_Interp *interp)
{
    /* It reads files, the environment and the terminal. */
    if (Tcl_IsSafe(interp)) {
	return TCL_OK;
    }
    Tcl_CreateObjCommand(interp, "crapvfs::unlock", UnlockObjCmd, nullptr, nullptr);
    return TCL_OK;
}
