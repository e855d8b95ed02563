/*
 * lzma_test.cpp --
 *
 *	The resumable LZMA decoder against two independent encoders (the LZMA
 *	SDK encoder the archive writer uses: no end marker; Python's lzma: end
 *	marker), and against packet sequences written by hand for the rules a
 *	real encoder never breaks.
 */
#include "LZMADecode.h"

#include "testutil.h"

#include <LzmaEnc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

namespace {

/* ---- Data ---- */

Bytes
TextLike(size_t size, uint32_t seed)
{
    // Short tokens that repeat often, giving the encoder many matches at short and medium
    // distances.
    static const char *const words[] = {
	"proc", "set", "the", "archive", "entry", "return", "if", "else",
	"channel", "foreach", "namespace", "variable", "lzma", "of", "a", "to",
	"decoder", "window", "{", "}", "$name", "[list", "]", "expr"
    };
    TestRandom random(seed);
    std::string text;
    while (text.size() < size) {
	text += words[random.Below(sizeof(words) / sizeof(words[0]))];
	// A gap of 0 gives a newline, 1 a semicolon, newline and indent, anything else a space; the
	// text depends only on the seed and is cut to size even mid-word.
	uint32_t gap = random.Below(16);
	text += gap == 0 ? "\n" : gap == 1 ? ";\n    " : " ";
    }
    text.resize(size);
    return BytesOf(text);
}

Bytes
RandomBytes(size_t size, uint32_t seed)
{
    TestRandom random(seed);
    Bytes data(size);
    for (unsigned char &byte : data) {
	// Keeps bits 24 to 31 of each draw as one byte.
	byte = static_cast<unsigned char>(random.Next() >> 24);
    }
    return data;
}

/* Runs of one byte and short repeated patterns: overlapping match copies. */
Bytes
Runs(size_t size, uint32_t seed)
{
    TestRandom random(seed);
    Bytes data;
    while (data.size() < size) {
	// Period 1 to 6, count 1 to 400: with period 3 and count 7 the pattern abc gives abcabca. Each
	// pattern comes from its own seed drawn from the outer generator.
	size_t period = 1 + random.Below(6);
	size_t count = 1 + random.Below(400);
	Bytes pattern = RandomBytes(period, random.Next());
	for (size_t i = 0; i < count; i++) {
	    data.push_back(pattern[i % period]);
	}
    }
    data.resize(size);
    return data;
}

Bytes
Mixed(uint32_t seed)
{
    // 120000 text, 40000 random, 80000 runs, then the first 60000 bytes again: 300000 bytes whose
    // repeat lies 240000 back.
    Bytes data = TextLike(120000, seed);
    Bytes noise = RandomBytes(40000, seed + 1);
    Bytes runs = Runs(80000, seed + 2);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), runs.begin(), runs.end());
    /* A long-distance repeat of the start. */
    data.insert(data.end(), data.begin(), data.begin() + 60000);
    return data;
}

struct DataSet {
    std::string name;
    Bytes data;
    bool small;			/* Cheap enough to split at every byte. */
};

const std::vector<DataSet> &
DataSets()
{
    // Built once and kept for the whole run, so the pointers Streams stores into it stay valid.
    static const std::vector<DataSet> sets = {
	{"empty", {}, true},
	{"one_byte", {'x'}, true},
	{"text", TextLike(3000, 1), true},
	{"runs", Runs(2500, 2), true},
	{"random", RandomBytes(1200, 3), true},
	{"large_text", TextLike(200000, 4), false},
	{"large_mixed", Mixed(5), false},
    };
    return sets;
}

/* ---- Encoders ---- */

void *SdkAlloc(void *, size_t size) { return malloc(size); }
void SdkFree(void *, void *address) { free(address); }
// Allocator callbacks the SDK encoder takes for its own memory.
ISzAlloc sdkAlloc = {SdkAlloc, SdkFree};

/* The LZMA SDK encoder at its level-5 defaults, as a CRAP entry holds it. */
Bytes
SdkEncode(const Bytes &data, int lc = 3, int lp = 0, int pb = 2,
	uint32_t dictionarySize = 0)
{
    CLzmaEncHandle encoder = LzmaEnc_Create(&sdkAlloc);
    EXPECT_NE(encoder, nullptr);
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.lc = lc;
    props.lp = lp;
    props.pb = pb;
    // Zero keeps the encoder's default dictionary size.
    if (dictionarySize != 0) {
	props.dictSize = dictionarySize;
    }
    EXPECT_EQ(LzmaEnc_SetProps(encoder, &props), SZ_OK);
    // The stream starts with the 5-byte properties written by LzmaEnc_WriteProperties, then the
    // coded data, with no uncompressed size between them.
    Bytes stream(LZMA_PROPS_SIZE);
    SizeT propsSize = LZMA_PROPS_SIZE;
    EXPECT_EQ(LzmaEnc_WriteProperties(encoder, stream.data(), &propsSize), SZ_OK);
    // Room for input that does not compress: its size plus half plus 1024.
    SizeT codedSize = data.size() + data.size() / 2 + 1024;
    stream.resize(LZMA_PROPS_SIZE + codedSize);
    // The 0 before the progress argument asks for no end marker, so these streams end only by
    // their size.
    EXPECT_EQ(LzmaEnc_MemEncode(encoder, stream.data() + LZMA_PROPS_SIZE, &codedSize,
	    data.data(), data.size(), 0, nullptr, &sdkAlloc, &sdkAlloc), SZ_OK);
    // Shrinks to the bytes actually written.
    stream.resize(LZMA_PROPS_SIZE + codedSize);
    LzmaEnc_Destroy(encoder, &sdkAlloc, &sdkAlloc);
    return stream;
}

