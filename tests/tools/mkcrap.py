#!/usr/bin/env python3
"""Build CRAP archives, sound or deliberately damaged, for the tests.

Written from the format description alone with the standard library; it
shares no code with the runtime, so the runtime's reader is checked against
an independent writer.

Usage:
    mkcrap.py OUT [OPTIONS] ENTRY...

ENTRY is NAME=SOURCE[,MODIFIER...]:
    SOURCE      a file to copy, "@TEXT" for the UTF-8 bytes of TEXT, or
                "%N" for N bytes of a fixed pseudo-random text (the same
                bytes every run: line i, from 0, is "line <i> <i*i%9973>\\n",
                repeated until N bytes, cut at N), or "^N" for N zero
                bytes but for a 16-byte marker at every multiple P of
                256 MiB below N, "<P in 15 digits>\\n" (cut at N), that the
                archive holds as a hole: entries of gigabytes cost neither
                memory nor disk (stored, not encrypted, layout v2 only)
    MODIFIERS   (trailing comma-separated words that are recognised as
                such; anything else belongs to SOURCE, so inline text may
                hold commas)
      method=none|zlib|lzma   how the bytes are stored (default none)
      level=N                 deflate level for zlib (default 6)
      encrypt                 RC4-encrypt the stored bytes with --password
                              and set the "E" flag
      core                    set the core-file flag "C"
      mtime=N                 modification time, written as given
                              (default 1000000000)
      size=TEXT csize=TEXT offset=TEXT
                              raw text of the record's size, csize and
                              offset fields, instead of the true numbers
                              (sizes or offsets past the end, hex, ...)
      magic=TEXT              raw text of the record's magic (default FILE)
      methodfield=TEXT        raw text of the record's method field
      flags=TEXT              raw text of the corefile+encrypted bytes
                              (2 characters); the data is not encrypted
                              unless "encrypt" is given too

OPTIONS:
    --layout v2|v1|first    v2 (default): [prefix] stored bytes of every
                            entry, file records, central header, trailing
                            bytes. v1: [prefix] each record followed by its
                            stored bytes, central header. first: central
                            header at 0, records from 256, closed by a copy
                            of the central header; with a version field
                            whose second character is "2" the stored bytes
                            follow that closing header and are found by the
                            records' offsets, else each record is followed
                            by its stored bytes.
    --prefix FILE|@TEXT     bytes before the archive (a copy of the runtime
                            makes a kit); not allowed with --layout first
    --trailing N            N bytes (".") after the central header
    --password PW           key of the "encrypt" entries (latin-1 bytes)
    --chksum TEXT           text of the central chksum field
    --password-field TEXT   text of the central password field
    --version XX            text of the central version field (default 02
                            for v2 and first, 01 for v1)
    --offset-field TEXT     text of the central offset field; "{d}", "{o}"
                            and "{x}" are replaced by the first record's
                            position in decimal, octal and hexadecimal
    --bad-magic             write "CRAQ" instead of "CRAP" in the central
                            header(s)
    --no-central            leave out the central header (and the closing
                            one of --layout first)
    --lzma-dict N           dictionary size of lzma entries (default 16 MiB)
    --truncate N            cut the finished file to N bytes (N < 0: drop
                            -N bytes from the end)
    --flip POS              XOR the byte at POS with 0xFF (POS < 0 counts
                            from the end); may be repeated
    --map FILE              write one Tcl list per entry to FILE:
                            name NAME record POS data POS size N csize N,
                            and a last line: central POS first POS

Raw field texts (--version, --offset-field, size=, ...) accept Python
backslash escapes such as \\x00. Numbers are written in decimal and padded
with NULs. Nothing is printed on success; errors go to stderr with exit 2.
"""

import lzma
import sys
import zlib

import crapformat as cf
from crapformat import METHOD_FIELDS, RECORD_SIZE
from rc4 import rc4

DEFAULT_MTIME = 1000000000


class UsageError(Exception):
    pass


class Sparse:
    """The "^N" source: its size and markers; written as a hole."""
    STEP = 1 << 28

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size

    def markers(self):
        for pos in range(0, self.size, self.STEP):
            yield pos, (b"%015d\n" % pos)[:self.size - pos]


def pattern_bytes(count):
    """The %N source: readable lines, the same on every run."""
    parts, total, i = [], 0, 0
    while total < count:
        line = b"line %d %d\n" % (i, i * i % 9973)
        parts.append(line)
        total += len(line)
        i += 1
    return b"".join(parts)[:count]


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1")


def put(record, fields, name, value, what):
    try:
        cf.put(record, fields, name, value)
    except ValueError:
        raise UsageError("%s does not fit in %d bytes: %r" % (what, fields[name][1], value))


