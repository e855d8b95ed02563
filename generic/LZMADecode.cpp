/*
 * LZMADecode.cpp --
 *
 *	Resumable LZMA decoder. Each call copies the record into local
 *	variables, decodes as far as its windows allow and copies the record
 *	back only when it suspends, so the inner loops touch nothing but
 *	locals and a failing call leaves the record as it found it.
 *
 *	Control flows between the steps with goto; `mode` names the step a
 *	suspended record resumes at. Every bit decode normalises after the bit,
 *	so a suspension for input always lies between two bits and the resume
 *	step only has to take the missing byte.
 *
 *	Most packets take neither: while a whole packet surely fits in both
 *	windows, decodePackets runs them in a loop that never suspends and
 *	writes to the ring alone. The steps take the packets near the ends of
 *	the windows.
 *
 *	Buffers: the header steps allocate the probabilities and the ring. If
 *	the call that allocated them fails, they are released before it
 *	returns (the record does not know them); a buffer the record held and
 *	the header replaced is released only once the call suspends. So no
 *	path loses or double-frees a buffer, and lzmaEnd frees what the record
 *	holds.
 */
#include "LZMADecode.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

/*
 * Steps, by the value `mode` holds, and how the decoder moves between them.
 * A record suspends only at a step; the steps in parentheses are where it
 * waits inside one decode for the next input byte.
 *
 *   PROPERTIES -> DICTIONARY_SIZE -> RANGE_INIT -> PACKET
 *
 *   PACKET: is-match bit
 *     0 literal (LITERAL_RESUME | MATCHED_RESUME, MISMATCH_RESUME)
 *	  -> LITERAL_OUT -> PACKET
 *     1 is-rep bit
 *	 0 match: LENGTH -> MATCH_LENGTH_DONE -> TREE (the position slot)
 *	    -> SLOT_DONE -> reverse tree (REVERSE_RESUME), or direct bits
 *	    (DIRECT_RESUME) and the align tree -> COPY -> PACKET;
 *	    a distance of 0xFFFFFFFF is the end marker: len = -1, done
 *	 1 is-rep-g0 bit
 *	   0 is-rep0-long bit: 0 short rep -> SHORT_REP_OUT -> PACKET,
 *			       1 rep0 -> LENGTH
 *	   1 is-rep-g1 bit (rep1), then is-rep-g2 (rep2 or rep3) -> LENGTH
 *	 a rep's LENGTH -> REP_LENGTH_DONE -> COPY -> PACKET
 *
 *   LENGTH: choice bit -> AFTER_CHOICE: low tree, or choice2 bit
 *     -> AFTER_CHOICE2: middle or high tree; TREE (TREE_RESUME) of
 *     `treeBits` bits -> LENGTH_DONE -> `last2`.
 *   TREE ends in `last3`: LENGTH_DONE or SLOT_DONE.
 *   Each is-* and choice bit is a single-bit decode: BIT at `prob`, waiting
 *   in BIT_RESUME, continuing with the AFTER_* step in `last`.
 *   LITERAL_OUT, SHORT_REP_OUT and COPY wait for output room; with
 *   stopWhenFull, PACKET waits for it too.
 */
enum Step {
    STEP_PROPERTIES = 0,	/* Properties byte, probability array. */
    STEP_DICTIONARY_SIZE = 1,	/* Four size bytes, then the ring. */
    STEP_PACKET = 2,		/* Start of a packet: is-match. */
    STEP_RANGE_INIT = 3,	/* Five bytes into `code`. */
    STEP_BIT = 4,		/* Single-bit decode at `prob`, then `last`. */
    STEP_BIT_RESUME = 5,	/* Normalisation byte of a single-bit decode. */
    STEP_AFTER_IS_MATCH = 6,
    STEP_AFTER_IS_REP = 7,
    STEP_AFTER_IS_REP_G0 = 8,
    STEP_AFTER_IS_REP0_LONG = 9,
    STEP_AFTER_IS_REP_G1 = 10,
    STEP_AFTER_IS_REP_G2 = 11,
    STEP_DIRECT_RESUME = 12,	/* Inside the direct distance bits. */
    STEP_MATCHED_RESUME = 13,	/* Inside a matched literal. */
    STEP_MISMATCH_RESUME = 14,	/* Plain bits finishing a matched literal. */
    STEP_LITERAL_RESUME = 15,	/* Inside a plain literal. */
    STEP_REVERSE_RESUME = 16,	/* Inside a reverse bit tree (distance). */
    STEP_LENGTH = 17,		/* Length decoder on `probs`. */
    STEP_AFTER_CHOICE = 18,
    STEP_AFTER_CHOICE2 = 19,
    STEP_LENGTH_DONE = 20,	/* Add the tree result to `len`. */
    STEP_REP_LENGTH_DONE = 21,	/* Rep length known: state, then copy. */
    STEP_MATCH_LENGTH_DONE = 22,/* Match length known: position slot. */
    STEP_TREE = 23,		/* Bit tree of `treeBits` bits on `probs`. */
    STEP_TREE_RESUME = 24,
    STEP_SLOT_DONE = 25,	/* Finish the distance, end marker test. */
    STEP_LITERAL_OUT = 26,
    STEP_SHORT_REP_OUT = 27,
    STEP_COPY = 28
};

/* Probability array layout: group offsets in entries. */
enum : uint32_t {
    PROB_IS_MATCH = 0,
    PROB_IS_REP = 192,
    PROB_IS_REP_G0 = 204,
    PROB_IS_REP_G1 = 216,
    PROB_IS_REP_G2 = 228,
    PROB_IS_REP0_LONG = 240,
    PROB_POS_SLOT = 432,
    PROB_SPECIAL_POS = 688,
    PROB_ALIGN = 802,
    PROB_MATCH_LENGTH = 818,
    PROB_REP_LENGTH = 1332,
    PROB_LITERAL = 1846,
    PROB_LITERAL_CODER_SIZE = 0x300
};

/* Inside a length coder. */
enum : uint32_t {
    LENGTH_CHOICE = 0,
    LENGTH_CHOICE2 = 1,
    LENGTH_LOW = 2,
    LENGTH_MID = 130,
    LENGTH_HIGH = 258
};

const uint32_t RANGE_TOP = 1u << 24;	/* Normalise below this range. */
const int PROB_BITS = 11;		/* Probabilities are out of 2048. */
const uint32_t PROB_ONE = 1u << PROB_BITS;
const int PROB_SHIFT = 5;		/* Adaptation speed. */
const unsigned PROPERTIES_LIMIT = 9 * 5 * 5;	/* First invalid properties byte. */
const int POSITION_SLOT_BITS = 6;
const int ALIGN_BITS = 4;
const uint32_t FIRST_DIRECT_SLOT = 14;	/* Slots from here use direct bits. */

}  // namespace

