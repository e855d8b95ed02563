"""The CRAP archive format, written down once for every test and bench tool.

Record fields, the number rule, packing and parsing of file records and
central headers, the central header search and the three layouts. Written
from the format description with the standard library alone and sharing no
code with the runtime, so that the tools built on it check the runtime's
reader and writers independently.

Numbers: a numeric field is read as the C library's strtoull with base 0
reads the text before the field's first NUL (never past the field): white
space and a sign may lead, "0x" or "0X" starts hexadecimal, another leading
"0" octal, anything else decimal; reading stops at the first character that
is no digit of the base, and no digit at all reads as 0. A minus sign
negates modulo 2**64. Writers put plain decimal (a "-" for negative times)
and end the text with a NUL.
"""

import re

RECORD_SIZE = 256  # every record, file record or central header
WINDOW_SIZE = 16384  # the trailer search window at the end of a file

# Field: (offset, width) inside its 256-byte record.
CENTRAL_FIELDS = {
    "magic": (0, 4), "version": (4, 2), "offset": (6, 12),
    "chksum": (18, 64), "password": (82, 64), "junk": (146, 110),
}
FILE_FIELDS = {
    "magic": (0, 4), "method": (4, 2), "name": (6, 128), "size": (134, 12),
    "csize": (146, 12), "mtime": (158, 12), "corefile": (170, 1),
    "encrypted": (171, 1), "offset": (172, 12), "junk": (184, 72),
}
# A sealed entry's fields inside the file record's junk.
SEALED_FIELDS = {"scheme": (184, 2), "chunk": (186, 12), "nonce": (198, 32)}
# Whole-kit checks inside the central header's junk: a sealed archive's
# tag (keyed BLAKE2b-256) and a kit's Ed25519 signature. A signed
# archive's chksum field holds the public key in hex.
AUTH_FIELDS = {"tag_scheme": (146, 2), "tag": (148, 32), "sign_scheme": (180, 2),
               "key_id": (182, 8), "signature": (190, 64), "unused": (254, 2)}
TAG_SCHEME = b"A1"
SIGN_SCHEME = b"E1"
SIGNED_PREFIX = b"LARKSIG1"  # the signed message: this, then the digest
# The bytes of the central header each check reads as NUL: the tag from
# its own field to the signature's end, the signature its own field.
TAG_BLANK = (148, 254)
SIGNATURE_BLANK = (190, 254)


def blanked(data, central_pos, blank):
    """The file's bytes with the central header's range blank (relative
    offsets) read as NUL: what the tag and the signature cover."""
    out = bytearray(data)
    start, end = blank
    out[central_pos + start:central_pos + end] = bytes(end - start)
    return bytes(out)
NUMBER_FIELDS = ("size", "csize", "mtime", "offset")

CENTRAL_MAGIC = b"CRAP"
FILE_MAGIC = b"FILE"
# Entry methods: name -> the record's method field. The whole field names
# the method; any other field is an unknown method, which no reader takes
# for stored.
METHOD_FIELDS = {"none": b"00", "zlib": b"ZL", "lzma": b"LZ"}
_METHOD_NAMES = {code: name for name, code in METHOD_FIELDS.items()}

_SPACE = " \t\n\v\f\r"


def field(record, fields, name):
    """The raw bytes of field name."""
    start, width = fields[name]
    return bytes(record[start:start + width])


def put(record, fields, name, value):
    """Writes value (bytes) into field name of the bytearray record, padded
    with NULs; ValueError when it does not fit."""
    start, width = fields[name]
    if len(value) > width:
        raise ValueError("%s does not fit in %d bytes: %r" % (name, width, value))
    record[start:start + width] = value + b"\0" * (width - len(value))


def text(raw):
    """A text field up to its first NUL."""
    return raw.split(b"\0", 1)[0]


