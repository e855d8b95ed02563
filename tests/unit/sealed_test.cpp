/*
 * sealed_test.cpp --
 *
 *	Sealed entries: the password field, key derivation and verifier, and
 *	the chunked reader over what the writer produced, whole, at any
 *	position, and after every kind of damage.
 */
#include "sealed.h"

#include "testutil.h"

#include <cerrno>
#include <cstring>

namespace {

/* A key with the cheapest limits the reader accepts. */
SealedKeyPtr
CheapKey(const std::string &password, SealedParams *params)
{
    // One operation and one MiB keep each derivation quick, and the salt is filled with fresh
    // random bytes on every call. Two calls with the same password therefore give different keys,
    // which AnotherKeyOpensNothing relies on.
    params->opsLimit = 1;
    params->memLimitMiB = 1;
    SealedRandom(params->salt, sizeof(params->salt));
    SealedKeyPtr key;
    // Passes true and leaves the result in params. VerifierTellsTheWrongPassword later derives
    // again from those same params with false and is told whether the password matches.
    EXPECT_EQ(SealedDeriveKey(reinterpret_cast<const unsigned char *>(password.data()),
	    password.size(), params, true, &key), SEALED_KEY_OK);
    return key;
}

Bytes
Pattern(size_t size)
{
    Bytes data(size);
    for (size_t i = 0; i < size; i++) {
	// The multiplier is odd, so i * 7919 alone repeats every 256 bytes. The i / 251 term breaks
	// that repeat: byte 1 is 239 but byte 257 is 240. A chunk read from the wrong place or at the
	// wrong offset therefore shows different bytes.
	data[i] = static_cast<unsigned char>((i * 7919 + i / 251) & 0xff);
    }
    return data;
}

/* One sealed entry: its record and stored bytes. */
struct Sealed {
    // Header as completed by FillRecord; the damage and refusal tests reach its sealed fields
    // through junk as SealedRecordFields.
    CrapFileHeader record;
    // What the writer emitted: ciphertext with one tag per chunk, in the writer's order.
    Bytes stored;
};

Sealed
Seal(SealedKeyPtr key, const Bytes &plain, const std::string &name = "dir/entry.bin",
	char method = '0')
{
    Sealed out;
    // Zero fill leaves name and size NUL-terminated, because memcpy copies the name without a
    // terminator; the name must be shorter than the field.
    memset(&out.record, 0, sizeof(out.record));
    memcpy(out.record.magic, "FILE", 4);
    out.record.method[0] = method;
    out.record.method[1] = '0';
    memcpy(out.record.name, name.data(), name.size());
    snprintf(out.record.size, sizeof(out.record.size), "%zu", plain.size());
    // Method, size and name are given again here. The damage tests change each of them in the
    // record and expect reading to fail, so they must agree with what the record says.
    SealedBinding binding;
    binding.method = method;
    binding.size = plain.size();
    binding.name = name;
    // The sink appends every block the writer hands out to out.stored and never reports failure.
    SealedWriter writer(key, binding, [&out](const unsigned char *bytes, size_t count) {
	out.stored.insert(out.stored.end(), bytes, bytes + count);
	return true;
    });
    /* Uneven pieces: chunk boundaries must not follow the writes. */
    size_t at = 0;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, with the last one clipped. A 20-byte plaintext
    // goes in as 1, 4, 13 and 2.
    for (size_t step = 1; at < plain.size(); step = step * 3 + 1) {
	size_t piece = std::min(step, plain.size() - at);
	EXPECT_TRUE(writer.Add(plain.data() + at, piece));
	at += piece;
    }
    EXPECT_TRUE(writer.Finish());
    // Called only after Finish, once every chunk has gone to the sink.
    writer.FillRecord(&out.record);
    return out;
}

SealedSource
SourceOver(const Bytes &stored)
{
    // Captures stored by reference, so the vector must outlive the source. It never fails, so the
    // error-code argument is unused.
    return [&stored](Tcl_WideInt offset, unsigned char *buf, int count, int *) {
	if (offset >= static_cast<Tcl_WideInt>(stored.size())) {
	    return 0;
	}
	// Clamps to the bytes left. A source of 10 bytes read at offset 8 for 4096 gives 2.
	int step = std::min<int>(count, static_cast<int>(stored.size() - offset));
	memcpy(buf, stored.data() + offset, step);
	return step;
    };
}

/* Reads everything from position in pieces of step; -1 on the first error. */
int
ReadAll(SealedReader &reader, const Bytes &stored, Tcl_WideInt position, int step, Bytes *out,
	int *errorCode)
{
    SealedSource source = SourceOver(stored);
    Bytes piece(step);
    for (;;) {
	// Each call gets an absolute plaintext position, so position advances by exactly what was
	// handed out. A return of 0 means the end was reached cleanly.
	int got = reader.Read(source, position, piece.data(), step, errorCode);
	if (got <= 0) {
	    return got;
	}
	out->insert(out->end(), piece.begin(), piece.begin() + got);
	position += got;
    }
}

class SealedTest : public ::testing::Test {
protected:
    // Derived once for the whole suite because derivation is the slow step. params is static
    // because the key depends on its salt.
    static void SetUpTestSuite() { key = CheapKey("sesame", &params); }
    static SealedParams params;
    static SealedKeyPtr key;
};
SealedParams SealedTest::params;
SealedKeyPtr SealedTest::key;

TEST_F(SealedTest, RoundTripAtChunkBoundaries)
{
    const size_t sizes[] = {0, 1, SEALED_CHUNK_SIZE - 1, SEALED_CHUNK_SIZE,
	    SEALED_CHUNK_SIZE + 1, 3 * SEALED_CHUNK_SIZE + 17};
    for (size_t size : sizes) {
	SCOPED_TRACE(size);
	Bytes plain = Pattern(size);
	Sealed entry = Seal(key, plain);
	/* Only an empty entry has an empty chunk. */
	size_t chunks = size == 0 ? 1 : (size + SEALED_CHUNK_SIZE - 1) / SEALED_CHUNK_SIZE;
	// One tag per chunk. 3 * SEALED_CHUNK_SIZE + 17 bytes need 4 chunks and so 4 tags; 0 bytes
	// still need 1 tag.
	EXPECT_EQ(entry.stored.size(), size + chunks * SEALED_TAG_BYTES);
	std::string why;
	auto reader = SealedReader::Open(key, entry.record,
		static_cast<Tcl_WideInt>(entry.stored.size()), &why);
	ASSERT_TRUE(reader) << why;
	EXPECT_EQ(reader->Size(), static_cast<Tcl_WideInt>(size));
	Bytes back;
	int errorCode = 0;
	// 10007 is not a multiple of the chunk size, so most reads start mid-chunk and cross a
	// boundary.
	EXPECT_EQ(ReadAll(*reader, entry.stored, 0, 10007, &back, &errorCode), 0);
	EXPECT_EQ(back, plain);
    }
}

TEST_F(SealedTest, AnyPositionReadsOneChunkOn)
{
    Bytes plain = Pattern(2 * SEALED_CHUNK_SIZE + 500);
    Sealed entry = Seal(key, plain);
    std::string why;
    auto reader = SealedReader::Open(key, entry.record,
	    static_cast<Tcl_WideInt>(entry.stored.size()), &why);
    ASSERT_TRUE(reader);
    /* Backwards and forwards, across a boundary, at the very end. */
    const Tcl_WideInt positions[] = {2 * SEALED_CHUNK_SIZE + 499, 5, SEALED_CHUNK_SIZE - 3,
	    SEALED_CHUNK_SIZE, 0, 2 * SEALED_CHUNK_SIZE + 500};
    SealedSource source = SourceOver(entry.stored);
    for (Tcl_WideInt position : positions) {
	SCOPED_TRACE(position);
	unsigned char buf[8];
	int errorCode = 0;
	// Positions come out of order, so the reader must find the right chunk from the position alone
	// rather than from the previous read.
	int got = reader->Read(source, position, buf, sizeof(buf), &errorCode);
	Tcl_WideInt left = static_cast<Tcl_WideInt>(plain.size()) - position;
	// At the last position left is 0 and Read must return 0. One byte before it, left is 1, so got
	// is 1, not 8.
	ASSERT_EQ(got, std::min<Tcl_WideInt>(left, sizeof(buf)));
	EXPECT_EQ(memcmp(buf, plain.data() + position, got), 0);
    }
}

TEST_F(SealedTest, DamageFailsWithEioAndHandsOutNothingChanged)
{
    Bytes plain = Pattern(2 * SEALED_CHUNK_SIZE + 100);
    // The on-disk length of a full chunk. The "a tag byte" case flips byte sealedChunk - 1, the
    // last byte of the first chunk's tag.
    const size_t sealedChunk = SEALED_CHUNK_SIZE + SEALED_TAG_BYTES;
    struct Case {
	const char *what;
	void (*damage)(Sealed &);
    };
    // Dropping the last chunk leaves two whole, individually valid chunks. Swapping the first two
    // moves valid chunks to the wrong places. Both must fail as well as plain bit flips.
    const Case cases[] = {
	{"first byte", [](Sealed &e) { e.stored[0] ^= 1; }},
	{"inside the second chunk", [](Sealed &e) { e.stored[sealedChunk + 999] ^= 0x80; }},
	{"a tag byte", [](Sealed &e) { e.stored[sealedChunk - 1] ^= 1; }},
	{"last byte", [](Sealed &e) { e.stored.back() ^= 1; }},
	{"last chunk dropped", [](Sealed &e) { e.stored.resize(2 * sealedChunk); }},
	{"one byte short", [](Sealed &e) { e.stored.pop_back(); }},
	{"one byte more", [](Sealed &e) { e.stored.push_back(0); }},
	{"chunks swapped", [](Sealed &e) {
	    std::swap_ranges(e.stored.begin(), e.stored.begin() + sealedChunk,
		    e.stored.begin() + sealedChunk);
	}},
	{"name changed", [](Sealed &e) { e.record.name[0] = 'D'; }},
	{"size changed", [](Sealed &e) { e.record.size[0]++; }},
	{"method changed", [](Sealed &e) { e.record.method[0] = 'Z'; }},
	{"nonce changed", [](Sealed &e) {
	    SealedRecordFields *f = reinterpret_cast<SealedRecordFields *>(e.record.junk);
	    f->nonce[0] = f->nonce[0] == '0' ? '1' : '0';
	}},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.what);
	Sealed entry = Seal(key, plain);
	c.damage(entry);
	std::string why;
	auto reader = SealedReader::Open(key, entry.record,
		static_cast<Tcl_WideInt>(entry.stored.size()), &why);
	// Length changes such as one byte short or more may already be refused by Open, which compares
	// the stored length with the record's size.
	if (!reader) {
	    continue;		/* Refused from its sizes alone: as good. */
	}
	Bytes back;
	int errorCode = 0;
	EXPECT_EQ(ReadAll(*reader, entry.stored, 0, 4096, &back, &errorCode), -1);
	EXPECT_EQ(errorCode, EIO);
	/* What came before the damaged chunk is the real plaintext. */
	ASSERT_LE(back.size(), plain.size());
	EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin()));
    }
}

