#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: small, valid inputs of each
layout and method, from which the fuzzer derives damaged ones.

    mkseeds.py OUTDIR      -> OUTDIR/<target>/<seed>

Only the standard library: zlib and lzma compress, RC4 is a few lines.
"""
import argparse
import gzip
import io
import lzma
import os
import random
import shutil
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import crapformat as cf  # noqa: E402
from rc4 import rc4  # noqa: E402

PASSWORD = b"secret"


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def lzma_props_stream(data, lc=3, lp=0, pb=2, dict_size=1 << 16):
    """5 properties bytes and the range-coded stream, no size field."""
    alone = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
    return alone[:5] + alone[13:]


def stored_bytes(method, data, encrypted):
    body = {"none": lambda d: d, "zlib": deflate_raw, "lzma": lzma_props_stream}[method](data)
    return rc4(PASSWORD, body) if encrypted else body


def file_record(name, method, size, csize, offset, encrypted, mtime=1700000000, core=False):
    return cf.file_record(name, method, size, csize, mtime, offset, core, encrypted)


def central_header(version, offset):
    return cf.central_header(offset, version, b"checksum", b"password-check")


# (name, method, data, encrypted)
ENTRIES = [
    (b"boot.tcl", "none", b"set ::larkspur::wrapped 1\n", False),
    (b"lib/tcl/init.tcl", "zlib", b"# init\n" + b"proc a {} {return 1}\n" * 20, False),
    (b"splash.tcl", "none", b"puts splash\n", False),
    (b"main.tcl", "lzma", b"puts [info patchlevel]\n" * 10, False),
    (b"data/secret.txt", "none", b"stored and encrypted " * 8, True),
    (b"data/z.bin", "zlib", bytes(range(256)) * 3, True),
    (b"data/l.bin", "lzma", b"abcabcabd" * 40, True),
    (b"empty", "none", b"", False),
    (b"a/b/c/deep.txt", "zlib", b"deep\n", False),
]


def archive(layout, entries, prefix=b"", suffix=b""):
    version = b"01" if layout == "v1" else b"02"
    parts = []
    for name, method, data, enc in entries:
        body = stored_bytes(method, data, enc)
        parts.append(((lambda pos, n=name, m=method, d=data, b=body, e=enc:
                       file_record(n, m, len(d), len(b), pos, e)), body))
    out, _, _ = cf.assemble(layout, parts, prefix, lambda first: central_header(version, first))
    return bytes(out + suffix)


def crap_archives():
    exe = b"\x7fELF" + bytes(300)
    return {
        "v2-all": archive("v2", ENTRIES),
        "v2-exe-prefix": archive("v2", ENTRIES[:4], prefix=exe),
        "v2-signature": archive("v2", ENTRIES[:2], suffix=b"SIG" * 100),
        "v2-empty": archive("v2", []),
        "v2-encrypted": archive("v2", [e for e in ENTRIES if e[3]]),
        "v1": archive("v1", ENTRIES[:5]),
        # Records after the header, a second "CRAP" record, then the data.
        "header-first": archive("first-split", ENTRIES[:3]),
        "v2-two-splash": archive("v2", [ENTRIES[2], ENTRIES[0], ENTRIES[2], ENTRIES[1]]),
        "v2-duplicates": archive("v2", [ENTRIES[0], (b"boot.tcl", "zlib", b"again", False),
                                        (b"boot.tcl/x", "none", b"under a file", False)]),
    }


def lzma_inputs():
    """Target lzma_decode: 2 bytes of split points, then properties and stream."""
    texts = [b"", b"a", b"hello hello hello hello\n" * 30, bytes(range(256)) * 4,
             bytes(random.Random(1).randrange(256) for _ in range(300))]
    seeds = {}
    for i, text in enumerate(texts):
        for lc, lp, pb in ((3, 0, 2), (0, 2, 0), (0, 4, 4), (4, 0, 0)):
            seeds["lzma-%d-%d%d%d" % (i, lc, lp, pb)] = bytes([7, 13]) + \
                lzma_props_stream(text, lc, lp, pb, 4096)
    return seeds


def zip_archives():
    seeds = {}
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            z.writestr("boot.tcl", "set ::x 1\n" * 5)
            z.writestr("dir/", "")
            z.writestr("dir/a.txt", "abc" * 50)
            z.writestr("empty", "")
        seeds["zip-" + name] = buf.getvalue()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.comment = b"a comment"
        z.writestr("x", "y")
    seeds["zip-comment"] = b"prefix bytes " * 10 + buf.getvalue()
    return seeds


def zlib_inputs():
    text = b"The quick brown fox jumps over the lazy dog\n" * 20
    return {
        "zlib": b"\x00" + zlib.compress(text),
        "raw": b"\x01" + deflate_raw(text),
        "gzip": b"\x02" + gzip.compress(text, mtime=0),
        "zlib-empty": b"\x00" + zlib.compress(b""),
        "gzip-name": b"\x02" + gzip_with_name(text),
    }


def gzip_with_name(text):
    buf = io.BytesIO()
    with gzip.GzipFile("name.txt", "wb", fileobj=buf, mtime=1) as g:
        g.write(text)
    return buf.getvalue()


def write(outdir, target, seeds):
    folder = os.path.join(outdir, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def sealed_inputs():
    """Each change once, over entries of 0, 1, one chunk and several chunks:
    change, position (4 bytes), read step, length / 4 (2 bytes), text."""
    text = b"sealed entries are read a chunk at a time. "
    seeds = {}
    for change in range(6):
        for length in (0, 1, 65536, 150001):
            for position in (0, 65551, 100000):
                header = bytes([change]) + position.to_bytes(4, "little") + bytes([7]) \
                    + (length // 4).to_bytes(2, "little")
                seeds["c%d-l%d-p%d" % (change, length, position)] = header + text
    return seeds


def main():
    parser = argparse.ArgumentParser(description="Writes the seed corpus of every fuzz target.")
    parser.add_argument("outdir", help="folder that receives OUTDIR/<target>/<seed>")
    outdir = parser.parse_args().outdir
    archives = crap_archives()
    write(outdir, "crap_reader", archives)
    mount = {}
    for name, data in archives.items():
        for options in (0x00, 0x01, 0x17, 0x2f):
            mount["%s-%02x" % (name, options)] = bytes([options]) + data
    write(outdir, "crapvfs_mount", mount)
    write(outdir, "miniarc_crap", {n: bytes([o]) + d for n, d in archives.items()
                                   for o in (0, 1)})
    write(outdir, "lzma_decode", lzma_inputs())
    write(outdir, "zvfs_mount", {"%s-%02x" % (n, o): bytes([o]) + d
                                 for n, d in zip_archives().items() for o in (0, 0x1e)})
    write(outdir, "zlib_inflate", zlib_inputs())
    write(outdir, "sealed_entry", sealed_inputs())


if __name__ == "__main__":
    main()
