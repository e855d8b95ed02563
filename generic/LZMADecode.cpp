/*
 * LZMADecode.cpp --
 *
 *	Resumable LZMA decoder.
 */
#include "LZMADecode.h"

#include <cstring>

extern "C" void lzmaInit(lzma_stream *strm) { memset(strm, 0, sizeof(*strm)); }
extern "C" int lzmaDecode(lzma_stream *) { return -1; }
extern "C" void lzmaEnd(lzma_stream *) {}
