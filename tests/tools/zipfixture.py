#!/usr/bin/env python3
"""ZIP fixtures for the zvfs tests, made and read with Python's zipfile.

  zipfixture.py info ZIP
      One line per member as zipfile reads the central directory, fields
      separated by tabs: name (non-ASCII as backslash escapes that Tcl's
      subst reads), isdir, file_size, compress_size, CRC (unsigned),
      header_offset, "Y M D h m s".
  zipfixture.py extract ZIP DIR
      Writes the bytes of member n (in infolist order) to DIR/n.
  zipfixture.py make KIND OUT [ARG...]
      Writes the fixture KIND (see the table MAKERS) to OUT.
  zipfixture.py damage KIND ZIP OUTDIR
      Writes damaged copies of ZIP into OUTDIR, one file per case, and
      prints each case's file name, a tab and what to expect: a mount
      error message, "mounts", "failing" (mounts, and a read fails) or
      "any" (mounts, or fails with one of the two mount messages).
"""
import io
import os
import struct
import sys
import warnings
import zipfile

# Fixed member times, so that every tool reports the same (even seconds).
TIME = (2021, 7, 4, 13, 45, 58)
WINTER = (2019, 1, 15, 8, 30, 0)


def info(path):
    with zipfile.ZipFile(path) as archive:
        for member in archive.infolist():
            # ASCII only, whatever the reader's encoding.
            name = member.filename.rstrip('/').encode('ascii', 'backslashreplace').decode()
            fields = [name, int(member.is_dir()), member.file_size,
                      member.compress_size, member.CRC, member.header_offset,
                      ' '.join(str(x) for x in member.date_time)]
            print('\t'.join(str(f) for f in fields))


def extract(path, outdir):
    os.makedirs(outdir, exist_ok=True)
    with zipfile.ZipFile(path) as archive:
        for n, member in enumerate(archive.infolist()):
            with open(os.path.join(outdir, str(n)), 'wb') as out:
                out.write(b'' if member.is_dir() else archive.read(member))


def entry(name, date_time=TIME, method=zipfile.ZIP_DEFLATED):
    member = zipfile.ZipInfo(name, date_time)
    member.compress_type = method
    member.external_attr = (0o40755 << 16 | 0x10) if name.endswith('/') else 0o100644 << 16
    return member


def pseudo_random(size, seed=1):
    """Bytes that deflate does not shrink much, with every byte value."""
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state * 1103515245 + 12345) & 0x7fffffff
        out += state.to_bytes(4, 'little')
    return bytes(out[:size])


