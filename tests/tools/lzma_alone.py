#!/usr/bin/env python3
"""LZMA streams in the layout of CRAP entries, made and read by Python's lzma.

  lzma_alone.py compress IN OUT [IN OUT ...]
      LZMA1 (lc 3, lp 0, pb 2) with an end marker: the 5 property bytes
      followed directly by the range-coded data (the 8-byte size field of
      the .lzma container is dropped).
  lzma_alone.py decompress IN OUT
      The reverse: puts an "unknown size" field back and decodes up to the
      end marker.
"""
import lzma
import sys

FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 6, "lc": 3, "lp": 0, "pb": 2}]
PROPERTIES_SIZE = 5
UNKNOWN_SIZE = b"\xff" * 8


def compress(data):
    alone = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=FILTERS)
    return alone[:PROPERTIES_SIZE] + alone[PROPERTIES_SIZE + 8:]


def decompress(stream):
    alone = stream[:PROPERTIES_SIZE] + UNKNOWN_SIZE + stream[PROPERTIES_SIZE:]
    return lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(alone)


def main(argv):
    if len(argv) < 3 or (len(argv) - 1) % 2 != 0 or argv[0] not in ("compress", "decompress"):
        sys.exit(__doc__)
    convert = compress if argv[0] == "compress" else decompress
    for source, target in zip(argv[1::2], argv[2::2]):
        with open(source, "rb") as f:
            data = f.read()
        with open(target, "wb") as f:
            f.write(convert(data))


if __name__ == "__main__":
    main(sys.argv[1:])
