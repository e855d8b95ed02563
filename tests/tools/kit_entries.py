#!/usr/bin/env python3
"""Reads a kit's CRAP archive on its own, for cross-checks of larkwrap.

usage: kit_entries.py KIT [--password PW] [--extract DIR]

Prints one JSON object per entry (name, method, size, csize, mtime, core,
encrypted, offset) and, with --extract, writes each entry's decoded bytes
under DIR. Only the version 2 trailer layout, with the central header as
the last 256 bytes, is read: that is what larkwrap writes.
"""
import argparse
import json
import lzma
import os
import sys
import zlib

from rc4 import rc4
import sealed

RECORD = 256
FIELDS = {  # name: (offset, width)
    "magic": (0, 4), "method": (4, 2), "name": (6, 128), "size": (134, 12),
    "csize": (146, 12), "mtime": (158, 12), "corefile": (170, 1),
    "encrypted": (171, 1), "offset": (172, 12),
}
METHODS = {"0": "none", "Z": "zlib", "L": "lzma"}


def field(record, name):
    start, width = FIELDS[name]
    return record[start:start + width]


def number(raw):
    text = raw.split(b"\0")[0].decode("ascii").strip()
    return int(text, 0) if text else 0


def decode(method, stored, size):
    if method == "zlib":
        return zlib.decompressobj(-15).decompress(stored, size)
    if method == "lzma":
        props = stored[0]
        lc, rest = props % 9, props // 9
        lp, pb = rest % 5, rest // 5
        dict_size = int.from_bytes(stored[1:5], "little")
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "dict_size": dict_size,
            "lc": lc, "lp": lp, "pb": pb}])
        return decoder.decompress(stored[5:], size)
    return stored


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kit")
    parser.add_argument("--password")
    parser.add_argument("--extract")
    args = parser.parse_args()
    with open(args.kit, "rb") as f:
        data = f.read()
    central = data[-RECORD:]
    if central[:6] != b"CRAP02":
        sys.exit("no version 2 central header at the end")
    pos = int(central[6:18].split(b"\0")[0].decode("ascii").strip())
    key = None
    while data[pos:pos + 4] == b"FILE":
        record = data[pos:pos + RECORD]
        pos += RECORD
        entry = {
            "name": field(record, "name").split(b"\0")[0].decode("utf-8"),
            "method": METHODS.get(chr(field(record, "method")[0]), "none"),
            "size": number(field(record, "size")),
            "csize": number(field(record, "csize")),
            "mtime": number(field(record, "mtime")),
            "core": field(record, "corefile") == b"C",
            "encrypted": field(record, "encrypted") in (b"E", b"S"),
            "offset": number(field(record, "offset")),
        }
        print(json.dumps(entry))
        if args.extract:
            stored = data[entry["offset"]:entry["offset"] + entry["csize"]]
            if field(record, "encrypted") == b"S":
                if key is None:
                    key = sealed.derive(args.password.encode("utf-8"), central[82:146])
                    if key is None:
                        sys.exit("wrong password")
                stored = sealed.open_entry(key, record, stored)
            elif entry["encrypted"]:
                stored = rc4(args.password.encode("utf-8"), stored)
            content = decode(entry["method"], stored, entry["size"])
            target = os.path.join(args.extract, entry["name"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(content)
    if data[pos:pos + 4] != b"CRAP":
        sys.exit("bad central file record at %d" % pos)


if __name__ == "__main__":
    main()
