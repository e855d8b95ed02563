/*
 * kitauth.cpp --
 *
 *	The whole-kit fields of the central header (layout in kitauth.h): one
 *	pass over the file for the signed digest and the archive tag, the
 *	Ed25519 check, key ids and public key files.
 */
#include "kitauth.h"

#include "tclutil.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

// The sizes the header fixes for the signature and public key must equal libsodium's Ed25519
// sizes, since the struct fields are passed straight to crypto_sign; a mismatch stops the build.
static_assert(KIT_SIGNATURE_BYTES == crypto_sign_BYTES, "signature");
static_assert(KIT_PUBLIC_KEY_BYTES == crypto_sign_PUBLICKEYBYTES, "public key");

/* What the signature signs: this, then the digest. */
static const unsigned char signedPrefix[] = {'L', 'A', 'R', 'K', 'S', 'I', 'G', '1'};
// The first word of a public key file: KitPublicKeyText writes it, and KitParsePublicKey requires
// it, followed by one space and the hex key.
static const char publicKeyWord[] = "larkspur-ed25519-public";

/* Positions inside the central header of the bytes each check reads as NUL. */
static const size_t tagBlankStart = offsetof(CrapCentralHeader, junk)
	+ offsetof(KitAuthFields, tag);
// These positions are relative to the central header; KitAuthDigest adds centralOffset. With the
// header's layout, the tag range starts at 148 and the signature range at 190.
static const size_t signatureBlankStart = offsetof(CrapCentralHeader, junk)
	+ offsetof(KitAuthFields, signature);
// Both ranges stop at 254, so the two unused bytes are hashed as they stand; KitAuthRead already
// requires them to be NUL.
static const size_t blankEnd = offsetof(CrapCentralHeader, junk)
	+ offsetof(KitAuthFields, unused);

/* Whether len bytes at bytes are all NUL. */
static bool
AllNul(const void *bytes, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    // Zero length yields true.
    for (size_t i = 0; i < len; i++) {
	if (p[i] != 0) {
	    return false;
	}
    }
    return true;
}