def number(raw):
    """A numeric field read by the number rule: an unsigned 64-bit value."""
    digits = text(raw)
    if digits.isdigit() and digits[:1] != b"0":
        return int(digits)  # what the writers put
    s = digits.decode("latin-1").lstrip(_SPACE)
    negative = s[:1] == "-"
    if s[:1] in ("+", "-"):
        s = s[1:]
    if re.match(r"0[xX][0-9a-fA-F]", s):
        digits, base = re.match(r"[0-9a-fA-F]*", s[2:]).group(), 16
    elif s.startswith("0"):
        digits, base = re.match(r"[0-7]*", s).group(), 8
    else:
        digits, base = re.match(r"[0-9]*", s).group(), 10
    value = int(digits, base) if digits else 0
    return (-value if negative else value) % (1 << 64)


def signed(value, bits=64):
    """value's low bits as a two's complement number."""
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def decimal(value):
    """A number as the writers put it: decimal text."""
    return b"%d" % value


def method_name(raw):
    """The method's name, or for an unknown field "?" and its two bytes
    (printable ASCII as they are, others as \\xHH), as listings show it."""
    if raw in _METHOD_NAMES:
        return _METHOD_NAMES[raw]
    return "?" + "".join(chr(b) if 0x20 < b < 0x7F and b not in b'\\"' else "\\x%02x" % b
                         for b in raw)


def _value(value):
    return decimal(value) if isinstance(value, int) else value


def file_record(name, method=b"00", size=0, csize=0, mtime=0, offset=0,
                core=False, encrypted=False, magic=FILE_MAGIC, flags=None,
                junk=b""):
    """A 256-byte file record. name is bytes (or str, taken as UTF-8);
    method is a method name or the raw field; numbers are ints (written in
    decimal) or raw field bytes; encrypted is a boolean (E) or the flag
    byte itself; flags, when given, are the raw corefile and encrypted
    bytes."""
    rec = bytearray(RECORD_SIZE)
    if isinstance(name, str):
        name = name.encode("utf-8")
    put(rec, FILE_FIELDS, "magic", magic)
    put(rec, FILE_FIELDS, "method", METHOD_FIELDS.get(method, method))
    put(rec, FILE_FIELDS, "name", name)
    for key, value in (("size", size), ("csize", csize), ("mtime", mtime),
                       ("offset", offset)):
        put(rec, FILE_FIELDS, key, _value(value))
    if flags is None:
        if isinstance(encrypted, bool):
            encrypted = b"E" if encrypted else b"\0"
        flags = (b"C" if core else b"\0") + encrypted
    start = FILE_FIELDS["corefile"][0]
    if len(flags) > 2:
        raise ValueError("flags do not fit in 2 bytes: %r" % flags)
    rec[start:start + 2] = flags + b"\0" * (2 - len(flags))
    put(rec, FILE_FIELDS, "junk", junk)
    return bytes(rec)


def central_header(offset, version=b"02", chksum=b"", password=b"",
                   magic=CENTRAL_MAGIC):
    """A 256-byte central header; offset is an int (decimal) or raw bytes."""
    rec = bytearray(RECORD_SIZE)
    put(rec, CENTRAL_FIELDS, "magic", magic)
    put(rec, CENTRAL_FIELDS, "version", version)
    put(rec, CENTRAL_FIELDS, "offset", _value(offset))
    put(rec, CENTRAL_FIELDS, "chksum", chksum)
    put(rec, CENTRAL_FIELDS, "password", password)
    return bytes(rec)


def parse_file_record(rec):
    """A file record as a dictionary: the raw fields (bytes) and name (bytes
    up to the first NUL), method_name, size, csize, offset (numbers),
    mtime (signed), core and encrypted (booleans; E or S)."""
    raw = {key: field(rec, FILE_FIELDS, key) for key in FILE_FIELDS}
    return {
        "raw": raw, "magic": raw["magic"], "method": raw["method"],
        "method_name": method_name(raw["method"]), "name": text(raw["name"]),
        "size": number(raw["size"]), "csize": number(raw["csize"]),
        "mtime": signed(number(raw["mtime"])), "offset": number(raw["offset"]),
        "corefile": raw["corefile"], "encrypted_flag": raw["encrypted"],
        "core": raw["corefile"] == b"C", "encrypted": raw["encrypted"] in (b"E", b"S"),
    }