/* Python's lzma over several buffers in one run of the tool. */
std::vector<Bytes>
PythonTool(const char *direction, const std::vector<const Bytes *> &inputs)
{
    ScratchDir scratch;
    // The tool gets the direction, then an input and an output path for each buffer; outputs are
    // read back in the same order.
    std::vector<std::string> args = {direction};
    for (size_t i = 0; i < inputs.size(); i++) {
	WriteFile(scratch.File("in" + std::to_string(i)), *inputs[i]);
	args.push_back(scratch.File("in" + std::to_string(i)));
	args.push_back(scratch.File("out" + std::to_string(i)));
    }
    EXPECT_EQ(RunPythonTool("lzma_alone.py", args), 0);
    std::vector<Bytes> outputs;
    for (size_t i = 0; i < inputs.size(); i++) {
	outputs.push_back(ReadFile(scratch.File("out" + std::to_string(i))));
    }
    return outputs;
}

struct Stream {
    std::string name;		/* data set and encoder */
    const DataSet *set;
    Bytes bytes;
    // True exactly for the Python streams.
    bool endMarker;
};

const std::vector<Stream> &
Streams()
{
    // All SDK streams come first in DataSets order, then the Python ones, so Streams()[2] is
    // text/sdk.
    static const std::vector<Stream> streams = [] {
	std::vector<Stream> all;
	std::vector<const Bytes *> inputs;
	for (const DataSet &set : DataSets()) {
	    all.push_back({set.name + "/sdk", &set, SdkEncode(set.data), false});
	    inputs.push_back(&set.data);
	}
	// One tool run compresses every data set.
	std::vector<Bytes> python = PythonTool("compress", inputs);
	for (size_t i = 0; i < DataSets().size(); i++) {
	    all.push_back({DataSets()[i].name + "/python", &DataSets()[i], python[i], true});
	}
	return all;
    }();
    return streams;
}

/* ---- Driving the decoder ---- */

struct Decoder {
    lzma_stream s;
    Decoder() { lzmaInit(&s); }
    ~Decoder() { lzmaEnd(&s); }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
};

/* How many bytes the next window grows by; SIZE_MAX for all that is left. */
using Pieces = std::function<size_t()>;

// SIZE_MAX is clamped by Decode to what is left, so All opens the whole window at once.
Pieces All() { return [] { return std::numeric_limits<size_t>::max(); }; }
Pieces Each(size_t n) { return [n] { return n; }; }
// The first window is at bytes (at 0, a call with an empty window), every later one the rest.
Pieces SplitAt(size_t at) {
    return [at, first = true]() mutable {
	size_t piece = first ? at : std::numeric_limits<size_t>::max();
	first = false;
	return piece;
    };
}
// Pieces of 1 to largest, never 0, so each refill grows the window.
Pieces RandomPieces(uint32_t seed, uint32_t largest) {
    return [random = TestRandom(seed), largest]() mutable {
	return static_cast<size_t>(1 + random.Below(largest));
    };
}

struct Outcome {
    Bytes out;			/* Bytes delivered. */
    int result = 0;		/* -1 when a call failed, else 0. */
    bool ended = false;		/* A later call answered 1. */
    bool recordKept = true;	/* A failing call left the record alone. */
    uint32_t dictionarySize = 0;
};

/*
 * Decodes stream into at most outSize bytes, growing the input and output
 * windows piece by piece the way the CRAP channel refills them (only when
 * the decoder has used up a window). Stops where the decoder does: when it
 * wants input that is not there or room beyond outSize, at the end
 * marker, or at an error.
 */
Outcome
Decode(const Bytes &stream, size_t outSize, Pieces inPieces = All(),
	Pieces outPieces = All(), uint32_t dictionaryCap = 0)
{
    Decoder d;
    d.s.dictionaryCap = dictionaryCap;
    Outcome o;
    // One byte more than outSize, so out.data() points at storage even when outSize is 0; that
    // byte is never offered.
    Bytes out(outSize + 1);
    LByte *in = const_cast<LByte *>(stream.data());
    // fed and offered are the window ends made visible so far, consumed and produced how far the
    // decoder has got in each.
    size_t fed = 0, consumed = 0, offered = 0, produced = 0;
    // Each call that returns 0 without stopping has a window to grow or progress to make, so far
    // more calls than input and output bytes means the loop is stuck.
    size_t callLimit = 4 * (stream.size() + outSize) + 16;
    for (size_t call = 0;; call++) {
	if (call > callLimit) {
	    ADD_FAILURE() << "no progress";
	    break;
	}
	// Grows only a window the decoder has used up; with Each(1) the input grows one byte per call.
	if (consumed == fed && fed < stream.size()) {
	    fed += std::min(inPieces(), stream.size() - fed);
	}
	if (produced == offered && offered < outSize) {
	    offered += std::min(outPieces(), outSize - offered);
	}
	d.s.next_in = in + consumed;
	d.s.avail_in = static_cast<uint32_t>(fed - consumed);
	d.s.next_out = out.data() + produced;
	d.s.avail_out = static_cast<uint32_t>(offered - produced);
	// Kept to compare against after a failing call.
	lzma_stream before = d.s;
	int result = lzmaDecode(&d.s);
	if (result == 1) {
	    o.ended = true;
	    break;
	}
	if (result == -1) {
	    o.result = result;
	    // A failing call must leave every field of the record as it was.
	    o.recordKept = memcmp(&before, &d.s, sizeof(before)) == 0;
	    break;
	}
	// Progress is read from the pointers, then checked against the counts the decoder reports.
	consumed = static_cast<size_t>(d.s.next_in - in);
	produced = static_cast<size_t>(d.s.next_out - out.data());
	EXPECT_EQ(d.s.avail_in, fed - consumed);
	EXPECT_EQ(d.s.avail_out, offered - produced);
	bool moreIn = consumed < stream.size(), moreRoom = offered < outSize;
	// Stops only when the window the decoder used up cannot grow; with both used up, growing
	// either one is enough to go on.
	if (d.s.avail_in == 0 && d.s.avail_out == 0) {
	    if (!moreIn && !moreRoom) {
		break;		/* Wanted one or the other; neither is left. */
	    }
	} else if (d.s.avail_in == 0) {
	    if (!moreIn) {
		break;		/* Wants input there is not. */
	    }
	} else if (d.s.avail_out == 0) {
	    if (!moreRoom) {
		break;		/* Wants more room than asked for. */
	    }
	} else {
	    break;		/* Stopped at the end marker. */
	}
    }
    out.resize(produced);
    o.out = out;
    o.dictionarySize = d.s.dictionarySize;
    // After a stop with 0, a call with empty windows reveals an end marker already read: such a
    // stream answers 0 first and 1 after.
    if (o.result == 0 && !o.ended) {
	/* Empty windows: only an ended stream answers anything but 0. */
	d.s.next_in = nullptr;
	d.s.avail_in = 0;
	d.s.next_out = nullptr;
	d.s.avail_out = 0;
	int later = lzmaDecode(&d.s);
	// Empty windows must never be an error.
	EXPECT_NE(later, -1);
	o.ended = later == 1;
    }
    return o;
}