extern "C" void
lzmaInit(lzma_stream *strm)
{
    memset(strm, 0, sizeof(*strm));
    strm->rep0 = strm->rep1 = strm->rep2 = strm->rep3 = 1;
    strm->range = 0xFFFFFFFFu;
}

extern "C" void
lzmaEnd(lzma_stream *strm)
{
    free(strm->dictionary);
    free(strm->dynamicData);
}

/*
 * One adaptive bit on the probability at probPtr, folded into symbol
 * (symbol = 2 * symbol + bit). Normalisation is left to the caller.
 */
#define RANGE_BIT(probPtr, symbol)					\
    do {								\
	uint16_t *p_ = (probPtr);					\
	uint32_t bound_ = (range >> PROB_BITS) * *p_;			\
	if (code < bound_) {						\
	    range = bound_;						\
	    *p_ = static_cast<uint16_t>(*p_ + ((PROB_ONE - *p_) >> PROB_SHIFT)); \
	    symbol <<= 1;						\
	} else {							\
	    range -= bound_;						\
	    code -= bound_;						\
	    *p_ = static_cast<uint16_t>(*p_ - (*p_ >> PROB_SHIFT));	\
	    symbol = (symbol << 1) | 1;					\
	}								\
    } while (0)

/* Normalisation when the caller knows an input byte is there. */
#define NORMALISE()							\
    do {								\
	if (range < RANGE_TOP) {					\
	    range <<= 8;						\
	    code = (code << 8) | *in++;					\
	    availIn--;							\
	}								\
    } while (0)

/* Normalisation that suspends in resumeStep when the byte is missing. */
#define NORMALISE_OR_SUSPEND(resumeStep)				\
    do {								\
	if (range < RANGE_TOP) {					\
	    if (__builtin_expect(availIn == 0, 0)) {			\
		mode = (resumeStep);					\
		goto saveStateAndReturn;				\
	    }								\
	    range <<= 8;						\
	    code = (code << 8) | *in++;					\
	    availIn--;							\
	}								\
    } while (0)

/*
 * A single bit into `bit`; a missing normalisation byte suspends in
 * STEP_BIT_RESUME with `last` = nextStep. Otherwise control continues
 * after the macro, which the caller makes the code of nextStep.
 */
#define DECODE_BIT(probPtr, nextStep)					\
    do {								\
	uint16_t *bitProb_ = (probPtr);					\
	bit = 0;							\
	RANGE_BIT(bitProb_, bit);					\
	if (range < RANGE_TOP) {					\
	    if (__builtin_expect(availIn == 0, 0)) {			\
		prob = bitProb_;					\
		last = (nextStep);					\
		mode = STEP_BIT_RESUME;					\
		goto saveStateAndReturn;				\
	    }								\
	    range <<= 8;						\
	    code = (code << 8) | *in++;					\
	    availIn--;							\
	}								\
    } while (0)

/* A bit of a multi-bit loop whose resume step re-enters the loop. */
#define TREE_BIT(probPtr, symbol, resumeStep)				\
    do {								\
	RANGE_BIT(probPtr, symbol);					\
	NORMALISE_OR_SUSPEND(resumeStep);				\
    } while (0)

/*
 * The same without the test for input: used when at least as many input
 * bytes are left as bits are to be decoded (a bit takes at most one).
 */
#define FAST_BIT(probPtr, symbol)					\
    do {								\
	RANGE_BIT(probPtr, symbol);					\
	NORMALISE();							\
    } while (0)

/* Takes the byte a resume step was waiting for, or stays suspended. */
#define TAKE_NORMALISATION_BYTE()					\
    do {								\
	if (availIn == 0) {						\
	    goto saveStateAndReturn;					\
	}								\
	range <<= 8;							\
	code = (code << 8) | *in++;					\
	availIn--;							\
    } while (0)

/*
 * The packet loop without suspension, for the bulk of a stream: entered at a
 * packet boundary only while a whole packet fits on both sides (FAST_INPUT
 * input bytes, a longest match of output room before the caller's window
 * and the ring end), so no bit checks for input and no copy for room. It
 * writes to the ring alone and hands the bytes to the output window in one
 * copy as it leaves; being a function of its own keeps its state in
 * registers, which the big resumable function cannot.
 */
