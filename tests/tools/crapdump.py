#!/usr/bin/env python3
"""Read a CRAP archive the way the format describes, for checking mkcrap.py.

Usage:
    crapdump.py ARCHIVE [--password PW] [--extract DIR]

Prints one Tcl list per entry: name NAME method M size N csize N mtime N
flags XY offset POS sha1 HEX (the SHA-1 of the decoded bytes, or "error"
when they cannot be decoded), after a first line: version V first POS
central POS. With --extract, writes each decoded entry below DIR.
Standard library only; shares no code with mkcrap.py or the runtime.
"""

import hashlib
import lzma
import os
import re
import sys
import zlib

from rc4 import rc4

WINDOW = 16384


def tcl_integer(text):
    """Tcl 8.6's integer reading of a NUL-ended field, or None."""
    text = text.split(b"\0", 1)[0].decode("latin-1").strip()
    m = re.fullmatch(r"([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)", text)
    if not m:
        return None
    sign, digits = m.groups()
    if digits[:2] in ("0x", "0X"):
        value = int(digits[2:], 16)
    elif digits.startswith("0") and len(digits) > 1:
        value = int(digits[1:], 8)
    else:
        value = int(digits)
    return -value if sign == "-" else value


def strtoull(field):
    """The C library's strtoull with base 0, over one record field."""
    text = field.split(b"\0", 1)[0].decode("latin-1").lstrip()
    sign = 1
    if text[:1] in ("+", "-"):
        sign = -1 if text[0] == "-" else 1
        text = text[1:]
    if text[:2].lower() == "0x" and re.match(r"0[xX][0-9a-fA-F]", text):
        digits, base = re.match(r"[0-9a-fA-F]*", text[2:]).group(), 16
    elif text.startswith("0"):
        digits, base = re.match(r"[0-7]*", text).group(), 8
    else:
        digits, base = re.match(r"[0-9]*", text).group(), 10
    value = int(digits, base) if digits else 0
    return (sign * value) % (1 << 64)


def find_central(data):
    """Returns (header bytes, its position, first record position) or None."""
    if data[:4] == b"CRAP" and len(data) >= 256:
        header, pos, candidate = data[:256], 0, 256
    else:
        if len(data) >= 256 and data[-256:-252] == b"CRAP":
            pos = len(data) - 256
        else:
            start = max(0, len(data) - WINDOW)
            i = data.find(b"CRAP02", start)
            if i < 0 or i + 256 > len(data):
                return None
            pos = i
        header = data[pos:pos + 256]
        candidate = tcl_integer(header[6:18])
        if candidate is None:
            candidate = pos
    if data[candidate:candidate + 4] != b"FILE":
        candidate = 0
    return header, pos, candidate


def decode(method, stored, size):
    if method == "Z":
        d = zlib.decompressobj(-15)
        out = d.decompress(stored, size)
    elif method == "L":
        props = stored[0]
        lc, lp, pb = props % 9, (props // 9) % 5, props // 45
        dict_size = int.from_bytes(stored[1:5], "little")
        d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb,
            "dict_size": dict_size}])
        out = d.decompress(stored[5:], size)
    else:
        out = stored[:size]
    if len(out) != size:
        raise ValueError("short entry")
    return out


def entries(data, password):
    found = find_central(data)
    if found is None:
        return None, []
    header, central_pos, pos = found
    version = header[4:6]
    result = []
    while pos + 256 <= len(data) and data[pos:pos + 4] == b"FILE":
        rec = data[pos:pos + 256]
        pos += 256
        name = rec[6:134].split(b"\0", 1)[0].decode("utf-8", "replace")
        size, csize = strtoull(rec[134:146]), strtoull(rec[146:158])
        mtime = strtoull(rec[158:170]) & 0xFFFFFFFF
        if mtime >= 1 << 31:
            mtime -= 1 << 32
        if version[1:2] == b"2":
            offset = strtoull(rec[172:184])
        else:
            offset = pos
            pos += csize
        stored = data[offset:offset + csize]
        if rec[171:172] == b"E" and password:
            stored = rc4(password, stored)
        try:
            body = decode(chr(rec[4]), stored, size)
            digest = hashlib.sha1(body).hexdigest()
        except (ValueError, zlib.error, lzma.LZMAError, IndexError):
            digest, body = "error", None
        result.append((name, rec, size, csize, mtime, offset, digest, body))
    return (version, central_pos, found[2]), result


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
        flags = "".join(chr(c) if c else "-" for c in rec[170:172])
        print("name {%s} method %s size %d csize %d mtime %d flags %s offset %d sha1 %s" % (
            name, rec[4:6].decode("latin-1"), size, csize, mtime, flags, offset, digest))
        if extract and body is not None:
            target = os.path.join(extract, name)
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