/* ---- Hand-written packets ---- */

/*
 * An LZMA encoder without a match finder: the test chooses every packet,
 * including ones no real encoder writes. Keeps the decoder's probability
 * model and the output the packets stand for (History).
 */
class PacketWriter {
public:
    // One 11-bit probability per context, all starting at 1024, half of 2048; indices below 1846
    // hold the match, rep and length models, and from 1846 up each lc+lp literal context takes
    // 0x300.
    explicit PacketWriter(uint32_t dictionarySize = 1u << 20, int lc = 3, int lp = 0, int pb = 2)
	: lc_(lc), lp_(lp), pb_(pb), probs_(1846 + (0x300u << (lc + lp)), 1024) {
	// The properties byte is (pb*5+lp)*9+lc: for 3, 0, 2 it is 10*9+3 = 93, 0x5D, the byte the SDK
	// streams start with.
	stream_.push_back(static_cast<unsigned char>((pb * 5 + lp) * 9 + lc));
	// The dictionary size follows in four bytes, lowest first, with no size field, as in
	// SdkEncode's streams.
	for (int i = 0; i < 4; i++) {
	    stream_.push_back(static_cast<unsigned char>(dictionarySize >> (8 * i)));
	}
    }

    void Literal(unsigned char byte) {
	uint32_t total = static_cast<uint32_t>(history_.size());
	Bit(IsMatch(), 0);
	// The context is the low lp bits of the position above the top lc bits of the previous byte:
	// with lc 3, lp 0 and previous byte 0x61 it is 0x61 >> 5 = 3, so the coder starts at 1846 +
	// 0x300 * 3.
	uint32_t previous = total ? history_.back() : 0;
	uint32_t base = 1846 + 0x300 * (((total & ((1u << lp_) - 1)) << lc_)
		+ (previous >> (8 - lc_)));
	uint32_t symbol = 1;
	int i = 7;
	// Right after a match the bits are coded against the byte at rep0, in the upper parts of the
	// coder, until the first bit that differs.
	if (afterMatch_) {
	    uint32_t matchByte = history_[total - reps_[0]];
	    for (; i >= 0; i--) {
		uint32_t bit = (byte >> i) & 1, matchBit = (matchByte >> i) & 1;
		Bit(base + ((1 + matchBit) << 8) + symbol, bit);
		symbol = (symbol << 1) | bit;
		if (bit != matchBit) {
		    // The differing bit was coded already, so the plain loop resumes at the next one.
		    i--;
		    break;
		}
	    }
	}
	for (; i >= 0; i--) {
	    uint32_t bit = (byte >> i) & 1;
	    Bit(base + symbol, bit);
	    symbol = (symbol << 1) | bit;
	}
	// States 0 to 3 become 0, 4 to 9 drop by 3, 10 and 11 drop by 6; 7, after a match, becomes 4.
	state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
	afterMatch_ = false;
	history_.push_back(byte);
    }

    void Literals(const std::string &text) {
	for (char c : text) {
	    Literal(static_cast<unsigned char>(c));
	}
    }

    /* A new match; distance 1 is the byte just written, 0 the end marker. */
    void Match(uint32_t distance, uint32_t length) {
	uint32_t posState = PosState();
	Bit(IsMatch(), 1);
	// Bit 0 at 192 + state: a new distance, not a rep.
	Bit(192 + state_, 0);
	Length(818, length, posState);
	state_ = state_ < 7 ? 7 : 10;
	// Distance 9 gives value 8, top bit 3, next bit 0, so slot 6, two footer bits, base 8, reduced
	// 0. Distance 0 wraps to 0xFFFFFFFF: slot 63, with all its footer bits ones.
	uint32_t value = distance - 1;
	uint32_t slot = value;
	if (value >= 4) {
	    int top = 31 - __builtin_clz(value);
	    slot = (static_cast<uint32_t>(top) << 1) | ((value >> (top - 1)) & 1);
	}
	// The slot coder is chosen by length minus 2, capped at 3.
	Tree(432 + (std::min(length - 2, 3u) << 6), 6, slot);
	if (slot >= 4) {
	    int footerBits = static_cast<int>(slot >> 1) - 1;
	    uint32_t base = (2 | (slot & 1)) << footerBits;
	    uint32_t reduced = value - base;
	    // Slots below 14 send all footer bits through a reverse tree; higher slots send the upper
	    // bits direct and the low four through the coder at 802.
	    if (slot < 14) {
		ReverseTree(688 + base - slot - 1, footerBits, reduced);
	    } else {
		Direct(reduced >> 4, footerBits - 4);
		ReverseTree(802, 4, reduced & 15);
	    }
	}
	// The new distance goes to the front and the oldest rep drops.
	reps_[3] = reps_[2];
	reps_[2] = reps_[1];
	reps_[1] = reps_[0];
	reps_[0] = distance;
	afterMatch_ = true;
	Copy(distance, length);
    }