namespace {

const uint32_t MATCH_LENGTH_MAX = 273;
/*
 * Input a packet can take, rounded up: a bit takes at most one byte, and a
 * match, the longest packet, has 48 bits (2 kinds, 10 length, 6 slot, 26
 * direct, 4 align).
 */
const uint32_t FAST_INPUT = 64;
/* Slack after the ring: a match copy may write eight bytes past its end. */
const uint32_t RING_SLACK = 8;

/*
 * A rep packet's distance: recent distance `which` (1, 2 or 3) becomes the
 * newest, the ones before it moving down one place.
 */
inline void
PromoteRep(uint32_t which, uint32_t &rep0, uint32_t &rep1, uint32_t &rep2, uint32_t &rep3)
{
    uint32_t distance = which == 1 ? rep1 : which == 2 ? rep2 : rep3;
    if (which == 3) {
	rep3 = rep2;
    }
    if (which >= 2) {
	rep2 = rep1;
    }
    rep1 = rep0;
    rep0 = distance;
}

/* What the packet loop reads and updates; the rest of the record stays put. */
struct Packets {
    const LByte *in;		/* Next input byte. */
    uint32_t availIn;		/* Bytes at in. */
    LByte *out;			/* Next byte of the output window. */
    uint32_t availOut;		/* Room at out. */
    uint32_t range, code;	/* Range decoder registers. */
    LByte *ring;		/* Dictionary ring of ringSize (+ RING_SLACK) bytes. */
    uint32_t ringSize;		/* The record's dictionarySize. */
    uint32_t ringPos;		/* Next write position; never wraps in the loop. */
    uint32_t ringFull;		/* 1 once the ring has been filled. */
    uint16_t *allProbs;		/* Probability array. */
    uint32_t state;		/* LZMA state, 0-11. */
    uint32_t rep0, rep1, rep2, rep3; /* Recent distances, each distance + 1. */
    uint32_t posStateMask, literalPosMask, lc; /* As in the record. */
    uint32_t previousByte;	/* Last byte produced. */
    uint32_t isPreviousMatch;	/* 1 after a match, 0 after a literal. */
    uint32_t totalOut;		/* Bytes produced so far. */
};

enum PacketsEnd { PACKETS_ERROR = -1, PACKETS_BOUNDARY = 0, PACKETS_END_MARKER = 1 };

/* The loop's input test is enough for every byte a packet takes. */
#define PACKET_NORMALISE()						\
    do {								\
	if (range < RANGE_TOP) {					\
	    range <<= 8;						\
	    code = (code << 8) | *in++;					\
	}								\
    } while (0)

/*
 * A bit that picks the path on (is-match and the other packet kinds, length
 * choices): one branch, running ZERO or ONE.
 */
#define PACKET_BIT(probPtr, zero, one)					\
    do {								\
	uint16_t *p_ = (probPtr);					\
	uint32_t prob_ = *p_;						\
	uint32_t bound_ = (range >> PROB_BITS) * prob_;		\
	if (code < bound_) {						\
	    range = bound_;						\
	    *p_ = static_cast<uint16_t>(prob_ + ((PROB_ONE - prob_) >> PROB_SHIFT)); \
	    zero;							\
	} else {							\
	    range -= bound_;						\
	    code -= bound_;						\
	    *p_ = static_cast<uint16_t>(prob_ - (prob_ >> PROB_SHIFT));	\
	    one;							\
	}								\
	PACKET_NORMALISE();						\
    } while (0)

/*
 * A bit of a tree, hardly predictable: decoded without a branch on it, both
 * outcomes computed and one kept. prob is the value at probPtr, loaded by
 * the caller before it knew which node it would need, as were ifZero and
 * ifOne, the candidates for the next bit's probability: prob becomes one of
 * them. zero becomes all ones for a 0, 0 for a 1.
 *
 * On x86 the choice is made by conditional moves, which the compiler does
 * not emit for this on its own; masks elsewhere. A move leaves one step
 * between a bit's bound and the next range instead of four.
 */
#if defined(__x86_64__)
#define PACKET_SELECT(bound, ifZero, ifOne, next, zero)			\
    do {								\
	uint32_t rangeIfOne_ = range - (bound);				\
	uint32_t codeIfOne_ = code - (bound);				\
	uint32_t next_ = (ifZero);					\
	range = (bound);						\
	__asm__("cmpl %[b], %[c]\n\t"					\
		"cmovael %[r1], %[r]\n\t"				\
		"cmovael %[c1], %[c]\n\t"				\
		"cmovael %[n1], %[n]\n\t"				\
		"sbbl %[z], %[z]"					\
		: [r] "+&r" (range), [c] "+&r" (code), [n] "+&r" (next_), \
		  [z] "=&r" (zero)					\
		: [b] "r" (bound), [r1] "r" (rangeIfOne_),		\
		  [c1] "r" (codeIfOne_), [n1] "rm" (ifOne)		\
		: "cc");						\
	next = next_;							\
    } while (0)
#else
#define PACKET_SELECT(bound, ifZero, ifOne, next, zero)			\
    do {								\
	zero = 0u - static_cast<uint32_t>(code < (bound));		\
	range = ((bound) & zero) | ((range - (bound)) & ~zero);		\
	code -= (bound) & ~zero;					\
	next = ((ifZero) & zero) | ((ifOne) & ~zero);			\
    } while (0)
#endif
#define PACKET_SELECT_BIT(probPtr, prob, ifZero, ifOne, zero)		\
    do {								\
	uint32_t bound_ = (range >> PROB_BITS) * (prob);		\
	uint32_t up_ = (prob) + ((PROB_ONE - (prob)) >> PROB_SHIFT);	\
	uint32_t down_ = (prob) - ((prob) >> PROB_SHIFT);		\
	PACKET_SELECT(bound_, ifZero, ifOne, prob, zero);		\
	*(probPtr) = static_cast<uint16_t>((up_ & zero) | (down_ & ~zero)); \
	PACKET_NORMALISE();						\
    } while (0)

/*
 * Bit tree of `bits` bits at probs into node (2^bits .. 2^(bits+1) - 1).
 * Both children of a node are loaded while its bit is decoded, which takes
 * the load off the chain from one bit to the next.
 */
#define PACKET_TREE_NODE(probs, bits, node)				\
    do {								\
	uint16_t *tree_ = (probs);					\
	uint32_t prob_ = tree_[1];					\
	uint32_t zero_;							\
	node = 1;							\
	for (int i_ = 1; i_ < (bits); i_++) {				\
	    uint32_t child0_ = tree_[2 * node];				\
	    uint32_t child1_ = tree_[2 * node + 1];			\
	    PACKET_SELECT_BIT(tree_ + node, prob_, child0_, child1_, zero_); \
	    node = 2 * node + 1 + zero_;				\
	}								\
	PACKET_SELECT_BIT(tree_ + node, prob_, prob_, prob_, zero_);	\
	node = 2 * node + 1 + zero_;					\
    } while (0)
#define PACKET_TREE(probs, bits, result)				\
    do {								\
	uint32_t top_;							\
	PACKET_TREE_NODE(probs, bits, top_);				\
	result = top_ - (1u << (bits));					\
    } while (0)

/*
 * decodePackets --
 *
 *	Decodes whole packets while they are sure to fit. Returns
 *	PACKETS_BOUNDARY (stopped before a packet), PACKETS_END_MARKER (the
 *	marker read) or PACKETS_ERROR (a distance reaching before the data);
 *	in every case the bytes produced are in the output window and p
 *	describes the position after the last whole packet.
 */
__attribute__((noinline)) int
decodePackets(Packets &p)
{
    const LByte *in = p.in;
    uint32_t range = p.range;
    uint32_t code = p.code;
    LByte *const ring = p.ring;
    const uint32_t ringSize = p.ringSize;
    uint32_t ringPos = p.ringPos;
    const uint32_t ringFull = p.ringFull;
    uint16_t *const allProbs = p.allProbs;
    uint32_t state = p.state;
    uint32_t rep0 = p.rep0, rep1 = p.rep1, rep2 = p.rep2, rep3 = p.rep3;
    const uint32_t posStateMask = p.posStateMask;
    const uint32_t literalPosMask = p.literalPosMask;
    const uint32_t lc = p.lc;
    uint32_t previousByte = p.previousByte;
    uint32_t isPreviousMatch = p.isPreviousMatch;
    uint32_t totalOut = p.totalOut;
    int result = PACKETS_BOUNDARY;

    const uint32_t startPos = ringPos;
    uint32_t room = ringSize - ringPos < p.availOut ? ringSize - ringPos : p.availOut;
    /* Packets start before these, so each ends within the room and the input. */
    const uint32_t stopPos = room > MATCH_LENGTH_MAX ? ringPos + room - MATCH_LENGTH_MAX : ringPos;
    const LByte *const stopIn = p.availIn >= FAST_INPUT ? in + p.availIn - FAST_INPUT + 1 : in;

    while (ringPos < stopPos && in < stopIn) {
	uint32_t posState = totalOut & posStateMask;
	uint32_t isMatch = 0;
	PACKET_BIT(allProbs + PROB_IS_MATCH + (state << 4) + posState, , isMatch = 1);
	if (!isMatch) {
	    uint16_t *probs = allProbs + PROB_LITERAL + PROB_LITERAL_CODER_SIZE
		    * (((totalOut & literalPosMask) << lc) + (previousByte >> (8 - lc)));
	    uint32_t symbol = 1;
	    if (isPreviousMatch) {
		uint32_t from = ringPos >= rep0 ? ringPos - rep0 : ringPos - rep0 + ringSize;
		uint32_t matchByte = ring[from];
		/*
		 * While the bits agree with matchByte's, a bit's probability
		 * is at 0x100 + 0x100 * the match bit + symbol; from the
		 * first disagreement on, at symbol. matching is 0x100 until
		 * then, 0 after.
		 */
		uint32_t matching = 0x100;
		matchByte <<= 1;
		uint32_t matchBit = matchByte & matching;
		uint32_t index = matching + matchBit + symbol;
		uint32_t prob = probs[index];
		uint32_t zero;
		for (int i = 1; i < 8; i++) {
		    /* The node and the matching flag after a 0 and after a 1. */
		    uint32_t nextByte = matchByte << 1;
		    uint32_t matching0 = matching & ~matchBit;
		    uint32_t matching1 = matching & ~(matchBit ^ 0x100);
		    uint32_t index0 = matching0 + (nextByte & matching0) + 2 * symbol;
		    uint32_t index1 = matching1 + (nextByte & matching1) + 2 * symbol + 1;
		    uint32_t prob0 = probs[index0];
		    uint32_t prob1 = probs[index1];
		    PACKET_SELECT_BIT(probs + index, prob, prob0, prob1, zero);
		    symbol = 2 * symbol + 1 + zero;
		    matching = (matching0 & zero) | (matching1 & ~zero);
		    index = (index0 & zero) | (index1 & ~zero);
		    matchByte = nextByte;
		    matchBit = matchByte & matching;
		}
		PACKET_SELECT_BIT(probs + index, prob, prob, prob, zero);
		symbol = 2 * symbol + 1 + zero;
	    } else {
		PACKET_TREE_NODE(probs, 8, symbol);
	    }
	    state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
	    isPreviousMatch = 0;
	    previousByte = symbol & 0xFF;
	    ring[ringPos++] = static_cast<LByte>(previousByte);
	    totalOut++;
	    continue;
	}

	isPreviousMatch = 1;
	uint32_t isRep = 0;
	uint16_t *lengthCoder;
	PACKET_BIT(allProbs + PROB_IS_REP + state, , isRep = 1);
	if (!isRep) {
	    rep3 = rep2;
	    rep2 = rep1;
	    rep1 = rep0;
	    state = state < 7 ? 7 : 10;
	    lengthCoder = allProbs + PROB_MATCH_LENGTH;
	} else {
	    uint32_t g0 = 0;
	    PACKET_BIT(allProbs + PROB_IS_REP_G0 + state, , g0 = 1);
	    if (g0 == 0) {
		uint32_t isLong = 0;
		PACKET_BIT(allProbs + PROB_IS_REP0_LONG + (state << 4) + posState, , isLong = 1);
		if (isLong == 0) {
		    /* Short rep: one byte at rep0. */
		    if (rep0 > (ringFull ? ringSize : ringPos) || rep0 == 0) {
			result = PACKETS_ERROR;
			break;
		    }
		    state = state < 7 ? 9 : 11;
		    uint32_t from = ringPos >= rep0 ? ringPos - rep0 : ringPos - rep0 + ringSize;
		    previousByte = ring[from];
		    ring[ringPos++] = static_cast<LByte>(previousByte);
		    totalOut++;
		    continue;
		}
	    } else {
		uint32_t which = 1;
		PACKET_BIT(allProbs + PROB_IS_REP_G1 + state, , which = 2);
		if (which == 2) {
		    PACKET_BIT(allProbs + PROB_IS_REP_G2 + state, , which = 3);
		}
		PromoteRep(which, rep0, rep1, rep2, rep3);
	    }
	    state = state < 7 ? 8 : 11;
	    lengthCoder = allProbs + PROB_REP_LENGTH;
	}

	/* Length minus 2: the match's and the rep's coders are alike. */
	uint32_t len;
	uint32_t lengthKind = 0;
	PACKET_BIT(lengthCoder + LENGTH_CHOICE, , lengthKind = 1);
	if (lengthKind == 1) {
	    PACKET_BIT(lengthCoder + LENGTH_CHOICE2, , lengthKind = 2);
	}
	if (lengthKind == 2) {
	    PACKET_TREE(lengthCoder + LENGTH_HIGH, 8, len);
	    len += 16;
	} else {
	    PACKET_TREE(lengthCoder + (lengthKind ? LENGTH_MID : LENGTH_LOW) + (posState << 3),
		    3, len);
	    len += lengthKind << 3;
	}

	if (!isRep) {
	    uint32_t slot;
	    PACKET_TREE(allProbs + PROB_POS_SLOT
		    + ((len < 3 ? len : 3u) << POSITION_SLOT_BITS), POSITION_SLOT_BITS, slot);
	    if (slot < 4) {
		rep0 = slot;
	    } else {
		uint32_t numDirectBits = (slot >> 1) - 1;
		uint32_t distance = 2 | (slot & 1);
		uint16_t *reverse;
		uint32_t reverseBits;
		if (slot < FIRST_DIRECT_SLOT) {
		    distance <<= numDirectBits;
		    reverse = allProbs + PROB_SPECIAL_POS + distance - slot - 1;
		    reverseBits = numDirectBits;
		} else {
		    for (uint32_t i = numDirectBits - ALIGN_BITS; i > 0; i--) {
			range >>= 1;
			/* All ones when code >= range, without a branch. */
			uint32_t mask = 0u - (((code - range) >> 31) ^ 1);
			code -= range & mask;
			distance = (distance << 1) | (mask & 1);
			if (range < RANGE_TOP) {
			    range <<= 8;
			    code = (code << 8) | *in++;
			}
		    }
		    distance <<= ALIGN_BITS;
		    reverse = allProbs + PROB_ALIGN;
		    reverseBits = ALIGN_BITS;
		}
		uint32_t node = 1;
		uint32_t prob = reverse[1];
		uint32_t zero;
		for (uint32_t i = 1; i < reverseBits; i++) {
		    uint32_t child0 = reverse[2 * node];
		    uint32_t child1 = reverse[2 * node + 1];
		    PACKET_SELECT_BIT(reverse + node, prob, child0, child1, zero);
		    node = 2 * node + 1 + zero;
		    distance |= (1 + zero) << (i - 1);
		}
		PACKET_SELECT_BIT(reverse + node, prob, prob, prob, zero);
		distance |= (1 + zero) << (reverseBits - 1);
		rep0 = distance;
	    }
	    rep0++;
	    if (rep0 == 0) {
		result = PACKETS_END_MARKER;
		break;
	    }
	}

	if (rep0 > (ringFull ? ringSize : ringPos)) {
	    result = PACKETS_ERROR;
	    break;
	}
	len += 2;
	totalOut += len;
	LByte *dst = ring + ringPos;
	if (ringPos >= rep0) {
	    const LByte *src = dst - rep0;
	    if (rep0 >= 8) {
		/*
		 * Whole chunks, the last one past the match: the bytes it
		 * overwrites are put back. No chunk reads what this copy has
		 * yet to write.
		 */
		uint64_t after;
		memcpy(&after, dst + len, 8);
		for (uint32_t i = 0; i < len; i += 8) {
		    uint64_t chunk;
		    memcpy(&chunk, src + i, 8);
		    memcpy(dst + i, &chunk, 8);
		}
		memcpy(dst + len, &after, 8);
	    } else {
		/* A pattern repeating at a distance below 8. */
		for (uint32_t i = 0; i < len; i++) {
		    dst[i] = src[i];
		}
	    }
	} else {
	    /* The match starts before the ring's end and may cross it. */
	    uint32_t from = ringPos - rep0 + ringSize;
	    for (uint32_t i = 0; i < len; i++) {
		dst[i] = ring[from];
		if (++from == ringSize) {
		    from = 0;
		}
	    }
	}
	ringPos += len;
	previousByte = ring[ringPos - 1];
    }

    uint32_t produced = ringPos - startPos;
    memcpy(p.out, ring + startPos, produced);
    p.out += produced;
    p.availOut -= produced;
    p.availIn -= static_cast<uint32_t>(in - p.in);
    p.in = in;
    p.range = range;
    p.code = code;
    p.ringPos = ringPos;
    p.state = state;
    p.rep0 = rep0;
    p.rep1 = rep1;
    p.rep2 = rep2;
    p.rep3 = rep3;
    p.previousByte = previousByte;
    p.isPreviousMatch = isPreviousMatch;
    p.totalOut = totalOut;
    return result;
}

#undef PACKET_TREE
#undef PACKET_SELECT_BIT
#undef PACKET_SELECT
#undef PACKET_TREE_NODE
#undef PACKET_NORMALISE
#undef PACKET_BIT

}  // namespace

