/*
 * sealed.cpp --
 *
 *	Key derivation, password fields, and the chunked XChaCha20-Poly1305
 *	reader and writer of sealed CRAP entries (layout in sealed.h).
 */
#include "sealed.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

/* Context of the subkeys derived from the Argon2id output. */
static const char kdfContext[crypto_kdf_CONTEXTBYTES + 1] = "LarkSeal";
// Each id gives crypto_kdf_derive_from_key a separate subkey of the one Argon2id master key, so
// the verifier stored in the field says nothing about the entry or archive-tag keys. Changing an
// id or the context changes every derived key, and sealed entries already written would no longer
// open.
enum { SUBKEY_VERIFIER = 1, SUBKEY_ENTRIES = 2, SUBKEY_ARCHIVE_TAG = 3 };

/*
 * The largest limits a reader runs, those of the strongest preset larkwrap
 * writes: a forged field must not hang or exhaust the machine.
 */
#define SEALED_OPS_MAX crypto_pwhash_OPSLIMIT_SENSITIVE
// Fields store memory in MiB, so the libsodium byte limit is shifted down by 20 bits to compare
// like with like.
#define SEALED_MEM_MAX_MIB (crypto_pwhash_MEMLIMIT_SENSITIVE >> 20)

// The asserts tie the sizes in sealed.h to libsodium's constants, so a mismatch fails at compile
// time instead of corrupting keys or nonces.
static_assert(SEALED_KEY_BYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "key");
static_assert(SEALED_TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES, "tag");
static_assert(SEALED_NONCE_PREFIX_BYTES + 8 == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
	"nonce = prefix + chunk index");
static_assert(SEALED_SALT_BYTES == crypto_pwhash_SALTBYTES, "salt");

bool
SealedInit()
{
    // The static local runs sodium_init once and keeps its result. sodium_init returns 0 on first
    // success, 1 when already initialised and -1 on failure, hence the test for >= 0.
    static const int status = sodium_init();
    return status >= 0;
}

bool
SealedCostLimits(const char *name, uint64_t *opsLimit, uint64_t *memLimitMiB)
{
    // Memory is kept in bytes as libsodium defines it and returned in MiB. An unknown name returns
    // false and leaves both outputs untouched.
    static const struct {
	const char *name;
	uint64_t ops;
	size_t mem;
    } presets[] = {
	{"interactive", crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE},
	{"moderate", crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE},
	{"sensitive", crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE},
    };
    for (const auto &preset : presets) {
	if (strcmp(name, preset.name) == 0) {
	    *opsLimit = preset.ops;
	    *memLimitMiB = preset.mem >> 20;
	    return true;
	}
    }
    return false;
}

