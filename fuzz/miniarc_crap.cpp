/*
 * miniarc_crap.cpp --
 *
 *	Fuzz target: miniarc::crap::fileinfo and miniarc::crap::cryptFile on a
 *	damaged CRAP archive. fileinfo must report a complete archive exactly
 *	when its record list ends on the central header, and leave a handed
 *	channel where it was. cryptFile works on a copy and may change only
 *	what it owns: the "E" flag of each record it treats, the stored bytes
 *	those records name (within the file), and the central header, where
 *	it was found or in the slot right after the end record; nothing else,
 *	and the file grows only by that slot.
 *
 *	Input: one byte of options, then the archive.
 *	  bit 0  fileinfo on an open channel (-handle) instead of a path
 *	  bit 1  an empty password for cryptFile
 */
#include "crap.h"
#include "fuzzcommon.h"
#include "larkspur.h"
#include "tclutil.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Walk {
    bool complete = false;		/* The list ended on the central header. */
    std::vector<char> writable;		/* Per byte: cryptFile may change it. */
    Tcl_WideInt headerSlot = -1;	/* After the end record: a new header. */
    Tcl_WideInt headerAt = -1;		/* The central header found. */
};

/* The record walk both commands make, and what cryptFile may touch. */
Walk
Model(const std::string &data, const std::string &path)
{
    Walk walk;
    walk.writable.assign(data.size(), 0);
    ChannelRef chan(CrapOpen(nullptr, path.c_str(), "r"));
    FUZZ_CHECK(chan, "open %s", path.c_str());
    CrapCentralHeader central;
    if (CrapReadCentralHeader(nullptr, chan.get(), &central) != TCL_OK) {
	return walk;
    }
    walk.headerAt = central.centralOffset;
    for (;;) {
	Tcl_WideInt recordPos = Tcl_Tell(chan.get());
	CrapFileHeader header;
	int next = CrapNextFile(nullptr, chan.get(), &header);
	if (next == CRAP_NEXT_END) {
	    walk.complete = true;
	    walk.headerSlot = recordPos + CRAP_RECORD_SIZE;
	    break;
	}
	if (next != CRAP_NEXT_FILE) {
	    break;
	}
	if (header.corefile == 'C' || header.encrypted == 'E') {
	    continue;
	}
	walk.writable[recordPos + offsetof(CrapFileHeader, encrypted)] = 1;
	uint64_t offset = CrapFieldNumber(header.offset, sizeof(header.offset));
	uint64_t csize = CrapFieldNumber(header.csize, sizeof(header.csize));
	for (uint64_t pos = offset; pos < data.size() && pos - offset < csize; pos++) {
	    walk.writable[pos] = 1;
	}
    }
    return walk;
}

const char kScript[] = R"TCL(
proc fz::layout {path handle} {
    if {$handle} {
	set ch [open $path r]
	seek $ch 17
	fconfigure $ch -translation auto
	set complete [miniarc::crap::fileinfo -handle $ch info]
	set where [tell $ch]
	set translation [fconfigure $ch -translation]
	close $ch
	if {$where != 17 || $translation ne "lf"} {
	    error "channel left at $where, translation $translation"
	}
    } else {
	set complete [miniarc::crap::fileinfo $path info]
    }
    if {$complete} {
	foreach element {version centralOffset headerOffset dataOffset coreOffset encrypted
		encryptedPassword checksum nFiles extraSize dataSize headerSize fullDataSize} {
	    if {![info exists info($element)]} {
		error "complete, but no $element"
	    }
	}
	# 64 bytes read as UTF-8: never more characters than that, never none.
	set length [string length $info(encryptedPassword)]
	if {$length < 1 || $length > 64} {
	    error "encryptedPassword of $length characters"
	}
    }
    return $complete
}
)TCL";

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzMemFile archive("archive"), copy("copy");
    Tcl_Interp *interp = FuzzInterp();
    static bool ready = false;
    if (!ready) {
	FUZZ_CHECK(Miniarc_Init(interp) == TCL_OK, "Miniarc_Init");
	FuzzEvalOrDie(interp, "namespace eval fz {}");
	FuzzEvalOrDie(interp, kScript);
	ready = true;
    }
    if (size < 1) {
	return 0;
    }
    const unsigned options = data[0];
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    archive.Set(data + 1, size - 1);
    copy.Set(data + 1, size - 1);
    Walk walk = Model(bytes, archive.Path());

    std::string script = "fz::layout " + archive.Path() + (options & 1 ? " 1" : " 0");
    FuzzEvalOrDie(interp, script.c_str());
    int complete = -1;
    Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp), &complete);
    FUZZ_CHECK(complete == (walk.complete ? 1 : 0), "fileinfo %d, model %d", complete,
	    walk.complete);
    FUZZ_CHECK(archive.Contents() == bytes, "fileinfo changed the archive");

    script = "miniarc::crap::cryptFile " + copy.Path() + (options & 2 ? " {}" : " secret")
	    + " check-value";
    int rc = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
    std::string after = copy.Contents();
    size_t limit = bytes.size();
    if (walk.headerSlot >= 0) {
	limit = std::max(limit, static_cast<size_t>(walk.headerSlot + CRAP_RECORD_SIZE));
    }
    FUZZ_CHECK(after.size() <= limit, "cryptFile grew the file from %zu to %zu bytes (rc %d)",
	    bytes.size(), after.size(), rc);
    for (size_t pos = 0; pos < after.size(); pos++) {
	Tcl_WideInt at = static_cast<Tcl_WideInt>(pos);
	bool inSlot = walk.complete
		&& ((at >= walk.headerSlot && at < walk.headerSlot + CRAP_RECORD_SIZE)
		    || (at >= walk.headerAt && at < walk.headerAt + CRAP_RECORD_SIZE));
	bool changed = pos >= bytes.size() || after[pos] != bytes[pos];
	FUZZ_CHECK(!changed || inSlot || (pos < walk.writable.size() && walk.writable[pos]),
		"cryptFile changed byte %zu it does not own (rc %d: %s)", pos, rc,
		Tcl_GetStringResult(interp));
    }
    Tcl_UnsetVar(interp, "info", TCL_GLOBAL_ONLY);
    Tcl_ResetResult(interp);
    return 0;
}