/*
 * lzmaDecode --
 *
 *	Decodes from next_in to next_out until a byte is missing on either
 *	side or the end marker is read. Returns 0 (suspended, windows
 *	advanced), 1 (the end marker was read by an earlier call; nothing
 *	done) or -1 (bad stream or no memory; the record is unchanged, though
 *	the output window and the ring may have been written).
 */
extern "C" int
lzmaDecode(lzma_stream *strm)
{
    if (strm->len == -1) {
	return 1;
    }

    lzma_stream s = *strm;

    /* The working copy of the fields the loops use. */
    int mode = s.mode;
    int last = s.last;
    uint32_t range = s.range;
    uint32_t code = s.code;
    LByte *in = s.next_in;
    uint32_t availIn = s.avail_in;
    LByte *out = s.next_out;
    uint32_t availOut = s.avail_out;
    uint32_t totalOut = s.totalOut;
    LByte *dictionary = s.dictionary;
    uint32_t dictionarySize = s.dictionarySize;
    uint32_t dictionaryPos = s.dictionaryPos;
    uint32_t dictionaryFull = s.dictionaryFull;
    uint16_t *allProbs = reinterpret_cast<uint16_t *>(s.dynamicData);
    uint16_t *probs = s.probs;
    uint16_t *prob = s.prob;
    uint32_t state = static_cast<uint32_t>(s.state);
    uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
    uint32_t posState = static_cast<uint32_t>(s.posState);
    uint32_t posStateMask = s.posStateMask;
    uint32_t literalPosMask = s.literalPosMask;
    uint32_t lc = static_cast<uint32_t>(s.lc);
    uint32_t previousByte = s.previousByte;
    uint32_t matchByte = s.matchByte;
    uint32_t isPreviousMatch = static_cast<uint32_t>(s.isPreviousMatch);
    int len = s.len;
    uint32_t mi = static_cast<uint32_t>(s.mi);
    uint32_t bit = static_cast<uint32_t>(s.bit);
    uint32_t matchBit = static_cast<uint32_t>(s.matchBit);
    uint32_t counter = static_cast<uint32_t>(s.counter);
    uint32_t symbol = static_cast<uint32_t>(s.symbol);
    uint32_t treeBits = static_cast<uint32_t>(s.treeBits);
    uint32_t byte;

dispatch:
    switch (mode) {
    case STEP_PROPERTIES: goto readProperties;
    case STEP_DICTIONARY_SIZE: goto readDictionarySize;
    case STEP_PACKET: goto packet;
    case STEP_RANGE_INIT: goto rangeInit;
    case STEP_BIT: goto singleBit;
    case STEP_BIT_RESUME:
	TAKE_NORMALISATION_BYTE();
	mode = last;
	if (mode == STEP_BIT || mode == STEP_BIT_RESUME) {
	    goto fail;
	}
	goto dispatch;
    case STEP_AFTER_IS_MATCH: goto afterIsMatch;
    case STEP_AFTER_IS_REP: goto afterIsRep;
    case STEP_AFTER_IS_REP_G0: goto afterIsRepG0;
    case STEP_AFTER_IS_REP0_LONG: goto afterIsRep0Long;
    case STEP_AFTER_IS_REP_G1: goto afterIsRepG1;
    case STEP_AFTER_IS_REP_G2: goto afterIsRepG2;
    case STEP_DIRECT_RESUME:
	TAKE_NORMALISATION_BYTE();
	goto directBits;
    case STEP_MATCHED_RESUME:
	TAKE_NORMALISATION_BYTE();
	goto matchedBitDone;
    case STEP_MISMATCH_RESUME:
	TAKE_NORMALISATION_BYTE();
	goto mismatchBits;
    case STEP_LITERAL_RESUME:
	TAKE_NORMALISATION_BYTE();
	goto literalBits;
    case STEP_REVERSE_RESUME:
	TAKE_NORMALISATION_BYTE();
	goto reverseBitDone;
    case STEP_LENGTH: goto lengthDecode;
    case STEP_AFTER_CHOICE: goto afterChoice;
    case STEP_AFTER_CHOICE2: goto afterChoice2;
    case STEP_LENGTH_DONE: goto lengthDone;
    case STEP_REP_LENGTH_DONE: goto repLengthDone;
    case STEP_MATCH_LENGTH_DONE: goto matchLengthDone;
    case STEP_TREE: goto bitTree;
    case STEP_TREE_RESUME:
	TAKE_NORMALISATION_BYTE();
	goto bitTreeBits;
    case STEP_SLOT_DONE: goto slotDone;
    case STEP_LITERAL_OUT: goto literalOut;
    case STEP_SHORT_REP_OUT: goto shortRepOut;
    case STEP_COPY: goto copy;
    default: goto fail;
    }

    /* Header. */

readProperties:
    mode = STEP_PROPERTIES;
    if (availIn == 0) {
	goto saveStateAndReturn;
    }
    byte = *in++;
    availIn--;
    if (byte >= PROPERTIES_LIMIT) {
	goto fail;
    }
    {
	uint32_t pb = byte / 45;
	uint32_t lp = (byte % 45) / 9;
	lc = byte % 9;
	posStateMask = (1u << pb) - 1;
	literalPosMask = (1u << lp) - 1;
	uint32_t numProbs = PROB_LITERAL + (PROB_LITERAL_CODER_SIZE << (lc + lp));
	uint32_t bytes = numProbs * sizeof(uint16_t);
	if (s.dynamicData == nullptr || bytes != s.dynamicDataSize) {
	    if (s.dynamicData != strm->dynamicData) {
		free(s.dynamicData);
	    }
	    s.dynamicData = static_cast<LByte *>(malloc(bytes));
	    s.dynamicDataSize = bytes;
	    if (s.dynamicData == nullptr) {
		goto fail;
	    }
	}
	allProbs = reinterpret_cast<uint16_t *>(s.dynamicData);
	/* Four probabilities a store: for a short entry this is no small part. */
	const uint64_t fourHalves = 0x0001000100010001ull * (PROB_ONE / 2);
	uint32_t i = 0;
	for (; i + 4 <= numProbs; i += 4) {
	    memcpy(allProbs + i, &fourHalves, sizeof(fourHalves));
	}
	for (; i < numProbs; i++) {
	    allProbs[i] = PROB_ONE / 2;
	}
    }
    counter = 0;
    symbol = 0;

readDictionarySize:
    mode = STEP_DICTIONARY_SIZE;
    while (counter < 4) {
	if (availIn == 0) {
	    goto saveStateAndReturn;
	}
	symbol |= static_cast<uint32_t>(*in++) << (8 * counter);
	availIn--;
	counter++;
    }
    {
	uint32_t ringSize = symbol == 0 ? LZMA_DICTIONARY_FLOOR : symbol;
	if (s.dictionaryCap != 0 && s.dictionaryCap < ringSize) {
	    ringSize = s.dictionaryCap;
	}
	if (ringSize < LZMA_DICTIONARY_FLOOR) {
	    ringSize = LZMA_DICTIONARY_FLOOR;
	}
	if (dictionary == nullptr || ringSize != dictionarySize) {
	    if (dictionary != strm->dictionary) {
		free(dictionary);
	    }
	    /* In size_t: a ring of 4 GiB - 1 plus the slack wraps around in 32 bits. */
	    dictionary = static_cast<LByte *>(malloc(static_cast<size_t>(ringSize) + RING_SLACK));
	    s.dictionary = dictionary;
	    if (dictionary == nullptr) {
		goto fail;
	    }
	    dictionarySize = ringSize;
	}
	dictionaryPos = 0;
	dictionaryFull = 0;
    }
    counter = 0;

rangeInit:
    mode = STEP_RANGE_INIT;
    while (counter < 5) {
	if (availIn == 0) {
	    goto saveStateAndReturn;
	}
	code = (code << 8) | *in++;
	availIn--;
	counter++;
    }

    /* Packets. */

packet:
    if (availIn >= FAST_INPUT && availOut > MATCH_LENGTH_MAX
	    && dictionarySize - dictionaryPos > MATCH_LENGTH_MAX) {
	Packets p = {in, availIn, out, availOut, range, code, dictionary,
	    dictionarySize, dictionaryPos, dictionaryFull, allProbs, state,
	    rep0, rep1, rep2, rep3, posStateMask, literalPosMask, lc,
	    previousByte, isPreviousMatch, totalOut};
	int ending = decodePackets(p);
	if (ending == PACKETS_ERROR) {
	    goto fail;
	}
	in = const_cast<LByte *>(p.in);
	availIn = p.availIn;
	out = p.out;
	availOut = p.availOut;
	range = p.range;
	code = p.code;
	dictionaryPos = p.ringPos;
	state = p.state;
	rep0 = p.rep0;
	rep1 = p.rep1;
	rep2 = p.rep2;
	rep3 = p.rep3;
	previousByte = p.previousByte;
	isPreviousMatch = p.isPreviousMatch;
	totalOut = p.totalOut;
	if (ending == PACKETS_END_MARKER) {
	    len = -1;
	    goto saveStateAndReturn;
	}
    }
    if (availOut == 0 && s.stopWhenFull) {
	mode = STEP_PACKET;
	goto saveStateAndReturn;
    }
    posState = totalOut & posStateMask;
    DECODE_BIT(allProbs + PROB_IS_MATCH + (state << 4) + posState,
	    STEP_AFTER_IS_MATCH);

afterIsMatch:
    if (bit == 0) {
	goto literal;
    }
    isPreviousMatch = 1;
    DECODE_BIT(allProbs + PROB_IS_REP + state, STEP_AFTER_IS_REP);

afterIsRep:
    if (bit == 0) {
	rep3 = rep2;
	rep2 = rep1;
	rep1 = rep0;
	state = state < 7 ? 7 : 10;
	probs = allProbs + PROB_MATCH_LENGTH;
	s.last2 = STEP_MATCH_LENGTH_DONE;
	goto lengthDecode;
    }
    DECODE_BIT(allProbs + PROB_IS_REP_G0 + state, STEP_AFTER_IS_REP_G0);

afterIsRepG0:
    if (bit == 0) {
	DECODE_BIT(allProbs + PROB_IS_REP0_LONG + (state << 4) + posState,
		STEP_AFTER_IS_REP0_LONG);
	goto afterIsRep0Long;
    }
    DECODE_BIT(allProbs + PROB_IS_REP_G1 + state, STEP_AFTER_IS_REP_G1);

afterIsRepG1:
    if (bit == 0) {
	PromoteRep(1, rep0, rep1, rep2, rep3);
	goto repLength;
    }
    DECODE_BIT(allProbs + PROB_IS_REP_G2 + state, STEP_AFTER_IS_REP_G2);

afterIsRepG2:
    PromoteRep(bit == 0 ? 2 : 3, rep0, rep1, rep2, rep3);

repLength:
    probs = allProbs + PROB_REP_LENGTH;
    s.last2 = STEP_REP_LENGTH_DONE;
    goto lengthDecode;

afterIsRep0Long:
    if (bit != 0) {
	goto repLength;
    }
    /* Short rep: one byte at rep0. */
    if (rep0 > (dictionaryFull ? dictionarySize : dictionaryPos) || rep0 == 0) {
	goto fail;
    }
    state = state < 7 ? 9 : 11;

shortRepOut:
    mode = STEP_SHORT_REP_OUT;
    if (availOut == 0) {
	goto saveStateAndReturn;
    }
    {
	uint32_t from = dictionaryPos >= rep0
		? dictionaryPos - rep0 : dictionaryPos - rep0 + dictionarySize;
	previousByte = dictionary[from];
    }
    goto emitByte;

    /* Literals. */

literal:
    probs = allProbs + PROB_LITERAL + PROB_LITERAL_CODER_SIZE
	    * (((totalOut & literalPosMask) << lc) + (previousByte >> (8 - lc)));
    state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
    symbol = 1;
    if (isPreviousMatch) {
	uint32_t from = dictionaryPos >= rep0
		? dictionaryPos - rep0 : dictionaryPos - rep0 + dictionarySize;
	assert(from < dictionarySize);
	matchByte = dictionary[from];
	if (availIn < 8) {
	    goto matchedBits;
	}
	do {
	    matchBit = (matchByte >> 7) & 1;
	    matchByte = (matchByte << 1) & 0xFF;
	    FAST_BIT(probs + ((1 + matchBit) << 8) + symbol, symbol);
	    if (matchBit != (symbol & 1)) {
		while (symbol < 0x100) {
		    FAST_BIT(probs + symbol, symbol);
		}
		break;
	    }
	} while (symbol < 0x100);
	goto literalDone;
    }
    if (availIn >= 8) {
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	FAST_BIT(probs + symbol, symbol);
	goto literalDone;
    }

literalBits:
    while (symbol < 0x100) {
	TREE_BIT(probs + symbol, symbol, STEP_LITERAL_RESUME);
    }
    goto literalDone;

matchedBits:
    while (symbol < 0x100) {
	matchBit = (matchByte >> 7) & 1;
	matchByte = (matchByte << 1) & 0xFF;
	TREE_BIT(probs + ((1 + matchBit) << 8) + symbol, symbol, STEP_MATCHED_RESUME);
    matchedBitDone:
	if (matchBit != (symbol & 1)) {
	    goto mismatchBits;
	}
    }
    goto literalDone;

mismatchBits:
    while (symbol < 0x100) {
	TREE_BIT(probs + symbol, symbol, STEP_MISMATCH_RESUME);
    }

literalDone:
    previousByte = symbol & 0xFF;
    isPreviousMatch = 0;

literalOut:
    mode = STEP_LITERAL_OUT;
    if (availOut == 0) {
	goto saveStateAndReturn;
    }

emitByte:
    totalOut++;
    *out++ = static_cast<LByte>(previousByte);
    availOut--;
    dictionary[dictionaryPos] = static_cast<LByte>(previousByte);
    if (++dictionaryPos == dictionarySize) {
	dictionaryPos = 0;
	dictionaryFull = 1;
    }
    goto packet;

    /* Lengths and bit trees. */

lengthDecode:
    DECODE_BIT(probs + LENGTH_CHOICE, STEP_AFTER_CHOICE);

afterChoice:
    if (bit == 0) {
	len = 0;
	probs += LENGTH_LOW + (posState << 3);
	treeBits = 3;
	goto lengthTree;
    }
    DECODE_BIT(probs + LENGTH_CHOICE2, STEP_AFTER_CHOICE2);

afterChoice2:
    if (bit == 0) {
	len = 8;
	probs += LENGTH_MID + (posState << 3);
	treeBits = 3;
    } else {
	len = 16;
	probs += LENGTH_HIGH;
	treeBits = 8;
    }

lengthTree:
    s.last3 = STEP_LENGTH_DONE;
    if (availIn < 8) {
	goto bitTree;
    }
    mi = 1;
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    if (treeBits == 8) {
	FAST_BIT(probs + mi, mi);
	FAST_BIT(probs + mi, mi);
	FAST_BIT(probs + mi, mi);
	FAST_BIT(probs + mi, mi);
	FAST_BIT(probs + mi, mi);
    }
    symbol = mi - (1u << treeBits);
    goto lengthDone;

bitTree:
    mi = 1;
    counter = treeBits;

bitTreeBits:
    while (counter > 0) {
	counter--;
	TREE_BIT(probs + mi, mi, STEP_TREE_RESUME);
    }
    symbol = mi - (1u << treeBits);
    if (s.last3 == STEP_LENGTH_DONE) {
	goto lengthDone;
    }
    if (s.last3 == STEP_SLOT_DONE) {
	goto slotDone;
    }
    goto fail;

lengthDone:
    len += static_cast<int>(symbol);
    if (s.last2 == STEP_REP_LENGTH_DONE) {
	goto repLengthDone;
    }
    if (s.last2 == STEP_MATCH_LENGTH_DONE) {
	goto matchLengthDone;
    }
    goto fail;

repLengthDone:
    state = state < 7 ? 8 : 11;
    goto copyStart;

matchLengthDone:
    probs = allProbs + PROB_POS_SLOT
	    + ((len < 3 ? static_cast<uint32_t>(len) : 3u) << POSITION_SLOT_BITS);
    treeBits = POSITION_SLOT_BITS;
    s.last3 = STEP_SLOT_DONE;
    if (availIn < POSITION_SLOT_BITS) {
	goto bitTree;
    }
    mi = 1;
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    FAST_BIT(probs + mi, mi);
    symbol = mi - (1u << POSITION_SLOT_BITS);
    goto slotDone;

    /*
     * Distances. rep0 (already saved in rep1) accumulates the distance
     * value, which becomes distance + 1 at the end.
     */

slotDone:
    if (symbol < 4) {
	rep0 = symbol;
	goto distanceDone;
    }
    {
	uint32_t numDirectBits = (symbol >> 1) - 1;
	rep0 = 2 | (symbol & 1);
	if (symbol < FIRST_DIRECT_SLOT) {
	    rep0 <<= numDirectBits;
	    probs = allProbs + PROB_SPECIAL_POS + rep0 - symbol - 1;
	    treeBits = numDirectBits;
	    goto reverseTree;
	}
	counter = numDirectBits - ALIGN_BITS;
    }

directBits:
    while (counter > 0) {
	counter--;
	range >>= 1;
	{
	    /* All ones when code >= range, without a branch. */
	    uint32_t mask = 0u - (((code - range) >> 31) ^ 1);
	    code -= range & mask;
	    rep0 = (rep0 << 1) | (mask & 1);
	}
	if (range < RANGE_TOP) {
	    if (availIn == 0) {
		mode = STEP_DIRECT_RESUME;
		goto saveStateAndReturn;
	    }
	    range <<= 8;
	    code = (code << 8) | *in++;
	    availIn--;
	}
    }
    rep0 <<= ALIGN_BITS;
    probs = allProbs + PROB_ALIGN;
    treeBits = ALIGN_BITS;

reverseTree:
    mi = 1;
    counter = 0;
    if (availIn >= treeBits) {
	for (; counter < treeBits; counter++) {
	    FAST_BIT(probs + mi, mi);
	    rep0 |= (mi & 1) << counter;
	}
	goto distanceDone;
    }

    while (counter < treeBits) {
	TREE_BIT(probs + mi, mi, STEP_REVERSE_RESUME);
    reverseBitDone:
	rep0 |= (mi & 1) << counter;
	counter++;
    }

distanceDone:
    rep0++;
    if (rep0 == 0) {
	/* The end marker: what came before it is all delivered. */
	len = -1;
	goto saveStateAndReturn;
    }

copyStart:
    if (rep0 > (dictionaryFull ? dictionarySize : dictionaryPos)) {
	goto fail;
    }
    len += 2;
    totalOut += static_cast<uint32_t>(len);

copy:
    mode = STEP_COPY;
    if (availOut == 0) {
	goto saveStateAndReturn;
    }
    {
	uint32_t count = static_cast<uint32_t>(len) < availOut
		? static_cast<uint32_t>(len) : availOut;
	uint32_t from = dictionaryPos >= rep0
		? dictionaryPos - rep0 : dictionaryPos - rep0 + dictionarySize;
	len -= static_cast<int>(count);
	availOut -= count;
	while (count > 0) {
	    /* Runs that reach neither end of the ring, copied in bulk. */
	    uint32_t run = count;
	    if (run > dictionarySize - from) {
		run = dictionarySize - from;
	    }
	    if (run > dictionarySize - dictionaryPos) {
		run = dictionarySize - dictionaryPos;
	    }
	    LByte *src = dictionary + from;
	    LByte *dst = dictionary + dictionaryPos;
	    uint32_t i = 0;
	    uint32_t apart = src < dst ? static_cast<uint32_t>(dst - src)
		    : static_cast<uint32_t>(src - dst);
	    if (apart >= 8) {
		/*
		 * Eight bytes at a time: a chunk never reads bytes this
		 * copy has yet to write.
		 */
		for (; i + 8 <= run; i += 8) {
		    uint64_t chunk;
		    memcpy(&chunk, src + i, 8);
		    memcpy(dst + i, &chunk, 8);
		    memcpy(out + i, &chunk, 8);
		}
	    }
	    /* The tail, or a pattern repeating at a distance below 8. */
	    for (; i < run; i++) {
		LByte value = src[i];
		dst[i] = value;
		out[i] = value;
	    }
	    out += run;
	    count -= run;
	    from += run;
	    if (from == dictionarySize) {
		from = 0;
	    }
	    dictionaryPos += run;
	    if (dictionaryPos == dictionarySize) {
		dictionaryPos = 0;
		dictionaryFull = 1;
	    }
	}
	previousByte = out[-1];
    }
    if (len > 0) {
	goto saveStateAndReturn;
    }
    goto packet;

singleBit:
    /* A record stopped in the generic bit step: decode at `prob`, go on at `last`. */
    if (prob == nullptr) {
	goto fail;
    }
    DECODE_BIT(prob, last);
    mode = last;
    if (mode == STEP_BIT || mode == STEP_BIT_RESUME) {
	goto fail;
    }
    goto dispatch;

saveStateAndReturn:
    s.mode = mode;
    s.last = last;
    s.range = range;
    s.code = code;
    s.next_in = in;
    s.avail_in = availIn;
    s.next_out = out;
    s.avail_out = availOut;
    s.totalOut = totalOut;
    s.dictionary = dictionary;
    s.dictionarySize = dictionarySize;
    s.dictionaryPos = dictionaryPos;
    s.dictionaryFull = dictionaryFull;
    s.probs = probs;
    s.prob = prob;
    s.state = static_cast<int>(state);
    s.rep0 = rep0;
    s.rep1 = rep1;
    s.rep2 = rep2;
    s.rep3 = rep3;
    s.posState = static_cast<int>(posState);
    s.posStateMask = posStateMask;
    s.literalPosMask = literalPosMask;
    s.lc = static_cast<int>(lc);
    s.previousByte = static_cast<LByte>(previousByte);
    s.matchByte = static_cast<LByte>(matchByte);
    s.isPreviousMatch = static_cast<int>(isPreviousMatch);
    s.len = len;
    s.mi = static_cast<int>(mi);
    s.bit = static_cast<int>(bit);
    s.matchBit = static_cast<int>(matchBit);
    s.counter = static_cast<int>(counter);
    s.symbol = static_cast<int>(symbol);
    s.treeBits = static_cast<int>(treeBits);
    if (strm->dynamicData != s.dynamicData) {
	free(strm->dynamicData);
    }
    if (strm->dictionary != s.dictionary) {
	free(strm->dictionary);
    }
    *strm = s;
    return 0;

fail:
    if (s.dynamicData != strm->dynamicData) {
	free(s.dynamicData);
    }
    if (s.dictionary != strm->dictionary) {
	free(s.dictionary);
    }
    return -1;
}
