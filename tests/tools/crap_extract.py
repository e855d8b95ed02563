#!/usr/bin/env python3
"""Independent reader of version 2 CRAP archives, for the writer tests.

usage: crap_extract.py ARCHIVE OUTDIR [PASSWORD]

Writes every entry, decrypted (when marked and a password is given) and
decompressed, to OUTDIR/<name>, and prints one Tcl list per entry:
  name method size csize mtime corefile encrypted offset rawprefixhex
Exits 1 with a message on any inconsistency.
"""
import lzma
import os
import re
import sys
import zlib

import crapformat as cf
from rc4 import rc4

RECORD = cf.RECORD_SIZE


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def number(raw):
    """A number field as the writer must fill it: decimal, then a NUL."""
    if raw[-1:] != b"\0":
        fail("number field without terminator")
    if not re.fullmatch(rb"-?(0|[1-9][0-9]*)", cf.text(raw)):
        fail("number field %r is not plain decimal" % raw)
    return cf.signed(cf.number(raw))


def find_central(blob):
    if len(blob) >= RECORD and blob[-RECORD:-RECORD + 4] == b"CRAP":
        return len(blob) - RECORD
    window_start = max(0, len(blob) - cf.WINDOW_SIZE)
    pos = blob.find(b"CRAP02", window_start)
    if pos < 0:
        fail("no central header")
    return pos


def tcl_word(text):
    return "{" + text + "}"


def main():
    archive, outdir = sys.argv[1], sys.argv[2]
    password = sys.argv[3].encode("latin-1") if len(sys.argv) > 3 else None
    blob = open(archive, "rb").read()
    central = find_central(blob)
    header = blob[central:central + RECORD]
    if cf.field(header, cf.CENTRAL_FIELDS, "version") != b"02":
        fail("not a version 2 header")
    pos = cf.parse_central(header)["offset"]
    while True:
        rec = blob[pos:pos + RECORD]
        if len(rec) < RECORD:
            fail("record list cut short")
        if rec[:4] == b"CRAP":
            break
        if rec[:4] != b"FILE":
            fail("bad record at %d" % pos)
        fields = {key: cf.field(rec, cf.FILE_FIELDS, key) for key in cf.FILE_FIELDS}
        code = fields["method"].decode("latin-1")
        method = cf.method_name(fields["method"])
        name = cf.text(fields["name"]).decode("utf-8")
        size, csize, mtime, offset = (number(fields[key]) for key in cf.NUMBER_FIELDS)
        core, enc = fields["corefile"], fields["encrypted"]
        if any(fields["junk"]):
            fail("junk not zero")
        stored = blob[offset:offset + csize]
        if len(stored) != csize:
            fail("entry %s runs past the end" % name)
        raw = stored
        if enc == b"E" and password is not None:
            raw = rc4(password, stored)
        if enc == b"E" and password is None:
            data = None
        elif method == "none":
            data = raw
        elif method == "zlib":
            d = zlib.decompressobj(-15)
            data = d.decompress(raw) + d.flush()
            if not d.eof:
                fail("deflate stream of %s does not end" % name)
        elif method == "lzma":
            if raw[:5] != b"\x5d\x00\x00\x00\x01":
                fail("unexpected LZMA properties %s" % raw[:5].hex())
            f = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2,
                  "dict_size": 16 << 20}]
            d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=f)
            data = d.decompress(raw[5:], max_length=size)
        else:
            fail("unknown method %r" % method)
        if data is not None:
            if len(data) != size:
                fail("entry %s decodes to %d bytes, not %d" % (name, len(data), size))
            target = os.path.join(outdir, name)
            os.makedirs(os.path.dirname(target) or outdir, exist_ok=True)
            with open(target, "wb") as out:
                out.write(data)
        print(" ".join([tcl_word(name), code, str(size), str(csize), str(mtime),
                        core.hex(), enc.hex(), str(offset), raw[:5].hex()]))
        pos += RECORD


if __name__ == "__main__":
    main()
