#!/usr/bin/env python3
"""The known-plaintext attack on an encrypted CRAP archive, as an attacker
without the password makes it.

usage: xor_attack.py ARCHIVE KNOWN_NAME KNOWN_FILE SECRET_NAME

The attacker has a copy of the entry KNOWN_NAME (a public README, a bundled
library) and compresses it as the writer would (raw deflate, level 6) when
the entry is deflated. Its stored bytes XOR that form give the keystream
the entry was encrypted with; if the secret entry was encrypted with the
same keystream, XOR with its stored bytes gives it back. Prints what comes
out for the secret (inflated when it is deflated and inflates) in hex.
"""
import sys
import zlib

RECORD = 256


def number(field):
    return int(field.split(b"\0")[0] or b"0")


def records(data):
    central = data[-RECORD:]
    pos = int(central[6:18].split(b"\0")[0].decode("ascii").strip())
    found = {}
    while data[pos:pos + 4] == b"FILE":
        record = data[pos:pos + RECORD]
        name = record[6:134].split(b"\0")[0].decode("utf-8")
        offset, csize = number(record[172:184]), number(record[146:158])
        found[name] = (record[4:5], data[offset:offset + csize])
        pos += RECORD
    return found


def main():
    archive, known_name, known_file, secret_name = sys.argv[1:5]
    with open(archive, "rb") as f:
        entries = records(f.read())
    with open(known_file, "rb") as f:
        known = f.read()
    method, known_stored = entries[known_name]
    if method == b"Z":
        packer = zlib.compressobj(6, zlib.DEFLATED, -15, 9)
        known = packer.compress(known) + packer.flush()
    keystream = bytes(a ^ b for a, b in zip(known_stored, known))
    secret_method, secret_stored = entries[secret_name]
    guess = bytes(a ^ b for a, b in zip(secret_stored, keystream))
    if secret_method == b"Z":
        try:
            guess = zlib.decompressobj(-15).decompress(guess)
        except zlib.error:
            pass
    print(guess.hex())


if __name__ == "__main__":
    main()