class Entry:
    MODIFIERS = ("method", "level", "encrypt", "core", "mtime", "size", "csize",
                 "offset", "magic", "methodfield", "flags")

    def __init__(self, entryText):
        if "=" not in entryText:
            raise UsageError("entry without '=': %r" % entryText)
        self.name, rest = entryText.split("=", 1)
        self.method, self.level, self.encrypt, self.core = "none", 6, False, False
        self.mtime = b"%d" % DEFAULT_MTIME
        self.raw = {}
        pieces = rest.split(",")
        while len(pieces) > 1 and pieces[-1].split("=", 1)[0] in self.MODIFIERS:
            self.modifier(pieces.pop())
        self.data = self.load(",".join(pieces))

    def modifier(self, word):
        key, _, value = word.partition("=")
        if key == "method":
            if value not in METHOD_FIELDS:
                raise UsageError("unknown method %r" % value)
            self.method = value
        elif key == "level":
            self.level = int(value)
        elif key == "encrypt":
            self.encrypt = True
        elif key == "core":
            self.core = True
        elif key == "mtime":
            self.mtime = unescape(value)
        else:
            self.raw[key] = unescape(value)

    @staticmethod
    def load(source):
        if source.startswith("@"):
            return source[1:].encode("utf-8")
        if source.startswith("%"):
            return pattern_bytes(int(source[1:]))
        if source.startswith("^"):
            return Sparse(int(source[1:]))
        with open(source, "rb") as f:
            return f.read()

    def stored(self, password, lzma_dict):
        """The bytes written for the entry: compressed, then encrypted."""
        if isinstance(self.data, Sparse):
            if self.method != "none" or self.encrypt:
                raise UsageError("entry %r: a ^N source is stored as it is" % self.name)
            return self.data
        if self.method == "zlib":
            c = zlib.compressobj(self.level, zlib.DEFLATED, -15)
            body = c.compress(self.data) + c.flush()
        elif self.method == "lzma":
            c = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, filters=[{
                "id": lzma.FILTER_LZMA1, "dict_size": lzma_dict,
                "lc": 3, "lp": 0, "pb": 2}])
            alone = c.compress(self.data) + c.flush()
            # 5 property bytes; the .lzma size field that follows is not part of the format.
            body = alone[:5] + alone[13:]
        else:
            body = self.data
        if self.encrypt:
            if not password:
                raise UsageError("entry %r is to be encrypted but no --password" % self.name)
            body = rc4(password, body)
        return body

    def record(self, stored, data_pos):
        fields = {"magic": self.raw.get("magic", b"FILE"),
                  "method": self.raw.get("methodfield", METHOD_FIELDS[self.method]),
                  "name": self.name.encode("utf-8"),
                  "size": self.raw.get("size", cf.decimal(len(self.data))),
                  "csize": self.raw.get("csize", cf.decimal(len(stored))),
                  "mtime": self.mtime,
                  "offset": self.raw.get("offset", cf.decimal(data_pos))}
        rec = bytearray(RECORD_SIZE)
        for key, value in fields.items():
            put(rec, cf.FILE_FIELDS, key, value, key)
        flags = (b"C" if self.core else b"\0") + (b"E" if self.encrypt else b"\0")
        flags = self.raw.get("flags", flags)
        if len(flags) > 2:
            raise UsageError("flags does not fit in 2 bytes: %r" % flags)
        start = cf.FILE_FIELDS["corefile"][0]
        rec[start:start + 2] = flags + b"\0" * (2 - len(flags))
        return bytes(rec)


def central_header(opts, first_record):
    rec = bytearray(RECORD_SIZE)
    put(rec, cf.CENTRAL_FIELDS, "magic", b"CRAQ" if opts["bad_magic"] else b"CRAP", "magic")
    put(rec, cf.CENTRAL_FIELDS, "version", opts["version"], "version")
    if opts["offset_field"] is not None:
        text = opts["offset_field"].replace("{d}", "%d" % first_record) \
            .replace("{o}", "%o" % first_record).replace("{x}", "%x" % first_record)
        offset = unescape(text)
    else:
        offset = cf.decimal(first_record)
    put(rec, cf.CENTRAL_FIELDS, "offset", offset, "offset field")
    put(rec, cf.CENTRAL_FIELDS, "chksum", opts["chksum"].encode("latin-1"), "chksum")
    put(rec, cf.CENTRAL_FIELDS, "password", opts["password_field"].encode("latin-1"),
        "password field")
    return bytes(rec)


