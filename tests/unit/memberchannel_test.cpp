/*
 * memberchannel_test.cpp --
 *
 *	The member channel over stages held in memory: short reads from the
 *	stage below, the RC4 filter across seeks, raw deflate, lazy seeks past
 *	the end, and a read error that a later read recovers from. A filter
 *	stage of another kind plugs in the same way as MemoryStage here.
 */
#include "memberchannel.h"
#include "rc4.h"
#include "tclutil.h"

#include "testutil.h"

#include <tcl.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

namespace {

/* Stored bytes in memory, at most `chunk` per read; reads fail from failAt on. */
class MemoryStage : public MemberStage {
public:
    MemoryStage(Bytes data, int chunk) : data_(std::move(data)), chunk_(chunk) {}

    int Read(unsigned char *buf, int count, int *errorCodePtr) override {
	// A read fails with EIO once the position reaches failAt, and failAt of -1 turns failing off.
	// The position does not move on a failed read, so clearing failAt lets the same position be
	// read again.
	if (failAt >= 0 && static_cast<Tcl_WideInt>(position_) >= failAt) {
	    *errorCodePtr = EIO;
	    return -1;
	}
	size_t left = data_.size() - position_;
	// Each read returns the smallest of the bytes left, the count asked for and the chunk. A chunk
	// of 1 forces one byte per call, which makes every read from the stage a short read. At the
	// end of the data, left is 0 and the read returns 0.
	size_t n = std::min<size_t>({left, static_cast<size_t>(count),
		static_cast<size_t>(chunk_)});
	std::copy_n(data_.begin() + static_cast<long>(position_), n, buf);
	position_ += n;
	return static_cast<int>(n);
    }

    bool SeekTo(Tcl_WideInt position, int *errorCodePtr) override {
	// A seek to exactly the data size, the end, is allowed. Only a negative target or one past the
	// end is refused.
	if (position < 0 || static_cast<size_t>(position) > data_.size()) {
	    *errorCodePtr = EIO;
	    return false;
	}
	position_ = static_cast<size_t>(position);
	return true;
    }

