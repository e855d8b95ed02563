/*
 * sealed_entry.cpp --
 *
 *	Fuzz target: sealed entries. The input is a plaintext and one change
 *	made to the sealed entry the writer produced from it: a flipped byte
 *	(data or tag), the stored bytes cut short or lengthened, a record
 *	field changed, or the key of another password. Besides crashing, a
 *	finding is a read that hands out any byte that is not the plaintext's
 *	own at that position, or that succeeds over a changed entry.
 *
 *	Input: byte 0 the change, bytes 1-4 its position (little-endian),
 *	byte 5 the read step, bytes 6-7 the plaintext length (the rest of the
 *	input repeated to it).
 */
#include "sealed.h"
#include "fuzzcommon.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

enum Change { NONE, FLIP, CUT, EXTEND, WRONG_KEY, RECORD_FIELD, CHANGE_COUNT };

/* One cheap key per password for the whole run. */
SealedKeyPtr
KeyOf(const char *password)
{
    SealedParams params;
    params.opsLimit = 1;
    params.memLimitMiB = 1;
    memset(params.salt, 7, sizeof(params.salt));
    SealedKeyPtr key;
    SealedDeriveStatus status = SealedDeriveKey(
	    reinterpret_cast<const unsigned char *>(password), strlen(password), &params, true,
	    &key);
    FUZZ_CHECK(status == SEALED_KEY_OK, "no key for %s", password);
    return key;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static SealedKeyPtr key = KeyOf("fuzz");
    static SealedKeyPtr otherKey = KeyOf("fuzz!");
    if (size < 8) {
	return 0;
    }
    Change change = static_cast<Change>(data[0] % CHANGE_COUNT);
    uint32_t position = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8
	    | static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    int step = 1 + data[5] * 97;
    size_t length = (static_cast<size_t>(data[6]) | static_cast<size_t>(data[7]) << 8) * 4;
    std::vector<unsigned char> plain(length);
    for (size_t i = 0; i < length && size > 8; i++) {
	plain[i] = data[8 + i % (size - 8)];
    }

    CrapFileHeader record;
    memset(&record, 0, sizeof(record));
    memcpy(record.magic, "FILE", 4);
    memcpy(record.method, "00", 2);
    memcpy(record.name, "fuzz/entry", 10);
    snprintf(record.size, sizeof(record.size), "%zu", length);
    SealedBinding binding;
    binding.method = '0';
    binding.size = length;
    binding.name = "fuzz/entry";
    std::vector<unsigned char> stored;
    {
	SealedWriter writer(key, binding, [&stored](const unsigned char *bytes, size_t count) {
	    stored.insert(stored.end(), bytes, bytes + count);
	    return true;
	});
	FUZZ_CHECK(writer.Add(plain.data(), plain.size()) && writer.Finish(), "writer failed");
	writer.FillRecord(&record);
    }

    SealedKeyPtr readKey = key;
    switch (change) {
    case FLIP:
	stored[position % stored.size()] ^= static_cast<unsigned char>(1 + data[5] % 255);
	break;
    case CUT:
	stored.resize(position % stored.size());
	break;
    case EXTEND:
	stored.resize(stored.size() + 1 + position % 70000, data[5]);
	break;
    case WRONG_KEY:
	readKey = otherKey;
	break;
    case RECORD_FIELD:
	/* Name, size or method: every one is bound into the tags. */
	reinterpret_cast<char *>(&record)[offsetof(CrapFileHeader, method)
		+ position % (offsetof(CrapFileHeader, junk) - offsetof(CrapFileHeader, method))] ^= 1;
	break;
    default:
	break;
    }
    bool bindingChanged = change == RECORD_FIELD
	    && (record.method[0] != '0' || memcmp(record.name, "fuzz/entry", 11) != 0
		|| CrapFieldNumber(record.size, sizeof(record.size)) != length);

    std::string why;
    auto reader = SealedReader::Open(readKey, record, static_cast<Tcl_WideInt>(stored.size()),
	    &why);
    if (!reader) {
	FUZZ_CHECK(change == CUT || change == EXTEND, "untouched entry refused: %s", why.c_str());
	return 0;
    }
    SealedSource source = [&stored](Tcl_WideInt offset, unsigned char *buf, int count, int *) {
	if (offset >= static_cast<Tcl_WideInt>(stored.size())) {
	    return 0;
	}
	int got = std::min<int>(count, static_cast<int>(stored.size() - offset));
	memcpy(buf, stored.data() + offset, got);
	return got;
    };

    int errorCode = 0;
    bool damaged = change == FLIP || change == CUT || change == EXTEND || change == WRONG_KEY
	    || bindingChanged;
    if (!reader->Check(source, &errorCode)) {
	FUZZ_CHECK(errorCode == EIO, "check: error %d instead of EIO", errorCode);
	FUZZ_CHECK(damaged, "an untouched entry failed its check");
	return 0;
    }

    /* From a position inside the entry to the end, in steps. */
    Tcl_WideInt at = length ? static_cast<Tcl_WideInt>(position % (length + 1)) : 0;
    Tcl_WideInt start = at;
    std::vector<unsigned char> buf(step);
    int got;
    while ((got = reader->Read(source, at, buf.data(), step, &errorCode)) > 0) {
	FUZZ_CHECK(at + got <= static_cast<Tcl_WideInt>(length), "read past the plaintext");
	FUZZ_CHECK(memcmp(buf.data(), plain.data() + at, got) == 0,
		"changed bytes handed out at %lld (change %d)", static_cast<long long>(at),
		static_cast<int>(change));
	at += got;
    }
    if (got < 0) {
	FUZZ_CHECK(errorCode == EIO, "error %d instead of EIO", errorCode);
	FUZZ_CHECK(damaged, "an untouched entry failed at %lld", static_cast<long long>(at));
    } else {
	FUZZ_CHECK(at == static_cast<Tcl_WideInt>(length),
		"read ended at %lld of %zu", static_cast<long long>(at), length);
	/* A flipped byte may lie in a chunk before start: the read never saw it. */
	FUZZ_CHECK(!damaged || (change == FLIP && start > 0),
		"a read over a changed entry succeeded (change %d)", static_cast<int>(change));
    }
    return 0;
}
