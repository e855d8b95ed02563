/*
 * rc4.cpp --
 *
 *	RC4 exactly as published: no IV, no key derivation, no discarded
 *	keystream. Each entry starts its own keystream from the same key.
 */
#include "rc4.h"

#include <utility>

static inline void
swap(unsigned char *a, unsigned char *b)
{
    std::swap(*a, *b);
}

void
rc4_init_bytes(RC4_CTX *ctx, const unsigned char *key, int keyLength)
{
    ctx->x = 0;
    ctx->y = 0;
    for (int i = 0; i < 256; i++) {
	ctx->s[i] = static_cast<unsigned char>(i);
    }
    if (keyLength <= 0) {
	return;
    }
    unsigned char j = 0;
    int n = 0;
    for (int i = 0; i < 256; i++) {
	j = static_cast<unsigned char>(key[n] + ctx->s[i] + j);
	swap(&ctx->s[i], &ctx->s[j]);
	n = (n + 1) % keyLength;
    }
}

extern "C" int
rc4_init(Tcl_Obj *keyObj, RC4_CTX *ctx)
{
    int keyLength = 0;
    const unsigned char *key = Tcl_GetByteArrayFromObj(keyObj, &keyLength);
    rc4_init_bytes(ctx, key, keyLength);
    return 0;
}

extern "C" int
rc4_crypt(RC4_CTX *ctx, unsigned char *buf, int count)
{
    unsigned char x = ctx->x, y = ctx->y;
    unsigned char *s = ctx->s;
    for (int i = 0; i < count; i++) {
	x = static_cast<unsigned char>(x + 1);
	y = static_cast<unsigned char>(y + s[x]);
	swap(&s[x], &s[y]);
	buf[i] ^= s[static_cast<unsigned char>(s[x] + s[y])];
    }
    ctx->x = x;
    ctx->y = y;
    return 0;
}

void
rc4_skip(RC4_CTX *ctx, Tcl_WideInt count)
{
    /* Keystream dropped a page at a time: on the stack, few rounds. */
    unsigned char scratch[4096] = {0};
    while (count > 0) {
	int step = count > static_cast<Tcl_WideInt>(sizeof(scratch))
		? static_cast<int>(sizeof(scratch)) : static_cast<int>(count);
	rc4_crypt(ctx, scratch, step);
	count -= step;
    }
}
