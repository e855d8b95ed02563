// The SHA-1 core: FIPS 180-1 vectors and the 64-bit bit count.
#include "sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Takes the context by value, so finishing the copy leaves the caller's state free to take more
// input.
static std::string
HexDigest(SHA1_CTX ctx)
{
    my_char digest[SHA1_DIGEST_SIZE];
    SHA1Final(digest, &ctx);
    std::string hex;
    char pair[3];
    for (my_char byte : digest) {
	// Two lowercase hex digits per byte, matching the expected digests.
	snprintf(pair, sizeof(pair), "%02x", byte);
	hex += pair;
    }
    return hex;
}

TEST(Sha1, PublishedVectors)
{
    struct Case {
	std::string message;
	std::string digest;
    };
    // The million-byte message runs through many 64-byte blocks in one update.
    const Case cases[] = {
	{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
	{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	    "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
	{std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
	SHA1_CTX ctx;
	SHA1Init(&ctx);
	SHA1Update(&ctx, reinterpret_cast<const my_char *>(c.message.data()),
		static_cast<my_int32_t>(c.message.size()));
	EXPECT_EQ(HexDigest(ctx), c.digest) << c.message.size() << " bytes";
    }
}

TEST(Sha1, FinishingACopyLeavesTheStateGoing)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const my_char *>("abc"), 3);
    EXPECT_EQ(HexDigest(ctx), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // "abc" plus these 53 bytes make the 56-byte second vector. The state must continue as if
    // HexDigest had never been called.
    SHA1Update(&ctx, reinterpret_cast<const my_char *>("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), 53);
    EXPECT_EQ(HexDigest(ctx), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Sha1, BitCountCarriesIntoTheHighWord)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // The count is kept in bits across two 32-bit words.
    ctx.count[0] = 0xFFFFFFF8u;		// one byte short of 2^32 bits, block-aligned
    ctx.count[1] = 0;
    const my_char byte = 'x';
    // One byte adds 8 bits to 2^32 - 8, giving exactly 2^32. The low word wraps to 0 and carries 1
    // into the high word.
    SHA1Update(&ctx, &byte, 1);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}
