/*
 * sealed.h --
 *
 *	Sealed entries of CRAP archives: authenticated encryption beside the
 *	RC4 entries. The archive key comes from the password through Argon2id
 *	with the cost limits and salt kept in the central header's password
 *	field, beside a short verifier that tells a wrong password. Each
 *	sealed entry has its own random nonce prefix, and its stored bytes
 *	(after compression) are cut into chunks of a fixed size, each sealed
 *	with XChaCha20-Poly1305, so that any position is reached by opening
 *	one chunk and nothing changed is ever handed out.
 *
 *	Layout (all text, like the rest of the format):
 *
 *	central header, password field (64 bytes, NUL-padded):
 *	    "SEAL1$" ops "$" memMiB "$" salt(32 hex) "$" verifier(16 hex)
 *	    ops and memMiB are Argon2id's opslimit and memlimit (MiB),
 *	    in decimal.
 *
 *	file record of a sealed entry: encrypted = 'S'; reserved bytes
 *	(offset 184 on):
 *	    184  2   scheme	"X1"
 *	    186 12   chunkSize	plaintext bytes per chunk, decimal, NUL-ended
 *	    198 32   nonce	16 random bytes in hex
 *
 *	stored bytes: chunk 0, chunk 1, ... each the chunk's ciphertext
 *	followed by its 16-byte tag; every chunk but the last holds
 *	chunkSize plaintext bytes, the last from 0 to chunkSize. Chunk i is
 *	sealed with nonce = nonce prefix || i (8 bytes little-endian) and
 *	additional data = final flag (1 byte), method (the record's first
 *	method character), size (8 bytes little-endian), name bytes.
 *
 *	Keys: Argon2id gives a 32-byte master key; BLAKE2b subkeys of it
 *	(crypto_kdf, context "LarkSeal") are the verifier (id 1, first 8
 *	bytes), the entry key (id 2) and the key of the whole-archive tag
 *	(id 3, kitauth.h). Only the entry and tag keys are kept.
 */
#ifndef SEALED_H
#define SEALED_H

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crap.h"

#define SEALED_FLAG 'S'			/* The file record's encrypted byte. */
#define SEALED_SCHEME "X1"		/* Reserved bytes' scheme field. */
#define SEALED_FIELD_PREFIX "SEAL1$"	/* Start of the central password field. */
#define SEALED_SALT_BYTES 16
#define SEALED_VERIFIER_BYTES 8
#define SEALED_NONCE_PREFIX_BYTES 16
#define SEALED_TAG_BYTES 16
#define SEALED_KEY_BYTES 32
#define SEALED_CHUNK_SIZE 65536		/* What the writer uses. */
#define SEALED_CHUNK_MIN 1024		/* Bounds a reader accepts. */
#define SEALED_CHUNK_MAX (1 << 20)

/* The sealed fields of a file record's reserved bytes. */
struct SealedRecordFields {
    char scheme[2];		/* SEALED_SCHEME. */
    char chunkSize[12];		/* Plaintext bytes per chunk, decimal. */
    char nonce[32];		/* Nonce prefix in lowercase hex. */
    char unused[26];		/* NUL. */
};
static_assert(sizeof(SealedRecordFields) == sizeof(CrapFileHeader::junk),
	"sealed fields fill the reserved bytes");
static_assert(offsetof(SealedRecordFields, chunkSize) == 2, "chunkSize");
static_assert(offsetof(SealedRecordFields, nonce) == 14, "nonce");

/* Argon2id's limits and the salt and verifier, as the password field holds them. */
struct SealedParams {
    uint64_t opsLimit = 0;		/* Argon2id passes. */
    uint64_t memLimitMiB = 0;		/* Argon2id memory, MiB. */
    unsigned char salt[SEALED_SALT_BYTES] = {};
    unsigned char verifier[SEALED_VERIFIER_BYTES] = {};
};

