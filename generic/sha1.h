/*
 * sha1.h --
 *
 *	SHA-1 (FIPS 180-1) with a running state that can be copied and
 *	finished at any point without ending the computation.
 */
#ifndef SHA1_H
#define SHA1_H

#include <cstdint>

typedef uint32_t my_int32_t;
typedef unsigned char my_char;

typedef struct SHA1_CTX {
    my_int32_t state[5];	/* The five chaining words. */
    my_int32_t count[2];	/* Bits hashed so far: [0] low, [1] high word. */
    my_char buffer[64];		/* Partial block: (bytes hashed mod 64) valid. */
} SHA1_CTX;

#define SHA1_DIGEST_SIZE 20

void SHA1Init(SHA1_CTX *context);
void SHA1Update(SHA1_CTX *context, const my_char *data, my_int32_t length);
/* Finishes context (pass a copy to keep going) into 20 digest bytes. */
void SHA1Final(my_char digest[SHA1_DIGEST_SIZE], SHA1_CTX *context);
void SHA1Transform(my_int32_t state[5], const my_char buffer[64]);

#endif /* SHA1_H */
