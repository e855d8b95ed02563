#!/usr/bin/env python3
"""Summarises an X window dump (xwd's format, read independently of the
X tools): prints width, height, the number of distinct pixel values, the
share of the commonest one (a blank window is close to 1.0) and a SHA-1
of the pixels, as one line of Tcl list words."""
import collections
import hashlib
import struct
import sys

FIELDS = ("header_size file_version pixmap_format pixmap_depth width height "
          "xoffset byte_order bitmap_unit bitmap_bit_order bitmap_pad "
          "bits_per_pixel bytes_per_line visual_class red_mask green_mask "
          "blue_mask bits_per_rgb colormap_entries ncolors").split()


def summary(data):
    header = dict(zip(FIELDS, struct.unpack(">%dI" % len(FIELDS), data[:4 * len(FIELDS)])))
    if header["file_version"] != 7:
        raise ValueError("not an X11 window dump (version %d)" % header["file_version"])
    pixels_at = header["header_size"] + 12 * header["ncolors"]
    width, height = header["width"], header["height"]
    step = header["bits_per_pixel"] // 8
    if step not in (1, 2, 3, 4):
        raise ValueError("unsupported %d bits per pixel" % header["bits_per_pixel"])
    counts = collections.Counter()
    digest = hashlib.sha1()
    for row in range(height):
        start = pixels_at + row * header["bytes_per_line"]
        line = data[start:start + width * step]
        if len(line) < width * step:
            raise ValueError("dump ends early at row %d" % row)
        digest.update(line)
        counts.update(line[i:i + step] for i in range(0, len(line), step))
    commonest = counts.most_common(1)[0][1] / float(width * height)
    return width, height, len(counts), commonest, digest.hexdigest()


def main():
    with open(sys.argv[1], "rb") as f:
        width, height, colours, commonest, digest = summary(f.read())
    print("%d %d %d %.4f %s" % (width, height, colours, commonest, digest))


if __name__ == "__main__":
    main()
