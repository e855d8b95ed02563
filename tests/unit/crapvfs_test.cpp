/*
 * crapvfs_test.cpp --
 *
 *	The CRAP filesystem's C entry points and package initialisation, in
 *	what scripts cannot reach: safe interpreters, the completion codes of
 *	Crapvfs_Mount, and Crapvfs_Unmount without an interpreter. Archives
 *	come from the independent writer tests/tools/mkcrap.py.
 */
#include "larkspur.h"

#include "testutil.h"

#include <memory>

namespace {

// Lets unique_ptr delete the interpreter at scope end, also when an ASSERT leaves the test early.
struct InterpDeleter {
    void operator()(Tcl_Interp *interp) const { Tcl_DeleteInterp(interp); }
};
using InterpPtr = std::unique_ptr<Tcl_Interp, InterpDeleter>;

InterpPtr
NewInterp(bool safe)
{
    // Tcl_MakeSafe hides the commands Tcl withholds from such interpreters before the package is
    // initialised.
    InterpPtr interp(Tcl_CreateInterp());
    if (safe) {
	Tcl_MakeSafe(interp.get());
    }
    return interp;
}

std::string
Eval(Tcl_Interp *interp, const std::string &script)
{
    // Folds code and result into one string, with "error: " before an error's message, so one
    // EXPECT_EQ checks both.
    int code = Tcl_Eval(interp, script.c_str());
    std::string result = Tcl_GetStringResult(interp);
    return code == TCL_OK ? result : "error: " + result;
}

// Crapvfs_Init creates four commands, but only setPassword after Tcl_MakeSafe; Crapvfs_SafeInit
// creates none and no ::crapvfs::info array, yet every kind provides the package at 1.0.
TEST(CrapvfsInit, CommandsPerInterpreterKind)
{
    struct Case {
	const char *what;
	bool safe;
	int (*init)(Tcl_Interp *);
	const char *commands;
	const char *info;
    };
    const Case cases[] = {
	{"full init, trusted", false, Crapvfs_Init,
		"::crapvfs::mount ::crapvfs::setPassword ::crapvfs::unlock ::crapvfs::unmount",
		"128 256 256"},
	{"full init, safe", true, Crapvfs_Init, "::crapvfs::setPassword", "128 256 256"},
	{"safe init, trusted", false, Crapvfs_SafeInit, "", "none"},
	{"safe init, safe", true, Crapvfs_SafeInit, "", "none"},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.what);
	InterpPtr interp = NewInterp(c.safe);
	ASSERT_EQ(c.init(interp.get()), TCL_OK) << Tcl_GetStringResult(interp.get());
	// lsort makes the expected list independent of creation order.
	EXPECT_EQ(Eval(interp.get(), "lsort [info commands ::crapvfs::*]"), c.commands);
	EXPECT_EQ(Eval(interp.get(), "package present crapvfs"), "1.0");
	EXPECT_EQ(Eval(interp.get(),
		"if {[array exists ::crapvfs::info]} {list $::crapvfs::info(maxFilename)"
		" $::crapvfs::info(fileHeaderSize) $::crapvfs::info(centralHeaderSize)}"
		" else {return none}"), c.info);
    }
}

TEST(CrapvfsInit, SafeInterpreterSetsThePassword)
{
    InterpPtr interp = NewInterp(true);
    ASSERT_EQ(Crapvfs_Init(interp.get()), TCL_OK);
    // setPassword takes exactly one argument, and any text, the empty one included, is accepted
    // with an empty result.
    EXPECT_EQ(Eval(interp.get(), "crapvfs::setPassword"),
	    "error: wrong # args: should be \"crapvfs::setPassword password\"");
    EXPECT_EQ(Eval(interp.get(), "crapvfs::setPassword x"), "");
    EXPECT_EQ(Eval(interp.get(), "crapvfs::setPassword {}"), "");
}

class CrapvfsMount : public ::testing::Test {
protected:
    // An ASSERT in SetUp stops the test before its body if init fails.
    void SetUp() override {
	interp_ = NewInterp(false);
	ASSERT_EQ(Crapvfs_Init(interp_.get()), TCL_OK);
    }
    // Runs the archive writer with the output path first and the entry specifications as given,
    // then returns the archive's path.
    std::string Build(const std::string &name, const std::vector<std::string> &entries) {
	std::vector<std::string> args{scratch_.File(name)};
	args.insert(args.end(), entries.begin(), entries.end());
	EXPECT_EQ(RunPythonTool("mkcrap.py", args), 0);
	return scratch_.File(name);
    }
    ScratchDir scratch_;
    InterpPtr interp_;
};