    Tcl_WideInt failAt = -1;	/* Reads at or past this position fail. */

private:
    Bytes data_;
    int chunk_;
    size_t position_ = 0;
};

// Returns the same bytes on every call. Every third byte is a letter from 'a' to 'e' that changes
// every 97 bytes, and the rest come from the top byte of a 32-bit state that wraps on overflow.
// Deflate therefore has some repetition to compress, but the output is still far from trivial.
Bytes
Pattern(size_t size)
{
    Bytes out(size);
    uint32_t state = 7;
    for (size_t i = 0; i < size; i++) {
	state = state * 1103515245 + 12345;
	out[i] = static_cast<unsigned char>(i % 3 == 0 ? 'a' + (i / 97) % 5 : state >> 24);
    }
    return out;
}

Bytes
RawDeflate(const Bytes &data)
{
    z_stream stream{};
    // A negative window size makes zlib write raw deflate, with no header or checksum.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer is sized by deflateBound, so the one Z_FINISH call below can finish the whole
    // stream.
    Bytes out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<unsigned char *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One channel type is built once and is shared by every channel that Open creates.
const Tcl_ChannelType testType = MemberChannelType("membertest");

struct ChannelCloser {
    void operator()(Tcl_Channel chan) const { Tcl_Close(nullptr, chan); }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<Tcl_Channel>, ChannelCloser>;

ChannelPtr
Open(std::unique_ptr<MemberStage> stage, MemberDecoderMaker *method, size_t size)
{
    // The variable is static, so the pointer handed to MemberChannelCreate stays valid for as long
    // as any channel lives.
    static int record;
    Tcl_Channel chan = MemberChannelCreate(nullptr,
	    {&testType, &record, method, static_cast<Tcl_WideInt>(size)}, std::move(stage));
    EXPECT_NE(chan, nullptr);
    // Binary translation passes the bytes through unchanged. A 1000-byte buffer is smaller than
    // most counts in the tests, so one Tcl_Read needs many reads from the channel.
    Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    Tcl_SetChannelOption(nullptr, chan, "-buffersize", "1000");
    return ChannelPtr(chan);
}

/* Reads up to count bytes at the channel's position. */
Bytes
ReadAt(Tcl_Channel chan, Tcl_WideInt where, int mode, int count)
{
    EXPECT_GE(Tcl_Seek(chan, where, mode), 0);
    Bytes out(static_cast<size_t>(count));
    int got = Tcl_Read(chan, reinterpret_cast<char *>(out.data()), count);
    // A failed read (-1) gives an empty result. A read near or past the end gives fewer bytes than
    // asked.
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

Bytes
Slice(const Bytes &data, size_t from, size_t count)
{
    // Gives the bytes a read at from should return, clipped at the end. For example, from 99993
    // with count 100 yields 7 bytes, and a from at or past the end yields nothing.
    if (from >= data.size()) {
	return {};
    }
    return Bytes(data.begin() + static_cast<long>(from),
	    data.begin() + static_cast<long>(std::min(data.size(), from + count)));
}

TEST(MemberChannel, SeeksAndReadsThroughEveryChain)
{
    const Bytes plain = Pattern(100000);
    // The array also holds the terminating NUL, so every use passes a length of 6.
    unsigned char key[] = "sekrit";
    RC4_CTX ctx;
    rc4_init_bytes(&ctx, key, 6);
    Bytes encrypted = plain;
    rc4_crypt(&ctx, encrypted.data(), static_cast<int>(encrypted.size()));
    Bytes deflated = RawDeflate(plain);
    Bytes deflatedEncrypted = deflated;
    // The key is scheduled again so that the deflated bytes are encrypted from the start of the
    // keystream, just like the plain copy.
    rc4_init_bytes(&ctx, key, 6);
    rc4_crypt(&ctx, deflatedEncrypted.data(), static_cast<int>(deflatedEncrypted.size()));

    struct Chain {
	const char *what;
	const Bytes *stored;
	bool rc4;
	MemberDecoderMaker *method;
    };
    const Chain chains[] = {
	{"stored", &plain, false, MemberStoredDecoder},
	{"stored rc4", &encrypted, true, MemberStoredDecoder},
	{"deflate", &deflated, false, MemberDeflateDecoder},
	{"deflate rc4", &deflatedEncrypted, true, MemberDeflateDecoder},
    };
    struct Step {
	Tcl_WideInt where;
	int mode;
	int count;
	size_t from;		/* Expected position of the bytes read. */
    };
    // Positions carry over from step to step. After 3000 bytes read at 60000, -3000 SEEK_CUR lands
    // at 60000 again. -7 SEEK_END is 99993, which reads 7 bytes. 10 SEEK_END is 100010, which
    // reads nothing. -20 SEEK_CUR from there is 99990, which reads 10 bytes. 2^33 reads nothing.
    // The steps also seek backward, from 60000 to 5 and from 2^33 to 0.
    const Step steps[] = {
	{0, SEEK_SET, 50, 0}, {10, SEEK_SET, 20, 10}, {60000, SEEK_SET, 3000, 60000},
	{-3000, SEEK_CUR, 100, 60000}, {5, SEEK_SET, 70000, 5}, {-7, SEEK_END, 100, 99993},
	{10, SEEK_END, 5, 100010}, {-20, SEEK_CUR, 50, 99990}, {Tcl_WideInt{1} << 33, SEEK_SET, 5, size_t{1} << 33},
	{0, SEEK_SET, 100000, 0},
    };
    for (const Chain &c : chains) {
	// Stage reads of one byte, of an odd size, and of the whole stored data at once.
	for (int chunk : {1, 777, 1 << 20}) {
	    SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
	    std::unique_ptr<MemberStage> stage(new MemoryStage(*c.stored, chunk));
	    // A fresh key value is made for each channel from the same 6 bytes that encrypted the
	    // stored data.
	    ObjRef keyObj(Tcl_NewByteArrayObj(key, 6));
	    if (c.rc4) {
		stage = MemberRc4Stage(std::move(stage), keyObj.get());
	    }
	    ChannelPtr chan = Open(std::move(stage), c.method, plain.size());
	    for (const Step &s : steps) {
		SCOPED_TRACE(s.where);
		EXPECT_EQ(ReadAt(chan.get(), s.where, s.mode, s.count),
			Slice(plain, s.from, static_cast<size_t>(s.count)));
	    }
	}
    }
}

TEST(MemberChannel, OnlyANegativeTargetFails)
{
    ChannelPtr chan = Open(std::make_unique<MemoryStage>(Pattern(300), 300),
	    MemberStoredDecoder, 300);
    // A seek past the end succeeds and reports the target.
    EXPECT_EQ(Tcl_Seek(chan.get(), 5000, SEEK_SET), 5000);
    // 300 - 301 is -1, so the seek fails with EINVAL and the position stays at 5000.
    EXPECT_EQ(Tcl_Seek(chan.get(), -301, SEEK_END), -1);
    EXPECT_EQ(Tcl_GetErrno(), EINVAL);
    EXPECT_EQ(Tcl_Tell(chan.get()), 5000);
    char byte;
    EXPECT_EQ(Tcl_Read(chan.get(), &byte, 1), 0);
    EXPECT_TRUE(Tcl_Eof(chan.get()));
}

TEST(MemberChannel, AFailedReadIsEioAndALaterReadStartsOver)
{
    const Bytes plain = Pattern(50000);
    // The raw pointer is kept so that failAt can still be changed after the channel owns the
    // stage. It stays valid until chan is closed.
    auto *memory = new MemoryStage(RawDeflate(plain), 4096);
    ChannelPtr chan = Open(std::unique_ptr<MemberStage>(memory), MemberDeflateDecoder,
	    plain.size());
    EXPECT_EQ(ReadAt(chan.get(), 0, SEEK_SET, 100), Slice(plain, 0, 100));
    // A failAt of 0 makes every read from the stage fail, whatever its position.
    memory->failAt = 0;
    EXPECT_EQ(ReadAt(chan.get(), 40000, SEEK_SET, 100), Bytes());
    EXPECT_EQ(Tcl_GetErrno(), EIO);
    memory->failAt = -1;
    // The earlier error does not stick. The same read now returns the right bytes, and so does a
    // later read backward to 7.
    EXPECT_EQ(ReadAt(chan.get(), 40000, SEEK_SET, 100), Slice(plain, 40000, 100));
    EXPECT_EQ(ReadAt(chan.get(), 7, SEEK_SET, 10), Slice(plain, 7, 10));
}

}  // namespace
