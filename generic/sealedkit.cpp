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

/* The longest password read from the terminal or the environment. */
#define SEALED_PASSWORD_MAX 1024

/* Keys by the absolute path of their archive; lives until the process exit. */
static SealedKeyring keyring;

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
    keyring.Put(name, std::move(key));
    inherited.insert(name);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void
SealedKitEachKey(const std::function<void(const std::string &, const SealedKeyPtr &)> &visit)
{
    keyring.Each(visit);
}

/* A password in guarded memory, wiped on release. */
class Secret {
public:
    Secret() : bytes_(SealedInit()
	    ? static_cast<char *>(sodium_malloc(SEALED_PASSWORD_MAX)) : nullptr) {}
    ~Secret() { sodium_free(bytes_); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    char *bytes() { return bytes_; }
    size_t length = 0;		/* Bytes of the password. */
private:
    char *bytes_;		/* SEALED_PASSWORD_MAX bytes or none. */
};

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
    secret->length = length < SEALED_PASSWORD_MAX ? length : SEALED_PASSWORD_MAX;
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
	    if (secret->length < SEALED_PASSWORD_MAX) {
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
    if (SealedKeyPtr held = keyring.Find(absolute.get())) {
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
	status = SealedDeriveKey(reinterpret_cast<const unsigned char *>(secret.bytes()),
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
    keyring.Put(absolute.get(), key);
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(interp, archiveObj);
    if (normalized != nullptr) {
	keyring.Put(Tcl_GetString(normalized), key);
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
