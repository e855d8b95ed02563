/*
 * tcl_environment.cpp --
 *
 *	Initialises Tcl once for the whole unit test binary: values and
 *	interpreters need its subsystems.
 */
#include <gtest/gtest.h>
#include <tcl.h>

namespace {

class TclEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Tcl_FindExecutable(nullptr); }
};

::testing::Environment *const tclEnvironment =
	::testing::AddGlobalTestEnvironment(new TclEnvironment);

}  // namespace