def text(size):
    line = b'The quick brown fox jumps over the lazy dog 0123456789\n'
    return (line * (size // len(line) + 1))[:size]


def make_mixed(out):
    """Both methods, explicit and implied directories, nested paths, odd names."""
    with zipfile.ZipFile(out, 'w') as archive:
        archive.writestr(entry('stored.txt', method=zipfile.ZIP_STORED), b'stored bytes\n')
        archive.writestr(entry('deflated.txt'), text(20000))
        archive.writestr(entry('empty.txt', method=zipfile.ZIP_STORED), b'')
        archive.writestr(entry('empty-deflated.bin'), b'')
        archive.writestr(entry('docs/'), b'')
        archive.writestr(entry('docs/readme.md', WINTER), b'# readme\n' * 50)
        archive.writestr(entry('docs/deep/er/binary.bin'), pseudo_random(70000))
        archive.writestr(entry('docs/deep/er/stored.bin', method=zipfile.ZIP_STORED),
                         pseudo_random(5000, 7))
        archive.writestr(entry('implied/only/child.txt'), b'child\n')
        archive.writestr(entry('with space.txt'), b'space\n')
        archive.writestr(entry('caf\u00e9/na\u00efve.txt'), 'utf-8 name\n'.encode())


def make_large(out, size):
    """One large deflated member (compressible) and one stored member."""
    with zipfile.ZipFile(out, 'w') as archive:
        archive.writestr(entry('large.bin'), text(int(size) // 2) + pseudo_random(int(size) // 2))
        archive.writestr(entry('stored.bin', method=zipfile.ZIP_STORED), pseudo_random(100000, 3))


class Unseekable(io.RawIOBase):
    """A write-only stream without seek, so that zipfile writes data descriptors."""

    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, data):
        self.sink.write(data)
        return len(data)


def make_descriptor(out):
    with open(out, 'wb') as sink:
        with zipfile.ZipFile(Unseekable(sink), 'w') as archive:
            with archive.open(entry('described.txt'), 'w') as member:
                member.write(text(30000))
            with archive.open(entry('described-stored.bin', method=zipfile.ZIP_STORED),
                              'w') as member:
                member.write(pseudo_random(3000))


def make_comment(out):
    with zipfile.ZipFile(out, 'w') as archive:
        archive.writestr(entry('a.txt'), b'a\n')
        archive.comment = b'an archive comment'


def make_methods(out):
    """Members whose method zvfs cannot read, and one flagged as encrypted."""
    with zipfile.ZipFile(out, 'w') as archive:
        archive.writestr(entry('bzip2.txt', method=zipfile.ZIP_BZIP2), text(1000))
        archive.writestr(entry('lzma.txt', method=zipfile.ZIP_LZMA), text(1000))
        archive.writestr(entry('plain.txt'), text(1000))
        archive.writestr(entry('secret.txt', method=zipfile.ZIP_STORED), b'not really secret\n')
    data = bytearray(open(out, 'rb').read())
    end, start, central, local = records(data)
    # The encryption flag, bit 0 of the flags: local header offset 6, central offset 8.
    for central_pos, local_pos in zip(central, local):
        name_length = struct.unpack_from('<H', data, central_pos + 28)[0]
        if data[central_pos + 46:central_pos + 46 + name_length] == b'secret.txt':
            data[central_pos + 8] |= 1
            data[local_pos + 6] |= 1
    open(out, 'wb').write(bytes(data))


def make_names(out):
    """Names that try to leave the mount point, and a file that is also a directory."""
    with zipfile.ZipFile(out, 'w') as archive:
        for name, data in [('/abs/rooted.txt', b'rooted\n'), ('//twice.txt', b'twice\n'),
                           ('../escape.txt', b'escape\n'), ('in/../../escape2.txt', b'no\n'),
                           ('in/..', b'no\n'), ('ok/inside.txt', b'inside\n'), ('/', b''),
                           ('clash', b'file first\n'), ('clash/child.txt', b'child\n'),
                           ('later/child.txt', b'child\n'), ('later', b'file last\n'),
                           ('dup.txt', b'first\n')]:
            member = zipfile.ZipInfo('x', TIME)
            member.filename = name  # keep the name exactly as given
            member.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(member, data)
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')
            archive.writestr(entry('dup.txt'), b'second, longer\n')


def make_many(out, count):
    with zipfile.ZipFile(out, 'w') as archive:
        for n in range(int(count)):
            archive.writestr(entry('d%03d/f%06d.txt' % (n % 500, n),
                                   method=zipfile.ZIP_STORED), b'%d\n' % n)


def make_future(out):
    """Members dated after 2038, when POSIX seconds pass 2**31, up to DOS's last date."""
    with zipfile.ZipFile(out, 'w') as archive:
        archive.writestr(entry('2040.txt', (2040, 2, 29, 12, 0, 0)), b'leap day\n')
        archive.writestr(entry('2107.txt', (2107, 12, 31, 23, 59, 58),
                               zipfile.ZIP_STORED), b'last DOS date\n')


def make_winnames(out):
    """Names meant for another system's extractor: backslashes and drives."""
    with zipfile.ZipFile(out, 'w') as archive:
        for name in ['..\\evil.txt', 'C:\\evil.txt', 'c:evil2.txt', '/D:/evil3.txt',
                     'sub\\..\\..\\evil4.txt', 'ok.txt', 'dir/fine:name.txt']:
            member = zipfile.ZipInfo('x', TIME)
            member.filename = name  # keep the name exactly as given
            archive.writestr(member, b'data\n')


def make_mismatch(out):
    """Members whose data does not match their record: a wrong CRC-32
    (stored, deflated, empty), a stored member whose two sizes differ."""
    body = text(3000)
    with zipfile.ZipFile(out, 'w') as archive:
        for name, method, data in [('good.txt', zipfile.ZIP_STORED, body),
                                   ('crc-stored.txt', zipfile.ZIP_STORED, body),
                                   ('crc-deflated.txt', zipfile.ZIP_DEFLATED, body),
                                   ('crc-empty.txt', zipfile.ZIP_STORED, b''),
                                   ('short-stored.txt', zipfile.ZIP_STORED, body),
                                   ('next.txt', zipfile.ZIP_STORED, b'next member\n' * 50)]:
            archive.writestr(entry(name, method=method), data)
    data = bytearray(open(out, 'rb').read())
    _, _, central, _ = records(bytes(data))
    for pos in central:
        name_length = struct.unpack_from('<H', data, pos + 28)[0]
        name = bytes(data[pos + 46:pos + 46 + name_length])
        if name.startswith(b'crc-'):
            struct.pack_into('<I', data, pos + 16, struct.unpack_from('<I', data, pos + 16)[0] ^ 1)
        elif name == b'short-stored.txt':
            struct.pack_into('<I', data, pos + 20, 1000)  # compressed size
    open(out, 'wb').write(bytes(data))


MAKERS = {
    'mixed': make_mixed, 'large': make_large, 'descriptor': make_descriptor,
    'comment': make_comment, 'methods': make_methods, 'names': make_names,
    'many': make_many, 'future': make_future, 'winnames': make_winnames,
    'mismatch': make_mismatch,
}


# ---- Damaged copies. ----

def records(data):
    """Positions of the end record, the central headers and the local headers."""
    end = len(data) - 22
    count, size = struct.unpack_from('<HI', data, end + 10)
    start = end - size
    central, pos = [], start
    for _ in range(count):
        central.append(pos)
        lengths = struct.unpack_from('<HHH', data, pos + 28)
        pos += 46 + sum(lengths)
    local = [struct.unpack_from('<I', data, c + 42)[0] for c in central]
    return end, start, central, local


def damage_truncate(data):
    """Cut anywhere: keeping the end record, or the whole central directory."""
    end = data[-22:]
    step = max(1, len(data) // 150)
    for cut in list(range(0, len(data) - 22, step)) + [len(data) - 23]:
        yield 'keep-end-%d' % cut, data[:cut] + end, 'any'
    start = records(data)[1]
    for cut in range(0, start, max(1, start // 60)):
        yield 'keep-directory-%d' % cut, data[:cut] + data[start:], 'mounts'
    for cut in (0, 1, 21, 22, len(data) // 2, len(data) - 1):
        yield 'cut-%d' % cut, data[:cut], 'bad end of central directory record'


def damage_signatures(data):
    end, start, central, local = records(data)
    yield 'end-signature', patch(data, end, b'PK\x05\x07'), 'bad end of central directory record'
    for n, pos in enumerate(central):
        yield 'central-%d' % n, patch(data, pos + 3, b'\x00'), 'bad central file record'
    for n, pos in enumerate(local):
        yield 'local-%d' % n, patch(data, pos, b'XK'), 'mounts'
    yield 'locator', patch(data, end - 20, b'PK\x06\x07'), 'bad end of central directory record'


def damage_sizes(data):
    end, start, central, local = records(data)
    big = struct.pack('<I', 0xFFFFFFF0)
    yield 'directory-size', patch(data, end + 12, big), 'bad central file record'
    yield 'directory-size-short', patch(data, end + 12, struct.pack('<I', 10)), \
        'bad central file record'
    yield 'entry-count', patch(data, end + 8, struct.pack('<HH', 65535, 65535)), \
        'bad central file record'
    yield 'entry-count-plus-one', patch(data, end + 8, struct.pack('<HH', len(central) + 1,
                                                                   len(central) + 1)), \
        'bad central file record'
    last = central[-1]
    yield 'name-length', patch(data, last + 28, b'\xff\xff'), 'bad central file record'
    yield 'extra-length', patch(data, last + 30, b'\xff\x7f'), 'bad central file record'
    yield 'comment-length', patch(data, last + 32, b'\x00\x80'), 'bad central file record'
    for n, pos in enumerate(central):
        name_length = struct.unpack_from('<H', data, pos + 28)[0]
        # Directories have no data to read; a damaged file member must fail to read.
        failing = 'mounts' if data[pos + 46 + name_length - 1] == ord('/') else 'failing'
        yield 'offset-%d' % n, patch(data, pos + 42, big), failing
        yield 'usize-%d' % n, patch(data, pos + 24, big), failing
        yield 'csize-%d' % n, patch(data, pos + 20, big), 'mounts'
        yield 'zero-csize-%d' % n, patch(data, pos + 20, bytes(4)), 'mounts'
        yield 'local-method-%d' % n, patch(data, local[n] + 8, b'\x09\x00'), failing
        yield 'local-extra-%d' % n, patch(data, local[n] + 28, b'\xff\xff'), 'mounts'
    # Deflate data garbled in the middle of every member.
    for n, pos in enumerate(local):
        name_length, extra_length = struct.unpack_from('<HH', data, pos + 26)
        body = pos + 30 + name_length + extra_length
        yield 'garbled-%d' % n, patch(data, body + 1, b'\xff' * 8), 'mounts'


def patch(data, pos, replacement):
    return data[:pos] + replacement + data[pos + len(replacement):]


DAMAGES = {'truncate': damage_truncate, 'signatures': damage_signatures, 'sizes': damage_sizes}


def damage(kind, path, outdir):
    data = open(path, 'rb').read()
    os.makedirs(outdir, exist_ok=True)
    for name, damaged, expect in DAMAGES[kind](data):
        target = os.path.join(outdir, name + '.zip')
        open(target, 'wb').write(damaged)
        print('%s\t%s' % (target, expect))


def main(argv):
    if argv[1] == 'info':
        info(argv[2])
    elif argv[1] == 'extract':
        extract(argv[2], argv[3])
    elif argv[1] == 'make':
        MAKERS[argv[2]](argv[3], *argv[4:])
    elif argv[1] == 'damage':
        damage(argv[2], argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
