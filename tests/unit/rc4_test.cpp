/*
 * rc4_test.cpp --
 *
 *	RC4 against the published test vectors (RFC 6229) and the ways the
 *	reader and writers use it: split calls, re-alignment by skipping, and
 *	keys as Tcl values.
 */
#include "rc4.h"

#include "testutil.h"

#include <tcl.h>

namespace {

Bytes
Hex(const std::string &hex)
{
    Bytes bytes;
    // Two hex digits make one byte. A trailing odd digit is ignored by the i + 1 test.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
	bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

/* The keystream from byte 0 to length, as RC4 XORed onto zeros. */
Bytes
Keystream(const Bytes &key, size_t length)
{
    RC4_CTX ctx;
    rc4_init_bytes(&ctx, key.data(), static_cast<int>(key.size()));
    Bytes stream(length);
    // XOR onto a zero-filled buffer leaves the keystream itself.
    rc4_crypt(&ctx, stream.data(), static_cast<int>(stream.size()));
    return stream;
}

TEST(Rc4, Rfc6229Vectors)
{
    struct Vector {
	const char *key;
	size_t offset;
	const char *keystream;	/* 16 bytes at offset */
    };
    const Vector vectors[] = {
	{"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
	{"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
	{"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
	{"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
	{"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
	{"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
	{"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
	{"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
	{"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
	{"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
	    "eaa6bd25880bf93d3f5d1e4ca2611d91"},
	{"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4096,
	    "f3e4c0a2e02d1d01f7f0a74618af2b48"},
	{"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
	{"833222772a", 16, "20f060c2f2e5126501d3d4fea10d5fc0"},
	{"833222772a", 4080, "6349d126a37afcba89794f9804914fdc"},
	{"ebb46227c6cc8b37641910833222772a", 0, "720c94b63edf44e131d950ca211a5a30"},
	{"ebb46227c6cc8b37641910833222772a", 4080, "a2221a11b833ccb498a59540f0545f4a"},
    };
    for (const Vector &v : vectors) {
	// Each entry makes offset + 16 bytes of keystream and compares only the last 16. Offsets of
	// 4080 and 4096 check the state after thousands of bytes.
	Bytes stream = Keystream(Hex(v.key), v.offset + 16);
	Bytes window(stream.begin() + static_cast<long>(v.offset), stream.end());
	EXPECT_EQ(window, Hex(v.keystream)) << v.key << " at " << v.offset;
    }
}

TEST(Rc4, SplitCallsContinueOneKeystream)
{
    Bytes key = BytesOf("secret");
    Bytes whole = Keystream(key, 5000);
    // The sizes in each set repeat in a cycle. {7, 1, 300} crypts 7, 1, 300, 7, and so on, and the
    // last piece is clipped to the bytes left. All of the pieces together must match one 5000-byte
    // call.
    const std::vector<int> pieceSets[] = {{1}, {7, 1, 300}, {4096, 1}, {16384}};
    for (const std::vector<int> &pieces : pieceSets) {
	RC4_CTX ctx;
	rc4_init_bytes(&ctx, key.data(), static_cast<int>(key.size()));
	Bytes stream(whole.size());
	size_t done = 0;
	for (size_t i = 0; done < stream.size(); i++) {
	    int n = std::min<int>(pieces[i % pieces.size()], static_cast<int>(stream.size() - done));
	    rc4_crypt(&ctx, stream.data() + done, n);
	    done += static_cast<size_t>(n);
	}
	EXPECT_EQ(stream, whole) << "first piece " << pieces[0];
    }
}

TEST(Rc4, EncryptThenDecryptRestores)
{
    Bytes key = BytesOf("k");
    Bytes plain = BytesOf("The quick brown fox jumps over the lazy dog");
    Bytes data = plain;
    RC4_CTX ctx;
    rc4_init_bytes(&ctx, key.data(), 1);
    rc4_crypt(&ctx, data.data(), static_cast<int>(data.size()));
    EXPECT_NE(data, plain);
    // The key is scheduled again because the first call moved the state forward. Crypting the same
    // keystream a second time undoes the XOR.
    rc4_init_bytes(&ctx, key.data(), 1);
    rc4_crypt(&ctx, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(data, plain);
}

TEST(Rc4, CountOfZeroOrLessChangesNothing)
{
    Bytes key = BytesOf("key");
    RC4_CTX ctx, before;
    rc4_init_bytes(&ctx, key.data(), 3);
    // A copy of the state, so that the check after the calls can compare it byte for byte and see
    // that counts of 0 and -3 leave it untouched.
    before = ctx;
    unsigned char byte = 0x5A;
    rc4_crypt(&ctx, &byte, 0);
    rc4_crypt(&ctx, &byte, -3);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0);
}

TEST(Rc4, KeyBeyond256BytesIsIgnored)
{
    Bytes key(300);
    for (size_t i = 0; i < key.size(); i++) {
	// Bytes past 255 wrap when cast, so the key is not all zero.
	key[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    Bytes first256(key.begin(), key.begin() + 256);
    Bytes otherTail = key;
    // Byte 280 lies past the first 256. The keystream equals the one from the first 256 bytes both
    // with and without this change, so only those bytes are used.
    otherTail[280] ^= 0xFF;
    Bytes expected = Keystream(first256, 64);
    EXPECT_EQ(Keystream(key, 64), expected);
    EXPECT_EQ(Keystream(otherTail, 64), expected);
}

TEST(Rc4, EmptyKeyIsTheIdentitySchedule)
{
    /* No schedule: the identity permutation's keystream starts 2, 4, ... */
    RC4_CTX ctx;
    // A null key of length 0 leaves the state as the identity permutation.
    rc4_init_bytes(&ctx, nullptr, 0);
    for (int i = 0; i < 256; i++) {
	ASSERT_EQ(ctx.s[i], i);
    }
    Bytes stream(4);
    rc4_crypt(&ctx, stream.data(), 4);
    EXPECT_EQ(stream, Keystream({}, 4));
}

TEST(Rc4, SkipEqualsCrypting)
{
    Bytes key = BytesOf("password");
    Bytes whole = Keystream(key, 20000 + 32);
    // The skips fall on both sides of 4096 and reach 20000. The extra 32 bytes in whole cover the
    // read after the largest skip.
    for (Tcl_WideInt skip : {0, 1, 4095, 4096, 4097, 20000}) {
	RC4_CTX ctx;
	rc4_init_bytes(&ctx, key.data(), static_cast<int>(key.size()));
	rc4_skip(&ctx, skip);
	Bytes next(32);
	rc4_crypt(&ctx, next.data(), 32);
	EXPECT_TRUE(std::equal(next.begin(), next.end(), whole.begin() + skip)) << skip;
    }
}

// rc4_init takes its key from a Tcl value and returns 0 for every case here. Each character gives
// one byte, so the UTF-8 ü and ß become 0xFC and 0xDF, and a byte array keeps its NUL bytes.
TEST(Rc4, KeyFromTclValueUsesLowBytes)
{
    struct Case {
	const char *name;
	Tcl_Obj *key;
	Bytes bytes;
    };
    /* U+0141 keys as 0x41: only the low 8 bits of a character count. */
    Case cases[] = {
	{"ascii", Tcl_NewStringObj("Secret", -1), BytesOf("Secret")},
	{"latin-1", Tcl_NewStringObj("gr\xc3\xbc\xc3\x9f", -1), Bytes{'g', 'r', 0xFC, 0xDF}},
	{"above U+00FF", Tcl_NewStringObj("\xc5\x81x", -1), Bytes{0x41, 'x'}},
	{"byte array", Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>("\0\1\2"), 3),
	    Bytes{0, 1, 2}},
	{"empty", Tcl_NewObj(), Bytes{}},
    };
    for (Case &c : cases) {
	// The reference is taken so that the DecrRefCount at the end of the loop frees the new value.
	Tcl_IncrRefCount(c.key);
	RC4_CTX ctx;
	EXPECT_EQ(rc4_init(c.key, &ctx), 0);
	Bytes stream(40);
	EXPECT_EQ(rc4_crypt(&ctx, stream.data(), 40), 0);
	EXPECT_EQ(stream, Keystream(c.bytes, 40)) << c.name;
	Tcl_DecrRefCount(c.key);
    }
}

}  // namespace
