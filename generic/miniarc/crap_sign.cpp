/*
 * crap_sign.cpp --
 *
 *	Whole-kit checks written into finished archives (layout in
 *	kitauth.h), and the Ed25519 key files that sign them:
 *	    miniarc::crap::sealArchive handle path
 *	    miniarc::crap::keygen secretPath publicPath ?password? ?cost?
 *	    miniarc::crap::keyfile secretPath
 *	    miniarc::crap::signArchive path secretPath ?password?
 *	    miniarc::crap::signature path ?publicPath?
 *
 *	A secret key file holds one line: "larkspur-ed25519-secret", the
 *	public key and the 32-byte seed, in hex; or, protected by a
 *	password, "larkspur-ed25519-secret-sealed", the public key, a sealed
 *	password field (sealed.h), a 24-byte nonce and the seed sealed with
 *	XChaCha20-Poly1305 under the entry key of that field (additional
 *	data: the word and the public key), all in hex.
 */
#include "miniarc.h"

#include "kitauth.h"
#include "sealed.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

static const char plainWord[] = "larkspur-ed25519-secret";
static const char sealedWord[] = "larkspur-ed25519-secret-sealed";
#define SEED_BYTES crypto_sign_SEEDBYTES
#define NONCE_BYTES crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
#define KEYFILE_MAX 1024

static bool
AllNul(const char *bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
	if (bytes[i] != '\0') {
	    return false;
	}
    }
    return true;
}

static std::string
Hex(const unsigned char *bytes, size_t len)
{
    std::string text(2 * len + 1, '\0');
    sodium_bin2hex(&text[0], text.size(), bytes, len);
    text.resize(2 * len);
    return text;
}

static bool
FromHex(const std::string &text, unsigned char *bytes, size_t len)
{
    size_t binLength = 0;
    return text.size() == 2 * len && sodium_hex2bin(bytes, len, text.data(), text.size(),
	    nullptr, &binLength, nullptr) == 0 && binLength == len;
}

/* The additional data that binds a sealed seed to its public key. */
static std::vector<unsigned char>
SeedBinding(const unsigned char *publicKey)
{
    const size_t wordLength = sizeof(sealedWord) - 1;
    std::vector<unsigned char> ad(wordLength + KIT_PUBLIC_KEY_BYTES);
    memcpy(ad.data(), sealedWord, wordLength);
    memcpy(ad.data() + wordLength, publicKey, KIT_PUBLIC_KEY_BYTES);
    return ad;
}

/* Writes state's central header, with its whole-kit fields, back to path. */
static int
WriteFields(Tcl_Interp *interp, Tcl_Obj *path, KitAuthState *state)
{
    ChannelRef chan(CrapOpen(interp, Tcl_GetString(path), "r+"));
    if (!chan) {
	return TCL_ERROR;
    }
    memcpy(state->central.junk, &state->fields, sizeof(state->fields));
    Tcl_WideInt at = state->centralOffset;
    if (Tcl_Seek(chan.get(), at, SEEK_SET) != at
	    || Tcl_Write(chan.get(), reinterpret_cast<const char *>(&state->central),
		    CRAP_RECORD_SIZE) != CRAP_RECORD_SIZE
	    || Tcl_Flush(chan.get()) != TCL_OK) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot write \"%s\": %s",
		Tcl_GetString(path), Tcl_PosixError(interp)));
	return TCL_ERROR;
    }
    Tcl_Channel closing = chan.release();
    return Tcl_Close(interp, closing);
}

/*
 * MiniarcCrapSealArchiveObjCmd --
 *
 *	miniarcHandle path
 *	Writes the whole-archive tag of the finished sealed archive at path
 *	with the handle's key (miniarc::crap::sealKey). Before signing.
 */
