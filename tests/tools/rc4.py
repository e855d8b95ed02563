"""RC4 for the test tools: a fresh keystream XORed over data.

Written from the published algorithm, independent of the runtime's own
cipher (which the unit tests check against RFC 6229).
"""


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray(data)
    x = y = 0
    for n in range(len(out)):
        x = (x + 1) & 0xFF
        y = (y + s[x]) & 0xFF
        s[x], s[y] = s[y], s[x]
        out[n] ^= s[(s[x] + s[y]) & 0xFF]
    return bytes(out)