    void EndMarker() { Match(0, 2); }

    void ShortRep() {
	uint32_t posState = PosState();
	Bit(IsMatch(), 1);
	Bit(192 + state_, 1);
	// Bit 0 at 204 picks rep0 and bit 0 at 240 makes it a single byte.
	Bit(204 + state_, 0);
	Bit(240 + (state_ << 4) + posState, 0);
	state_ = state_ < 7 ? 9 : 11;
	afterMatch_ = true;
	Copy(reps_[0], 1);
    }

    /* A match at the which-th most recent distance (0-3). */
    void LongRep(int which, uint32_t length) {
	uint32_t posState = PosState();
	Bit(IsMatch(), 1);
	Bit(192 + state_, 1);
	// Rep0 keeps the order; any other rep is picked by bits at 216 and 228 and moved to the front,
	// the ones before it shifting down one place.
	if (which == 0) {
	    Bit(204 + state_, 0);
	    Bit(240 + (state_ << 4) + posState, 1);
	} else {
	    Bit(204 + state_, 1);
	    if (which == 1) {
		Bit(216 + state_, 0);
	    } else {
		Bit(216 + state_, 1);
		Bit(228 + state_, which == 3);
	    }
	    uint32_t distance = reps_[which];
	    for (int i = which; i > 0; i--) {
		reps_[i] = reps_[i - 1];
	    }
	    reps_[0] = distance;
	}
	// Rep lengths have their own coder at 1332; the state becomes 8 from a literal state, 11 from
	// a match state.
	Length(1332, length, posState);
	state_ = state_ < 7 ? 8 : 11;
	afterMatch_ = true;
	Copy(reps_[0], length);
    }

    // Five shifts push out the cached byte and all four bytes of low, so the decoder can read the
    // last range.
    Bytes Finish() {
	for (int i = 0; i < 5; i++) {
	    ShiftLow();
	}
	return stream_;
    }

    const Bytes &History() const { return history_; }

private:
    uint32_t PosState() const {
	// The low pb bits of the output position.
	return static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
    }
    uint32_t IsMatch() const { return (state_ << 4) + PosState(); }

    void Copy(uint32_t distance, uint32_t length) {
	if (distance == 0 || distance > history_.size()) {
	    return;		/* A fixture for an error: nothing to stand for. */
	}
	// One byte at a time, so a length longer than the distance repeats: distance 1, length 5
	// copies the last byte five times.
	for (uint32_t i = 0; i < length; i++) {
	    history_.push_back(history_[history_.size() - distance]);
	}
    }

    // Lengths 2 to 9 use a 3-bit tree per posState, 10 to 17 a second set, 18 to 273 one shared
    // 8-bit tree; 273 gives value 271, sent as 255 in that tree.
    void Length(uint32_t base, uint32_t length, uint32_t posState) {
	uint32_t value = length - 2;
	if (value < 8) {
	    Bit(base, 0);
	    Tree(base + 2 + posState * 8, 3, value);
	} else if (value < 16) {
	    Bit(base, 1);
	    Bit(base + 1, 0);
	    Tree(base + 130 + posState * 8, 3, value - 8);
	} else {
	    Bit(base, 1);
	    Bit(base + 1, 1);
	    Tree(base + 258, 8, value - 16);
	}
    }

    // Most significant bit first; the node index doubles and takes the bit, so no two nodes share
    // a probability.
    void Tree(uint32_t base, int numBits, uint32_t value) {
	uint32_t node = 1;
	for (int i = numBits - 1; i >= 0; i--) {
	    uint32_t bit = (value >> i) & 1;
	    Bit(base + node, bit);
	    node = (node << 1) | bit;
	}
    }

    // The same walk, least significant bit first.
    void ReverseTree(uint32_t base, int numBits, uint32_t value) {
	uint32_t node = 1;
	for (int i = 0; i < numBits; i++) {
	    uint32_t bit = (value >> i) & 1;
	    Bit(base + node, bit);
	    node = (node << 1) | bit;
	}
    }

    void Bit(uint32_t index, uint32_t bit) {
	uint16_t &p = probs_.at(index);
	// The range splits at p/2048 of its size: a 0 keeps the lower part and moves p up by a 32nd of
	// its gap to 2048, a 1 takes the upper part and moves p down by a 32nd.
	uint32_t bound = (range_ >> 11) * p;
	if (bit == 0) {
	    range_ = bound;
	    p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
	} else {
	    low_ += bound;
	    range_ -= bound;
	    p = static_cast<uint16_t>(p - (p >> 5));
	}
	Normalise();
    }

    // Bits at an even split with no probability: range halves and a 1 adds the upper half to low.
    void Direct(uint32_t value, int numBits) {
	for (int i = numBits - 1; i >= 0; i--) {
	    range_ >>= 1;
	    if ((value >> i) & 1) {
		low_ += range_;
	    }
	    Normalise();
	}
    }

    void Normalise() {
	// Keeps range at 2^24 or more, shifting one byte of low out each time range grows by 256.
	while (range_ < (1u << 24)) {
	    range_ <<= 8;
	    ShiftLow();
	}
    }

