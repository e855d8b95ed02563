#!/usr/bin/env python3
"""Read a CRAP archive the way the format describes, for checking mkcrap.py.

Usage:
    crapdump.py ARCHIVE [--password PW] [--extract DIR]

Prints one Tcl list per entry: name NAME method M size N csize N mtime N
flags XY offset POS sha1 HEX (the SHA-1 of the decoded bytes, or "error"
when they cannot be decoded), after a first line: version V first POS
central POS. With --extract, writes each decoded entry below DIR.
Standard library only; shares no code with the runtime, and with mkcrap.py
only the format description crapformat.py.
"""

import hashlib
import lzma
import os
import sys
import zlib

import crapformat as cf
from rc4 import rc4


def decode(method, stored, size):
    """The entry's bytes; ValueError for a method the format does not know."""
    if method == "zlib":
        d = zlib.decompressobj(-15)
        out = d.decompress(stored, size)
    elif method == "lzma":
        props = stored[0]
        lc, lp, pb = props % 9, (props // 9) % 5, props // 45
        dict_size = int.from_bytes(stored[1:5], "little")
        d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb,
            "dict_size": dict_size}])
        out = d.decompress(stored[5:], size)
    elif method == "none":
        out = stored[:size]
    else:
        raise ValueError("unknown method " + method)
    if len(out) != size:
        raise ValueError("short entry")
    return out


def entries(data, password):
    found = cf.find_central(data)
    if found is None:
        return None, []
    header, central_pos, first = found
    version = cf.field(header, cf.CENTRAL_FIELDS, "version")
    result = []
    for _, rec in cf.records(data, first, version[1:2] == b"2")[0]:
        name = rec["name"].decode("utf-8", "replace")
        size, csize, offset = rec["size"], rec["csize"], rec["offset"]
        stored = data[offset:offset + csize]
        if rec["encrypted_flag"] == b"E" and password:
            stored = rc4(password, stored)
        try:
            body = decode(rec["method_name"], stored, size)
            digest = hashlib.sha1(body).hexdigest()
        except (ValueError, zlib.error, lzma.LZMAError, IndexError):
            digest, body = "error", None
        result.append((name, rec, size, csize, rec["mtime"], offset, digest, body))
    return (version, central_pos, first), result


def main(argv):
    path, password, extract = argv[0], b"", None
    rest = argv[1:]
    while rest:
        opt, value = rest.pop(0), rest.pop(0)
        if opt == "--password":
            password = value.encode("latin-1")
        elif opt == "--extract":
            extract = value
    with open(path, "rb") as f:
        data = f.read()
    info, found = entries(data, password)
    if info is None:
        print("no central header")
        return 1
    version, central_pos, first = info
    print("version %s first %d central %d" % (version.decode("latin-1"), first, central_pos))
    for name, rec, size, csize, mtime, offset, digest, body in found:
        flags = "".join(chr(c) if c else "-" for c in rec["corefile"] + rec["encrypted_flag"])
        print("name {%s} method %s size %d csize %d mtime %d flags %s offset %d sha1 %s" % (
            name, rec["method"].decode("latin-1"), size, csize, mtime, flags, offset, digest))
        if extract and body is not None:
            target = os.path.join(extract, name)
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
