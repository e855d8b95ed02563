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
#include "tclutil.h"
#include "vfspath.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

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

/* The sealed parameters of the archive's central header. */
static int
ReadArchiveParams(Tcl_Interp *interp, const char *archive, SealedParams *params)
{
    ChannelRef chan(CrapOpen(interp, archive, "r"));
    if (!chan) {
	return TCL_ERROR;
    }
    CrapCentralHeader central;
    memset(&central, 0, sizeof(central));
    if (CrapReadCentralHeader(interp, chan.get(), &central) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!SealedParseField(central.password, sizeof(central.password), params)) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not sealed with a password",
		archive));
	Tcl_SetErrorCode(interp, "LARKSPUR", "PASSWORD", "NOTSEALED", nullptr);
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

/*
 * UnlockObjCmd --
 *
 *	crapvfs::unlock archive
 *	Derives and keeps the key of a sealed archive. Errors: "wrong
 *	password" (LARKSPUR PASSWORD WRONG), no password to be had
 *	(LARKSPUR PASSWORD MISSING), an archive without a sealed field.
 */
static int
UnlockObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "archive");
	return TCL_ERROR;
    }
    const char *archive = Tcl_GetString(objv[1]);
    if (inherited.count(TclString(AbsolutePath(archive)).get()) != 0) {
	/* The parent that started this shell unlocked it. */
	Tcl_ResetResult(interp);
	return TCL_OK;
    }
    SealedParams params;
    if (ReadArchiveParams(interp, archive, &params) != TCL_OK) {
	return TCL_ERROR;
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
    /* Mounted by the name given or by its normalized form (links resolved). */
    TclString absolute(AbsolutePath(archive));
    keyring.Put(absolute.get(), key);
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(interp, objv[1]);
    if (normalized != nullptr) {
	keyring.Put(Tcl_GetString(normalized), key);
    }
    MatchDumpable();
    ChildShellKeysChanged(interp);
    Tcl_ResetResult(interp);
    return TCL_OK;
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