    /* Emits the top byte of low, holding back 0xFF bytes a carry may still change. */
    void ShiftLow() {
	// A byte is held while low's top byte is 0xFF and no carry is set, since a later carry could
	// still change it; once settled, the cached byte plus carry goes out, then each held 0xFF,
	// which a carry turns into 0x00.
	if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
	    unsigned char carry = static_cast<unsigned char>(low_ >> 32);
	    unsigned char pending = cache_;
	    do {
		stream_.push_back(static_cast<unsigned char>(pending + carry));
		pending = 0xFF;
	    } while (--cacheSize_ != 0);
	    cache_ = static_cast<unsigned char>(static_cast<uint32_t>(low_) >> 24);
	}
	cacheSize_++;
	low_ = static_cast<uint32_t>(low_) << 8;
	low_ &= 0xFFFFFFFFull;
    }

    int lc_, lp_, pb_;
    std::vector<uint16_t> probs_;
    Bytes stream_;
    Bytes history_;
    // 64 bits, so a carry out of the low 32 shows in bit 32.
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    unsigned char cache_ = 0;
    // Starts at 1 with cache_ 0, so the first byte emitted is always 0.
    uint64_t cacheSize_ = 1;
    uint32_t state_ = 0;
    // All four reps start at 1.
    uint32_t reps_[4] = {1, 1, 1, 1};
    bool afterMatch_ = false;
};

/* ---- Tests ---- */

TEST(LzmaDecode, SdkStreamsHaveTheCrapEntryHeader)
{
    for (const Stream &stream : Streams()) {
	if (!stream.endMarker) {
	    // 0x5D is lc 3, lp 0, pb 2; the next four bytes, lowest first, give 1 << 24, a 16 MiB
	    // dictionary.
	    Bytes header(stream.bytes.begin(), stream.bytes.begin() + 5);
	    EXPECT_EQ(header, (Bytes{0x5D, 0x00, 0x00, 0x00, 0x01})) << stream.name;
	}
    }
}

TEST(LzmaDecode, SingleCallGivesTheOriginal)
{
    for (const Stream &stream : Streams()) {
	SCOPED_TRACE(stream.name);
	Outcome o = Decode(stream.bytes, stream.set->data.size());
	EXPECT_EQ(o.result, 0);
	EXPECT_TRUE(o.out == stream.set->data);
	/* Only a stream with an end marker ever answers 1. */
	EXPECT_EQ(o.ended, stream.endMarker);
	// With no cap the ring is the declared size: 8 MiB in Python's streams, 16 MiB in the SDK's.
	EXPECT_EQ(o.dictionarySize, stream.endMarker ? 8u << 20 : 16u << 20);
    }
}

TEST(LzmaDecode, WindowsSplitAtEveryByte)
{
    for (const Stream &stream : Streams()) {
	if (!stream.set->small) {
	    continue;
	}
	SCOPED_TRACE(stream.name);
	const Bytes &data = stream.set->data;
	// The cap is the data's size for every split below.
	uint32_t cap = static_cast<uint32_t>(data.size());
	// Every input split point, including 0 and the whole stream.
	for (size_t at = 0; at <= stream.bytes.size(); at++) {
	    Outcome o = Decode(stream.bytes, data.size(), SplitAt(at), All(), cap);
	    ASSERT_TRUE(o.out == data && o.ended == stream.endMarker) << "input split at " << at;
	}
	// Then every output split, and the same point applied to both windows at once.
	for (size_t at = 0; at <= data.size(); at++) {
	    Outcome o = Decode(stream.bytes, data.size(), All(), SplitAt(at), cap);
	    ASSERT_TRUE(o.out == data && o.ended == stream.endMarker) << "output split at " << at;
	    Outcome both = Decode(stream.bytes, data.size(), SplitAt(at), SplitAt(at), cap);
	    ASSERT_TRUE(both.out == data && both.ended == stream.endMarker) << "both split at " << at;
	}
    }
}

TEST(LzmaDecode, WindowsInSmallAndRandomPieces)
{
    struct Case {
	const char *name;
	std::function<Pieces()> in, out;
    };
    // Factories, so each stream gets fresh generators that start from the same seeds.
    const Case cases[] = {
	{"one byte in", [] { return Each(1); }, All},
	{"one byte out", All, [] { return Each(1); }},
	{"one byte each", [] { return Each(1); }, [] { return Each(1); }},
	{"random small", [] { return RandomPieces(7, 17); }, [] { return RandomPieces(8, 33); }},
	{"random large", [] { return RandomPieces(9, 5000); }, [] { return RandomPieces(10, 20000); }},
    };
    for (const Stream &stream : Streams()) {
	for (const Case &c : cases) {
	    Outcome o = Decode(stream.bytes, stream.set->data.size(), c.in(), c.out());
	    EXPECT_TRUE(o.out == stream.set->data) << stream.name << ": " << c.name;
	    EXPECT_EQ(o.ended, stream.endMarker) << stream.name << ": " << c.name;
	}
    }
}

TEST(LzmaDecode, EndMarkerStopsThenAnswersOne)
{
    for (const Stream &stream : Streams()) {
	if (!stream.endMarker) {
	    continue;
	}
	SCOPED_TRACE(stream.name);
	const Bytes &data = stream.set->data;
	Decoder d;
	// 100 bytes of room beyond the data.
	Bytes out(data.size() + 100);
	d.s.next_in = const_cast<LByte *>(stream.bytes.data());
	d.s.avail_in = static_cast<uint32_t>(stream.bytes.size());
	d.s.next_out = out.data();
	d.s.avail_out = static_cast<uint32_t>(out.size());
	/* The call that reads the marker delivers what came before it and says 0. */
	ASSERT_EQ(lzmaDecode(&d.s), 0);
	// The marker stops the call with those 100 bytes still unused.
	EXPECT_EQ(d.s.avail_out, 100u);
	EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<long>(data.size())) == data);
	// Once ended, every call answers 1 and moves neither window, whatever input and room it is
	// given.
	for (int call = 0; call < 3; call++) {
	    LByte more[4] = {1, 2, 3, 4};
	    d.s.next_in = more;
	    d.s.avail_in = sizeof(more);
	    d.s.next_out = out.data();
	    d.s.avail_out = 7;
	    ASSERT_EQ(lzmaDecode(&d.s), 1);
	    EXPECT_EQ(d.s.next_in, more);
	    EXPECT_EQ(d.s.avail_in, sizeof(more));
	    EXPECT_EQ(d.s.next_out, out.data());
	    EXPECT_EQ(d.s.avail_out, 7u);
	}
    }
}