int
KitAuthRead(Tcl_Interp *interp, Tcl_Obj *path, KitAuthState *state)
{
    ChannelRef chan(CrapOpen(interp, Tcl_GetString(path), "r"));
    // noArchive tells LarkspurCheckKit that the file simply carries no archive, so an unpinned
    // runtime can go on; a damaged header leaves noArchive false.
    if (!chan) {
	/* An executable that may be run but not read shows no archive either. */
	state->noArchive = true;
	return TCL_ERROR;
    }
    memset(&state->central, 0, sizeof(state->central));
    if (CrapReadCentralHeader(nullptr, chan.get(), &state->central) != TCL_OK) {
	state->noArchive = true;
	LarkspurSetError(interp, "CRAP", "NOCENTRAL", Tcl_ObjPrintf(
		"\"%s\" holds no CRAP central header", Tcl_GetString(path)));
	return TCL_ERROR;
    }
    // ForEachBlock reads exactly this many bytes, and the digests cover only them.
    state->fileSize = Tcl_Seek(chan.get(), 0, SEEK_END);
    state->centralOffset = state->central.centralOffset;
    // The header's static_assert makes fields exactly as large as junk, so this copy fills every
    // field.
    memcpy(&state->fields, state->central.junk, sizeof(state->fields));
    const KitAuthFields &fields = state->fields;
    // Only the exact scheme bytes count. Any other non-NUL value leaves the flag false, and the
    // check below then requires that whole block to be NUL, so it fails.
    state->tagged = memcmp(fields.tagScheme, KIT_TAG_SCHEME, 2) == 0;
    state->signedKit = memcmp(fields.signScheme, KIT_SIGN_SCHEME, 2) == 0;
    /* Bytes that no check covers must hold nothing. */
    bool clean = AllNul(fields.unused, sizeof(fields.unused))
	    && (state->tagged || AllNul(fields.tagScheme, 2 + KIT_TAG_BYTES))
	    && (state->signedKit || AllNul(fields.signScheme,
		    2 + KIT_KEY_ID_BYTES + KIT_SIGNATURE_BYTES));
    if (!clean) {
	LarkspurSetError(interp, "SIGN", "DAMAGED", Tcl_ObjPrintf(
		"\"%s\" is damaged: its central header holds unknown check fields",
		Tcl_GetString(path)));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * Calls consume with the file's bytes in order, as blocks with their
 * position: mapped when the file is native, read through Tcl otherwise.
 */
using BlockConsumer = std::function<void(const unsigned char *bytes, size_t count,
	Tcl_WideInt position)>;

static int
ForEachBlock(Tcl_Interp *interp, Tcl_Obj *path, Tcl_WideInt fileSize,
	const BlockConsumer &consume)
{
    // Tcl gives no native path for a file inside a mounted archive, so such a file goes straight
    // to the channel read below.
    const char *native = static_cast<const char *>(Tcl_FSGetNativePath(path));
    if (native != nullptr) {
	int fd = open(native, O_RDONLY | O_CLOEXEC);
	struct stat info;
	// A size other than the one KitAuthRead saw skips the mapping; the channel read then reports a
	// short file as TRUNCATED.
	if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size == fileSize) {
	    // mmap rejects a zero length, so an empty file goes to the channel path, where the loop
	    // never runs and position 0 equals fileSize.
	    void *map = fileSize > 0 ? mmap(nullptr, static_cast<size_t>(fileSize),
		    PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
	    // A mapping stays valid after its descriptor is closed, so the descriptor is released
	    // before the consumer runs.
	    close(fd);
	    if (map != MAP_FAILED) {
		consume(static_cast<const unsigned char *>(map),
			static_cast<size_t>(fileSize), 0);
		munmap(map, static_cast<size_t>(fileSize));
		return TCL_OK;
	    }
	} else if (fd >= 0) {
	    close(fd);
	}
	/* Not mappable: read it as any other file. */
    }
    ChannelRef chan(CrapOpen(interp, Tcl_GetString(path), "r"));
    if (!chan) {
	return TCL_ERROR;
    }
    // One 1 MiB buffer is reused for every block, so memory stays fixed whatever the kit's size.
    std::vector<unsigned char> block(1 << 20);
    Tcl_WideInt position = 0;
    while (position < fileSize) {
	int count = Tcl_Read(chan.get(), reinterpret_cast<char *>(block.data()),
		static_cast<int>(block.size()));
	// Tcl_Read returns -1 on error and 0 at end of file; either ends the loop, and the size test
	// below tells a short read apart.
	if (count <= 0) {
	    break;
	}
	consume(block.data(), static_cast<size_t>(count), position);
	position += count;
    }
    if (position != fileSize) {
	LarkspurSetError(interp, "CRAP", "TRUNCATED", Tcl_ObjPrintf(
		"cannot read \"%s\" whole", Tcl_GetString(path)));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * Feeds bytes at position to a BLAKE2b state, the file range [blankFrom,
 * blankTo) read as NUL.
 */
static void
Feed(crypto_generichash_state *state, const unsigned char *bytes, size_t count,
	Tcl_WideInt position, Tcl_WideInt blankFrom, Tcl_WideInt blankTo)
{
    // zeros must be at least as long as the longest blank range, 106 bytes for the tag (148 to
    // 254).
    static const unsigned char zeros[CRAP_RECORD_SIZE] = {};
    Tcl_WideInt end = position + static_cast<Tcl_WideInt>(count);
    if (end <= blankFrom || position >= blankTo) {
	crypto_generichash_update(state, bytes, count);
	return;
    }
    // The blank range is clipped to this block, so any split of the file hashes the same bytes.
    // With the header at 1000 and a block ending at 1200: 1190 real bytes, then 10 zeros; the next
    // block adds 54 zeros.
    Tcl_WideInt from = blankFrom > position ? blankFrom : position;
    Tcl_WideInt to = blankTo < end ? blankTo : end;
    crypto_generichash_update(state, bytes, static_cast<size_t>(from - position));
    crypto_generichash_update(state, zeros, static_cast<size_t>(to - from));
    crypto_generichash_update(state, bytes + (to - position),
	    static_cast<size_t>(end - to));
}

int
KitAuthDigest(Tcl_Interp *interp, Tcl_Obj *path, const KitAuthState &state,
	unsigned char *sigDigest, const unsigned char *tagKey, unsigned char *tag)
{
    if (sodium_init() < 0) {
	LarkspurSetError(interp, "SIGN", "INIT", "cannot start libsodium");
	return TCL_ERROR;
    }
    crypto_generichash_state signedState, tagState;
    // An unkeyed 64-byte BLAKE2b: the digest the Ed25519 signature signs.
    crypto_generichash_init(&signedState, nullptr, 0, KIT_DIGEST_BYTES);
    // tagState is set up only with a key, and every later use repeats this test.
    if (tagKey != nullptr) {
	crypto_generichash_init(&tagState, tagKey, crypto_generichash_KEYBYTES,
		KIT_TAG_BYTES);
    }
    Tcl_WideInt central = state.centralOffset;
    // One read feeds both hashes. The signature blanks only its own bytes, so the digest covers
    // the tag; the tag blanks tag through signature.
    int status = ForEachBlock(interp, path, state.fileSize,
	    [&](const unsigned char *bytes, size_t count, Tcl_WideInt position) {
	Feed(&signedState, bytes, count, position,
		central + static_cast<Tcl_WideInt>(signatureBlankStart),
		central + static_cast<Tcl_WideInt>(blankEnd));
	if (tagKey != nullptr) {
	    Feed(&tagState, bytes, count, position,
		    central + static_cast<Tcl_WideInt>(tagBlankStart),
		    central + static_cast<Tcl_WideInt>(blankEnd));
	}
    });
    // Finalised even after a failed read, so callers must check the returned status before using
    // sigDigest or tag.
    crypto_generichash_final(&signedState, sigDigest, KIT_DIGEST_BYTES);
    if (tagKey != nullptr) {
	crypto_generichash_final(&tagState, tag, KIT_TAG_BYTES);
	// The keyed state comes from the tag key, so it is wiped before the stack frame is reused.
	sodium_memzero(&tagState, sizeof(tagState));
    }
    return status;
}

bool
KitSignerKey(const KitAuthState &state, unsigned char *publicKey)
{
    size_t binLength = 0;
    unsigned char keyId[KIT_KEY_ID_BYTES];
    // chksum must decode to exactly 32 bytes. publicKey is written even when the call later
    // returns false.
    if (sodium_hex2bin(publicKey, KIT_PUBLIC_KEY_BYTES, state.central.chksum,
	    sizeof(state.central.chksum), nullptr, &binLength, nullptr) != 0
	    || binLength != KIT_PUBLIC_KEY_BYTES) {
	return false;
    }
    KitKeyId(publicKey, keyId);
    // The named key is accepted only if its id matches the one stored beside the signature.
    return memcmp(keyId, state.fields.keyId, KIT_KEY_ID_BYTES) == 0;
}

std::string
KitPublicKeyHex(const unsigned char *publicKey)
{
    // Room for two hex digits per byte plus the NUL that sodium_bin2hex writes.
    char hex[2 * KIT_PUBLIC_KEY_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), publicKey, KIT_PUBLIC_KEY_BYTES);
    return hex;
}

std::string
KitKeyIdHex(const unsigned char *keyId)
{
    char hex[2 * KIT_KEY_ID_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), keyId, KIT_KEY_ID_BYTES);
    return hex;
}

void
KitKeyId(const unsigned char *publicKey, unsigned char *keyId)
{
    unsigned char hash[32];
    // The key id is the first 8 bytes of an unkeyed BLAKE2b-256 of the public key.
    crypto_generichash(hash, sizeof(hash), publicKey, KIT_PUBLIC_KEY_BYTES, nullptr, 0);
    memcpy(keyId, hash, KIT_KEY_ID_BYTES);
}

/* The message Ed25519 signs for a digest. */
static void
SignedMessage(const unsigned char *sigDigest,
	unsigned char message[sizeof(signedPrefix) + KIT_DIGEST_BYTES])
{
    // The message is 8 + 64 = 72 bytes; signing and checking both build it here, so they always
    // agree.
    memcpy(message, signedPrefix, sizeof(signedPrefix));
    memcpy(message + sizeof(signedPrefix), sigDigest, KIT_DIGEST_BYTES);
}

int
KitAuthCheckSignature(Tcl_Interp *interp, const KitAuthState &state,
	const unsigned char *sigDigest, const unsigned char *publicKey)
{
    unsigned char keyId[KIT_KEY_ID_BYTES];
    // The id is computed first so the OTHERKEY message can show both ids.
    KitKeyId(publicKey, keyId);
    if (!state.signedKit) {
	LarkspurSetError(interp, "SIGN", "UNSIGNED", "the kit is not signed");
	return TCL_ERROR;
    }
    // An 8-byte id match only selects the key; the full Ed25519 check below still decides.
    if (memcmp(keyId, state.fields.keyId, KIT_KEY_ID_BYTES) != 0) {
	LarkspurSetError(interp, "SIGN", "OTHERKEY", Tcl_ObjPrintf(
		"the kit is signed by key %s, not by key %s",
		KitKeyIdHex(state.fields.keyId).c_str(), KitKeyIdHex(keyId).c_str()));
	return TCL_ERROR;
    }
    unsigned char message[sizeof(signedPrefix) + KIT_DIGEST_BYTES];
    SignedMessage(sigDigest, message);
    if (crypto_sign_verify_detached(state.fields.signature, message, sizeof(message),
	    publicKey) != 0) {
	LarkspurSetError(interp, "SIGN", "BAD",
		"the signature does not match: the kit was changed after it was signed");
	return TCL_ERROR;
    }
    return TCL_OK;
}

void
KitAuthSign(const unsigned char *sigDigest, const unsigned char *secretKey,
	unsigned char *signature)
{
    unsigned char message[sizeof(signedPrefix) + KIT_DIGEST_BYTES];
    SignedMessage(sigDigest, message);
    // signature must hold 64 bytes; its length is not reported back.
    crypto_sign_detached(signature, nullptr, message, sizeof(message), secretKey);
}

std::string
KitPublicKeyText(const unsigned char *publicKey)
{
    // 23 + 1 + 64 characters and a newline, which KitParsePublicKey reads back.
    return std::string(publicKeyWord) + " " + KitPublicKeyHex(publicKey) + "\n";
}

bool
KitParsePublicKey(const char *text, size_t length, unsigned char *publicKey)
{
    // strchr also matches the string's terminator, so trailing NUL bytes are trimmed along with
    // whitespace.
    while (length > 0 && strchr(" \t\r\n", text[length - 1]) != nullptr) {
	length--;
    }
    size_t wordLength = strlen(publicKeyWord);
    // After trimming, exactly 88 bytes: the 23-byte word, one space, 64 hex digits. Leading
    // whitespace is not accepted.
    if (length != wordLength + 1 + 2 * KIT_PUBLIC_KEY_BYTES
	    || memcmp(text, publicKeyWord, wordLength) != 0 || text[wordLength] != ' ') {
	return false;
    }
    size_t binLength = 0;
    return sodium_hex2bin(publicKey, KIT_PUBLIC_KEY_BYTES, text + wordLength + 1,
	    2 * KIT_PUBLIC_KEY_BYTES, nullptr, &binLength, nullptr) == 0
	    && binLength == KIT_PUBLIC_KEY_BYTES;
}

int
KitReadPublicKey(Tcl_Interp *interp, Tcl_Obj *path, unsigned char *publicKey)
{
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, path, "r", 0);
    if (chan == nullptr) {
	return TCL_ERROR;
    }
    ChannelRef holder(chan);
    // Binary translation hands CR and LF to the parser unchanged; it trims them itself.
    Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    char text[256];
    // A single read of at most 256 bytes; a longer file is judged on its first 256.
    int count = Tcl_Read(chan, text, sizeof(text));
    if (count <= 0 || !KitParsePublicKey(text, static_cast<size_t>(count), publicKey)) {
	LarkspurSetError(interp, "SIGN", "KEYFILE", Tcl_ObjPrintf(
		"\"%s\" is no public key file", Tcl_GetString(path)));
	return TCL_ERROR;
    }
    return TCL_OK;
}
