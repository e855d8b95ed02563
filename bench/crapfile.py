"""Builds CRAP archives for the benchmarks, independently of the runtime's
own writers, so the readers can be measured before (and apart from) them.

Layout written (version 2 trailer): prefix bytes, the stored bytes of every
entry, one 256-byte file record per entry, a 256-byte central header.
"""
import lzma
import zlib

RECORD_SIZE = 256

# File record fields: (offset, size).
F_MAGIC = (0, 4)
F_METHOD = (4, 2)
F_NAME = (6, 128)
F_SIZE = (134, 12)
F_CSIZE = (146, 12)
F_MTIME = (158, 12)
F_COREFILE = (170, 1)
F_ENCRYPTED = (171, 1)
F_OFFSET = (172, 12)

# Central header fields.
C_MAGIC = (0, 4)
C_VERSION = (4, 2)
C_OFFSET = (6, 12)

METHODS = {"none": b"00", "zlib": b"ZL", "lzma": b"LZ"}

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


def _put(record, field, value):
    offset, size = field
    if len(value) > size:
        raise ValueError("field at %d overflows: %r" % (offset, value))
    record[offset:offset + len(value)] = value


def _number(value):
    return str(value).encode() + b"\0"


def file_record(name, method, size, csize, mtime, offset):
    record = bytearray(RECORD_SIZE)
    _put(record, F_MAGIC, b"FILE")
    _put(record, F_METHOD, METHODS[method])
    _put(record, F_NAME, name.encode())
    _put(record, F_SIZE, _number(size))
    _put(record, F_CSIZE, _number(csize))
    _put(record, F_MTIME, _number(mtime))
    _put(record, F_OFFSET, _number(offset))
    return bytes(record)


def central_header(first_record):
    record = bytearray(RECORD_SIZE)
    _put(record, C_MAGIC, b"CRAP")
    _put(record, C_VERSION, b"02")
    _put(record, C_OFFSET, _number(first_record))
    return bytes(record)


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
