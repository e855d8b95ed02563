#!/usr/bin/env python3
"""crapformat.py against the number rule's table (crap_numbers.txt, which
the runtime's reader is tested against too), and its records and layouts
read back by its own reader."""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crapformat as cf  # noqa: E402


def number_table():
    cases = []
    with open(os.path.join(HERE, "crap_numbers.txt"), encoding="ascii") as f:
        for line_number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            m = re.fullmatch(r'"((?:[^"\\]|\\.)*)" (\d+)\n?', line)
            if not m:
                raise ValueError("crap_numbers.txt line %d: %r" % (line_number, line))
            text = m.group(1).encode("latin-1").decode("unicode_escape").encode("latin-1")
            cases.append((line_number, text, int(m.group(2))))
    return cases


class NumberRule(unittest.TestCase):
    def test_table(self):
        cases = number_table()
        self.assertGreater(len(cases), 10)
        for line_number, text, value in cases:
            with self.subTest(line=line_number, text=text):
                self.assertLessEqual(len(text), 12)
                self.assertEqual(cf.number(text + b"\0" * (12 - len(text))), value)

    def test_signed_views(self):
        self.assertEqual(cf.signed(cf.number(b"-5\0")), -5)
        self.assertEqual(cf.signed(cf.number(b"4294967295\0"), 32), -1)
        self.assertEqual(cf.parse_file_record(cf.file_record("a", mtime=-5))["mtime"], -5)


class Records(unittest.TestCase):
    def test_record_round_trip(self):
        rec = cf.file_record("dir/é", "lzma", 10, 7, 1700000000, 300, core=True,
                             encrypted=b"S")
        self.assertEqual(len(rec), cf.RECORD_SIZE)
        got = cf.parse_file_record(rec)
        self.assertEqual((got["name"], got["method"], got["method_name"], got["size"],
                          got["csize"], got["offset"], got["core"], got["encrypted"]),
                         ("dir/é".encode(), b"LZ", "lzma", 10, 7, 300, True, True))
        self.assertEqual(rec[134:146], b"10" + b"\0" * 10)

    def test_method_names(self):
        # The whole field names the method; anything else is unknown, shown
        # as the runtime's listings show it.
        for raw, name in ((b"00", "none"), (b"ZL", "zlib"), (b"LZ", "lzma"),
                          (b"Lx", "?Lx"), (b"zl", "?zl"), (b"\0\0", "?\\x00\\x00"),
                          (b'Z"', "?Z\\x22")):
            self.assertEqual(cf.method_name(raw), name)
            self.assertEqual(cf.parse_file_record(cf.file_record("a", raw))["method_name"], name)

    def test_fields_tile_the_records(self):
        for fields in (cf.FILE_FIELDS, cf.CENTRAL_FIELDS):
            at = 0
            for start, width in sorted(fields.values()):
                self.assertEqual(start, at)
                at += width
            self.assertEqual(at, cf.RECORD_SIZE)

    def test_auth_fields_tile_the_reserved_bytes(self):
        start, width = cf.CENTRAL_FIELDS["junk"]
        at = start
        for field_start, field_width in sorted(cf.AUTH_FIELDS.values()):
            self.assertEqual(field_start, at)
            at += field_width
        self.assertEqual(at, start + width)
        self.assertEqual(cf.TAG_BLANK, (cf.AUTH_FIELDS["tag"][0], cf.AUTH_FIELDS["unused"][0]))
        self.assertEqual(cf.SIGNATURE_BLANK,
                         (cf.AUTH_FIELDS["signature"][0], cf.AUTH_FIELDS["unused"][0]))

    def test_blanked_reads_only_the_range_as_nul(self):
        data = bytes(range(256)) * 3
        out = cf.blanked(data, 256, (190, 254))
        self.assertEqual(len(out), len(data))
        self.assertEqual(out[446:510], bytes(64))
        self.assertEqual(out[:446] + out[510:], data[:446] + data[510:])

    def test_too_long(self):
        with self.assertRaises(ValueError):
            cf.file_record("n" * 129)
        cf.file_record("n" * 128)

    def test_layouts_read_back(self):
        bodies = [b"one", b"", b"three!"]
        parts = [((lambda pos, i=i, b=b: cf.file_record("e%d" % i, size=len(b), csize=len(b),
                                                      offset=pos)), b)
                 for i, b in enumerate(bodies)]
        for layout, prefix in (("v2", b"exe"), ("v1", b"exe"), ("first", b""),
                               ("first-split", b"")):
            with self.subTest(layout=layout):
                # A header-first archive's version says where the bytes are.
                version = b"01" if layout in ("v1", "first") else b"02"
                data, placed, central_pos = cf.assemble(
                    layout, parts, prefix, lambda first: cf.central_header(first, version))
                header, pos, first = cf.find_central(data)
                self.assertEqual(pos, central_pos)
                found, end = cf.records(data, first, version == b"02")
                self.assertEqual(data[end:end + 4], b"CRAP")
                self.assertEqual([r["offset"] for _, r in found], [d for _, d in placed])
                self.assertEqual([data[r["offset"]:r["offset"] + r["csize"]] for _, r in found],
                                 bodies)


if __name__ == "__main__":
    unittest.main()
