/*
 * crap_reader.cpp --
 *
 *	Fuzz target: the CRAP central header search and the record reader
 *	over arbitrary bytes. Besides crashing, a finding is any answer that
 *	differs from a plain model of the format: where the header is, where
 *	the record list starts, how each record is classified.
 */
#include "crap.h"
#include "crapmethods.h"
#include "fuzzcommon.h"
#include "tclutil.h"

#include <cstring>
#include <string>

namespace {

// Tags compared over four bytes: kCrap starts a central header or ends the record list, kFile
// starts a file record.
const char kCrap[] = "CRAP";
const char kFile[] = "FILE";

// The model's prediction; fileOffset is 0 whenever the candidate position does not hold "FILE".
struct Expected {
    bool found = false;
    Tcl_WideInt centralOffset = 0;
    Tcl_WideInt fileOffset = 0;
};

// False for a negative position or one where the magic would run past the end, so a wild offset
// never matches and never reads outside the data.
bool
HasAt(const std::string &data, Tcl_WideInt pos, const char *magic, size_t length)
{
    return pos >= 0 && static_cast<size_t>(pos) + length <= data.size()
	    && memcmp(data.data() + pos, magic, length) == 0;
}

/* strtoull over the field made into a string of its own. */
uint64_t
PlainNumber(const char *field, size_t fieldSize)
{
    // One byte longer than the field and zeroed, so strtoull stops at the field's end even without
    // a terminator; base 0 lets a 0x or 0 prefix pick hex or octal. fieldSize must not exceed
    // CRAP_NUMBER_SIZE.
    char text[CRAP_NUMBER_SIZE + 1] = {0};
    memcpy(text, field, fieldSize);
    return strtoull(text, nullptr, 0);
}

/* Where the header and the first record are, read straight off the layouts. */
Expected
Model(const std::string &data)
{
    Expected expected;
    const Tcl_WideInt size = static_cast<Tcl_WideInt>(data.size());
    Tcl_WideInt candidate;
    // A header at offset 0 wins outright, and the list then starts right after it, at
    // CRAP_RECORD_SIZE.
    if (size >= CRAP_RECORD_SIZE && HasAt(data, 0, kCrap, 4)) {
	expected.found = true;
	expected.centralOffset = 0;
	candidate = CRAP_RECORD_SIZE;
    } else {
	if (size < CRAP_RECORD_SIZE) {
	    return expected;
	}
	Tcl_WideInt headerPos = -1;
	// Next comes the last whole record slot of the file, which needs only the four-byte magic.
	if (HasAt(data, size - CRAP_RECORD_SIZE, kCrap, 4)) {
	    headerPos = size - CRAP_RECORD_SIZE;
	} else {
	    // Last, the final CRAP_WINDOW_SIZE bytes (the whole file if smaller) are scanned forward
	    // for "CRAP02"; the earliest position whose whole record fits wins.
	    Tcl_WideInt window = size > CRAP_WINDOW_SIZE ? size - CRAP_WINDOW_SIZE : 0;
	    for (Tcl_WideInt pos = window; pos + CRAP_RECORD_SIZE <= size; pos++) {
		if (HasAt(data, pos, "CRAP02", 6)) {
		    headerPos = pos;
		    break;
		}
	    }
	}
	if (headerPos < 0) {
	    return expected;
	}
	expected.found = true;
	expected.centralOffset = headerPos;
	candidate = headerPos;
	/* The number rule of every field; a wild value names no record. */
	candidate = static_cast<Tcl_WideInt>(PlainNumber(
		data.data() + headerPos + offsetof(CrapCentralHeader, offset), CRAP_NUMBER_SIZE));
    }
    // An offset past the end, or negative after the cast, fails HasAt and gives 0.
    expected.fileOffset = HasAt(data, candidate, kFile, 4) ? candidate : 0;
    return expected;
}


void
CheckOne(Tcl_Interp *interp, const std::string &data, const std::string &path)
{
    ChannelRef chan(CrapOpen(interp, path.c_str(), "r"));
    FUZZ_CHECK(chan, "CrapOpen: %s", Tcl_GetStringResult(interp));
    Expected expected = Model(data);

    CrapCentralHeader central;
    // The 0xA5 fill makes any byte the reader leaves unset show up in the byte comparison with the
    // file below.
    memset(&central, 0xA5, sizeof(central));
    int rc = CrapReadCentralHeader(interp, chan.get(), &central);
    FUZZ_CHECK((rc == TCL_OK) == expected.found, "found %d, model %d", rc == TCL_OK,
	    expected.found);
    if (rc != TCL_OK) {
	if (interp) {
	    FUZZ_CHECK(strcmp(Tcl_GetStringResult(interp),
		    crapNoCentralMessage) == 0, "message %s",
		    Tcl_GetStringResult(interp));
	}
	return;
    }
    FUZZ_CHECK(central.centralOffset == expected.centralOffset, "central %lld, model %lld",
	    (long long) central.centralOffset, (long long) expected.centralOffset);
    FUZZ_CHECK(central.fileOffset == expected.fileOffset, "first record %lld, model %lld",
	    (long long) central.fileOffset, (long long) expected.fileOffset);
    FUZZ_CHECK(memcmp(&central, data.data() + central.centralOffset, CRAP_RECORD_SIZE) == 0,
	    "header bytes differ from the file at %lld", (long long) central.centralOffset);
    FUZZ_CHECK(Tcl_Tell(chan.get()) == central.fileOffset, "channel at %lld",
	    (long long) Tcl_Tell(chan.get()));

    /* Every read consumes a whole record, so the list ends within the file. */
    Tcl_WideInt pos = central.fileOffset;
    const Tcl_WideInt size = static_cast<Tcl_WideInt>(data.size());
    for (;;) {
	CrapFileHeader header;
	int next = CrapNextFile(interp, chan.get(), &header);
	int model = CRAP_NEXT_BAD;
	// A record needs all CRAP_RECORD_SIZE bytes inside the file; "CRAP" ends the list, "FILE" is
	// an entry, and anything else or a short tail is bad.
	if (pos + CRAP_RECORD_SIZE <= size) {
	    model = HasAt(data, pos, kCrap, 4) ? CRAP_NEXT_END
		    : HasAt(data, pos, kFile, 4) ? CRAP_NEXT_FILE : CRAP_NEXT_BAD;
	}
	FUZZ_CHECK(next == model, "record at %lld: %d, model %d", (long long) pos, next, model);
	if (next != CRAP_NEXT_FILE) {
	    break;
	}
	FUZZ_CHECK(memcmp(&header, data.data() + pos, CRAP_RECORD_SIZE) == 0,
		"record bytes differ at %lld", (long long) pos);
	// The model takes records back to back, with nothing stored between them.
	pos += CRAP_RECORD_SIZE;
	// The name length stays within the field and, when shorter, must stop at a NUL.
	size_t nameLength = CrapNameLength(&header);
	FUZZ_CHECK(nameLength <= CRAP_NAME_SIZE, "name length %zu", nameLength);
	FUZZ_CHECK(nameLength == CRAP_NAME_SIZE || header.name[nameLength] == '\0',
		"name stops early at %zu", nameLength);
	const struct { const char *field; size_t size; } numbers[] = {
	    {header.size, sizeof(header.size)}, {header.csize, sizeof(header.csize)},
	    {header.mtime, sizeof(header.mtime)}, {header.offset, sizeof(header.offset)},
	};
	for (const auto &number : numbers) {
	    FUZZ_CHECK(CrapFieldNumber(number.field, number.size)
		    == PlainNumber(number.field, number.size), "number field");
	}
	const CrapMethod *method = CrapMethodOf(&header);
	// Unknown methods give null; a known one must carry the record's two method bytes.
	FUZZ_CHECK(method == nullptr || memcmp(method->code, header.method, 2) == 0, "method");
    }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One memory file serves the whole run; Set replaces its bytes for each input.
    static FuzzMemFile file("crap_reader");
    Tcl_Interp *interp = FuzzInterp();
    file.Set(data, size);
    std::string bytes(reinterpret_cast<const char *>(data), size);
    // The check runs once with an interpreter and once without, so the reader is exercised both
    // with and without one to take its messages.
    CheckOne(interp, bytes, file.Path());
    CheckOne(nullptr, bytes, file.Path());
    Tcl_ResetResult(interp);
    return 0;
}