int
MiniarcCrapSealArchiveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "miniarcHandle path");
	return TCL_ERROR;
    }
    SealedKeyPtr key = MiniarcSealKeyFor(Tcl_GetString(objv[1]));
    if (!key) {
	LarkspurSetError(interp, "CRAP", "PASSWORD", Tcl_ObjPrintf(
		"no sealing key for \"%s\": call miniarc::crap::sealKey first",
		Tcl_GetString(objv[1])));
	return TCL_ERROR;
    }
    KitAuthState state;
    if (KitAuthRead(interp, objv[2], &state) != TCL_OK) {
	return TCL_ERROR;
    }
    if (state.signedKit) {
	LarkspurSetError(interp, "SIGN", "ORDER",
		"the archive is signed already: seal it before signing");
	return TCL_ERROR;
    }
    memcpy(state.fields.tagScheme, KIT_TAG_SCHEME, 2);
    if (WriteFields(interp, objv[2], &state) != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char digest[KIT_DIGEST_BYTES];
    if (KitAuthDigest(interp, objv[2], state, digest, key->tagKey(), state.fields.tag)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    state.tagged = true;
    return WriteFields(interp, objv[2], &state);
}

/* Creates path for writing with mode; fails when it exists. */
static int
WriteNewFile(Tcl_Interp *interp, const char *path, const std::string &text, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
	int code = errno;
	if (code == EEXIST) {
	    LarkspurSetError(interp, "SIGN", "EXISTS", Tcl_ObjPrintf(
		    "\"%s\" exists: a key file is never replaced", path));
	} else {
	    Tcl_SetErrno(code);
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot write \"%s\": %s", path,
		    Tcl_PosixError(interp)));
	}
	return TCL_ERROR;
    }
    ssize_t written = write(fd, text.data(), text.size());
    int code = errno;
    bool ok = written == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
	unlink(path);
	Tcl_SetErrno(written < 0 ? code : EIO);
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot write \"%s\": %s", path,
		Tcl_PosixError(interp)));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * MiniarcCrapKeygenObjCmd --
 *
 *	secretPath publicPath ?password? ?cost?
 *	Makes a new Ed25519 key pair: the secret file (mode 0600; sealed
 *	with the password when one is given) and the public one. Neither may
 *	exist. Returns the key id.
 */
