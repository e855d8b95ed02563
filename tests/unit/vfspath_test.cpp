// Path helpers shared by the archive filesystems.
#include "tclutil.h"
#include "vfspath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CanonicalCase {
    const char *root;
    const char *tail;
    const char *expected;
};

TEST(VfsPath, CanonicalPathJoinsAndCleans)
{
    // Empty and "." parts are dropped, and an absolute tail replaces the root. A leading ".."
    // climbs from the root, but stops at "/", and "/a/b" + ".." keeps a trailing slash. A ".."
    // inside the tail is kept as given.
    static const CanonicalCase cases[] = {
	{"/a", "b//c/./d", "/a/b/c/d"},
	{"/a", "/x/y", "/x/y"},
	{"/a/b", "..", "/a/"},
	{"/", "x", "/x"},
	{"/", "..", "/"},
	{"/a", "//x", "/x"},
	{"/a", ".", "/a"},
	{"", "", "/"},
	{"/a", "b/../c", "/a/b/../c"},
    };
    for (const auto &c : cases) {
	// TclString owns the returned string and frees it.
	TclString path(CanonicalPath(c.root, c.tail));
	EXPECT_STREQ(path.get(), c.expected) << c.root << " + " << c.tail;
    }
}

TEST(VfsPath, AbsolutePathKeepsAbsoluteOnesAsGiven)
{
    // Dots are kept, a trailing slash is dropped, and "/" alone becomes the empty string.
    TclString plain(AbsolutePath("/m/a/./b"));
    EXPECT_STREQ(plain.get(), "/m/a/./b");
    TclString trailing(AbsolutePath("/m/"));
    EXPECT_STREQ(trailing.get(), "/m");
    TclString root(AbsolutePath("/"));
    EXPECT_STREQ(root.get(), "");
}

TEST(VfsPath, MountPointKeyIsClean)
{
    EXPECT_EQ(MountPointKey("/m//x/./y/"), "/m/x/y");
    EXPECT_EQ(MountPointKey("/m"), "/m");
}

TEST(VfsPath, EntryNamesStayBelowTheMountPoint)
{
    static const struct { const char *name; bool accepted; const char *cleaned; } cases[] = {
	{"a/b.txt", true, "a/b.txt"},
	{"/a", true, "a"},
	{"///a/b", true, "a/b"},
	{"..", false, nullptr},
	{"a/../b", false, nullptr},
	{"a/..", false, nullptr},
	{"../x", false, nullptr},
	{"/", false, nullptr},
	{"", false, nullptr},
	{"a/..b", true, "a/..b"},
	{"...", true, "..."},
    };
    for (const auto &c : cases) {
	std::string name(c.name);
	// Cleaning is done in place. Leading slashes are stripped, and any ".." part refuses the whole
	// name. Names such as "..b" and "..." are ordinary, while empty and "/" are refused.
	EXPECT_EQ(VfsCleanEntryName(name), c.accepted) << c.name;
	if (c.accepted) {
	    EXPECT_EQ(name, c.cleaned);
	}
    }
}

} // namespace

namespace {

TEST(VfsPath, ResolvedPathFoldsDotsAndSlashes)
{
    static const struct { const char *path; const char *expected; } cases[] = {
	{"/m/a/b/../two.txt", "/m/a/two.txt"},
	{"/m/a/./b", "/m/a/b"},
	{"/m//a", "/m/a"},
	{"/m/a/b/..", "/m/a"},
	{"/m/../..", ""},
	{"/m/a", "/m/a"},
	{"/", ""},
    };
    for (const auto &c : cases) {
	// Climbing above the root, as in "/m/../..", gives the same empty string as "/" does.
	EXPECT_EQ(ResolvedPath(c.path), c.expected) << c.path;
    }
}

} // namespace