TEST_F(CrapvfsMount, CompletionCodesOfTheThreeModes)
{
    std::string archive = Build("splash.crap",
	    {"a.txt=@a", "splash.tcl=@puts splash", "b.txt=@b"});
    Tcl_Interp *interp = interp_.get();

    // An archive that is not mounted has no mount point to report when none is given.
    EXPECT_EQ(Crapvfs_Mount(interp, archive.c_str(), nullptr), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "archive not mounted by crapvfs");

    // The first mount at /unit/m answers CRAPVFS_MOUNT_PARTIAL: a.txt, listed before splash.tcl,
    // is present and b.txt, listed after it, is not. Mounting again at the same point completes it
    // and answers TCL_OK with the mount point as result.
    EXPECT_EQ(Crapvfs_Mount(interp, archive.c_str(), "/unit/m"), CRAPVFS_MOUNT_PARTIAL);
    EXPECT_EQ(Eval(interp, "list [file exists /unit/m/a.txt] [file exists /unit/m/b.txt]"), "1 0");
    EXPECT_EQ(Crapvfs_Mount(interp, archive.c_str(), "/unit/m"), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "/unit/m");
    EXPECT_EQ(Eval(interp, "file exists /unit/m/b.txt"), "1");

    Tcl_ResetResult(interp);
    // With no mount point, a mounted archive reports where it is mounted.
    EXPECT_EQ(Crapvfs_Mount(interp, archive.c_str(), nullptr), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "/unit/m");

    Tcl_ResetResult(interp);
    // With neither argument the result is a list of mounted archives, searched for this one as an
    // exact element.
    EXPECT_EQ(Crapvfs_Mount(interp, nullptr, nullptr), TCL_OK);
    Tcl_SetVar2Ex(interp, "listed", nullptr, Tcl_GetObjResult(interp), 0);
    EXPECT_NE(Eval(interp, "lsearch -exact $listed {" + archive + "}"), "-1");

    // Unmounting needs no interpreter; the second attempt fails silently, and only with an
    // interpreter does it leave a message.
    EXPECT_EQ(Crapvfs_Unmount(nullptr, "/unit/m"), TCL_OK);
    EXPECT_EQ(Eval(interp, "file exists /unit/m/a.txt"), "0");
    EXPECT_EQ(Crapvfs_Unmount(nullptr, "/unit/m"), TCL_ERROR);
    Tcl_ResetResult(interp);
    EXPECT_EQ(Crapvfs_Unmount(interp, "/unit/m"), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "/unit/m is not a crapvfs mount");
}

TEST_F(CrapvfsMount, MountsOutliveTheInterpreterThatMadeThem)
{
    // The mount is made by other, which is deleted at the end of the block; the file stays
    // readable from interp_, which can also unmount it.
    std::string archive = Build("shared.crap", {"x.txt=@shared"});
    {
	InterpPtr other = NewInterp(false);
	ASSERT_EQ(Crapvfs_Init(other.get()), TCL_OK);
	ASSERT_EQ(Crapvfs_Mount(other.get(), archive.c_str(), "/unit/shared"), TCL_OK);
    }
    EXPECT_EQ(Eval(interp_.get(),
	    "set f [open /unit/shared/x.txt]; set d [read $f]; close $f; set d"), "shared");
    EXPECT_EQ(Crapvfs_Unmount(interp_.get(), "/unit/shared"), TCL_OK);
}

TEST_F(CrapvfsMount, MissingArchiveIsAnErrorWithTclsMessage)
{
    std::string missing = scratch_.File("missing.crap");
    // Mounting an absent archive fails with Tcl's open message and leaves no mount point behind.
    EXPECT_EQ(Crapvfs_Mount(interp_.get(), missing.c_str(), "/unit/missing"), TCL_ERROR);
    EXPECT_NE(std::string(Tcl_GetStringResult(interp_.get())).find("no such file"),
	    std::string::npos);
    EXPECT_EQ(Eval(interp_.get(), "file exists /unit/missing"), "0");
}

}  // namespace
