/*
 * LZMADecode.h --
 *
 *	A resumable LZMA decoder with a zlib-like window interface: it
 *	consumes and produces what it can, then suspends with its whole
 *	position saved in the record.
 */
#ifndef LZMADECODE_H
#define LZMADECODE_H

#include <cstdint>

typedef unsigned char LByte;

typedef struct lzma_stream {
    int mode;			/* Step to run on the next entry (0-28); the
				 * steps and their transitions are listed
				 * once, in LZMADecode.cpp. */
    int last;			/* Step after a single-bit decode. */
    int last2;			/* Step after the length decoder. */
    int last3;			/* Step after a bit-tree decode. */
    uint32_t dynamicDataSize;	/* Bytes of the probability array. */
    uint32_t dictionarySize;	/* Bytes of the dictionary ring actually held. */
    LByte *next_in;		/* Next input byte; advanced by the decoder. */
    uint32_t avail_in;		/* Bytes available at next_in. */
    LByte *next_out;		/* Where the next output byte goes. */
    uint32_t avail_out;		/* Room left at next_out. */
    uint32_t totalOut;		/* Bytes produced so far (a match counts at once). */
    LByte previousByte;		/* Last byte produced. */
    LByte matchByte;		/* Byte at distance rep0, shifted per matched-literal step. */
    uint16_t *probs;		/* Probability group in use. */
    uint16_t *prob;		/* Probability of the pending single-bit decode. */
    int mi;			/* Bit-tree node index. */
    int posState;		/* totalOut & posStateMask of the packet. */
    int counter;		/* Loop position: header bytes read, bits left in a
				 * bit tree or the direct bits, bit index of a
				 * reverse bit tree. */
    int symbol;			/* Value built bit by bit: the dictionary size,
				 * a literal (1-511), a tree's result, distance bits. */
    int treeBits;		/* Width in bits of the bit tree being decoded. */
    int bit;			/* Result of the pending single-bit decode. */
    int matchBit;		/* Bit of matchByte a matched literal compares. */
    int lc;			/* Literal context bits. */
    int state;			/* LZMA state, 0-11. */
    int isPreviousMatch;	/* 1 after a match, 0 after a literal. */
    int len;			/* Match length being decoded or copied; -1 at the end marker. */
    uint32_t rep0, rep1, rep2, rep3; /* Recent distances, each distance + 1. */
    uint32_t posStateMask;	/* (1 << pb) - 1 */
    uint32_t literalPosMask;	/* (1 << lp) - 1 */
    uint32_t dictionaryPos;	/* Next write position in the ring. */
    uint32_t range, code;	/* Range decoder registers. */
    LByte *dictionary;		/* Ring of dictionarySize bytes and a few
				 * of slack (malloc). */
    LByte *dynamicData;		/* Probability array (malloc). */
    /*
     * Upper bound on the ring, set by the caller after lzmaInit; 0 means
     * none. No distance reaches further back than the bytes produced, so a
     * caller that knows the uncompressed size caps the ring at it instead
     * of paying for the dictionary size the header declares.
     */
    uint32_t dictionaryCap;
    /*
     * 1 once the ring has been filled: every distance up to dictionarySize
     * is then history, even after the 32-bit totalOut has wrapped.
     */
    uint32_t dictionaryFull;
    /*
     * Set by the caller after lzmaInit: 1 suspends before the next packet
     * once the output window is full. A caller that asks for exactly the
     * bytes it knows the stream holds then never decodes what follows them
     * (no end marker, trailing bytes), which may read as an error.
     */
    int stopWhenFull;
} lzma_stream;

#define LZMA_DICTIONARY_FLOOR 4096	/* Smallest ring ever allocated. */

extern "C" {
/* Clears the record (windows too) and sets the initial registers; allocates nothing. */
void lzmaInit(lzma_stream *strm);
/*
 * 0 suspended, 1 end marker passed earlier, -1 error: the record is as it
 * was before the call, and buffers the failing call allocated are freed.
 */
int lzmaDecode(lzma_stream *strm);
/* Releases the dictionary and probabilities; lzmaInit before reuse. */
void lzmaEnd(lzma_stream *strm);
}

#endif /* LZMADECODE_H */
