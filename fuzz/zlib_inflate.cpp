/*
 * zlib_inflate.cpp --
 *
 *	Fuzz target: [zlib decompress], [zlib inflate] and miniarc::gunzip on
 *	damaged data. The command's answer must agree with zlib driven
 *	directly: the same bytes when the stream is whole, an error when it is
 *	not, and never an endless retry. gunzip -delete must leave the .gz
 *	file as it was whenever it fails.
 *
 *	Input: one byte choosing the command (0 decompress, 1 inflate,
 *	2 gunzip) and the size argument, then the data.
 */
#include "fuzzcommon.h"
#include "larkspur.h"

#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

const size_t kOutputLimit = 16 << 20;	/* More than 4 KiB of deflate can give. */

/* Whole stream decoded by zlib itself; false when it is damaged or cut. */
bool
Reference(const std::string &data, int windowBits, std::string *out)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (inflateInit2(&stream, windowBits) != Z_OK) {
	abort();
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    char block[65536];
    int status;
    do {
	stream.next_out = reinterpret_cast<Bytef *>(block);
	stream.avail_out = sizeof(block);
	status = inflate(&stream, Z_NO_FLUSH);
	out->append(block, sizeof(block) - stream.avail_out);
    } while (status == Z_OK && out->size() < kOutputLimit);
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

/* What gunzip should write: zlib's gz reader over the file. */
bool
GzReference(const std::string &path, std::string *out)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) {
	return false;
    }
    char block[32768];
    int got;
    while ((got = gzread(gz, block, sizeof(block))) > 0) {
	out->append(block, got);
    }
    return gzclose(gz) == Z_OK && got == 0;
}

std::string
ReadFile(const std::string &path, bool *exists)
{
    FILE *f = fopen(path.c_str(), "rb");
    *exists = f != nullptr;
    std::string bytes;
    if (f) {
	char block[65536];
	size_t got;
	while ((got = fread(block, 1, sizeof(block), f)) > 0) {
	    bytes.append(block, got);
	}
	fclose(f);
    }
    return bytes;
}

void
Gunzip(Tcl_Interp *interp, const std::string &data)
{
    static std::string folder;
    if (folder.empty()) {
	char pattern[] = "/tmp/fuzz-gunzip-XXXXXX";
	folder = mkdtemp(pattern);
    }
    std::string gzPath = folder + "/in.gz", outPath = folder + "/out";
    FILE *f = fopen(gzPath.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    unlink(outPath.c_str());

    std::string expected;
    bool whole = GzReference(gzPath, &expected);
    Tcl_Obj *command = Tcl_ObjPrintf("miniarc::gunzip -delete 1 %s %s", gzPath.c_str(),
	    outPath.c_str());
    Tcl_IncrRefCount(command);
    int rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(command);

    bool gzLeft, outMade;
    std::string gzAfter = ReadFile(gzPath, &gzLeft);
    std::string written = ReadFile(outPath, &outMade);
    if (rc == TCL_OK) {
	FUZZ_CHECK(whole, "gunzip succeeded on data zlib rejects");
	FUZZ_CHECK(!gzLeft, "the .gz file stayed after -delete");
	FUZZ_CHECK(outMade && written == expected, "gunzip wrote %zu bytes, zlib reads %zu",
		written.size(), expected.size());
    } else {
	FUZZ_CHECK(!whole, "gunzip failed on data zlib reads: %s", Tcl_GetStringResult(interp));
	FUZZ_CHECK(gzLeft && gzAfter == data, "a failed gunzip lost its .gz file");
    }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tcl_Interp *interp = FuzzInterp();
    static bool ready = false;
    if (!ready) {
	FUZZ_CHECK(Miniarc_Init(interp) == TCL_OK, "Miniarc_Init");
	ready = true;
    }
    if (size < 1) {
	return 0;
    }
    const unsigned mode = data[0] % 3;
    /* Size argument: none, tiny, zero or negative, chosen by the upper bits. */
    const int sizeChoice = data[0] >> 2;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    if (mode == 2) {
	Gunzip(interp, bytes);
	Tcl_ResetResult(interp);
	return 0;
    }
    Tcl_Obj *words[4] = {
	Tcl_NewStringObj("zlib", -1),
	Tcl_NewStringObj(mode == 0 ? "decompress" : "inflate", -1),
	Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes.data()),
		static_cast<int>(bytes.size())),
	Tcl_NewIntObj(sizeChoice < 32 ? sizeChoice : 32 - sizeChoice),
    };
    int count = sizeChoice == 63 ? 3 : 4;
    Tcl_Obj *command = Tcl_NewListObj(count, words);
    if (count == 3) {
	Tcl_DecrRefCount(words[3]);
    }
    Tcl_IncrRefCount(command);
    int rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(command);

    std::string expected;
    bool whole = Reference(bytes, mode == 0 ? 15 : -15, &expected);
    if (rc == TCL_OK) {
	int length;
	const unsigned char *got = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &length);
	FUZZ_CHECK(whole, "zlib %s succeeded on data zlib rejects", mode ? "inflate" : "decompress");
	FUZZ_CHECK(std::string(reinterpret_cast<const char *>(got), length) == expected,
		"zlib %s gave %d bytes, zlib itself %zu", mode ? "inflate" : "decompress",
		length, expected.size());
    } else {
	/* A size argument of 0 or less may be refused whatever the data. */
	FUZZ_CHECK(!whole || (count == 4 && sizeChoice >= 32) || sizeChoice == 0,
		"zlib %s failed on a whole stream: %s", mode ? "inflate" : "decompress",
		Tcl_GetStringResult(interp));
    }
    Tcl_ResetResult(interp);
    return 0;
}