def build(opts, entries):
    """Returns the archive bytes and the map lines."""
    password, lzma_dict = opts["password"], opts["lzma_dict"]
    stored = [e.stored(password, lzma_dict) for e in entries]
    layout = opts["layout"]
    if layout == "first" and opts["version"][1:2] == b"2":
        # Records first, then the closing header, then the data.
        layout = "first-split"
    central = None if opts["no_central"] else (lambda first: central_header(opts, first))
    parts = [((lambda pos, e=e, body=body: e.record(body, pos)), body)
             for e, body in zip(entries, stored)]
    out, placed, central_pos = cf.assemble(layout, parts, opts["prefix"], central)
    out += b"." * opts["trailing"]
    first_record = RECORD_SIZE if layout.startswith("first") else \
        (placed[0][0] if placed else central_pos)
    lines = []
    for e, (rec_pos, data_pos), body in zip(entries, placed, stored):
        lines.append("%s record %d data %d size %d csize %d" % (
            tcl_word(e.name), rec_pos, data_pos, len(e.data), len(body)))
    lines.append("central %d first %d" % (central_pos, first_record))
    return out, lines


def write_sparse(out_path, opts, entries):
    """Layout v2 written straight to the file, "^N" entries as holes.
    Returns the map lines."""
    if opts["layout"] != "v2" or opts["prefix"] or opts["flip"] \
            or opts["truncate"] is not None or opts["no_central"]:
        raise UsageError("a ^N source needs layout v2 without prefix, damage or --no-central")
    stored = [e.stored(opts["password"], opts["lzma_dict"]) for e in entries]
    lines, data_pos = [], []
    with open(out_path, "wb") as f:
        pos = 0
        for body in stored:
            data_pos.append(pos)
            if isinstance(body, Sparse):
                for at, marker in body.markers():
                    f.seek(pos + at)
                    f.write(marker)
            else:
                f.seek(pos)
                f.write(body)
            pos += len(body)
        f.seek(pos)
        first_record = pos
        for e, body, at in zip(entries, stored, data_pos):
            lines.append("%s record %d data %d size %d csize %d" % (
                tcl_word(e.name), f.tell(), at, len(e.data), len(body)))
            f.write(e.record(body, at))
        lines.append("central %d first %d" % (f.tell(), first_record))
        f.write(central_header(opts, first_record))
        f.write(b"." * opts["trailing"])
    return lines


def tcl_word(text):
    if text and all(c.isalnum() or c in "._/-+" for c in text):
        return text
    return "{" + text.replace("\\", "\\\\").replace("{", "\\{").replace("}", "\\}") + "}"


def damage(out, opts):
    for pos in opts["flip"]:
        if not -len(out) <= pos < len(out):
            raise UsageError("--flip %d is outside the %d bytes" % (pos, len(out)))
        out[pos] ^= 0xFF
    if opts["truncate"] is not None:
        n = opts["truncate"]
        del out[n if n >= 0 else max(0, len(out) + n):]
    return out


def parse(argv):
    opts = {"layout": "v2", "prefix": b"", "trailing": 0, "password": b"",
            "chksum": "", "password_field": "", "version": None,
            "offset_field": None, "bad_magic": False, "no_central": False,
            "lzma_dict": 1 << 24, "truncate": None, "flip": [], "map": None}
    out, specs = None, []
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg.startswith("--"):
            if arg in ("--bad-magic", "--no-central"):
                opts[arg[2:].replace("-", "_")] = True
                continue
            if not args:
                raise UsageError("%s needs a value" % arg)
            value = args.pop(0)
            if arg == "--layout":
                if value not in ("v2", "v1", "first"):
                    raise UsageError("unknown layout %r" % value)
                opts["layout"] = value
            elif arg == "--prefix":
                opts["prefix"] = Entry.load(value)
            elif arg in ("--trailing", "--lzma-dict", "--truncate"):
                opts[arg[2:].replace("-", "_")] = int(value)
            elif arg == "--flip":
                opts["flip"].append(int(value))
            elif arg == "--password":
                opts["password"] = value.encode("latin-1")
            elif arg in ("--chksum", "--password-field", "--offset-field", "--map"):
                opts[arg[2:].replace("-", "_")] = value
            elif arg == "--version":
                opts["version"] = unescape(value)
            else:
                raise UsageError("unknown option %s" % arg)
        elif out is None:
            out = arg
        else:
            specs.append(arg)
    if out is None:
        raise UsageError("no output file")
    if opts["version"] is None:
        opts["version"] = b"01" if opts["layout"] == "v1" else b"02"
    if opts["layout"] == "first" and opts["prefix"]:
        raise UsageError("--prefix cannot be used with --layout first")
    return out, opts, [Entry(s) for s in specs]


def main(argv):
    try:
        out_path, opts, entries = parse(argv)
        if any(isinstance(e.data, Sparse) for e in entries):
            data, lines = None, write_sparse(out_path, opts, entries)
        else:
            data, lines = build(opts, entries)
            data = damage(data, opts)
    except (UsageError, OSError, ValueError) as err:
        sys.stderr.write("mkcrap: %s\n" % err)
        return 2
    if data is not None:
        with open(out_path, "wb") as f:
            f.write(data)
    if opts["map"]:
        with open(opts["map"], "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