/* libsodium's cost presets by name; false for an unknown name. */
bool SealedCostLimits(const char *name, uint64_t *opsLimit, uint64_t *memLimitMiB);

/*
 * The parameters of a central password field (len bytes, trailing NULs
 * allowed). False when the field is no sealed field or asks for limits
 * beyond what a reader accepts.
 */
bool SealedParseField(const char *field, size_t len, SealedParams *params);

/* The field's text (at most 64 bytes). */
std::string SealedFormatField(const SealedParams &params);

class SealedKey;
using SealedKeyPtr = std::shared_ptr<const SealedKey>;

/* Results of SealedDeriveKey. */
enum SealedDeriveStatus {
    SEALED_KEY_OK,		/* *key set. */
    SEALED_KEY_WRONG,		/* The verifier does not match. */
    SEALED_KEY_FAILED		/* Out of memory or no libsodium. */
};

/* The entry key of an archive, in guarded memory wiped on release. */
class SealedKey {
public:
    SealedKey();
    ~SealedKey();
    SealedKey(const SealedKey &) = delete;
    SealedKey &operator=(const SealedKey &) = delete;
    const unsigned char *bytes() const { return key_; }
    /* The key of the whole-archive tag, SEALED_KEY_BYTES. */
    const unsigned char *tagKey() const { return key_ + SEALED_KEY_BYTES; }
    /* What it holds: the entry key, then the tag key. */
    static constexpr size_t heldBytes = 2 * SEALED_KEY_BYTES;
    bool valid() const { return key_ != nullptr; }
private:
    friend SealedDeriveStatus SealedDeriveKey(const unsigned char *, size_t,
	    SealedParams *, bool, SealedKeyPtr *);
    friend SealedKeyPtr SealedKeyFromBytes(const unsigned char *);
    unsigned char *key_;	/* Entry key then tag key, sodium_malloc'ed. */
};

/*
 * Derives the archive key from password (bytes) and params; when
 * params.verifier must be made rather than checked (newVerifier), fills
 * it. Costs one Argon2id run.
 */
SealedDeriveStatus SealedDeriveKey(const unsigned char *password, size_t passwordLength,
	SealedParams *params, bool newVerifier, SealedKeyPtr *key);

/* A key (SealedKey::heldBytes bytes) that another process derived; none
 * when guarded memory cannot be had. */
SealedKeyPtr SealedKeyFromBytes(const unsigned char *bytes);

/*
 * Keys by name (an archive's path, a writer's handle). They are dropped by
 * name or all at Tcl's exit, which wipes them (a channel still open keeps
 * its own reference until it closes).
 */
class SealedKeyring {
public:
    SealedKeyPtr Find(const std::string &name) const;
    void Put(const std::string &name, SealedKeyPtr key);
    void Drop(const std::string &name);
    bool Empty() const { return keys_ == nullptr || keys_->empty(); }
    /* Calls visit with each name and its key, in name order. */
    void Each(const std::function<void(const std::string &, const SealedKeyPtr &)> &visit) const;
private:
    static void DropAll(ClientData keyring);
    std::map<std::string, SealedKeyPtr> *keys_ = nullptr; /* Made by the first Put. */
};

/* Starts libsodium once; false when it cannot run. Before any other call. */
bool SealedInit();

/* Fresh random bytes (salts and nonces). */
void SealedRandom(unsigned char *buf, size_t len);

/* Guarded memory for secrets (keys, passwords), wiped and freed on every return. */
struct SodiumBuffer {
    explicit SodiumBuffer(size_t len);
    ~SodiumBuffer();
    SodiumBuffer(const SodiumBuffer &) = delete;
    SodiumBuffer &operator=(const SodiumBuffer &) = delete;
    unsigned char *bytes;	/* len bytes, or none when memory ran out. */
};

/* Wipes len bytes so that the compiler cannot drop it. */
void SealedWipe(void *buf, size_t len);