int
MiniarcCrapKeygenObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const costNames[] = {"interactive", "moderate", "sensitive", nullptr};
    if (objc < 3 || objc > 5) {
	Tcl_WrongNumArgs(interp, 1, objv, "secretPath publicPath ?password? ?cost?");
	return TCL_ERROR;
    }
    int cost = 0;
    if (objc == 5 && Tcl_GetIndexFromObj(interp, objv[4], costNames, "cost", 0, &cost)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    int passwordLength = 0;
    const unsigned char *password = objc >= 4
	    ? Tcl_GetByteArrayFromObj(objv[3], &passwordLength) : nullptr;
    if (objc >= 4 && passwordLength == 0) {
	LarkspurSetError(interp, "PASSWORD", "MISSING", "the password must not be empty");
	return TCL_ERROR;
    }
    const char *secretPath = Tcl_GetString(objv[1]);
    const char *publicPath = Tcl_GetString(objv[2]);
    if (access(publicPath, F_OK) == 0 || access(secretPath, F_OK) == 0) {
	LarkspurSetError(interp, "SIGN", "EXISTS", Tcl_ObjPrintf(
		"\"%s\" exists: a key file is never replaced",
		access(secretPath, F_OK) == 0 ? secretPath : publicPath));
	return TCL_ERROR;
    }

    SodiumBuffer secretKey(crypto_sign_SECRETKEYBYTES);
    if (secretKey.bytes == nullptr) {
	LarkspurSetError(interp, "SIGN", "INIT", "cannot start libsodium");
	return TCL_ERROR;
    }
    unsigned char publicKey[KIT_PUBLIC_KEY_BYTES];
    crypto_sign_keypair(publicKey, secretKey.bytes);
    std::string line;
    if (password == nullptr) {
	line = std::string(plainWord) + " " + Hex(publicKey, sizeof(publicKey)) + " "
		+ Hex(secretKey.bytes, SEED_BYTES) + "\n";
    } else {
	SealedParams params;
	SealedCostLimits(costNames[cost], &params.opsLimit, &params.memLimitMiB);
	SealedRandom(params.salt, sizeof(params.salt));
	SealedKeyPtr key;
	if (SealedDeriveKey(password, static_cast<size_t>(passwordLength), &params, true, &key)
		!= SEALED_KEY_OK) {
	    LarkspurSetError(interp, "PASSWORD", "KDF", "cannot derive the key: out of memory");
	    return TCL_ERROR;
	}
	unsigned char nonce[NONCE_BYTES];
	SealedRandom(nonce, sizeof(nonce));
	unsigned char sealedSeed[SEED_BYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES];
	std::vector<unsigned char> ad = SeedBinding(publicKey);
	crypto_aead_xchacha20poly1305_ietf_encrypt(sealedSeed, nullptr, secretKey.bytes,
		SEED_BYTES, ad.data(), ad.size(), nullptr, nonce, key->bytes());
	line = std::string(sealedWord) + " " + Hex(publicKey, sizeof(publicKey)) + " "
		+ SealedFormatField(params) + " " + Hex(nonce, sizeof(nonce)) + " "
		+ Hex(sealedSeed, sizeof(sealedSeed)) + "\n";
    }
    int status = WriteNewFile(interp, secretPath, line, 0600);
    sodium_memzero(&line[0], line.size());
    if (status != TCL_OK) {
	return TCL_ERROR;
    }
    if (WriteNewFile(interp, publicPath, KitPublicKeyText(publicKey), 0644) != TCL_OK) {
	unlink(secretPath);
	return TCL_ERROR;
    }
    unsigned char keyId[KIT_KEY_ID_BYTES];
    KitKeyId(publicKey, keyId);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(KitKeyIdHex(keyId).c_str(), -1));
    return TCL_OK;
}

/* A secret key file, split into its words. */
struct SecretKeyFile {
    bool sealed = false;	/* Protected by a password. */
    unsigned char publicKey[KIT_PUBLIC_KEY_BYTES] = {};
    std::vector<std::string> words;	/* Every word, the first the kind. */
    ~SecretKeyFile() {
	for (auto &word : words) {
	    sodium_memzero(&word[0], word.size());
	}
    }
};

