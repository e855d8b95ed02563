/*
 * crap_test.cpp --
 *
 *	The CRAP reader over small archives built byte by byte: where the
 *	central header is found, how its fields are read, and how the record
 *	list is walked.
 */
#include "crap.h"
#include "crapmethods.h"

#include "tclutil.h"
#include "testutil.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Padding of the letter x, which can never spell a CRAP or FILE magic, so only the records placed
// around it can be found.
Bytes
Filler(size_t size)
{
    return Bytes(size, 'x');
}

/* A 256-byte record: magic, two version/method bytes, then field text at 6. */
Bytes
Record(const char *magic, const std::string &twoBytes, const std::string &at6 = "")
{
    // Zero-filled, so every byte not written stays NUL; the number cases rely on that NUL to end a
    // field's text.
    Bytes record(CRAP_RECORD_SIZE, 0);
    memcpy(record.data(), magic, 4);
    // At most two bytes are copied, so a longer string cannot run into the field at 6, and a
    // shorter one leaves NUL in the rest.
    memcpy(record.data() + 4, twoBytes.data(), std::min<size_t>(twoBytes.size(), 2));
    memcpy(record.data() + 6, at6.data(), at6.size());
    return record;
}

// A central header: magic CRAP, the version text in the two bytes, and the offset text at 6.
Bytes
Central(const std::string &version, const std::string &offsetField)
{
    // The offset text must fit the number field; a longer text would spill into the bytes after
    // it.
    EXPECT_LE(offsetField.size(), static_cast<size_t>(CRAP_NUMBER_SIZE));
    return Record("CRAP", version, offsetField);
}

// A FILE record with method "00" and the name at 6; it is the record a header's offset must land
// on.
Bytes
FileRecord(const std::string &name = "a.txt")
{
    return Record("FILE", "00", name);
}