/* Lowercase hex of len bytes. */
static std::string
Hex(const unsigned char *bytes, size_t len)
{
    // The buffer is prefilled and then overwritten two digits per byte, high nibble first: 0x3f
    // becomes "3f".
    std::string text(len * 2, '0');
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
	text[2 * i] = digits[bytes[i] >> 4];
	text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

/* Reads exactly 2*len lowercase or uppercase hex digits. */
static bool
FromHex(const char *text, unsigned char *bytes, size_t len)
{
    size_t binLength = 0;
    // With no ignore set, sodium_hex2bin stops at the first non-hex character. Requiring binLength
    // == len rejects text that decodes to fewer bytes than asked.
    return sodium_hex2bin(bytes, len, text, 2 * len, nullptr, &binLength, nullptr) == 0
	    && binLength == len;
}

/* A decimal number of 1 to 10 digits at *cursor (within end), then stop. */
static bool
TakeNumber(const char **cursor, const char *end, char stop, uint64_t *value)
{
    const char *p = *cursor;
    uint64_t number = 0;
    int digits = 0;
    // The 10-digit cap keeps the number below 10^10, so the uint64_t cannot overflow. An 11th
    // digit fails the stop test below. "12$" yields 12 with the cursor just past '$'.
    while (p < end && *p >= '0' && *p <= '9' && digits < 10) {
	number = number * 10 + static_cast<uint64_t>(*p - '0');
	p++;
	digits++;
    }
    if (digits == 0 || p >= end || *p != stop) {
	return false;
    }
    *cursor = p + 1;
    *value = number;
    return true;
}

bool
SealedParseField(const char *field, size_t len, SealedParams *params)
{
    // Trailing NULs are trimmed so a NUL-padded field parses like the bare text.
    while (len > 0 && field[len - 1] == '\0') {
	len--;
    }
    const char *end = field + len;
    size_t prefixLength = strlen(SEALED_FIELD_PREFIX);
    if (len < prefixLength || memcmp(field, SEALED_FIELD_PREFIX, prefixLength) != 0) {
	return false;
    }
    const char *cursor = field + prefixLength;
    SealedParams parsed;
    if (!TakeNumber(&cursor, end, '$', &parsed.opsLimit)
	    || !TakeNumber(&cursor, end, '$', &parsed.memLimitMiB)) {
	return false;
    }
    // What remains must be exactly the salt hex, one '$' and the verifier hex. With the 16-byte
    // salt of crypto_pwhash_SALTBYTES, the '$' must sit at offset 32.
    if (end - cursor != 2 * SEALED_SALT_BYTES + 1 + 2 * SEALED_VERIFIER_BYTES
	    || cursor[2 * SEALED_SALT_BYTES] != '$'
	    || !FromHex(cursor, parsed.salt, SEALED_SALT_BYTES)
	    || !FromHex(cursor + 2 * SEALED_SALT_BYTES + 1, parsed.verifier,
		    SEALED_VERIFIER_BYTES)) {
	return false;
    }
    // Limits are checked only after a full parse. *params is assigned only on success, so a
    // rejected field leaves the caller's params unchanged.
    if (parsed.opsLimit < crypto_pwhash_OPSLIMIT_MIN || parsed.opsLimit > SEALED_OPS_MAX
	    || parsed.memLimitMiB < 1 || parsed.memLimitMiB > SEALED_MEM_MAX_MIB) {
	return false;
    }
    *params = parsed;
    return true;
}

std::string
SealedFormatField(const SealedParams &params)
{
    char numbers[48];
    // The layout is prefix, ops, '$', MiB, '$', salt hex, '$', verifier hex, which
    // SealedParseField reads back. 48 bytes hold two 20-digit numbers, both '$' and the NUL.
    snprintf(numbers, sizeof(numbers), "%llu$%llu$",
	    static_cast<unsigned long long>(params.opsLimit),
	    static_cast<unsigned long long>(params.memLimitMiB));
    return std::string(SEALED_FIELD_PREFIX) + numbers
	    + Hex(params.salt, SEALED_SALT_BYTES) + "$"
	    + Hex(params.verifier, SEALED_VERIFIER_BYTES);
}

// sodium_malloc places the key in guarded memory. key_ stays null if initialisation or allocation
// fails, and SealedDeriveKey and SealedKeyFromBytes test valid() before writing into it.
SealedKey::SealedKey()
    : key_(SealedInit() ? static_cast<unsigned char *>(sodium_malloc(heldBytes))
	    : nullptr)
{
}

SealedKey::~SealedKey()
{
    /* sodium_free wipes before it gives the pages back. */
    sodium_free(key_);
}

void
SealedRandom(unsigned char *buf, size_t len)
{
    SealedInit();
    randombytes_buf(buf, len);
}

void
SealedWipe(void *buf, size_t len)
{
    sodium_memzero(buf, len);
}

// bytes is null when libsodium cannot start or allocate; callers test it before use.
SodiumBuffer::SodiumBuffer(size_t len)
    : bytes(SealedInit() ? static_cast<unsigned char *>(sodium_malloc(len)) : nullptr)
{
}

SodiumBuffer::~SodiumBuffer()
{
    sodium_free(bytes);
}

SealedDeriveStatus
SealedDeriveKey(const unsigned char *password, size_t passwordLength, SealedParams *params,
	bool newVerifier, SealedKeyPtr *key)
{
    if (!SealedInit()) {
	return SEALED_KEY_FAILED;
    }
    // The master key lives in a SodiumBuffer, so sodium_free wipes it on every return path,
    // including SEALED_KEY_WRONG.
    SodiumBuffer master(crypto_kdf_KEYBYTES);
    auto entryKey = std::make_shared<SealedKey>();
    if (master.bytes == nullptr || !entryKey->valid()) {
	return SEALED_KEY_FAILED;
    }
    if (crypto_pwhash(master.bytes, crypto_kdf_KEYBYTES,
	    reinterpret_cast<const char *>(password), passwordLength, params->salt,
	    params->opsLimit, static_cast<size_t>(params->memLimitMiB << 20),
	    crypto_pwhash_ALG_ARGON2ID13) != 0) {
	return SEALED_KEY_FAILED;
    }
    unsigned char verifier[crypto_kdf_BYTES_MIN];
    crypto_kdf_derive_from_key(verifier, sizeof(verifier), SUBKEY_VERIFIER, kdfContext,
	    master.bytes);
    // A new field stores the fresh verifier. Otherwise a mismatch returns SEALED_KEY_WRONG before
    // any entry key is derived, and sodium_memcmp keeps that comparison constant-time.
    if (newVerifier) {
	memcpy(params->verifier, verifier, SEALED_VERIFIER_BYTES);
    } else if (sodium_memcmp(params->verifier, verifier, SEALED_VERIFIER_BYTES) != 0) {
	return SEALED_KEY_WRONG;
    }
    // The held key is two halves: the entry key at offset 0 and the archive-tag key at
    // SEALED_KEY_BYTES.
    crypto_kdf_derive_from_key(entryKey->key_, SEALED_KEY_BYTES, SUBKEY_ENTRIES,
	    kdfContext, master.bytes);
    crypto_kdf_derive_from_key(entryKey->key_ + SEALED_KEY_BYTES, SEALED_KEY_BYTES,
	    SUBKEY_ARCHIVE_TAG, kdfContext, master.bytes);
    *key = std::move(entryKey);
    return SEALED_KEY_OK;
}

/* Little-endian 8 bytes of value at out. */
static void
PutLe64(unsigned char *out, uint64_t value)
{
    for (int i = 0; i < 8; i++) {
	out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

/* The additional data of a binding; its first byte is the final flag. */
static std::vector<unsigned char>
BindingData(const SealedBinding &binding)
{
    // The layout is byte 0 as the final flag (rewritten per chunk), byte 1 the method, bytes 2 to
    // 9 the size little-endian, then the name. The name "a/b" gives 13 bytes. Any change to
    // method, size or name makes every chunk fail to open.
    std::vector<unsigned char> ad(10 + binding.name.size());
    ad[0] = 0;
    ad[1] = static_cast<unsigned char>(binding.method);
    PutLe64(&ad[2], binding.size);
    memcpy(ad.data() + 10, binding.name.data(), binding.name.size());
    return ad;
}

/* The nonce of chunk index. */
static void
ChunkNonce(const unsigned char *prefix, uint64_t index,
	unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES])
{
    // Chunk 1 ends in 01 00 00 00 00 00 00 00. The random per-writer prefix keeps nonces apart
    // across entries sharing a key.
    memcpy(nonce, prefix, SEALED_NONCE_PREFIX_BYTES);
    PutLe64(nonce + SEALED_NONCE_PREFIX_BYTES, index);
}

std::unique_ptr<SealedReader>
SealedReader::Open(SealedKeyPtr key, const CrapFileHeader &record, Tcl_WideInt storedSize,
	std::string *why)
{
    const SealedRecordFields *fields = reinterpret_cast<const SealedRecordFields *>(record.junk);
    std::unique_ptr<SealedReader> reader(new SealedReader());
    uint64_t chunkSize = CrapFieldNumber(fields->chunkSize, sizeof(fields->chunkSize));
    if (memcmp(fields->scheme, SEALED_SCHEME, sizeof(fields->scheme)) != 0) {
	*why = "unknown sealing scheme";
	return nullptr;
    }
    if (chunkSize < SEALED_CHUNK_MIN || chunkSize > SEALED_CHUNK_MAX
	    || !FromHex(fields->nonce, reader->noncePrefix_, SEALED_NONCE_PREFIX_BYTES)) {
	*why = "bad sealed entry fields";
	return nullptr;
    }
    /* Every chunk carries a tag; the last holds 0 to chunkSize bytes. */
    uint64_t sealedChunk = chunkSize + SEALED_TAG_BYTES;
    if (storedSize < SEALED_TAG_BYTES) {
	*why = "sealed entry too short";
	return nullptr;
    }
    uint64_t stored = static_cast<uint64_t>(storedSize);
    // This is ceiling division. For illustration only, take chunkSize 100 with the 16-byte tag, so
    // sealedChunk is 116. Stored 250 gives count 3, lastSealed 18 and plainSize 202. Stored 240
    // gives lastSealed 8, which is cut inside a tag. Stored 16 is one tag-only chunk holding an
    // empty entry.
    uint64_t count = (stored + sealedChunk - 1) / sealedChunk;
    uint64_t lastSealed = stored - (count - 1) * sealedChunk;
    if (lastSealed < SEALED_TAG_BYTES) {
	*why = "sealed entry cut inside a tag";
	return nullptr;
    }
    SealedBinding binding;
    binding.method = record.method[0];
    binding.size = CrapFieldNumber(record.size, sizeof(record.size));
    binding.name.assign(record.name, CrapNameLength(&record));
    reader->key_ = std::move(key);
    reader->ad_ = BindingData(binding);
    reader->chunkSize_ = static_cast<uint32_t>(chunkSize);
    reader->chunkCount_ = count;
    reader->plainSize_ = static_cast<Tcl_WideInt>(stored - count * SEALED_TAG_BYTES);
    reader->chunk_.resize(sealedChunk);
    return reader;
}

SealedReader::~SealedReader()
{
    SealedWipe(chunk_.data(), chunk_.size());
}

/*
 * LoadChunk --
 *
 *	Reads and opens chunk index into chunk_. On failure nothing of it
 *	stays readable.
 */
bool
SealedReader::LoadChunk(const SealedSource &source, uint64_t index, int *errorCode)
{
    uint64_t sealedChunk = chunkSize_ + SEALED_TAG_BYTES;
    bool final = index == chunkCount_ - 1;
    // Only the final chunk is short. In the 250-byte example, chunk 2 holds 202 - 200 = 2 bytes.
    uint32_t plainLength = final
	    ? static_cast<uint32_t>(plainSize_ - static_cast<Tcl_WideInt>(index * chunkSize_))
	    : chunkSize_;
    int want = static_cast<int>(plainLength + SEALED_TAG_BYTES);
    // loaded_ is marked empty first, so a read or authentication failure never leaves a
    // half-filled chunk counted as loaded.
    loaded_ = UINT64_MAX;
    int got = 0;
    while (got < want) {
	// The offset is into the sealed stream. A negative step carries the source's errorCode, and
	// zero means the data ended early, which is reported as EIO.
	int step = source(static_cast<Tcl_WideInt>(index * sealedChunk) + got,
		chunk_.data() + got, want - got, errorCode);
	if (step < 0) {
	    return false;
	}
	if (step == 0) {
	    *errorCode = EIO;
	    return false;
	}
	got += step;
    }
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    ChunkNonce(noncePrefix_, index, nonce);
    // The final flag is bound into the tag. A stream cut at a chunk boundary fails here, because
    // its apparent last chunk was sealed with 0.
    ad_[0] = final ? 1 : 0;
    // Decryption is in place: the plaintext overwrites the ciphertext and the tag follows it.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(chunk_.data(), nullptr,
	    chunk_.data(), plainLength, chunk_.data() + plainLength, ad_.data(), ad_.size(),
	    nonce, key_->bytes()) != 0) {
	SealedWipe(chunk_.data(), chunk_.size());
	*errorCode = EIO;
	return false;
    }
    loaded_ = index;
    loadedLength_ = plainLength;
    return true;
}