/* Reads and splits the secret key file at path. LARKSPUR SIGN KEYFILE. */
static int
ReadSecretKeyFile(Tcl_Interp *interp, Tcl_Obj *path, SecretKeyFile *file)
{
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, path, "r", 0);
    if (chan == nullptr) {
	return TCL_ERROR;
    }
    ChannelRef holder(chan);
    Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    SodiumBuffer text(KEYFILE_MAX);
    int count = text.bytes ? Tcl_Read(chan, reinterpret_cast<char *>(text.bytes),
	    KEYFILE_MAX) : -1;
    std::string word;
    for (int i = 0; i < count; i++) {
	char c = static_cast<char>(text.bytes[i]);
	if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
	    if (!word.empty()) {
		file->words.push_back(word);
		sodium_memzero(&word[0], word.size());
		word.clear();
	    }
	} else {
	    word += c;
	}
    }
    if (!word.empty()) {
	file->words.push_back(word);
	sodium_memzero(&word[0], word.size());
    }
    const auto &words = file->words;
    bool plain = words.size() == 3 && words[0] == plainWord;
    file->sealed = words.size() == 5 && words[0] == sealedWord;
    if (count <= 0 || count >= KEYFILE_MAX || !(plain || file->sealed)
	    || !FromHex(words[1], file->publicKey, KIT_PUBLIC_KEY_BYTES)) {
	LarkspurSetError(interp, "SIGN", "KEYFILE", Tcl_ObjPrintf(
		"\"%s\" is no secret key file", Tcl_GetString(path)));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * Opens the secret key of file into secretKey (crypto_sign_SECRETKEYBYTES)
 * with password (none for a plain file). LARKSPUR PASSWORD MISSING|WRONG,
 * LARKSPUR SIGN KEYFILE.
 */
static int
OpenSecretKey(Tcl_Interp *interp, Tcl_Obj *path, const SecretKeyFile &file,
	Tcl_Obj *password, unsigned char *secretKey)
{
    SodiumBuffer seed(SEED_BYTES);
    const auto &words = file.words;
    bool readable;
    if (seed.bytes == nullptr) {
	LarkspurSetError(interp, "SIGN", "INIT", "cannot start libsodium");
	return TCL_ERROR;
    } else if (!file.sealed) {
	readable = FromHex(words[2], seed.bytes, SEED_BYTES);
    } else {
	if (password == nullptr) {
	    LarkspurSetError(interp, "PASSWORD", "MISSING", Tcl_ObjPrintf(
		    "\"%s\" is protected by a password", Tcl_GetString(path)));
	    return TCL_ERROR;
	}
	SealedParams params;
	unsigned char nonce[NONCE_BYTES];
	unsigned char sealedSeed[SEED_BYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES];
	if (!SealedParseField(words[2].data(), words[2].size(), &params)
		|| !FromHex(words[3], nonce, sizeof(nonce))
		|| !FromHex(words[4], sealedSeed, sizeof(sealedSeed))) {
	    readable = false;
	} else {
	    int length;
	    const unsigned char *bytes = Tcl_GetByteArrayFromObj(password, &length);
	    SealedKeyPtr key;
	    SealedDeriveStatus status = SealedDeriveKey(bytes, static_cast<size_t>(length),
		    &params, false, &key);
	    if (status == SEALED_KEY_WRONG) {
		LarkspurSetError(interp, "PASSWORD", "WRONG", "wrong password");
		return TCL_ERROR;
	    }
	    if (status != SEALED_KEY_OK) {
		LarkspurSetError(interp, "PASSWORD", "KDF",
			"cannot derive the key: out of memory");
		return TCL_ERROR;
	    }
	    std::vector<unsigned char> ad = SeedBinding(file.publicKey);
	    readable = crypto_aead_xchacha20poly1305_ietf_decrypt(seed.bytes, nullptr,
		    nullptr, sealedSeed, sizeof(sealedSeed), ad.data(), ad.size(), nonce,
		    key->bytes()) == 0;
	}
    }
    unsigned char publicKey[KIT_PUBLIC_KEY_BYTES];
    if (readable) {
	crypto_sign_seed_keypair(publicKey, secretKey, seed.bytes);
    }
    if (!readable || memcmp(publicKey, file.publicKey, sizeof(publicKey)) != 0) {
	LarkspurSetError(interp, "SIGN", "KEYFILE", Tcl_ObjPrintf(
		"\"%s\" is damaged: its secret key cannot be read", Tcl_GetString(path)));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * MiniarcCrapKeyfileObjCmd --
 *
 *	secretPath
 *	What a secret key file is: a dictionary of keyId, publicKey (hex)
 *	and protected.
 */
int
MiniarcCrapKeyfileObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "secretPath");
	return TCL_ERROR;
    }
    SecretKeyFile file;
    if (ReadSecretKeyFile(interp, objv[1], &file) != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char keyId[KIT_KEY_ID_BYTES];
    KitKeyId(file.publicKey, keyId);
    Tcl_Obj *result = Tcl_NewDictObj();
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("keyId", -1),
	    Tcl_NewStringObj(KitKeyIdHex(keyId).c_str(), -1));
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("publicKey", -1),
	    Tcl_NewStringObj(KitPublicKeyHex(file.publicKey).c_str(), -1));
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("protected", -1),
	    Tcl_NewBooleanObj(file.sealed));
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