def parse_central(rec):
    """A central header's fields: magic, version (raw), offset (number),
    chksum and password (raw)."""
    raw = {key: field(rec, CENTRAL_FIELDS, key) for key in CENTRAL_FIELDS}
    return dict(raw, offset=number(raw["offset"]))


def find_central(data):
    """The reader's search: (header bytes, its position, position of the
    first file record or 0 when none stands there), or None."""
    if len(data) >= RECORD_SIZE and data[:4] == CENTRAL_MAGIC:
        header, pos, candidate = bytes(data[:RECORD_SIZE]), 0, RECORD_SIZE
    else:
        if len(data) >= RECORD_SIZE and data[-RECORD_SIZE:-RECORD_SIZE + 4] == CENTRAL_MAGIC:
            pos = len(data) - RECORD_SIZE
        else:
            pos = data.find(CENTRAL_MAGIC + b"02", max(0, len(data) - WINDOW_SIZE))
            if pos < 0 or pos + RECORD_SIZE > len(data):
                return None
        header = bytes(data[pos:pos + RECORD_SIZE])
        candidate = signed(parse_central(header)["offset"])
    if candidate < 0 or data[candidate:candidate + 4] != FILE_MAGIC:
        candidate = 0
    return header, pos, candidate


def records(data, first, version_two=True):
    """The file records from position first on, as (position, parsed
    record) pairs, and the position where the list stopped. With
    version_two false (layout version 1) each record's stored bytes follow
    it, and its offset is set to where they are."""
    found, pos = [], first
    while pos + RECORD_SIZE <= len(data) and data[pos:pos + 4] == FILE_MAGIC:
        rec = parse_file_record(data[pos:pos + RECORD_SIZE])
        found.append((pos, rec))
        pos += RECORD_SIZE
        if not version_two:
            rec["offset"] = pos
            pos += rec["csize"]
    return found, pos


def assemble(layout, entries, prefix=b"", central=None):
    """Lays out an archive. layout is "v2" (stored bytes, records, central
    header), "v1" (each record followed by its stored bytes, then the
    central header) or "first" (central header at 0, records from 256,
    closed by a copy of the header; the stored bytes follow that copy when
    split_first, else each follows its record).

    entries: (make_record, stored) pairs, make_record(data position) giving
    the record bytes. central: central(first record position) giving the
    header bytes, or None for no header (zero bytes in the first layout).
    Returns the bytes, [(record position, data position)] and the central
    header's position."""
    if prefix and layout.startswith("first"):
        raise ValueError("a header-first archive has no prefix")
    out = bytearray(prefix)
    placed = []
    header = central or (lambda first: b"\0" * RECORD_SIZE)
    if layout == "v2":
        data_pos = []
        for _, stored in entries:
            data_pos.append(len(out))
            out += stored
        first = len(out)
        for (make, _), pos in zip(entries, data_pos):
            placed.append((len(out), pos))
            out += make(pos)
    elif layout == "first-split":
        out += b"\0" * RECORD_SIZE
        first = len(out)
        pos = first + RECORD_SIZE * (len(entries) + 1)
        for make, stored in entries:
            placed.append((len(out), pos))
            out += make(pos)
            pos += len(stored)
        out += header(first)
        for _, stored in entries:
            out += stored
    elif layout in ("v1", "first"):
        if layout == "first":
            out += b"\0" * RECORD_SIZE
        first = len(out)
        for make, stored in entries:
            rec_pos = len(out)
            placed.append((rec_pos, rec_pos + RECORD_SIZE))
            out += make(rec_pos + RECORD_SIZE)
            out += stored
        if layout == "first" and central is not None:
            out += central(first)
    else:
        raise ValueError("unknown layout %r" % layout)
    if layout.startswith("first"):
        out[:RECORD_SIZE] = header(first)
        return out, placed, 0
    central_pos = len(out)
    if central is not None:
        out += central(first)
    return out, placed, central_pos
