/*
 * fuzzcommon.cpp --
 *
 *	The interpreter and memory file shared by the fuzz targets.
 */
#include "fuzzcommon.h"

#include "larkspur.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

Tcl_Interp *
FuzzInterp()
{
    static Tcl_Interp *interp = nullptr;
    if (interp == nullptr) {
	Tcl_FindExecutable("fuzz");
	interp = Tcl_CreateInterp();
	if (Larkspur_Init(interp) != TCL_OK) {
	    fprintf(stderr, "Larkspur_Init: %s\n", Tcl_GetStringResult(interp));
	    abort();
	}
    }
    return interp;
}

FuzzMemFile::FuzzMemFile(const char *tag)
{
    fd_ = memfd_create(tag, 0);
    if (fd_ < 0) {
	perror("memfd_create");
	abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

FuzzMemFile::~FuzzMemFile()
{
    close(fd_);
}

void
FuzzMemFile::Set(const uint8_t *data, size_t size)
{
    if (ftruncate(fd_, 0) != 0) {
	abort();
    }
    size_t done = 0;
    while (done < size) {
	ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
	if (n <= 0) {
	    abort();
	}
	done += static_cast<size_t>(n);
    }
}

std::string
FuzzMemFile::Contents() const
{
    off_t size = lseek(fd_, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0 && pread(fd_, &bytes[0], bytes.size(), 0) != size) {
	abort();
    }
    return bytes;
}

void
FuzzEvalOrDie(Tcl_Interp *interp, const char *script)
{
    if (Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
	fprintf(stderr, "script failed: %s\n%s\n", Tcl_GetStringResult(interp),
		Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY));
	abort();
    }
}

void
FuzzFail(const char *file, int line, const char *cond, const char *format, ...)
{
    fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, cond);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}
