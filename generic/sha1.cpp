/*
 * sha1.cpp --
 *
 *	The "sha1" command and its digest-context value type. The running
 *	state lives inside a Tcl value, so a script can hash a stream in
 *	pieces and read the digest of everything so far at any time: the
 *	string form is computed on a copy of the state.
 */
#include "sha1.h"

#include "larkspur.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

/* ------------------------------------------------------------------ */
/* The SHA-1 core. */

static inline my_int32_t
Rotate(my_int32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

/*
 * The 80 rounds written out, with the message schedule kept as a rolling
 * window of 16 words: the compiler keeps everything in registers, which is
 * what brings the command level with the usual tools.
 */
#define SHA1_LOAD(i) (w[i] = (my_int32_t) buffer[4 * (i)] << 24 \
	| (my_int32_t) buffer[4 * (i) + 1] << 16 | (my_int32_t) buffer[4 * (i) + 2] << 8 \
	| buffer[4 * (i) + 3])
#define SHA1_NEXT(i) (w[(i) & 15] = Rotate(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] \
	^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_R0(v, x, y, z, u, i) \
    u += ((x & (y ^ z)) ^ z) + SHA1_LOAD(i) + 0x5A827999 + Rotate(v, 5); x = Rotate(x, 30);
#define SHA1_R1(v, x, y, z, u, i) \
    u += ((x & (y ^ z)) ^ z) + SHA1_NEXT(i) + 0x5A827999 + Rotate(v, 5); x = Rotate(x, 30);
#define SHA1_R2(v, x, y, z, u, i) \
    u += (x ^ y ^ z) + SHA1_NEXT(i) + 0x6ED9EBA1 + Rotate(v, 5); x = Rotate(x, 30);
#define SHA1_R3(v, x, y, z, u, i) \
    u += (((x | y) & z) | (x & y)) + SHA1_NEXT(i) + 0x8F1BBCDC + Rotate(v, 5); \
    x = Rotate(x, 30);
#define SHA1_R4(v, x, y, z, u, i) \
    u += (x ^ y ^ z) + SHA1_NEXT(i) + 0xCA62C1D6 + Rotate(v, 5); x = Rotate(x, 30);
#define SHA1_FIVE(R, i) \
    R(a, b, c, d, e, (i)) R(e, a, b, c, d, (i) + 1) R(d, e, a, b, c, (i) + 2) \
    R(c, d, e, a, b, (i) + 3) R(b, c, d, e, a, (i) + 4)