TEST(LzmaDecode, ZeroOutputWindowReadsUpToTheFirstByte)
{
    const Stream &stream = Streams()[2];	/* text/sdk */
    Decoder d;
    d.s.next_in = const_cast<LByte *>(stream.bytes.data());
    d.s.avail_in = static_cast<uint32_t>(stream.bytes.size());
    // With no output window the first call still takes input.
    ASSERT_EQ(lzmaDecode(&d.s), 0);
    // More than the 5 property bytes and the 5 starting range bytes are taken.
    EXPECT_LT(d.s.avail_in, stream.bytes.size() - 10);	/* Header and range bytes read. */
    Bytes out(stream.set->data.size());
    d.s.next_out = out.data();
    d.s.avail_out = static_cast<uint32_t>(out.size());
    // The second call goes on from where the first stopped and fills the window exactly.
    ASSERT_EQ(lzmaDecode(&d.s), 0);
    EXPECT_EQ(d.s.avail_out, 0u);
    EXPECT_TRUE(out == stream.set->data);
}

TEST(LzmaDecode, PropertiesByte)
{
    /* 225 is the first invalid value; the record stays as it was. */
    Bytes bad = {225, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    // -1 with recordKept: the bad byte is refused without touching the record.
    Outcome o = Decode(bad, 10);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(o.recordKept);

    /* 224 is lc 8, lp 4, pb 4: the largest probability array. */
    const Bytes &data = DataSets()[5].data;
    // (4*5+4)*9+8 = 224, the top valid byte; DataSets()[5] is large_text.
    Bytes stream = SdkEncode(data, 8, 4, 4);
    ASSERT_EQ(stream[0], 224);
    EXPECT_TRUE(Decode(stream, data.size()).out == data);
    EXPECT_TRUE(Decode(stream, data.size(), RandomPieces(3, 300), RandomPieces(4, 3000)).out == data);
}

TEST(LzmaDecode, RingSmallerThanTheOutput)
{
    /*
     * Streams made with a 4 KiB dictionary: the ring wraps many times and
     * matches straddle its end.
     */
    const Bytes &data = DataSets()[6].data;
    // DataSets()[6] is large_mixed, 300000 bytes; 4096 is 0x1000, so the second dictionary byte,
    // stream[2], is 0x10.
    Bytes stream = SdkEncode(data, 3, 0, 2, 4096);
    ASSERT_EQ(stream[2], 0x10);
    Outcome o = Decode(stream, data.size());
    EXPECT_EQ(o.dictionarySize, 4096u);
    EXPECT_TRUE(o.out == data);
    EXPECT_TRUE(Decode(stream, data.size(), RandomPieces(5, 100), RandomPieces(6, 700)).out == data);
}

TEST(LzmaDecode, DictionaryCap)
{
    const Bytes &small = DataSets()[2].data;	/* 3000 bytes */
    const Bytes &large = DataSets()[6].data;
    Bytes smallStream = SdkEncode(small);
    Bytes largeStream = SdkEncode(large);
    struct Case {
	const char *name;
	const Bytes &data;
	const Bytes &stream;
	uint32_t cap;
	uint32_t ring;
    };
    // In these cases the ring is the declared size without a cap; with one, the smaller of cap and
    // declared size, raised to LZMA_DICTIONARY_FLOOR when below it.
    const Case cases[] = {
	{"no cap: the declared 16 MiB", small, smallStream, 0, 16u << 20},
	{"small entry: the floor", small, smallStream, 3000, LZMA_DICTIONARY_FLOOR},
	{"tiny cap: the floor", small, smallStream, 1, LZMA_DICTIONARY_FLOOR},
	{"entry size", large, largeStream, static_cast<uint32_t>(large.size()),
	    static_cast<uint32_t>(large.size())},
	{"cap above the declared size", large, largeStream, 32u << 20, 16u << 20},
    };
    for (const Case &c : cases) {
	Outcome o = Decode(c.stream, c.data.size(), All(), All(), c.cap);
	EXPECT_EQ(o.dictionarySize, c.ring) << c.name;
	EXPECT_TRUE(o.out == c.data) << c.name;
    }
}

TEST(LzmaDecode, DeclaredDictionarySizesAtTheLimits)
{
    const Bytes &data = DataSets()[2].data;
    Bytes stream = SdkEncode(data);
    /* Zero means the floor; the largest, with no cap, is allocated whole. */
    for (uint8_t fill : {0x00, 0xFF}) {
	std::fill(stream.begin() + 1, stream.begin() + 5, fill);
	Outcome o = Decode(stream, data.size());
	EXPECT_EQ(o.dictionarySize, fill ? 0xFFFFFFFFu : LZMA_DICTIONARY_FLOOR);
	EXPECT_TRUE(o.out == data);
    }
}

TEST(LzmaDecode, InitEndAndReuse)
{
    {
	Decoder untouched;	/* lzmaInit then lzmaEnd with nothing allocated. */
    }
    const Stream &stream = Streams()[2];
    Decoder d;
    for (int round = 0; round < 2; round++) {
	Bytes out(stream.set->data.size());
	d.s.next_in = const_cast<LByte *>(stream.bytes.data());
	d.s.avail_in = static_cast<uint32_t>(stream.bytes.size());
	d.s.next_out = out.data();
	d.s.avail_out = static_cast<uint32_t>(out.size());
	ASSERT_EQ(lzmaDecode(&d.s), 0);
	EXPECT_TRUE(out == stream.set->data);
	// End then Init returns the record to its start, so the same bytes decode again in the next
	// round.
	lzmaEnd(&d.s);		/* Restart from the beginning. */
	lzmaInit(&d.s);
    }
}

TEST(LzmaDecode, TruncatedInputNeverEnds)
{
    for (const Stream &stream : Streams()) {
	SCOPED_TRACE(stream.name);
	const Bytes &data = stream.set->data;
	// Every cut for small sets, about 150 cuts otherwise.
	size_t step = stream.set->small ? 1 : stream.bytes.size() / 150;
	for (size_t length = 0; length < stream.bytes.size(); length += step) {
	    Bytes cut(stream.bytes.begin(), stream.bytes.begin() + static_cast<long>(length));
	    // Random input pieces of up to 64 bytes, seeded by the cut length so each cut differs.
	    Outcome o = Decode(cut, data.size(), RandomPieces(static_cast<uint32_t>(length) + 1, 64),
		    All(), static_cast<uint32_t>(data.size()));
	    // A cut stream is never an error: the decoder waits for input, having produced a prefix of
	    // the data.
	    ASSERT_EQ(o.result, 0) << "cut at " << length;
	    ASSERT_TRUE(std::equal(o.out.begin(), o.out.end(), data.begin())) << "cut at " << length;
	    if (!stream.endMarker) {
		ASSERT_FALSE(o.ended) << "cut at " << length;
	    } else if (o.ended) {
		/* Only the flush bytes after the marker were cut. */
		ASSERT_EQ(o.out.size(), data.size()) << "cut at " << length;
	    }
	}
    }
}

TEST(LzmaDecode, CorruptBytesAreHandled)
{
    for (const Stream &stream : Streams()) {
	SCOPED_TRACE(stream.name);
	// 64 bytes of room beyond the data, so a corrupt stream may produce more than the data.
	size_t outSize = stream.set->data.size() + 64;
	size_t step = stream.set->small ? 1 : stream.bytes.size() / 200;
	TestRandom random(11);
	for (size_t pos = 0; pos < stream.bytes.size(); pos += step) {
	    Bytes corrupt = stream.bytes;
	    // The xor value is 1 to 255, so the byte always changes.
	    corrupt[pos] ^= static_cast<unsigned char>(1 + random.Below(255));
	    // Every third position is fed one byte at a time.
	    Pieces in = pos % 3 == 0 ? Each(1) : All();
	    Outcome o = Decode(corrupt, outSize, in, RandomPieces(static_cast<uint32_t>(pos) + 1, 500),
		    static_cast<uint32_t>(outSize));
	    // The result may be 0 or -1; only a failing call's record is checked.
	    ASSERT_TRUE(o.recordKept) << "byte " << pos;
	}
    }
}

TEST(LzmaDecode, HandWrittenPackets)
{
    Bytes noise = RandomBytes(5000, 22);
    struct Case {
	const char *name;
	std::function<void(PacketWriter &)> write;
	uint32_t declared;
	uint32_t cap;
	int result;		/* 0: decodes to the history; -1: error. */
	bool ended;
	/*
	 * Output room beyond the history, and noise bytes after the stream:
	 * with a packet's worth of both, a stream's last packets are decoded
	 * by the decoder's loop for whole packets too.
	 */
	size_t room = 10;
	size_t trailing = 0;
    };
    // A match or rep as the first packet refers to output not yet there and fails. A distance
    // equal to the output so far reaches its first byte; one more fails. With a 4096 ring,
    // distance 4096 after 5000 literals works and 4097 fails though within the output. A cap of
    // 100 or 4096 makes a declared 1 MiB ring too small for 4500.
    const Case cases[] = {
	{"only the end marker", [](PacketWriter &w) { w.EndMarker(); }, 1 << 20, 0, 0, true},
	{"first packet a match", [](PacketWriter &w) { w.Match(1, 2); }, 1 << 20, 0, -1, false},
	{"first packet a short rep", [](PacketWriter &w) { w.ShortRep(); }, 1 << 20, 0, -1, false},
	{"first packet a rep0 match", [](PacketWriter &w) { w.LongRep(0, 5); }, 1 << 20, 0, -1, false},
	{"first packet a rep3 match", [](PacketWriter &w) { w.LongRep(3, 2); }, 1 << 20, 0, -1, false},
	{"distance equal to the output",
	    [](PacketWriter &w) { w.Literals("abc"); w.Match(3, 7); w.EndMarker(); },
	    1 << 20, 0, 0, true},
	{"distance one beyond the output",
	    [](PacketWriter &w) { w.Literals("abc"); w.Match(4, 2); }, 1 << 20, 0, -1, false},
	{"short reps and every rep kind",
	    [](PacketWriter &w) {
		w.Literals("q");
		w.ShortRep();
		w.ShortRep();
		w.Literals("abcdefgh");
		w.Match(5, 3);
		w.Match(9, 4);
		w.Match(2, 2);
		w.Match(11, 6);
		w.LongRep(3, 4);
		w.LongRep(2, 9);
		w.LongRep(1, 17);
		w.LongRep(0, 273);
		w.Literals("z");
		w.EndMarker();
	    },
	    1 << 20, 0, 0, true},
	{"distance within the output, beyond the ring",
	    [&noise](PacketWriter &w) {
		for (unsigned char byte : noise) w.Literal(byte);
		w.Match(4097, 2);
	    },
	    4096, 0, -1, false},
	{"distance of the whole ring",
	    [&noise](PacketWriter &w) {
		for (unsigned char byte : noise) w.Literal(byte);
		w.Match(4096, 273);
		w.EndMarker();
	    },
	    4096, 0, 0, true},
	{"distance beyond a capped ring",
	    [&noise](PacketWriter &w) {
		for (unsigned char byte : noise) w.Literal(byte);
		w.Match(4500, 2);
	    },
	    1 << 20, 100, -1, false},
	{"declared size zero",
	    [&noise](PacketWriter &w) {
		for (unsigned char byte : noise) w.Literal(byte);
		w.Match(4096, 10);
		w.EndMarker();
	    },
	    0, 0, 0, true},
	{"end marker with input and room after it",
	    [&noise](PacketWriter &w) {
		for (unsigned char byte : noise) w.Literal(byte);
		w.Match(300, 40);
		w.EndMarker();
	    },
	    1 << 20, 0, 0, true, 300, 200},
	{"first packet a short rep, input and room after it",
	    [](PacketWriter &w) { w.ShortRep(); }, 1 << 20, 0, -1, false, 300, 200},
	{"distance beyond a capped ring, input and room after it",
	    [&noise](PacketWriter &w) {
		for (unsigned char byte : noise) w.Literal(byte);
		w.Match(4500, 2);
		for (unsigned char byte : noise) w.Literal(byte);
	    },
	    1 << 20, 4096, -1, false, 300, 200},
    };
    for (const Case &c : cases) {
	// Default lc 3, lp 0, pb 2, with the case's declared size.
	PacketWriter writer(c.declared);
	c.write(writer);
	Bytes stream = writer.Finish();
	// Fixed seed, so each case's trailing noise is the same in both runs.
	Bytes trailing = RandomBytes(c.trailing, 23);
	stream.insert(stream.end(), trailing.begin(), trailing.end());
	const Bytes &history = writer.History();
	// Each case decodes once with whole windows and once one byte at a time.
	for (int pieces = 0; pieces < 2; pieces++) {
	    SCOPED_TRACE(std::string(c.name) + (pieces ? ", byte by byte" : ""));
	    size_t outSize = history.size() + c.room;
	    Outcome o = pieces ? Decode(stream, outSize, Each(1), Each(1), c.cap)
		    : Decode(stream, outSize, All(), All(), c.cap);
	    EXPECT_EQ(o.result, c.result);
	    // True by default; only a failing call can clear it.
	    EXPECT_TRUE(o.recordKept);
	    EXPECT_EQ(o.ended, c.ended);
	    if (c.result == 0) {
		EXPECT_TRUE(o.out == history);
	    }
	}
    }
}

TEST(LzmaDecode, HandWrittenPacketsAgreeWithPython)
{
    /*
     * Every kind of packet, every length coder branch and distances up to
     * the direct-bit slots, checked by Python's decoder first so that the
     * writer is known to be right.
     */
    TestRandom random(31);
    // 3000 literals first, so near matches always find 16 bytes behind them.
    PacketWriter writer(1u << 20);
    Bytes seed = TextLike(3000, 32);
    for (unsigned char byte : seed) {
	writer.Literal(byte);
    }
    for (int packet = 0; packet < 4000; packet++) {
	uint32_t total = static_cast<uint32_t>(writer.History().size());
	// Lengths 2 to 273, the full range of the length coder.
	uint32_t length = 2 + random.Below(272);
	// Draws 0 and 1 write a literal, 2 a short rep, 3 a long rep of any kind, 4 a match within 16
	// bytes, 5 to 7 a match anywhere in the history with length 2 to 41.
	switch (random.Below(8)) {
	case 0:
	case 1:
	    writer.Literal(static_cast<unsigned char>(random.Next()));
	    break;
	case 2:
	    writer.ShortRep();
	    break;
	case 3:
	    writer.LongRep(static_cast<int>(random.Below(4)), length);
	    break;
	case 4:
	    writer.Match(1 + random.Below(std::min(total, 16u)), length);
	    break;
	default:
	    writer.Match(1 + random.Below(total), length % 40 + 2);
	    break;
	}
    }
    writer.EndMarker();
    Bytes stream = writer.Finish();
    // Python's decoder must agree with the writer's history before the decoder here is compared
    // against it.
    std::vector<Bytes> python = PythonTool("decompress", {&stream});
    ASSERT_TRUE(python[0] == writer.History());
    Outcome o = Decode(stream, writer.History().size());
    EXPECT_TRUE(o.out == writer.History());
    EXPECT_TRUE(o.ended);
}

}  // namespace

