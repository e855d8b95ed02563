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

import crapformat as cf


def records(data):
    central = cf.parse_central(data[-cf.RECORD_SIZE:])
    found = {}
    for _, rec in cf.records(data, central["offset"])[0]:
        offset, csize = rec["offset"], rec["csize"]
        found[rec["name"].decode("utf-8")] = (rec["method"][:1], data[offset:offset + csize])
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
