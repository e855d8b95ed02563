/*
 * kitauth.h --
 *
 *	Checks over a whole kit or archive: the tag of a sealed archive,
 *	keyed from its password, and the Ed25519 signature of a kit. Both
 *	live in the central header's reserved bytes, so that every reader of
 *	the format still finds the header in the last 256 bytes and ignores
 *	them.
 *
 *	Central header, reserved bytes (offset 146 on, 110 bytes):
 *	    146  2  tagScheme	"A1" when the archive tag is set, else NUL
 *	    148 32  tag		keyed BLAKE2b-256 (binary)
 *	    180  2  signScheme	"E1" when the kit is signed, else NUL
 *	    182  8  keyId	first 8 bytes of BLAKE2b-256(public key)
 *	    190 64  signature	Ed25519 (binary)
 *	    254  2  unused	NUL
 *
 *	What they cover: every byte of the file, from its first (the runtime
 *	of a kit) to its last (anything after the central header included),
 *	read with some bytes of the central header as NUL:
 *	    tag:	bytes 148 to 254 (tag, signScheme, keyId, signature);
 *			keyed with the archive's tag key (sealed.h)
 *	    signature:	bytes 190 to 254 (the signature); Ed25519 over
 *			"LARKSIG1" followed by the BLAKE2b-512 digest
 *	A signed archive's free text field (chksum, at 18) holds the public
 *	key, 64 lowercase hex digits, written before the archive is tagged;
 *	the archive is tagged before it is signed, so the signature covers
 *	the tag and the tag the public key. An unsigned archive holds NUL
 *	from byte 180 on, an untagged one from 148 to 180.
 */
#ifndef KITAUTH_H
#define KITAUTH_H

#include <tcl.h>

#include <cstddef>
#include <string>

#include "crap.h"

#define KIT_TAG_SCHEME "A1"
#define KIT_SIGN_SCHEME "E1"
#define KIT_TAG_BYTES 32
#define KIT_KEY_ID_BYTES 8
#define KIT_SIGNATURE_BYTES 64
#define KIT_PUBLIC_KEY_BYTES 32
#define KIT_DIGEST_BYTES 64

/* The whole-kit fields in the central header's reserved bytes. */
struct KitAuthFields {
    char tagScheme[2];		/* KIT_TAG_SCHEME or NUL. */
    unsigned char tag[KIT_TAG_BYTES];	/* Keyed BLAKE2b-256. */
    char signScheme[2];		/* KIT_SIGN_SCHEME or NUL. */
    unsigned char keyId[KIT_KEY_ID_BYTES];	/* Of the signing key. */
    unsigned char signature[KIT_SIGNATURE_BYTES];	/* Ed25519. */
    char unused[2];		/* NUL. */
};
static_assert(sizeof(KitAuthFields) == sizeof(CrapCentralHeader::junk),
	"the whole-kit fields fill the reserved bytes");
static_assert(offsetof(KitAuthFields, tag) == 2, "tag");
static_assert(offsetof(KitAuthFields, signScheme) == 34, "signScheme");
static_assert(offsetof(KitAuthFields, signature) == 44, "signature");

/* Where a kit's central header lies and what its whole-kit fields hold. */
struct KitAuthState {
    Tcl_WideInt fileSize = 0;	/* Bytes of the file. */
    Tcl_WideInt centralOffset = 0;	/* Position of the central header. */
    CrapCentralHeader central;	/* As read. */
    KitAuthFields fields;	/* Its reserved bytes. */
    bool tagged = false;	/* tagScheme is KIT_TAG_SCHEME. */
    bool signedKit = false;	/* signScheme is KIT_SIGN_SCHEME. */
    bool noArchive = false;	/* Read failed: unreadable, or no central header. */
};

/*
 * Reads the central header of the file at path (a Tcl path, so it may lie
 * in a mounted archive). TCL_ERROR with LARKSPUR CRAP NOCENTRAL when
 * there is none; with LARKSPUR SIGN DAMAGED when fields that must be
 * NUL are not.
 */
int KitAuthRead(Tcl_Interp *interp, Tcl_Obj *path, KitAuthState *state);

/*
 * One pass over the file: the digest the signature signs (sigDigest,
 * KIT_DIGEST_BYTES) and, when tagKey is given, the archive tag (tag,
 * KIT_TAG_BYTES). TCL_ERROR with Tcl's or a POSIX message when it cannot
 * be read whole.
 */
int KitAuthDigest(Tcl_Interp *interp, Tcl_Obj *path, const KitAuthState &state,
	unsigned char *sigDigest, const unsigned char *tagKey, unsigned char *tag);

/* The public key a signed archive names; false when it names none. */
bool KitSignerKey(const KitAuthState &state, unsigned char *publicKey);

/* The public key as the chksum field holds it. */
std::string KitPublicKeyHex(const unsigned char *publicKey);

/* The key id of a public key, in lowercase hex. */
std::string KitKeyIdHex(const unsigned char *keyId);
void KitKeyId(const unsigned char *publicKey, unsigned char *keyId);

/*
 * Checks state's signature with publicKey against the digest. TCL_ERROR
 * with LARKSPUR SIGN UNSIGNED, OTHERKEY or BAD.
 */
int KitAuthCheckSignature(Tcl_Interp *interp, const KitAuthState &state,
	const unsigned char *sigDigest, const unsigned char *publicKey);

/* The signature of digest with the Ed25519 secret key (64 bytes). */
void KitAuthSign(const unsigned char *sigDigest, const unsigned char *secretKey,
	unsigned char *signature);

/*
 * Reads a public key file ("larkspur-ed25519-public" and 64 hex digits).
 * TCL_ERROR with LARKSPUR SIGN KEYFILE.
 */
int KitReadPublicKey(Tcl_Interp *interp, Tcl_Obj *path, unsigned char *publicKey);

/* The text of a public key file. */
std::string KitPublicKeyText(const unsigned char *publicKey);

/* Parses hex public key text into publicKey; false when it is none. */
bool KitParsePublicKey(const char *text, size_t length, unsigned char *publicKey);

#endif /* KITAUTH_H */
