/*
 * rc4.h --
 *
 *	The RC4 stream cipher of encrypted CRAP entries, shared by the reader
 *	and the writers. The key is the password's bytes as they are.
 */
#ifndef RC4_H
#define RC4_H

#include <tcl.h>

typedef struct RC4_CTX {
    unsigned char x;		/* First index of the output generator. */
    unsigned char y;		/* Second index of the output generator. */
    unsigned char s[256];	/* The permutation. */
} RC4_CTX;

extern "C" {
/* Keys ctx from the byte-array form of keyObj. Always 0. */
int rc4_init(Tcl_Obj *keyObj, RC4_CTX *ctx);
/* XORs the keystream into buf in place and advances ctx. Always 0. */
int rc4_crypt(RC4_CTX *ctx, unsigned char *buf, int count);
}

/* Keys ctx from raw bytes; an empty key leaves the identity permutation. */
void rc4_init_bytes(RC4_CTX *ctx, const unsigned char *key, int keyLength);

/* Advances ctx over count keystream bytes without data (re-aligning after a seek). */
void rc4_skip(RC4_CTX *ctx, Tcl_WideInt count);

#endif /* RC4_H */