TEST_F(SealedTest, AnotherKeyOpensNothing)
{
    SealedParams other;
    // Same password but a new salt, so a different key.
    SealedKeyPtr otherKey = CheapKey("sesame", &other);	/* Same password, new salt. */
    Sealed entry = Seal(key, Pattern(1000));
    std::string why;
    auto reader = SealedReader::Open(otherKey, entry.record,
	    static_cast<Tcl_WideInt>(entry.stored.size()), &why);
    // Open succeeds because it checks only the record and lengths; the wrong key shows at the
    // first chunk, so nothing is handed out.
    ASSERT_TRUE(reader);
    Bytes back;
    int errorCode = 0;
    EXPECT_EQ(ReadAll(*reader, entry.stored, 0, 4096, &back, &errorCode), -1);
    EXPECT_EQ(errorCode, EIO);
    EXPECT_TRUE(back.empty());
}

TEST_F(SealedTest, TwoEntriesOfTheSameBytesShareNoCiphertext)
{
    Bytes plain = Pattern(4096);
    Sealed a = Seal(key, plain, "a");
    Sealed b = Seal(key, plain, "a");
    ASSERT_EQ(a.stored.size(), b.stored.size());
    // With a threshold of one byte in 32, chance agreement of about one in 256 passes with room to
    // spare. Reused keystreams would make far more bytes agree.
    size_t same = 0;
    for (size_t i = 0; i < a.stored.size(); i++) {
	same += a.stored[i] == b.stored[i];
    }
    /* Distinct nonces: about 1 in 256 bytes agree by chance. */
    EXPECT_LT(same, a.stored.size() / 32);
}