/* The additional data that binds a chunk to its record. */
struct SealedBinding {
    char method = '0';		/* The record's first method character. */
    uint64_t size = 0;		/* The record's uncompressed size. */
    std::string name;		/* The record's name bytes. */
};

/*
 * Source of an entry's stored bytes: reads up to count bytes starting at
 * offset (from the entry's first stored byte) into buf. Returns the count
 * (fewer only at the archive's end) or -1 with a POSIX code.
 */
using SealedSource = std::function<int(Tcl_WideInt offset, unsigned char *buf,
	int count, int *errorCode)>;

/*
 * SealedReader --
 *
 *	The plaintext of one sealed entry at any position, one chunk in
 *	memory at a time.
 */
class SealedReader {
public:
    /*
     * A reader over a record's sealed entry of storedSize bytes, or
     * nullptr with a reason when its reserved bytes or size cannot be
     * sealed data.
     */
    static std::unique_ptr<SealedReader> Open(SealedKeyPtr key,
	    const CrapFileHeader &record, Tcl_WideInt storedSize, std::string *why);
    ~SealedReader();

    /* Plaintext bytes of the entry (the compressed stream for ZL and LZ). */
    Tcl_WideInt Size() const { return plainSize_; }

    /*
     * Copies up to count plaintext bytes from position into buf. Returns
     * the count, 0 at the end (once the last chunk has been opened), or -1
     * with EIO for a chunk that fails authentication or is cut short, or
     * the source's error.
     */
    int Read(const SealedSource &source, Tcl_WideInt position, unsigned char *buf,
	    int count, int *errorCode);

    /*
     * Opens the first chunk, so that an entry whose reads would deliver
     * nothing (an empty one, or a size field changed to 0) is checked
     * too. False with EIO or the source's error.
     */
    bool Check(const SealedSource &source, int *errorCode);

private:
    SealedReader() = default;
    bool LoadChunk(const SealedSource &source, uint64_t index, int *errorCode);

    SealedKeyPtr key_;		/* The archive key, shared. */
    unsigned char noncePrefix_[SEALED_NONCE_PREFIX_BYTES] = {};
    std::vector<unsigned char> ad_;	/* Binding, final flag first. */
    uint32_t chunkSize_ = 0;	/* Plaintext bytes per full chunk. */
    uint64_t chunkCount_ = 0;	/* At least 1. */
    Tcl_WideInt plainSize_ = 0;	/* Sum of the chunks' plaintext. */
    std::vector<unsigned char> chunk_;	/* chunkSize_ + tag; plaintext after opening. */
    uint64_t loaded_ = UINT64_MAX;	/* Index of the chunk in chunk_; none yet. */
    uint32_t loadedLength_ = 0;	/* Its plaintext bytes. */
};

/* Where sealed chunks go; false when they could not be written. */
using SealedSink = std::function<bool(const unsigned char *bytes, size_t count)>;

/*
 * SealedWriter --
 *
 *	Seals an entry's stored bytes chunk by chunk as they come. Finish
 *	writes the last chunk (which may be empty); FillRecord marks the
 *	record and its reserved bytes.
 */
class SealedWriter {
public:
    SealedWriter(SealedKeyPtr key, const SealedBinding &binding, SealedSink sink);
    ~SealedWriter();
    SealedWriter(const SealedWriter &) = delete;
    SealedWriter &operator=(const SealedWriter &) = delete;
    bool Add(const unsigned char *bytes, size_t count);
    bool Finish();
    void FillRecord(CrapFileHeader *record) const;
private:
    bool SealChunk(bool final);

    SealedKeyPtr key_;
    unsigned char noncePrefix_[SEALED_NONCE_PREFIX_BYTES];
    std::vector<unsigned char> ad_;
    SealedSink sink_;
    std::vector<unsigned char> chunk_;	/* Pending plaintext, then its tag. */
    size_t pending_ = 0;	/* Plaintext bytes in chunk_. */
    uint64_t index_ = 0;	/* Next chunk's number. */
};

#endif /* SEALED_H */
