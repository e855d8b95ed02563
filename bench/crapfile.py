"""Builds CRAP archives for the benchmarks, independently of the runtime's
own writers, so the readers can be measured before (and apart from) them.

Layout written (version 2 trailer): prefix bytes, the stored bytes of every
entry, one 256-byte file record per entry, a 256-byte central header.
"""
import lzma
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import crapformat as cf  # noqa: E402

METHODS = cf.METHOD_FIELDS

# What the runtime's LZMA writer uses: lc 3, lp 0, pb 2, a 16 MiB dictionary.
LZMA_DICT_SIZE = 1 << 24
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2,
                 "dict_size": LZMA_DICT_SIZE, "preset": 6}]


def lzma_props():
    """The five properties bytes in front of every LZMA entry."""
    return bytes([(2 * 5 + 0) * 9 + 3]) + LZMA_DICT_SIZE.to_bytes(4, "little")


def compress(data, method):
    """The stored bytes of an entry holding DATA with METHOD."""
    if method == "none":
        return data
    if method == "zlib":
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 9)
        return c.compress(data) + c.flush()
    if method == "lzma":
        return lzma_props() + lzma_stream(data)
    raise ValueError("unknown method " + method)


def lzma_stream(data, preset=6):
    """The raw LZMA stream of DATA. The encoder's window is cut to the data's
    size, which saves it most of its set-up; the stream stays valid for the
    16 MiB window that the properties announce. FORMAT_RAW ends with an
    end-of-payload marker; the reader stops at the entry's size before it."""
    window = max(4096, min(LZMA_DICT_SIZE, len(data)))
    filters = [dict(LZMA_FILTERS[0], preset=preset, dict_size=window)]
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)


def file_record(name, method, size, csize, mtime, offset):
    return cf.file_record(name, method, size, csize, mtime, offset)


def central_header(first_record):
    return cf.central_header(first_record)


class Writer:
    """Streams a CRAP archive to PATH: the prefix, then each entry as added,
    then the records and the central header at close()."""

    def __init__(self, path, prefix=b""):
        self.out = open(path, "wb")
        self.out.write(prefix)
        self.records = []

    def add(self, name, data, method="none", mtime=1700000000, stored=None):
        """Adds DATA under NAME; STORED, when given, are the already
        compressed bytes of DATA for METHOD."""
        if stored is None:
            stored = compress(data, method)
        offset = self.out.tell()
        self.out.write(stored)
        self.records.append(file_record(name, method, len(data), len(stored),
                                        mtime, offset))

    def close(self):
        first = self.out.tell()
        self.out.write(b"".join(self.records))
        self.out.write(central_header(first))
        self.out.close()


def build(path, entries, prefix=b""):
    """Writes an archive of ENTRIES, a list of (name, data, method)."""
    w = Writer(path, prefix)
    for name, data, method in entries:
        w.add(name, data, method)
    w.close()