/*
 * MiniarcCrapSignArchiveObjCmd --
 *
 *	path secretPath ?password?
 *	Signs the finished kit or archive at path (after its tag, when it is
 *	sealed). Returns the key id.
 */
int
MiniarcCrapSignArchiveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3 && objc != 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "path secretPath ?password?");
	return TCL_ERROR;
    }
    SecretKeyFile file;
    if (ReadSecretKeyFile(interp, objv[2], &file) != TCL_OK) {
	return TCL_ERROR;
    }
    SodiumBuffer secretKey(crypto_sign_SECRETKEYBYTES);
    if (secretKey.bytes == nullptr) {
	LarkspurSetError(interp, "SIGN", "INIT", "cannot start libsodium");
	return TCL_ERROR;
    }
    if (OpenSecretKey(interp, objv[2], file, objc == 4 ? objv[3] : nullptr,
	    secretKey.bytes) != TCL_OK) {
	return TCL_ERROR;
    }
    KitAuthState state;
    if (KitAuthRead(interp, objv[1], &state) != TCL_OK) {
	return TCL_ERROR;
    }
    /* The tag covers the public key: it is in place before sealing. */
    std::string publicHex = KitPublicKeyHex(file.publicKey);
    if (memcmp(state.central.chksum, publicHex.data(), sizeof(state.central.chksum)) != 0) {
	if (state.tagged || !AllNul(state.central.chksum, sizeof(state.central.chksum))) {
	    LarkspurSetError(interp, "SIGN", "CHKSUM", state.tagged
		    ? "the archive is sealed without the signing key: give the key's public key as its checksum"
		    : "the archive's checksum field is in use: a signed archive keeps its public key there");
	    return TCL_ERROR;
	}
	memcpy(state.central.chksum, publicHex.data(), sizeof(state.central.chksum));
    }
    memcpy(state.fields.signScheme, KIT_SIGN_SCHEME, 2);
    KitKeyId(file.publicKey, state.fields.keyId);
    memset(state.fields.signature, 0, sizeof(state.fields.signature));
    if (WriteFields(interp, objv[1], &state) != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char digest[KIT_DIGEST_BYTES];
    if (KitAuthDigest(interp, objv[1], state, digest, nullptr, nullptr) != TCL_OK) {
	return TCL_ERROR;
    }
    KitAuthSign(digest, secretKey.bytes, state.fields.signature);
    if (WriteFields(interp, objv[1], &state) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(KitKeyIdHex(state.fields.keyId).c_str(), -1));
    return TCL_OK;
}

/*
 * MiniarcCrapSignatureObjCmd --
 *
 *	path ?publicPath?
 *	A dictionary of signed (boolean), keyId ("" when unsigned) and
 *	tagged (boolean). With publicPath the signature is checked against
 *	that key first: LARKSPUR SIGN UNSIGNED, OTHERKEY, BAD or KEYFILE
 *	when it does not hold.
 */
int
MiniarcCrapSignatureObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "path ?publicPath?");
	return TCL_ERROR;
    }
    KitAuthState state;
    if (KitAuthRead(interp, objv[1], &state) != TCL_OK) {
	return TCL_ERROR;
    }
    if (objc == 3) {
	unsigned char publicKey[KIT_PUBLIC_KEY_BYTES];
	unsigned char digest[KIT_DIGEST_BYTES] = {};
	if (KitReadPublicKey(interp, objv[2], publicKey) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (state.signedKit
		&& KitAuthDigest(interp, objv[1], state, digest, nullptr, nullptr) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (KitAuthCheckSignature(interp, state, digest, publicKey) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    Tcl_Obj *result = Tcl_NewDictObj();
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("signed", -1),
	    Tcl_NewBooleanObj(state.signedKit));
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("keyId", -1), Tcl_NewStringObj(
	    state.signedKit ? KitKeyIdHex(state.fields.keyId).c_str() : "", -1));
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("tagged", -1),
	    Tcl_NewBooleanObj(state.tagged));
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}
