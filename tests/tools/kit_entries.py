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

import crapformat as cf
from rc4 import rc4
import sealed

RECORD = cf.RECORD_SIZE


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
    found, pos = cf.records(data, cf.parse_central(central)["offset"])
    key = None
    for rec_pos, rec in found:
        record = data[rec_pos:rec_pos + RECORD]
        entry = {"name": rec["name"].decode("utf-8"), "method": rec["method_name"]}
        for name in ("size", "csize", "mtime", "core", "encrypted", "offset"):
            entry[name] = rec[name]
        print(json.dumps(entry))
        if args.extract:
            stored = data[entry["offset"]:entry["offset"] + entry["csize"]]
            if rec["encrypted_flag"] == b"S":
                if key is None:
                    key = sealed.derive(args.password.encode("utf-8"),
                                        cf.field(central, cf.CENTRAL_FIELDS, "password"))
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
