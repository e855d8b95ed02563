/*
 * lzma_decode.cpp --
 *
 *	Fuzz target: the resumable LZMA decoder on its own. The same input is
 *	decoded twice: with whole windows, and with the input and output
 *	windows handed over in small pieces whose sizes the fuzzer chooses.
 *	Both must give the same bytes and the same ending; a call with input
 *	and room that makes no progress (which would spin a reading channel
 *	forever), a failing call that changes the record, or a result after
 *	the end marker other than 1 are findings too.
 *
 *	Input: two bytes that seed the piece sizes, then the stream as a CRAP
 *	entry stores it (5 properties bytes, then the range-coded data).
 */
#include "LZMADecode.h"
#include "fuzzcommon.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const uint32_t kOutputLimit = 1 << 16;	/* Bytes decoded at most per input. */

enum Ending { ENDED_ERROR = -1, ENDED_SUSPENDED = 0, ENDED_MARKER = 1 };

struct Decoded {
    Ending ending = ENDED_SUSPENDED;
    std::vector<LByte> out;		/* Bytes the decoder accounted for. */
    std::vector<LByte> window;		/* The whole output window as left. */
    size_t consumed = 0;		/* Input bytes it took. */
};

/* Piece sizes from a small generator the fuzzer seeds. */
class Pieces {
public:
    Pieces(uint32_t seed, uint32_t largest) : state_(seed * 2654435761u + 1), largest_(largest) {}
    uint32_t Next() {
	state_ = state_ * 1103515245u + 12345u;
	return 1 + (state_ >> 16) % largest_;
    }
private:
    uint32_t state_;
    uint32_t largest_;
};

/*
 * Runs the decoder until it ends, fails or stops moving; inPiece and
 * outPiece of 0 hand over everything at once.
 */
Decoded
Decode(const LByte *data, size_t size, Pieces *inPieces, Pieces *outPieces)
{
    Decoded result;
    std::vector<LByte> window(kOutputLimit);
    lzma_stream s;
    lzmaInit(&s);
    s.dictionaryCap = kOutputLimit;
    size_t inGiven = 0, outGiven = 0;

    for (;;) {
	if (s.avail_in == 0 && inGiven < size) {
	    size_t piece = inPieces ? inPieces->Next() : size;
	    piece = piece < size - inGiven ? piece : size - inGiven;
	    s.next_in = const_cast<LByte *>(data) + inGiven;
	    s.avail_in = static_cast<uint32_t>(piece);
	    inGiven += piece;
	}
	if (s.avail_out == 0 && outGiven < kOutputLimit) {
	    size_t piece = outPieces ? outPieces->Next() : kOutputLimit;
	    piece = piece < kOutputLimit - outGiven ? piece : kOutputLimit - outGiven;
	    s.next_out = window.data() + outGiven;
	    s.avail_out = static_cast<uint32_t>(piece);
	    outGiven += piece;
	}
	lzma_stream before = s;
	int status = lzmaDecode(&s);
	if (status == -1) {
	    FUZZ_CHECK(memcmp(&before, &s, sizeof(s)) == 0, "a failing call changed the record");
	    result.ending = ENDED_ERROR;
	    break;
	}
	FUZZ_CHECK(status == 0 || status == 1, "lzmaDecode returned %d", status);
	uint32_t consumed = before.avail_in - s.avail_in;
	uint32_t produced = before.avail_out - s.avail_out;
	FUZZ_CHECK(s.next_in == before.next_in + consumed, "next_in moved wrongly");
	FUZZ_CHECK(s.next_out == before.next_out + produced, "next_out moved wrongly");
	result.consumed += consumed;
	result.out.insert(result.out.end(), before.next_out, before.next_out + produced);
	if (status == 1) {
	    result.ending = ENDED_MARKER;
	    FUZZ_CHECK(lzmaDecode(&s) == 1, "no 1 after the end marker");
	    break;
	}
	if (consumed == 0 && produced == 0) {
	    bool inputDone = s.avail_in == 0 && inGiven == size;
	    bool outputDone = s.avail_out == 0 && outGiven == kOutputLimit;
	    FUZZ_CHECK(inputDone || outputDone,
		    "no progress with %u input bytes and %u bytes of room", s.avail_in,
		    s.avail_out);
	    break;
	}
    }
    lzmaEnd(&s);
    /* What a failing call wrote is not accounted, but it is in the window. */
    result.window.swap(window);
    return result;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
	return 0;
    }
    Pieces inPieces(data[0], 1 + data[0] % 64);
    Pieces outPieces(data[1], 1 + data[1] % 512);
    const LByte *stream = data + 2;
    size -= 2;

    Decoded whole = Decode(stream, size, nullptr, nullptr);
    Decoded split = Decode(stream, size, &inPieces, &outPieces);

    if (whole.ending == ENDED_ERROR) {
	FUZZ_CHECK(split.ending == ENDED_ERROR, "split decode ended %d, whole failed",
		split.ending);
	/* The whole decode wrote every good byte before the failure. */
	FUZZ_CHECK(std::equal(split.out.begin(), split.out.end(), whole.window.begin()),
		"bytes before the failure differ");
	return 0;
    }
    FUZZ_CHECK(split.ending == whole.ending, "split decode ended %d, whole %d", split.ending,
	    whole.ending);
    FUZZ_CHECK(split.out.size() == whole.out.size(), "split decode gave %zu bytes, whole %zu",
	    split.out.size(), whole.out.size());
    FUZZ_CHECK(split.out == whole.out, "split and whole decodes differ");
    FUZZ_CHECK(split.consumed == whole.consumed, "split decode took %zu bytes, whole %zu",
	    split.consumed, whole.consumed);
    return 0;
}