bool
SealedReader::Check(const SealedSource &source, int *errorCode)
{
    // This authenticates chunk 0, which shows a wrong key or damage before any data is handed out.
    // An already loaded chunk 0 skips the work.
    return loaded_ == 0 || LoadChunk(source, 0, errorCode);
}

int
SealedReader::Read(const SealedSource &source, Tcl_WideInt position, unsigned char *buf,
	int count, int *errorCode)
{
    *errorCode = 0;
    if (count > 0 && position >= plainSize_) {
	/* The end is only told once the last chunk proves to be the last. */
	uint64_t last = chunkCount_ - 1;
	// End of data is reported as 0 only once the last chunk authenticates with the final flag. A
	// truncated entry therefore yields -1 instead of a clean end.
	return loaded_ == last || LoadChunk(source, last, errorCode) ? 0 : -1;
    }
    int done = 0;
    while (done < count && position + done < plainSize_) {
	uint64_t at = static_cast<uint64_t>(position + done);
	// With chunkSize 100, position 250 falls in chunk 2 at offset 50, and that chunk is loaded
	// only if it is not the one held.
	uint64_t index = at / chunkSize_;
	if (index != loaded_ && !LoadChunk(source, index, errorCode)) {
	    return -1;
	}
	uint32_t within = static_cast<uint32_t>(at - index * chunkSize_);
	// Each copy is bounded by what is left of the loaded chunk and by count - done, so a read may
	// span several chunks.
	uint32_t step = loadedLength_ - within;
	if (step > static_cast<uint32_t>(count - done)) {
	    step = static_cast<uint32_t>(count - done);
	}
	memcpy(buf + done, chunk_.data() + within, step);
	done += static_cast<int>(step);
    }
    return done;
}

