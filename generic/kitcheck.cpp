/*
 * kitcheck.cpp --
 *
 *	What a kit checks about itself before it runs a script: a signed kit
 *	its signature (with the key it names, or the key pinned into this
 *	runtime), a sealed kit its password and its whole-archive tag. A kit
 *	that fails ends here with a message and status 1.
 */
#include "larkspur.h"

#include "kitauth.h"
#include "sealed.h"
#include "sealedkit.h"
#include "tclutil.h"

#include <sodium.h>

#include <cstring>
#include <string>

/*
 * The public key this runtime runs kits of, in hex, or none. A runtime
 * built with a pinned key links a definition that replaces this one.
 */
extern "C" __attribute__((weak)) const char *
LarkspurPinnedKey()
{
    return nullptr;
}

/* Ends the process with "kitname: message" on stderr, running nothing. */
[[noreturn]] static void
Refuse(const char *self, const std::string &message)
{
    const char *tail = strrchr(self, '/');
    std::string line = std::string(tail ? tail + 1 : self) + ": " + message + "\n";
    if (fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
	/* Nowhere to say it: the status still tells. */
    }
    Tcl_Exit(1);
    abort();
}

[[noreturn]] static void
RefuseWithResult(Tcl_Interp *interp, const char *self)
{
    Refuse(self, Tcl_GetStringResult(interp));
}

extern "C" void
LarkspurCheckKit(Tcl_Interp *interp, const char *self)
{
    unsigned char pinned[KIT_PUBLIC_KEY_BYTES];
    const char *pinnedHex = LarkspurPinnedKey();
    bool isPinned = pinnedHex != nullptr;
    if (isPinned && !KitParsePublicKey(pinnedHex, strlen(pinnedHex), pinned)) {
	Refuse(self, "this runtime's pinned key is damaged");
    }
    std::string pinnedId;
    if (isPinned) {
	unsigned char keyId[KIT_KEY_ID_BYTES];
	KitKeyId(pinned, keyId);
	pinnedId = KitKeyIdHex(keyId);
    }

    ObjRef path(Tcl_NewStringObj(self, -1));
    KitAuthState state;
    if (KitAuthRead(interp, path.get(), &state) != TCL_OK) {
	if (isPinned || !state.noArchive) {
	    Refuse(self, isPinned ? "this runtime runs only kits signed by key " + pinnedId
		    : std::string(Tcl_GetStringResult(interp)));
	}
	/* A runtime with nothing appended. */
	Tcl_ResetResult(interp);
	return;
    }

    if (state.signedKit || isPinned) {
	unsigned char named[KIT_PUBLIC_KEY_BYTES];
	if (!state.signedKit) {
	    Refuse(self, "the kit is not signed: this runtime runs only kits signed by key "
		    + pinnedId);
	}
	if (!KitSignerKey(state, named)) {
	    Refuse(self, "the kit is damaged: its signature names no public key");
	}
	const unsigned char *key = isPinned ? pinned : named;
	unsigned char digest[KIT_DIGEST_BYTES];
	if (KitAuthDigest(interp, path.get(), state, digest, nullptr, nullptr) != TCL_OK
		|| KitAuthCheckSignature(interp, state, digest, key) != TCL_OK) {
	    RefuseWithResult(interp, self);
	}
    }

    SealedParams params;
    if (SealedParseField(state.central.password, sizeof(state.central.password), &params)
	    && SealedUnlock(interp, path.get(), true) != TCL_OK) {
	RefuseWithResult(interp, self);
    }
}
