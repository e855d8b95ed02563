#!/usr/bin/env python3
"""Whole-kit checks, computed independently of the runtime, and the record
surgery that the tests hold them against.

    kitauth.py signature KIT PUBFILE     valid KEYID | unsigned | invalid
    kitauth.py tag KIT PASSWORD          valid | untagged | invalid
    kitauth.py tamper KIT OUT OP ARGS    writes OUT, KIT with its record list
                                         changed by OP (below)

Operations, each writing new stored bytes before the records where it
needs them and keeping the central header as it was (checks included):
    append NAME FILE core|plain   a new unencrypted record, last
    replace NAME FILE             NAME's record names FILE's bytes, stored
                                  unencrypted (its core flag stays)
    remove NAME                   NAME's record left out
    reorder NAME1 NAME2           the two records swapped

The digest is hashlib's BLAKE2b; the signature is checked by the openssl
command (Ed25519), the tag with the key derived as sealed.py derives it.
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile

import crapformat as cf
import sealed

# DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410).
_ED25519_SPKI = bytes.fromhex("302a300506032b6570032100")
_TAG_SUBKEY = 3


def central(data):
    found = cf.find_central(data)
    if found is None:
        raise SystemExit("no central header")
    return found


def auth(header, name):
    return cf.field(header, cf.AUTH_FIELDS, name)


def public_key(path):
    words = open(path, "rb").read().split()
    if len(words) != 2 or words[0] != b"larkspur-ed25519-public":
        raise SystemExit("%s is no public key file" % path)
    return bytes.fromhex(words[1].decode())


def openssl_verify(key, message, signature):
    """Ed25519 check by the openssl command."""
    pem = (b"-----BEGIN PUBLIC KEY-----\n"
           + base64.b64encode(_ED25519_SPKI + key) + b"\n-----END PUBLIC KEY-----\n")
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, content in (("key.pem", pem), ("msg", message), ("sig", signature)):
            paths[name] = os.path.join(tmp, name)
            with open(paths[name], "wb") as f:
                f.write(content)
        result = subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", paths["key.pem"],
             "-rawin", "-in", paths["msg"], "-sigfile", paths["sig"]],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode == 0


def check_signature(data, key):
    header, pos, _ = central(data)
    if auth(header, "sign_scheme") != cf.SIGN_SCHEME:
        return "unsigned"
    if hashlib.blake2b(key, digest_size=32).digest()[:8] != auth(header, "key_id"):
        return "invalid"
    digest = hashlib.blake2b(cf.blanked(data, pos, cf.SIGNATURE_BLANK)).digest()
    if not openssl_verify(key, cf.SIGNED_PREFIX + digest, auth(header, "signature")):
        return "invalid"
    return "valid " + auth(header, "key_id").hex()


def check_tag(data, password):
    header, pos, _ = central(data)
    if auth(header, "tag_scheme") != cf.TAG_SCHEME:
        return "untagged"
    field = cf.field(header, cf.CENTRAL_FIELDS, "password")
    ops, mem, salt, verifier = sealed.parse_field(field)
    master = sealed.argon2id(password, salt, ops, mem)
    if sealed.subkey(master, 1, 16)[:len(verifier)] != verifier:
        return "wrong password"
    key = sealed.subkey(master, _TAG_SUBKEY, 32)
    tag = hashlib.blake2b(cf.blanked(data, pos, cf.TAG_BLANK), key=key,
                          digest_size=32).digest()
    return "valid" if tag == auth(header, "tag") else "invalid"


def tamper(data, op, args):
    header, pos, first = central(data)
    found, _ = cf.records(data, first)
    recs = [bytes(data[at:at + cf.RECORD_SIZE]) for at, _ in found]
    names = [rec["name"] for _, rec in found]
    out = bytearray(data[:first])

    def plain_record(name, path, core):
        stored = open(path, "rb").read()
        offset = len(out)
        out.extend(stored)
        return cf.file_record(name, size=len(stored), csize=len(stored), offset=offset,
                              core=core)

    def index(name):
        return names.index(name.encode())

    if op == "append":
        name, path, kind = args
        recs.append(plain_record(name, path, kind == "core"))
    elif op == "replace":
        name, path = args
        at = index(name)
        core = cf.parse_file_record(recs[at])["core"]
        recs[at] = plain_record(name, path, core)
    elif op == "remove":
        del recs[index(args[0])]
    elif op == "reorder":
        a, b = index(args[0]), index(args[1])
        recs[a], recs[b] = recs[b], recs[a]
    else:
        raise SystemExit("unknown operation %r" % op)
    new_first = len(out)
    for rec in recs:
        out.extend(rec)
    new_header = bytearray(header)
    cf.put(new_header, cf.CENTRAL_FIELDS, "offset", cf.decimal(new_first))
    out.extend(new_header)
    out.extend(data[pos + cf.RECORD_SIZE:])
    return bytes(out)


def main(argv):
    if len(argv) >= 3 and argv[0] == "signature":
        print(check_signature(open(argv[1], "rb").read(), public_key(argv[2])))
    elif len(argv) >= 3 and argv[0] == "tag":
        print(check_tag(open(argv[1], "rb").read(), argv[2].encode()))
    elif len(argv) >= 4 and argv[0] == "tamper":
        changed = tamper(open(argv[1], "rb").read(), argv[3], argv[4:])
        with open(argv[2], "wb") as f:
            f.write(changed)
        os.chmod(argv[2], 0o755)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