SealedWriter::SealedWriter(SealedKeyPtr key, const SealedBinding &binding, SealedSink sink)
    : key_(std::move(key)), ad_(BindingData(binding)), sink_(std::move(sink)),
      chunk_(SEALED_CHUNK_SIZE + SEALED_TAG_BYTES)
{
    // A fresh random prefix per writer keeps nonces distinct between entries that share the same
    // key.
    SealedRandom(noncePrefix_, sizeof(noncePrefix_));
}

SealedWriter::~SealedWriter()
{
    SealedWipe(chunk_.data(), chunk_.size());
}

/* Seals the pending bytes as the next chunk and hands it to the sink. */
bool
SealedWriter::SealChunk(bool final)
{
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    ChunkNonce(noncePrefix_, index_, nonce);
    ad_[0] = final ? 1 : 0;
    unsigned long long tagLength = 0;
    // Encryption is in place, with the tag written right after the plaintext, so the sink receives
    // pending_ plus the tag length as one contiguous run.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(chunk_.data(), chunk_.data() + pending_,
	    &tagLength, chunk_.data(), pending_, ad_.data(), ad_.size(), nullptr, nonce,
	    key_->bytes());
    bool written = sink_(chunk_.data(), pending_ + SEALED_TAG_BYTES);
    // pending_ and index_ advance even when the sink fails, so the writer should not be used after
    // a false return.
    pending_ = 0;
    index_++;
    return written;
}

