/*
 * vfspath.h --
 *
 *	Path helpers shared by the archive filesystems. Every index key is
 *	an absolute path with single "/" separators and no trailing "/".
 */
#ifndef VFSPATH_H
#define VFSPATH_H

#include <string>

/* A Tcl_Alloc'ed copy of str. */
char *StrDup(const char *str);

/* zRoot and zTail joined and cleaned, Tcl_Alloc'ed; an absolute zTail ignores zRoot. */
char *CanonicalPath(const char *zRoot, const char *zTail);

/* The absolute form of z (relative to Tcl's cwd) without a trailing "/", Tcl_Alloc'ed. */
char *AbsolutePath(const char *z);

/*
 * The absolute form of z with "." and ".." components resolved and runs of
 * "/" folded: the form in which index lookups see every path. Archives
 * hold no links, so ".." simply drops the component before it.
 */
std::string ResolvedPath(const char *z);

/* AbsolutePath, then cleaned as CanonicalPath cleans: the form mount points are kept in. */
std::string MountPointKey(const char *z);

/*
 * Makes an archive member name safe to index below a mount point: drops
 * leading "/"s. Returns false for a name that is empty afterwards or has a
 * ".." component, which would reach outside the mount point.
 */
bool VfsCleanEntryName(std::string &name);

/*
 * Why a ZIP member name (length bytes, leading "/"s allowed) is refused,
 * or nullptr: ZIP names use "/" only, so a backslash or a drive prefix
 * ("..\\evil", "C:\\evil") is a path meant for another system's extractor.
 */
const char *ZipNameRefusal(const char *name, size_t length);

/*
 * A member name as Tcl's own strings would carry it: bytes that are not
 * UTF-8 become the characters Tcl reads them as, so that the paths a
 * script builds from a listed name find the entry again.
 */
std::string VfsUtfName(const char *name);

#endif /* VFSPATH_H */