Bytes
Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts) {
	all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Cuts a record short for the truncation cases; resize would also pad with zeros if size were
// larger.
Bytes
Prefix(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

/* Stored data of `stored` bytes, one file record after it, the header naming it. */
Bytes
Trailer(size_t stored, const std::string &version, size_t trailing = 0)
{
    // For stored 1000: filler at 0 to 999, the FILE record at 1000, the header at 1256 with offset
    // text "1000", then the trailing filler.
    return Join({Filler(stored), FileRecord(), Central(version, std::to_string(stored)),
	    Filler(trailing)});
}

// Each test gets its own interpreter, made in SetUp and deleted in TearDown.
class CrapReader : public ::testing::Test {
protected:
    void SetUp() override { interp_ = Tcl_CreateInterp(); }
    void TearDown() override { Tcl_DeleteInterp(interp_); }

    /* Writes the archive and opens it as the mount does. */
    Tcl_Channel Open(const Bytes &archive) {
	// A fresh name per call, so cases within one test never write over a file an earlier
	// ChannelRef may still hold.
	std::string path = scratch_.File("archive" + std::to_string(files_++));
	WriteFile(path, archive);
	Tcl_Channel chan = CrapOpen(interp_, path.c_str(), "r");
	// EXPECT rather than ASSERT because the function returns a value; the callers assert on the
	// channel themselves.
	EXPECT_NE(chan, nullptr) << Tcl_GetStringResult(interp_);
	return chan;
    }

    std::string Result() const { return Tcl_GetStringResult(interp_); }
    /* The -errorcode an error return would carry now. */
    std::string ErrorCode() const {
	// Tcl_GetReturnOptions with TCL_ERROR gives the options dictionary; an absent -errorcode key
	// yields the empty string.
	ObjRef options(Tcl_GetReturnOptions(interp_, TCL_ERROR));
	ObjRef key(Tcl_NewStringObj("-errorcode", -1));
	Tcl_Obj *code = nullptr;
	Tcl_DictObjGet(nullptr, options.get(), key.get(), &code);
	return code ? Tcl_GetString(code) : "";
    }

    Tcl_Interp *interp_ = nullptr;
    ScratchDir scratch_;
    int files_ = 0;
};

// Opening an absent file yields no channel and leaves Tcl's own open message in the interpreter.
TEST_F(CrapReader, OpenMissingFileLeavesTclMessage)
{
    EXPECT_EQ(CrapOpen(interp_, scratch_.File("missing").c_str(), "r"), nullptr);
    EXPECT_NE(Result().find("no such file"), std::string::npos) << Result();
}

TEST_F(CrapReader, FindsTheCentralHeader)
{
    // Every failure of the header search gives exactly this message.
    const std::string notFound = "no CRAP central header";
    // A CRAP02 magic followed by text that is no number, 300 bytes in; the decoy case expects it
    // to be taken as the header, with its offset read as 0.
    Bytes decoy = Join({Filler(300), BytesOf("CRAP02not-a-number"), Filler(300)});
    struct Case {
	const char *name;
	Bytes archive;
	int code;
	Tcl_WideInt fileOffset, centralOffset;
	int headerVersion;
    };
    // A header at 0 is used whatever its offset field says: fileOffset is 256 when a FILE record
    // follows, 0 when the file ends there. Otherwise the header is sought at the end: version 1
    // only as the last 256 bytes, version 2 with up to 16128 trailing bytes, and at 16129 the
    // search fails. Files shorter than one record always fail. A version field that is no number
    // reads as 0 without failing.
    const Case cases[] = {
	{"header first", Join({Central("02", "99999"), FileRecord(), Central("02", "")}),
	    TCL_OK, 256, 0, 2},
	{"header first without records", Central("02", ""), TCL_OK, 0, 0, 2},
	{"header first wins over a trailer", Join({Central("01", ""), FileRecord(), Central("02", "256")}),
	    TCL_OK, 256, 0, 1},
	{"version 2 in the last 256 bytes", Trailer(1000, "02"), TCL_OK, 1000, 1256, 2},
	{"version 1 in the last 256 bytes", Trailer(1000, "01"), TCL_OK, 1000, 1256, 1},
	{"version 2, one trailing byte", Trailer(1000, "02", 1), TCL_OK, 1000, 1256, 2},
	{"version 2, 16128 trailing bytes", Trailer(1000, "02", 16128), TCL_OK, 1000, 1256, 2},
	{"version 2, 16129 trailing bytes", Trailer(1000, "02", 16129), TCL_ERROR, 0, 0, 0},
	{"version 1, trailing bytes", Trailer(1000, "01", 10), TCL_ERROR, 0, 0, 0},
	{"shorter than the window", Trailer(20, "02", 50), TCL_OK, 20, 276, 2},
	{"earliest CRAP02 in the window wins", Join({decoy, Trailer(0, "02", 10)}),
	    TCL_OK, 0, 300, 2},
	{"shorter than a record, CRAP at the start",
	    Join({BytesOf("CRAP02 1234"), Filler(100)}), TCL_ERROR, 0, 0, 0},
	{"shorter than a record, CRAP02 inside", Join({Filler(10), BytesOf("CRAP02 1234"), Filler(100)}),
	    TCL_ERROR, 0, 0, 0},
	{"empty file", Bytes{}, TCL_ERROR, 0, 0, 0},
	{"no header at all", Filler(20000), TCL_ERROR, 0, 0, 0},
	{"version field not a number", Join({Filler(10), FileRecord(), Central("  ", "10")}),
	    TCL_OK, 10, 266, 0},
	{"version field 08 (bad octal)", Join({Filler(10), FileRecord(), Central("08", "10")}),
	    TCL_OK, 10, 266, 0},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	ChannelRef chan(Open(c.archive));
	ASSERT_TRUE(chan);
	CrapCentralHeader central;
	// Filled with 0x55 so that an output field the reader leaves unset cannot match an expected 0
	// by chance.
	memset(&central, 0x55, sizeof(central));
	// Cleared so the message checks see only this call's result.
	Tcl_ResetResult(interp_);
	int code = CrapReadCentralHeader(interp_, chan.get(), &central);
	ASSERT_EQ(code, c.code);
	if (code == TCL_ERROR) {
	    EXPECT_EQ(Result(), notFound);
	    EXPECT_EQ(ErrorCode(), "LARKSPUR CRAP NOCENTRAL");
	    /* Without an interpreter: the same answer, no message anywhere. */
	    EXPECT_EQ(CrapReadCentralHeader(nullptr, chan.get(), &central), TCL_ERROR);
	    // On failure the output fields are not checked.
	    continue;
	}
	EXPECT_EQ(central.fileOffset, c.fileOffset);
	EXPECT_EQ(central.centralOffset, c.centralOffset);
	EXPECT_EQ(central.headerVersion, c.headerVersion);
	// The channel is left at the first FILE record, ready for CrapNextFile.
	EXPECT_EQ(Tcl_Tell(chan.get()), c.fileOffset);
	// The magic is copied into the header struct as read.
	EXPECT_EQ(memcmp(central.magic, "CRAP", 4), 0);
    }
}

// The FILE records sit at 668 and 1234, so a field read as octal 01234 lands on one and read as
// decimal 1234 on the other; any offset that lands on neither gives fileOffset 0.
TEST_F(CrapReader, OffsetFieldReadByTheNumberRule)
{
    /* File records at 668 (octal 1234) and 1234; the header at the end. */
    auto archive = [](const std::string &offsetField) {
	// 668 + 256 + 310 puts the second FILE record at exactly 1234 and the header at 1490.
	return Join({Filler(668), FileRecord("octal"), Filler(1234 - 668 - 256),
		FileRecord("decimal"), Central("02", offsetField)});
    };
    // A one-character string holding NUL; a "\0" literal turned into std::string would be empty.
    const std::string nul(1, '\0');
    struct Case {
	const char *name;
	std::string field;
	Tcl_WideInt fileOffset;
    };
    const Case cases[] = {
	{"NUL-padded", "1234", 1234},
	{"space-padded", "1234        ", 1234},
	{"leading spaces", "    1234", 1234},
	{"NUL ends the number", "1234" + nul + "999", 1234},
	{"leading zero is octal", "01234", 668},
	{"twelve digits, no NUL", "000000001234", 668},
	{"hexadecimal", "0x4d2", 1234},
	{"text after the number", "1234x", 1234},
	{"no FILE record there", "700", 0},
	{"beyond the end of the file", "999999", 0},
	{"negative", "-5", 0},
	{"not an integer", "abc", 0},
	{"empty", "", 0},
	{"octal stops at 9", "09", 0},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	ChannelRef chan(Open(archive(c.field)));
	ASSERT_TRUE(chan);
	CrapCentralHeader central;
	Tcl_ResetResult(interp_);
	// Every case succeeds: an unreadable or wrong offset changes fileOffset, never the return
	// code.
	ASSERT_EQ(CrapReadCentralHeader(interp_, chan.get(), &central), TCL_OK);
	EXPECT_EQ(central.fileOffset, c.fileOffset);
	EXPECT_EQ(central.centralOffset, 1234 + 256);
	EXPECT_EQ(Tcl_Tell(chan.get()), c.fileOffset);
	EXPECT_EQ(Result(), "");
	// The channel now sits at fileOffset, yet the second read finds the same header, so the search
	// does not depend on where the channel stands.
	ASSERT_EQ(CrapReadCentralHeader(nullptr, chan.get(), &central), TCL_OK);
	EXPECT_EQ(central.fileOffset, c.fileOffset);
    }
}

// Each list is read from position 0; after the i-th FILE answer the channel stands at 256 times (i
// + 1), and a header's CRAP magic ends the list.
TEST_F(CrapReader, NextFileWalksTheList)
{
    struct Case {
	const char *name;
	Bytes list;		/* Read from position 0. */
	std::vector<int> results;
    };
    const Case cases[] = {
	{"records then the header", Join({FileRecord("a"), FileRecord("b"), Central("02", "0")}),
	    {CRAP_NEXT_FILE, CRAP_NEXT_FILE, CRAP_NEXT_END}},
	{"empty list", Central("02", "0"), {CRAP_NEXT_END}},
	{"unknown magic", Join({FileRecord(), Record("JUNK", "00")}), {CRAP_NEXT_FILE, CRAP_NEXT_BAD}},
	{"cut short", Join({FileRecord(), Prefix(FileRecord(), 100)}),
	    {CRAP_NEXT_FILE, CRAP_NEXT_BAD}},
	{"end of file without a header", FileRecord(), {CRAP_NEXT_FILE, CRAP_NEXT_BAD}},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	// Every case runs twice: with the fixture's interpreter and with none, which must leave
	// interp_ without a message.
	for (Tcl_Interp *interp : {interp_, static_cast<Tcl_Interp *>(nullptr)}) {
	    ChannelRef chan(Open(c.list));
	    ASSERT_TRUE(chan);
	    // Reset even when passing nullptr, so the empty-result check below proves the null run
	    // wrote nothing.
	    Tcl_ResetResult(interp_);
	    for (size_t i = 0; i < c.results.size(); i++) {
		CrapFileHeader header;
		ASSERT_EQ(CrapNextFile(interp, chan.get(), &header), c.results[i]) << "record " << i;
		if (c.results[i] == CRAP_NEXT_FILE) {
		    EXPECT_EQ(Tcl_Tell(chan.get()), static_cast<Tcl_WideInt>(256 * (i + 1)));
		}
	    }
	    // Only a BAD answer given an interpreter leaves a message and an error code.
	    bool bad = c.results.back() == CRAP_NEXT_BAD && interp != nullptr;
	    EXPECT_EQ(Result(), bad ? "bad CRAP file record" : "");
	    if (bad) {
		EXPECT_EQ(ErrorCode(), "LARKSPUR CRAP BADRECORD");
	    }
	}
    }
}

/* One case of tools/crap_numbers.txt: the field's text and its value. */
struct NumberCase {
    std::string text;
    uint64_t value;
    // The table line, for the trace.
    int line;
};

/* The number rule's table, shared with the test tools' own reader. */
std::vector<NumberCase>
NumberTable()
{
    // TEST_SOURCE_DIR comes from the build; a file that fails to open reads as no lines, so the
    // count check below fails.
    std::ifstream file(std::string(TEST_SOURCE_DIR) + "/tools/crap_numbers.txt");
    EXPECT_TRUE(file.is_open());
    std::vector<NumberCase> cases;
    std::string line;
    // Each data line is a quoted text with backslash escapes, then the expected value after the
    // closing quote; number counts every line, comments included.
    for (int number = 1; std::getline(file, line); number++) {
	if (line.empty() || line[0] == '#') {
	    continue;
	}
	NumberCase c{"", 0, number};
	// Starts at 1, skipping the opening quote at position 0.
	size_t i = 1;
	for (; i < line.size() && line[i] != '"'; i++) {
	    if (line[i] != '\\') {
		c.text += line[i];
		continue;
	    }
	    // \0, \t, \n, \v, \f and \r give control bytes, \x takes exactly two hex digits, and any
	    // other escaped character stands for itself, which is how a quote or backslash gets into
	    // the text.
	    switch (char e = line[++i]) {
	    case '0': c.text += '\0'; break;
	    case 't': c.text += '\t'; break;
	    case 'n': c.text += '\n'; break;
	    case 'v': c.text += '\v'; break;
	    case 'f': c.text += '\f'; break;
	    case 'r': c.text += '\r'; break;
	    case 'x':
		c.text += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
		i += 2;
		break;
	    default: c.text += e;
	    }
	}
	// stoull skips the spaces after the closing quote and throws on a line with no digits there.
	c.value = std::stoull(line.substr(i + 1));
	cases.push_back(c);
    }
    // More than ten cases, so an absent or nearly empty table fails the test.
    EXPECT_GT(cases.size(), 10u);
    return cases;
}

TEST(CrapFields, NumbersReadByTheRuleWithinTheField)
{
    for (const NumberCase &c : NumberTable()) {
	SCOPED_TRACE("crap_numbers.txt line " + std::to_string(c.line));
	ASSERT_LE(c.text.size(), static_cast<size_t>(CRAP_NUMBER_SIZE));
	/* Digits right after the field must not be read. */
	struct {
	    char field[CRAP_NUMBER_SIZE];
	    char after[4];
	} record;
	// Zeroed first, so a shorter text is NUL-padded as in a record.
	memset(record.field, 0, sizeof(record.field));
	memcpy(record.field, c.text.data(), c.text.size());
	memcpy(record.after, "999", 4);
	EXPECT_EQ(CrapFieldNumber(record.field, sizeof(record.field)), c.value);
    }
    // A negative text comes back so that its low 32 bits, taken as signed, give -5.
    char mtime[CRAP_NUMBER_SIZE] = "-5";
    EXPECT_EQ(static_cast<int32_t>(CrapFieldNumber(mtime, sizeof(mtime))), -5);
}

TEST(CrapFields, NameAndMethod)
{
    CrapFileHeader header;
    memset(&header, 0, sizeof(header));
    memcpy(header.name, "dir/file.tcl", 12);
    // The length stops at the first NUL: 12 here.
    EXPECT_EQ(CrapNameLength(&header), 12u);
    // With no NUL anywhere the length is the whole field, and reading stops there.
    memset(header.name, 'n', sizeof(header.name));
    EXPECT_EQ(CrapNameLength(&header), static_cast<size_t>(CRAP_NAME_SIZE));

    /* The whole code counts: a code of no row is unknown, never stored. */
    struct Case {
	const char *method;
	const char *name;	/* nullptr: unknown. */
	const char *label;
    };
    // Both bytes must match a row exactly and case counts, so zl and Z with a NUL are unknown. An
    // unknown code's label is a question mark then the bytes, with space, backslash and
    // non-printable bytes written as \x and two hex digits.
    const Case cases[] = {
	{"00", "none", "none"}, {"ZL", "zlib", "zlib"}, {"LZ", "lzma", "lzma"},
	{"Lx", nullptr, "?Lx"}, {"zl", nullptr, "?zl"}, {"Z\0", nullptr, "?Z\\x00"},
	{"\0\0", nullptr, "?\\x00\\x00"}, {"0 ", nullptr, "?0\\x20"},
	{"\xff\\", nullptr, "?\\xff\\x5c"},
    };
    for (const Case &c : cases) {
	// Only the two method bytes change between cases; the name stays from the length checks.
	memcpy(header.method, c.method, 2);
	const CrapMethod *method = CrapMethodOf(&header);
	if (c.name == nullptr) {
	    EXPECT_EQ(method, nullptr) << c.label;
	} else {
	    ASSERT_NE(method, nullptr) << c.label;
	    EXPECT_STREQ(method->name, c.name);
	}
	EXPECT_EQ(CrapMethodLabel(header.method), c.label);
    }
}

/* The method table: codes and names tell the rows apart, stored comes first. */
TEST(CrapMethods, Table)
{
    // The table must hold at least one row, and the stored method's code is "00".
    ASSERT_GE(crapMethodCount, 1);
    EXPECT_EQ(memcmp(CrapStoredMethod().code, "00", 2), 0);
    for (int i = 0; i < crapMethodCount; i++) {
	const CrapMethod &row = crapMethods[i];
	// Looking up a row's own code must give that very row, so two rows sharing a code fail here.
	EXPECT_EQ(CrapMethodByCode(row.code), &row) << row.name;
	// Each row's level range starts at or below 0 and is never reversed.
	EXPECT_LE(row.minLevel, 0) << row.name;
	EXPECT_GE(row.maxLevel, row.minLevel) << row.name;
	// Names are compared pairwise with every earlier row.
	for (int j = 0; j < i; j++) {
	    EXPECT_STRNE(crapMethods[j].name, row.name);
	}
    }
}

/* An unknown code's error names it printably, with the entry when given. */
TEST_F(CrapReader, MethodError)
{
    const struct {
	const char *code;
	const char *entry;
	const char *message;
    } cases[] = {
	{"XY", nullptr, "unsupported CRAP compression method \"XY\""},
	{"\x01\"", "a b", "entry \"a b\": unsupported CRAP compression method \"\\x01\\x22\""},
    };
    for (const auto &c : cases) {
	CrapMethodError(interp_, c.code, c.entry);
	EXPECT_EQ(Result(), c.message);
	EXPECT_EQ(ErrorCode(), "LARKSPUR CRAP METHOD");
    }
    // With no interpreter the message has nowhere to go; the call must only return.
    CrapMethodError(nullptr, "XY");
}

}  // namespace