TEST_F(SealedTest, RecordFieldsRefusedBeforeAnyRead)
{
    struct Case {
	const char *what;
	void (*spoil)(CrapFileHeader &);
    };
    const Case cases[] = {
	{"scheme", [](CrapFileHeader &r) { r.junk[0] = 'Y'; }},
	{"chunk size too small", [](CrapFileHeader &r) {
	    memcpy(reinterpret_cast<SealedRecordFields *>(r.junk)->chunkSize, "16\0", 3);
	}},
	{"chunk size too large", [](CrapFileHeader &r) {
	    memcpy(reinterpret_cast<SealedRecordFields *>(r.junk)->chunkSize, "99999999\0", 9);
	}},
	{"nonce not hex", [](CrapFileHeader &r) {
	    reinterpret_cast<SealedRecordFields *>(r.junk)->nonce[5] = 'g';
	}},
    };
    Sealed entry = Seal(key, Pattern(10));
    for (const Case &c : cases) {
	SCOPED_TRACE(c.what);
	// Each case spoils a fresh copy, so one case's damage never reaches the next.
	CrapFileHeader record = entry.record;
	c.spoil(record);
	std::string why;
	EXPECT_FALSE(SealedReader::Open(key, record,
		static_cast<Tcl_WideInt>(entry.stored.size()), &why));
	// Every refusal must say why.
	EXPECT_FALSE(why.empty());
    }
    std::string why;
    // A stored length shorter than one tag cannot hold even an empty chunk, so even an intact
    // record is refused.
    EXPECT_FALSE(SealedReader::Open(key, entry.record, SEALED_TAG_BYTES - 1, &why));
}

