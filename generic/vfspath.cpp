/*
 * vfspath.cpp --
 *
 *	Path helpers shared by the CRAP and ZIP filesystems.
 */
#include "vfspath.h"

#include "tclutil.h"

#include <tcl.h>

#include <cstring>

// Returns a Tcl_Alloc'ed block, so the caller releases it with Tcl_Free, as with every char *
// returned below.
char *
StrDup(const char *str)
{
    size_t length = strlen(str);
    char *copy = Tcl_Alloc(static_cast<unsigned>(length + 1));
    memcpy(copy, str, length + 1);
    return copy;
}

char *
CanonicalPath(const char *zRoot, const char *zTail)
{
    size_t rootLength = strlen(zRoot);
    size_t tailLength = strlen(zTail);
    // A tail that starts with "/" drops zRoot; a second leading "/" keeps one "/" as the root, and
    // the cleanup loop folds it anyway.
    if (zTail[0] == '/') {
	zRoot = "";
	zTail++;
	if (zTail[0] == '/') {
	    zRoot = "/";
	    zTail++;
	}
    }
    // Sized from the original lengths, which are never less than what is copied, plus one byte for
    // the joining "/" and one for the NUL.
    char *path = Tcl_Alloc(static_cast<unsigned>(rootLength + tailLength + 2));
    size_t rootUsed = strlen(zRoot);
    memcpy(path, zRoot, rootUsed);
    path[rootUsed] = '/';
    strcpy(path + rootUsed + 1, zTail);

    // Cleans in place; j never passes i, so no character is overwritten before it is read.
    size_t j = 0;
    for (size_t i = 0; path[i] != '\0'; i++) {
	if (path[i] != '/') {
	    path[j++] = path[i];
	    continue;
	}
	// Of a run of "/" only the last is written.
	if (path[i + 1] == '/') {
	    continue;
	}
	// Skips the "." so that the loop's own i++ lands on the next "/" or the end.
	if (path[i + 1] == '.' && (path[i + 2] == '/' || path[i + 2] == '\0')) {
	    i++;
	    continue;
	}
	// A final "/.." backs j up to just after the previous "/": "/a/b/.." becomes "/a/".
	if (path[i + 1] == '.' && path[i + 2] == '.' && path[i + 3] == '\0') {
	    i += 2;
	    while (j > 0 && path[j - 1] != '/') {
		j--;
	    }
	    continue;
	}
	path[j++] = '/';
    }
    // "/.." leaves nothing written, so the result is "/".
    if (j == 0) {
	path[j++] = '/';
    }
    path[j] = '\0';
    return path;
}

char *
AbsolutePath(const char *z)
{
    char *result;
    if (z[0] == '/') {
	result = StrDup(z);
    } else {
	/* Tcl_FSGetCwd hands over a reference of its own. */
	Tcl_Obj *cwd = Tcl_FSGetCwd(nullptr);
	// Without a working directory the relative path is joined to an empty root, giving "/" plus z.
	result = CanonicalPath(cwd ? Tcl_GetString(cwd) : "", z);
	if (cwd) {
	    Tcl_DecrRefCount(cwd);
	}
    }
    size_t length = strlen(result);
    // "/" itself becomes the empty string.
    if (length > 0 && result[length - 1] == '/') {
	result[length - 1] = '\0';
    }
    return result;
}

std::string
ResolvedPath(const char *z)
{
    TclString absolute(AbsolutePath(z));
    const char *path = absolute.get();
    // Paths without "/." or "//" are already in resolved form and are returned as they are.
    if (strstr(path, "/.") == nullptr && strstr(path, "//") == nullptr) {
	return path;
    }
    std::string resolved;
    for (const char *start = path; *start != '\0';) {
	const char *end = strchr(start, '/');
	size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
	if (length == 2 && start[0] == '.' && start[1] == '.') {
	    size_t cut = resolved.rfind('/');
	    // At the root, ".." leaves resolved empty.
	    resolved.erase(cut == std::string::npos ? 0 : cut);
	} else if (length > 0 && !(length == 1 && start[0] == '.')) {
	    resolved.append("/").append(start, length);
	}
	start += length + (end ? 1 : 0);
    }
    return resolved;
}

std::string
MountPointKey(const char *z)
{
    TclString absolute(AbsolutePath(z));
    TclString clean(CanonicalPath("", absolute.get()));
    std::string key(clean.get());
    // The root's key is the empty string.
    if (!key.empty() && key.back() == '/') {
	key.pop_back();
    }
    return key;
}

bool
VfsCleanEntryName(std::string &name)
{
    size_t slashes = name.find_first_not_of('/');
    if (slashes == std::string::npos) {
	return false;
    }
    name.erase(0, slashes);
    // The <= also tests the empty component after a trailing "/"; the loop ends once start reaches
    // size + 1.
    for (size_t start = 0; start <= name.size();) {
	size_t end = name.find('/', start);
	if (end == std::string::npos) {
	    end = name.size();
	}
	if (end - start == 2 && name.compare(start, 2, "..") == 0) {
	    return false;
	}
	start = end + 1;
    }
    return true;
}

const char *
ZipNameRefusal(const char *name, size_t length)
{
    if (memchr(name, '\\', length) != nullptr) {
	return "it holds a backslash";
    }
    // A drive prefix is still refused behind leading "/"s, as in "/C:x".
    while (length > 0 && *name == '/') {
	name++;
	length--;
    }
    if (length >= 2 && name[1] == ':'
	    && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
	return "it starts with a drive";
    }
    return nullptr;
}

std::string
VfsUtfName(const char *name)
{
    const unsigned char *scan = reinterpret_cast<const unsigned char *>(name);
    while (*scan != 0 && *scan < 0x80) {
	scan++;
    }
    if (*scan == 0) {
	/* Plain ASCII, most names: already Tcl's form. */
	return name;
    }
    // Looked up once and kept for the life of the process.
    static Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString ds;
    Tcl_ExternalToUtfDString(utf8, name, -1, &ds);
    std::string result(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return result;
}