void
SHA1Transform(my_int32_t state[5], const my_char buffer[64])
{
    assert(state != 0);
    assert(buffer != 0);
    my_int32_t w[16];
    my_int32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    SHA1_FIVE(SHA1_R0, 0) SHA1_FIVE(SHA1_R0, 5) SHA1_FIVE(SHA1_R0, 10)
    SHA1_R0(a, b, c, d, e, 15) SHA1_R1(e, a, b, c, d, 16) SHA1_R1(d, e, a, b, c, 17)
    SHA1_R1(c, d, e, a, b, 18) SHA1_R1(b, c, d, e, a, 19)
    SHA1_FIVE(SHA1_R2, 20) SHA1_FIVE(SHA1_R2, 25) SHA1_FIVE(SHA1_R2, 30) SHA1_FIVE(SHA1_R2, 35)
    SHA1_FIVE(SHA1_R3, 40) SHA1_FIVE(SHA1_R3, 45) SHA1_FIVE(SHA1_R3, 50) SHA1_FIVE(SHA1_R3, 55)
    SHA1_FIVE(SHA1_R4, 60) SHA1_FIVE(SHA1_R4, 65) SHA1_FIVE(SHA1_R4, 70) SHA1_FIVE(SHA1_R4, 75)
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void
SHA1Init(SHA1_CTX *context)
{
    assert(context != 0);
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count[0] = context->count[1] = 0;
}

void
SHA1Update(SHA1_CTX *context, const my_char *data, my_int32_t length)
{
    assert(context != 0);
    assert(data != 0 || length == 0);
    my_int32_t used = (context->count[0] >> 3) & 63;
    /* The bit count is 64 bits wide; 8 * length may carry past the low word. */
    uint64_t bits = ((uint64_t) context->count[1] << 32 | context->count[0])
	    + ((uint64_t) length << 3);
    context->count[0] = (my_int32_t) bits;
    context->count[1] = (my_int32_t) (bits >> 32);

    my_int32_t i = 0;
    if (used + length >= 64) {
	i = 64 - used;
	memcpy(&context->buffer[used], data, i);
	SHA1Transform(context->state, context->buffer);
	for (; i + 63 < length; i += 64) {
	    SHA1Transform(context->state, &data[i]);
	}
	used = 0;
    }
    if (length > i) {
	memcpy(&context->buffer[used], &data[i], length - i);
    }
}

void
SHA1Final(my_char digest[SHA1_DIGEST_SIZE], SHA1_CTX *context)
{
    assert(digest != 0);
    assert(context != 0);
    my_char finalCount[8];
    for (int i = 0; i < 8; i++) {
	my_int32_t word = context->count[i < 4 ? 1 : 0];
	finalCount[i] = (my_char) (word >> ((3 - (i & 3)) * 8));
    }
    static const my_char pad80 = 0x80, pad00 = 0x00;
    SHA1Update(context, &pad80, 1);
    while ((context->count[0] & 504) != 448) {
	SHA1Update(context, &pad00, 1);
    }
    SHA1Update(context, finalCount, 8);
    for (int i = 0; i < SHA1_DIGEST_SIZE; i++) {
	digest[i] = (my_char) (context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    }
    memset(context, 0, sizeof(*context));
}

/* ------------------------------------------------------------------ */
/* The context value type "sha1c". */

static void sha1_free_rep(Tcl_Obj *objPtr);
static void sha1_dup_rep(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr);
static void sha1_string_rep(Tcl_Obj *objPtr);
static int sha1_from_any(Tcl_Interp *interp, Tcl_Obj *objPtr);

static const Tcl_ObjType sha1_type = {
    "sha1c",			/* name */
    sha1_free_rep,		/* freeIntRepProc: releases the state */
    sha1_dup_rep,		/* dupIntRepProc: copies the state */
    sha1_string_rep,		/* updateStringProc: digest of a copy */
    sha1_from_any		/* setFromAnyProc: no conversion exists */
};

static SHA1_CTX *
ContextOf(Tcl_Obj *objPtr)
{
    return static_cast<SHA1_CTX *>(objPtr->internalRep.otherValuePtr);
}

/* Gives objPtr (without an internal form) the state ctx, which it then owns. */
static void
SetContext(Tcl_Obj *objPtr, SHA1_CTX *ctx)
{
    objPtr->internalRep.otherValuePtr = ctx;
    objPtr->typePtr = &sha1_type;
}

static void
sha1_free_rep(Tcl_Obj *objPtr)
{
    free(ContextOf(objPtr));
    objPtr->internalRep.otherValuePtr = nullptr;
}

static void
sha1_dup_rep(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr)
{
    SHA1_CTX *copy = static_cast<SHA1_CTX *>(malloc(sizeof(SHA1_CTX)));
    if (copy == nullptr) {
	/* No state to carry: the copy is a plain value holding the digest. */
	if (dupPtr->bytes == nullptr) {
	    sha1_string_rep(srcPtr);
	    dupPtr->bytes = Tcl_Alloc(srcPtr->length + 1);
	    memcpy(dupPtr->bytes, srcPtr->bytes, srcPtr->length + 1);
	    dupPtr->length = srcPtr->length;
	}
	dupPtr->typePtr = nullptr;
	return;
    }
    memcpy(copy, ContextOf(srcPtr), sizeof(SHA1_CTX));
    SetContext(dupPtr, copy);
}

/* The digest so far, each byte one character U+0000..U+00FF. */
static void
sha1_string_rep(Tcl_Obj *objPtr)
{
    SHA1_CTX copy = *ContextOf(objPtr);
    my_char digest[SHA1_DIGEST_SIZE];
    SHA1Final(digest, &copy);
    char text[SHA1_DIGEST_SIZE * TCL_UTF_MAX + 1];
    int length = 0;
    for (my_char byte : digest) {
	length += Tcl_UniCharToUtf(byte, text + length);
    }
    objPtr->bytes = Tcl_Alloc(length + 1);
    memcpy(objPtr->bytes, text, length);
    objPtr->bytes[length] = '\0';
    objPtr->length = length;
}

static int
sha1_from_any(Tcl_Interp *interp, Tcl_Obj *)
{
    if (interp != nullptr) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"value is not a sha1 context made by the sha1 command", -1));
    }
    return TCL_ERROR;
}

/*
 * Sha1ObjCmd --
 *
 *	sha1 data ?context?
 *	Hashes data's bytes into a new state, or into context (a copy of it
 *	when the value is shared), and returns the context value; its string
 *	form is the 20-byte digest of everything hashed into it.
 */
static int
Sha1ObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "data ?context?");
	return TCL_ERROR;
    }
    /* Taken first: if data and context are one value, this ends the state. */
    int length;
    const unsigned char *data = Tcl_GetByteArrayFromObj(objv[1], &length);

    Tcl_Obj *contextObj;
    if (objc == 2) {
	SHA1_CTX *ctx = static_cast<SHA1_CTX *>(malloc(sizeof(SHA1_CTX)));
	if (ctx == nullptr) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(
		    "not enough memory for a sha1 context", -1));
	    return TCL_ERROR;
	}
	SHA1Init(ctx);
	contextObj = Tcl_NewObj();
	Tcl_InvalidateStringRep(contextObj);
	SetContext(contextObj, ctx);
    } else {
	contextObj = objv[2];
	if (contextObj->typePtr != &sha1_type) {
	    return sha1_from_any(interp, contextObj);
	}
	if (Tcl_IsShared(contextObj)) {
	    contextObj = Tcl_DuplicateObj(contextObj);
	    if (contextObj->typePtr != &sha1_type) {
		Tcl_DecrRefCount(contextObj);
		Tcl_SetObjResult(interp, Tcl_NewStringObj(
			"not enough memory for a sha1 context", -1));
		return TCL_ERROR;
	    }
	}
    }
    SHA1Update(ContextOf(contextObj), data, static_cast<my_int32_t>(length));
    Tcl_InvalidateStringRep(contextObj);
    Tcl_SetObjResult(interp, contextObj);
    return TCL_OK;
}

extern "C" int
Sha1_Init(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "sha1", Sha1ObjCmd, nullptr, nullptr);
    return TCL_OK;
}