bool
SealedWriter::Add(const unsigned char *bytes, size_t count)
{
    while (count > 0) {
	/* A full chunk waits for more bytes: only then is it known not to be the last. */
	if (pending_ == SEALED_CHUNK_SIZE && !SealChunk(false)) {
	    return false;
	}
	size_t step = SEALED_CHUNK_SIZE - pending_;
	if (step > count) {
	    step = count;
	}
	memcpy(chunk_.data() + pending_, bytes, step);
	pending_ += step;
	bytes += step;
	count -= step;
    }
    return true;
}

bool
SealedWriter::Finish()
{
    // Finish seals whatever is pending, possibly nothing, with the final flag. An entry of exactly
    // N full chunks therefore ends with a full final chunk, and an empty entry becomes one
    // tag-only chunk.
    return SealChunk(true);
}

void
SealedWriter::FillRecord(CrapFileHeader *record) const
{
    SealedRecordFields *fields = reinterpret_cast<SealedRecordFields *>(record->junk);
    // Zeroing the whole struct leaves unused bytes NUL. The chunk size is written in decimal and
    // the nonce prefix as hex, which SealedReader::Open parses.
    memset(fields, 0, sizeof(*fields));
    memcpy(fields->scheme, SEALED_SCHEME, sizeof(fields->scheme));
    snprintf(fields->chunkSize, sizeof(fields->chunkSize), "%d", SEALED_CHUNK_SIZE);
    std::string nonce = Hex(noncePrefix_, sizeof(noncePrefix_));
    memcpy(fields->nonce, nonce.data(), sizeof(fields->nonce));
    record->encrypted = SEALED_FLAG;
}

SealedKeyPtr
SealedKeyring::Find(const std::string &name) const
{
    if (keys_ == nullptr) {
	return nullptr;
    }
    auto found = keys_->find(name);
    return found == keys_->end() ? nullptr : found->second;
}

void
SealedKeyring::Put(const std::string &name, SealedKeyPtr key)
{
    if (keys_ == nullptr) {
	// The map is created on first use, and the exit handler that frees it is registered at that
	// moment.
	keys_ = new std::map<std::string, SealedKeyPtr>();
	Tcl_CreateExitHandler(DropAll, this);
    }
    (*keys_)[name] = std::move(key);
}

void
SealedKeyring::Each(
	const std::function<void(const std::string &, const SealedKeyPtr &)> &visit) const
{
    if (keys_ != nullptr) {
	for (const auto &entry : *keys_) {
	    visit(entry.first, entry.second);
	}
    }
}

SealedKeyPtr
SealedKeyFromBytes(const unsigned char *bytes)
{
    auto key = std::make_shared<SealedKey>();
    if (!key->valid()) {
	return nullptr;
    }
    // bytes must hold SealedKey::heldBytes: both halves, in the order SealedDeriveKey writes them.
    memcpy(key->key_, bytes, SealedKey::heldBytes);
    return key;
}

void
SealedKeyring::Drop(const std::string &name)
{
    if (keys_ != nullptr) {
	keys_->erase(name);
    }
}

void
SealedKeyring::DropAll(ClientData keyring)
{
    SealedKeyring *self = static_cast<SealedKeyring *>(keyring);
    // Deleting the map releases its shared pointers. Each key is wiped and freed once no reader or
    // writer still holds it.
    delete self->keys_;
    self->keys_ = nullptr;
}
