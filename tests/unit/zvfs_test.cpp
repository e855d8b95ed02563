/*
 * zvfs_test.cpp --
 *
 *	The zvfs package entry points in safe and ordinary interpreters.
 */
#include "larkspur.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <string>

namespace {

/* Evaluates script; the result, or "error: " and the message. */
std::string
Eval(Tcl_Interp *interp, const char *script)
{
    int code = Tcl_Eval(interp, script);
    std::string result = Tcl_GetStringResult(interp);
    // Prefixing errors lets one string comparison check both the code and the message.
    return code == TCL_OK ? result : "error: " + result;
}

struct Case {
    const char *name;
    bool safe;			/* Made safe before Zvfs_Init. */
    // The empty string means no commands are expected at all.
    const char *commands;	/* [info commands zvfs::*], sorted. */
};

const Case cases[] = {
    {"safe", true, ""},
    {"ordinary", false, "::zvfs::mount ::zvfs::unmount"},
};

TEST(ZvfsPackage, CommandsOnlyOutsideSafeInterpretersPackageEverywhere)
{
    Tcl_FindExecutable(nullptr);
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	Tcl_Interp *interp = Tcl_CreateInterp();
	if (c.safe) {
	    // Made safe before Zvfs_Init, so the init sees a safe interpreter.
	    ASSERT_EQ(Tcl_MakeSafe(interp), TCL_OK);
	}
	EXPECT_EQ(Zvfs_Init(interp), TCL_OK);
	EXPECT_EQ(Eval(interp, "lsort [info commands zvfs::*]"), c.commands);
	// The package is provided in both kinds of interpreter, even where no commands are created.
	EXPECT_EQ(Eval(interp, "package present zvfs"), "1.0");
	// Calling the safe init after the ordinary one still succeeds.
	EXPECT_EQ(Zvfs_SafeInit(interp), TCL_OK);
	Tcl_DeleteInterp(interp);
    }
}

TEST(ZvfsPackage, MountFromCListsQueriesAndRefuses)
{
    Tcl_FindExecutable(nullptr);
    Tcl_Interp *interp = Tcl_CreateInterp();
    // With no archive and no mount point the call succeeds, and with nothing mounted the result is
    // empty.
    EXPECT_EQ(Zvfs_Mount(interp, nullptr, nullptr), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
    EXPECT_EQ(Zvfs_Mount(interp, "/no/such.zip", nullptr), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "archive not mounted by zvfs");
    // Clears the previous error message so the next check sees only its own result.
    Tcl_ResetResult(interp);
    // Without an interpreter there is nowhere to leave a message, but the error code is still
    // returned.
    EXPECT_EQ(Zvfs_Unmount(nullptr, "/nowhere"), TCL_ERROR);
    EXPECT_EQ(Zvfs_Unmount(interp, "/nowhere"), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "/nowhere is not a zvfs mount");
    Tcl_DeleteInterp(interp);
}

}  // namespace