namespace {

/*
 * The channel asks for exactly an entry's size. Whatever follows the last
 * byte (the encoder's flush, trailing bytes of the archive) must not turn
 * that last read into an error when the caller stops at a full window.
 */
TEST(LzmaDecode, StopWhenFullNeverDecodesPastTheWindow)
{
    // Carried across all tails and streams, so every tail differs.
    uint32_t seed = 12345;
    for (const Stream &stream : Streams()) {
	const Bytes &data = stream.set->data;
	if (data.empty()) {
	    continue;
	}
	for (int tail = 0; tail < 16; tail++) {
	    Bytes input = stream.bytes;
	    for (int i = 0; i < 64; i++) {
		// A linear congruential step; bits 16 to 23 of each value become a tail byte.
		seed = seed * 1103515245u + 12345u;
		input.push_back(static_cast<LByte>(seed >> 16));
	    }
	    Decoder d;
	    // With stopWhenFull set, the call must return 0 once the window, exactly the data's size,
	    // is full, even though noise follows the stream.
	    d.s.stopWhenFull = 1;
	    Bytes out(data.size());
	    d.s.next_in = input.data();
	    d.s.avail_in = static_cast<uint32_t>(input.size());
	    d.s.next_out = out.data();
	    d.s.avail_out = static_cast<uint32_t>(out.size());
	    ASSERT_EQ(lzmaDecode(&d.s), 0) << stream.name << " tail " << tail;
	    ASSERT_EQ(d.s.avail_out, 0u);
	    ASSERT_TRUE(out == data) << stream.name;
	}
    }
}

} // namespace