TEST(SealedField, ParseTable)
{
    // A salt of 32 hex characters and a verifier of 16.
    const std::string salt(32, 'a'), verifier(16, '0');
    struct Case {
	std::string field;
	bool ok;
	uint64_t ops, mem;
    };
    // Trailing NULs count as padding and are accepted, but any other trailing byte is refused.
    // Operations 0 and 65, memory 0 and 4097, overflowing digits, a short or non-hex salt, and a
    // changed scheme are all refused.
    const Case cases[] = {
	{"SEAL1$2$64$" + salt + "$" + verifier, true, 2, 64},
	{"SEAL1$4$1024$" + salt + "$" + verifier + std::string(3, '\0'), true, 4, 1024},
	{"SEAL1$2$64$" + salt + "$" + verifier + "x", false, 0, 0},
	{"SEAL2$2$64$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$$64$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$2$64$" + salt.substr(2) + "$" + verifier, false, 0, 0},
	{"SEAL1$2$64$" + std::string(32, 'z') + "$" + verifier, false, 0, 0},
	{"SEAL1$0$64$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$65$64$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$2$0$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$2$4097$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$99999999999$64$" + salt + "$" + verifier, false, 0, 0},
	/* Beyond the strongest preset: refused before any work. */
	{"SEAL1$5$1024$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$4$1025$" + salt + "$" + verifier, false, 0, 0},
	{"SEAL1$64$4096$" + salt + "$" + verifier, false, 0, 0},
	{"S1$0123456789abcdef$" + std::string(40, '0'), false, 0, 0},
	{"", false, 0, 0},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.field);
	SealedParams params;
	EXPECT_EQ(SealedParseField(c.field.data(), c.field.size(), &params), c.ok);
	if (c.ok) {
	    EXPECT_EQ(params.opsLimit, c.ops);
	    EXPECT_EQ(params.memLimitMiB, c.mem);
	    // Formatting writes no padding, so the round trip compares against the input up to its
	    // first NUL.
	    EXPECT_EQ(SealedFormatField(params), c.field.substr(0, c.field.find('\0')));
	}
    }
}

TEST(SealedField, PresetsFitTheHeaderField)
{
    for (const char *cost : {"interactive", "moderate", "sensitive"}) {
	SCOPED_TRACE(cost);
	SealedParams params;
	ASSERT_TRUE(SealedCostLimits(cost, &params.opsLimit, &params.memLimitMiB));
	std::string field = SealedFormatField(params);
	// Each preset must fit in the password field of the central header and parse back.
	EXPECT_LE(field.size(), sizeof(CrapCentralHeader::password));
	SealedParams back;
	EXPECT_TRUE(SealedParseField(field.data(), field.size(), &back));
    }
    uint64_t ops, mem;
    // Only the named presets are known; any other cost name is refused.
    EXPECT_FALSE(SealedCostLimits("cheap", &ops, &mem));
}

TEST(SealedKeyDerivation, VerifierTellsTheWrongPassword)
{
    SealedParams params;
    SealedKeyPtr key = CheapKey("right", &params);
    struct Case {
	const char *password;
	SealedDeriveStatus status;
    };
    // An empty password and one with a trailing space count as wrong too.
    const Case cases[] = {{"right", SEALED_KEY_OK}, {"wrong", SEALED_KEY_WRONG},
	    {"", SEALED_KEY_WRONG}, {"right ", SEALED_KEY_WRONG}};
    for (const Case &c : cases) {
	SCOPED_TRACE(c.password);
	SealedKeyPtr again;
	// With false, the derivation checks the verifier already in params rather than setting it.
	EXPECT_EQ(SealedDeriveKey(reinterpret_cast<const unsigned char *>(c.password),
		strlen(c.password), &params, false, &again), c.status);
	if (c.status == SEALED_KEY_OK) {
	    EXPECT_EQ(memcmp(again->bytes(), key->bytes(), SEALED_KEY_BYTES), 0);
	} else {
	    // A wrong password hands out no key at all.
	    EXPECT_FALSE(again);
	}
    }
}

}  // namespace
