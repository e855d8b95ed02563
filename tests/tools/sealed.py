"""Sealed CRAP entries, read independently of the runtime.

The layout (README, "Sealed entries"): the central header's password field
"SEAL1$ops$memMiB$salt$verifier", Argon2id (libsodium's crypto_pwhash, the
one primitive taken from the library) to a master key, BLAKE2b subkeys as
crypto_kdf makes them (computed here with hashlib), and XChaCha20-Poly1305
chunks opened with libsodium's AEAD through ctypes.
"""
import ctypes
import ctypes.util
import hashlib
import struct

import crapformat as cf

FIELD_PREFIX = b"SEAL1$"
TAG = 16
KDF_CONTEXT = b"LarkSeal"

_lib = None


def lib():
    global _lib
    if _lib is None:
        name = ctypes.util.find_library("sodium") or "libsodium.so.23"
        _lib = ctypes.CDLL(name)
        if _lib.sodium_init() < 0:
            raise RuntimeError("libsodium cannot start")
    return _lib


def parse_field(field):
    """(ops, mem_mib, salt, verifier) of a password field, or None."""
    field = field.rstrip(b"\0")
    if not field.startswith(FIELD_PREFIX):
        return None
    parts = field[len(FIELD_PREFIX):].split(b"$")
    if len(parts) != 4:
        return None
    ops, mem, salt, verifier = parts
    return int(ops), int(mem), bytes.fromhex(salt.decode()), bytes.fromhex(verifier.decode())


def argon2id(password, salt, ops, mem_mib, length=32):
    out = ctypes.create_string_buffer(length)
    alg_argon2id13 = 2
    lib().crypto_pwhash.argtypes = [
        ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_ulonglong,
        ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_size_t, ctypes.c_int]
    if lib().crypto_pwhash(out, length, password, len(password), salt, ops,
                           mem_mib << 20, alg_argon2id13) != 0:
        raise MemoryError("crypto_pwhash failed")
    return out.raw


def subkey(master, subkey_id, length):
    """crypto_kdf_derive_from_key: keyed BLAKE2b, id as salt, context as person."""
    return hashlib.blake2b(b"", digest_size=length, key=master,
                           salt=struct.pack("<Q", subkey_id) + bytes(8),
                           person=KDF_CONTEXT + bytes(8)).digest()


def derive(password, field):
    """The entry key for password (bytes), or None when the verifier refuses it."""
    ops, mem, salt, verifier = parse_field(field)
    master = argon2id(password, salt, ops, mem)
    if subkey(master, 1, 16)[:len(verifier)] != verifier:
        return None
    return subkey(master, 2, 32)


def record_binding(record):
    rec = cf.parse_file_record(record)
    return rec["method"][:1], rec["size"], rec["name"]


def open_entry(key, record, stored):
    """The plaintext (compressed stream for ZL and LZ) of a sealed entry;
    ValueError when a chunk does not authenticate."""
    if cf.field(record, cf.SEALED_FIELDS, "scheme") != b"X1":
        raise ValueError("unknown scheme")
    chunk = cf.number(cf.field(record, cf.SEALED_FIELDS, "chunk"))
    prefix = bytes.fromhex(cf.field(record, cf.SEALED_FIELDS, "nonce").decode())
    method, size, name = record_binding(record)
    sealed_chunk = chunk + TAG
    count = max(1, -(-len(stored) // sealed_chunk))
    lib().crypto_aead_xchacha20poly1305_ietf_decrypt.argtypes = [
        ctypes.c_char_p, ctypes.POINTER(ctypes.c_ulonglong), ctypes.c_void_p,
        ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_ulonglong,
        ctypes.c_char_p, ctypes.c_char_p]
    plain = []
    for index in range(count):
        piece = stored[index * sealed_chunk:(index + 1) * sealed_chunk]
        final = index == count - 1
        ad = bytes([1 if final else 0]) + method + struct.pack("<Q", size) + name
        nonce = prefix + struct.pack("<Q", index)
        out = ctypes.create_string_buffer(max(1, len(piece)))
        out_len = ctypes.c_ulonglong(0)
        if len(piece) < TAG or lib().crypto_aead_xchacha20poly1305_ietf_decrypt(
                out, ctypes.byref(out_len), None, piece, len(piece), ad, len(ad),
                nonce, key) != 0:
            raise ValueError("chunk %d of %r does not authenticate" % (index, name))
        plain.append(out.raw[:out_len.value])
    return b"".join(plain)
