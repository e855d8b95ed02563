/*
 * safeio.cpp --
 *
 *	Writing files that nobody else can redirect, and leaving no temporary
 *	file behind when the process is interrupted:
 *
 *	larkspur::extractfile DIR NAME CHANNEL ?options?
 *		Copies CHANNEL into DIR/NAME. Every folder on the way is opened
 *		relative to the one before it and never through a symbolic
 *		link; the data goes to a new temporary file in NAME's folder,
 *		which takes NAME only once it is complete and verified.
 *
 *	larkspur::extractfolder DIR
 *		Opens DIR once, never through a symbolic link, and returns a
 *		command that does the same below that one open folder.
 *
 *	larkspur::dumpable ?BOOLEAN?
 *		Whether the process may be traced, read through /proc or dump
 *		core: off while it holds a secret.
 *
 *	larkspur::removeOnSignal add|remove PATH
 *		PATH is removed when a signal such as SIGINT, SIGTERM or
 *		SIGHUP ends the process.
 */
#include "larkspur.h"

#include "tclutil.h"

#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

/*
 * ---------------------------------------------------------------------
 * Removal on signals. The handler may only make async-signal-safe calls,
 * so the paths live in a fixed table that is changed with the signals
 * blocked.
 * ---------------------------------------------------------------------
 */

enum { kCleanupSlots = 32, kCleanupPathMax = 4096 };

struct CleanupSlot {
    int dirFd;				/* Folder the path is relative to, or
					 * AT_FDCWD for an absolute path. */
    char path[kCleanupPathMax];		/* NUL-terminated; empty when free. */
};

static CleanupSlot cleanupSlots[kCleanupSlots];
/*
 * Every signal whose default action ends the process, but for those a
 * fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
 * SIGSYS): they tell of a fault in this process, which must stop where it
 * is. SIGPIPE is ignored by Tcl, and an ignored signal stays ignored.
 */
static const int cleanupSignals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGPIPE, SIGIO, SIGPWR, SIGSTKFLT
};
static bool cleanupInstalled = false;

/* Removes every registered file and dies of the same signal. */
static void
CleanupOnSignal(int signalNumber)
{
    for (CleanupSlot &slot : cleanupSlots) {
	if (slot.path[0] != '\0') {
	    unlinkat(slot.dirFd, slot.path, 0);
	}
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

/* Blocks the cleanup signals for its lifetime. */
class SignalsBlocked {
public:
    SignalsBlocked() {
	sigset_t set;
	sigemptyset(&set);
	for (int number : cleanupSignals) {
	    sigaddset(&set, number);
	}
	sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
private:
    sigset_t saved_;
};

/* Registers dirFd/path for removal on a signal. False when no slot is free. */
static bool
CleanupAdd(int dirFd, const char *path)
{
    if (strlen(path) >= kCleanupPathMax) {
	return false;
    }
    SignalsBlocked blocked;
    if (!cleanupInstalled) {
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = CleanupOnSignal;
	sigemptyset(&action.sa_mask);
	for (int number : cleanupSignals) {
	    struct sigaction previous;
	    /* A signal the parent told us to ignore stays ignored. */
	    if (sigaction(number, nullptr, &previous) == 0
		    && previous.sa_handler == SIG_IGN) {
		continue;
	    }
	    sigaction(number, &action, nullptr);
	}
	cleanupInstalled = true;
    }
    for (CleanupSlot &slot : cleanupSlots) {
	if (slot.path[0] == '\0') {
	    slot.dirFd = dirFd;
	    strcpy(slot.path, path);
	    return true;
	}
    }
    return false;
}

/* Forgets dirFd/path. */
static void
CleanupRemove(int dirFd, const char *path)
{
    SignalsBlocked blocked;
    for (CleanupSlot &slot : cleanupSlots) {
	if (slot.dirFd == dirFd && strcmp(slot.path, path) == 0) {
	    slot.path[0] = '\0';
	    return;
	}
    }
}

/*
 * RemoveOnSignalObjCmd --
 *
 *	larkspur::removeOnSignal add|remove path
 *	The path is made absolute when it is added, so a later [cd] does not
 *	change which file goes.
 */
static int
RemoveOnSignalObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    static const char *const actions[] = {"add", "remove", nullptr};
    enum { ACTION_ADD, ACTION_REMOVE };
    if (objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "add|remove path");
	return TCL_ERROR;
    }
    int action;
    if (Tcl_GetIndexFromObj(interp, objv[1], actions, "action", 0, &action)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Obj *absolute = Tcl_FSGetNormalizedPath(interp, objv[2]);
    const char *native = absolute ? static_cast<const char *>(
	    Tcl_FSGetNativePath(absolute)) : nullptr;
    if (native == nullptr) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is no native path",
		Tcl_GetString(objv[2])));
	return TCL_ERROR;
    }
    if (action == ACTION_REMOVE) {
	CleanupRemove(AT_FDCWD, native);
    } else if (!CleanupAdd(AT_FDCWD, native)) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot watch \"%s\": too many files or too long a path",
		Tcl_GetString(objv[2])));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * ---------------------------------------------------------------------
 * Extraction below a folder handle.
 * ---------------------------------------------------------------------
 */

/* A descriptor that closes itself. */
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept { reset(other.release()); return *this; }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1) { if (fd_ >= 0) close(fd_); fd_ = fd; }
private:
    int fd_;
};

/* The temporary file of one extraction; removed unless it took its name. */
class PartialFile {
public:
    PartialFile(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {
	CleanupAdd(dirFd_, name_.c_str());
    }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile() {
	if (!placed_) {
	    unlinkat(dirFd_, name_.c_str(), 0);
	}
	CleanupRemove(dirFd_, name_.c_str());
    }
    const char *name() const { return name_.c_str(); }
    void placed() { placed_ = true; }
private:
    int dirFd_;			/* The folder it lies in (not owned). */
    std::string name_;		/* Its name there. */
    bool placed_ = false;	/* Renamed to the entry's name. */
};

static const char *const extractOptions[] = {
    "-crc", "-force", "-mtime", "-size", nullptr
};
enum ExtractOption {
    EXTRACT_CRC, EXTRACT_FORCE, EXTRACT_MTIME, EXTRACT_SIZE
};

/* What one extraction is asked to do. */
struct ExtractRequest {
    Tcl_Interp *interp;		/* For messages. */
    const char *name;		/* The entry's name (UTF-8, as given). */
    Tcl_WideInt size = -1;	/* Bytes the entry must have; -1 unchecked. */
    Tcl_WideInt crc = -1;	/* Its CRC-32; -1 unchecked. */
    Tcl_WideInt mtime = -1;	/* Time to set; -1 leaves the present one. */
    bool hasMtime = false;	/* -mtime was given. */
    bool force = false;		/* A regular file of that name is replaced. */
};

/* Leaves "cannot extract "NAME": <what>" with errorcode LARKSPUR EXTRACT code. */
static int
ExtractError(const ExtractRequest &request, const char *code, Tcl_Obj *what)
{
    ObjRef keep(what);
    Tcl_SetObjResult(request.interp, Tcl_ObjPrintf("cannot extract \"%s\": %s",
	    request.name, Tcl_GetString(what)));
    Tcl_SetErrorCode(request.interp, "LARKSPUR", "EXTRACT", code, nullptr);
    return TCL_ERROR;
}

/* The same for a failed system call on path: the POSIX error code. */
static int
ExtractPosixError(const ExtractRequest &request, const char *doing,
	const std::string &path, int errorNumber)
{
    Tcl_SetErrno(errorNumber);
    const char *reason = Tcl_PosixError(request.interp);
    Tcl_SetObjResult(request.interp, Tcl_ObjPrintf(
	    "cannot extract \"%s\": cannot %s \"%s\": %s", request.name, doing,
	    path.c_str(), reason));
    return TCL_ERROR;
}

/* What sits at a path that is not what extraction needs, for messages. */
static const char *
KindOf(mode_t mode)
{
    if (S_ISLNK(mode)) {
	return "a symbolic link";
    } else if (S_ISDIR(mode)) {
	return "a folder";
    } else if (S_ISFIFO(mode)) {
	return "a FIFO";
    } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
	return "a device";
    } else if (S_ISSOCK(mode)) {
	return "a socket";
    }
    return "a file";
}

/*
 * OpenFolder --
 *
 *	Opens (creating it when absent) the folder part below dirFd, never
 *	through a symbolic link. Returns the descriptor, or -1 with a message
 *	naming the first component in the way.
 */
static int
OpenFolder(const ExtractRequest &request, int dirFd, const std::string &part,
	const std::string &shown)
{
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dirFd, part.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
	if (mkdirat(dirFd, part.c_str(), 0777) != 0 && errno != EEXIST) {
	    ExtractPosixError(request, "create folder", shown, errno);
	    return -1;
	}
	fd = openat(dirFd, part.c_str(), flags);
    }
    if (fd >= 0) {
	return fd;
    }
    int openErrno = errno;
    struct stat there;
    if ((openErrno == ELOOP || openErrno == ENOTDIR)
	    && fstatat(dirFd, part.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
	ExtractError(request, S_ISLNK(there.st_mode) ? "LINK" : "NOTDIR",
		Tcl_ObjPrintf("\"%s\" is %s, not a folder", shown.c_str(),
		KindOf(there.st_mode)));
	return -1;
    }
    ExtractPosixError(request, "open folder", shown, openErrno);
    return -1;
}

/*
 * CheckTarget --
 *
 *	Whether base in dirFd may take the new file: free, or a regular file
 *	and -force given. TCL_ERROR with the reason otherwise.
 */
static int
CheckTarget(const ExtractRequest &request, int dirFd, const std::string &base)
{
    struct stat there;
    if (fstatat(dirFd, base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
	if (errno == ENOENT) {
	    return TCL_OK;
	}
	return ExtractPosixError(request, "look at", request.name, errno);
    }
    if (!S_ISREG(there.st_mode)) {
	return ExtractError(request, "NOTREGULAR", Tcl_ObjPrintf(
		"%s is in the way", KindOf(there.st_mode)));
    }
    if (!request.force) {
	return ExtractError(request, "EXISTS", Tcl_NewStringObj(
		"a file of that name exists (-force replaces it)", -1));
    }
    return TCL_OK;
}

/* Creates a fresh temporary file beside base; -1 with errno when none can be. */
static int
CreatePartial(int dirFd, const std::string &base, std::string *partialName)
{
    static unsigned counter = 0;
    /* A long name leaves room for the suffix, or there is none. */
    std::string stem = "." + base.substr(0, 200) + ".part-";
    for (int attempt = 0; attempt < 100; attempt++) {
	char suffix[40];
	snprintf(suffix, sizeof(suffix), "%ld-%u-%ld", static_cast<long>(getpid()),
		++counter, static_cast<long>(time(nullptr)) % 100000);
	*partialName = stem + suffix;
	int fd = openat(dirFd, partialName->c_str(),
		O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd >= 0 || errno != EEXIST) {
	    return fd;
	}
    }
    errno = EEXIST;
    return -1;
}

/* Writes all of buf to fd; false with errno on failure. */
static bool
WriteAll(int fd, const unsigned char *buf, size_t length)
{
    while (length > 0) {
	ssize_t done = write(fd, buf, length);
	if (done < 0) {
	    if (errno == EINTR) {
		continue;
	    }
	    return false;
	}
	buf += done;
	length -= static_cast<size_t>(done);
    }
    return true;
}

/*
 * PlaceWithoutReplacing --
 *
 *	Gives the file partial the name base, failing with EEXIST rather
 *	than replacing whatever appeared there. Where the filesystem cannot
 *	rename that way, a hard link does the same, and the name partial is
 *	left for its holder to remove. False with errno on failure.
 */
static bool
PlaceWithoutReplacing(int dirFd, PartialFile &partial, const std::string &base)
{
    if (renameat2(dirFd, partial.name(), dirFd, base.c_str(), RENAME_NOREPLACE) == 0) {
	partial.placed();
	return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
	return false;
    }
    return linkat(dirFd, partial.name(), dirFd, base.c_str(), 0) == 0;
}

/*
 * CopyAndPlace --
 *
 *	Copies source into a temporary file in dirFd, verifies it and gives it
 *	the name base. Returns TCL_OK with the byte count in *copied.
 */
static int
CopyAndPlace(const ExtractRequest &request, int dirFd, const std::string &base,
	Tcl_Channel source, Tcl_WideInt *copied)
{
    std::string partialName;
    Fd out(CreatePartial(dirFd, base, &partialName));
    if (out.get() < 0) {
	return ExtractPosixError(request, "create a file in the folder of",
		request.name, errno);
    }
    PartialFile partial(dirFd, partialName);

    std::vector<unsigned char> block(32768);
    uLong crc = crc32(0, nullptr, 0);
    Tcl_WideInt total = 0;
    for (;;) {
	Tcl_SetErrno(0);
	int got = Tcl_Read(source, reinterpret_cast<char *>(block.data()),
		static_cast<int>(block.size()));
	if (got < 0) {
	    int readErrno = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
	    Tcl_SetErrno(readErrno);
	    return ExtractError(request, "DAMAGED", Tcl_ObjPrintf(
		    "its data cannot be read (%s)", Tcl_ErrnoMsg(readErrno)));
	}
	if (got == 0) {
	    break;
	}
	total += got;
	if (request.size >= 0 && total > request.size) {
	    return ExtractError(request, "DAMAGED", Tcl_ObjPrintf(
		    "its data runs past the %" TCL_LL_MODIFIER "d bytes of its record",
		    request.size));
	}
	crc = crc32(crc, block.data(), static_cast<uInt>(got));
	if (!WriteAll(out.get(), block.data(), static_cast<size_t>(got))) {
	    return ExtractPosixError(request, "write", request.name, errno);
	}
    }
    if (request.size >= 0 && total != request.size) {
	return ExtractError(request, "DAMAGED", Tcl_ObjPrintf(
		"its data ends after %" TCL_LL_MODIFIER "d of the %"
		TCL_LL_MODIFIER "d bytes of its record", total, request.size));
    }
    if (request.crc >= 0 && static_cast<Tcl_WideInt>(crc) != request.crc) {
	return ExtractError(request, "DAMAGED", Tcl_ObjPrintf(
		"its data does not match its CRC-32 (%08lx, recorded %08llx)",
		static_cast<unsigned long>(crc),
		static_cast<unsigned long long>(request.crc)));
    }
    if (request.hasMtime) {
	struct timespec times[2];
	times[0].tv_sec = 0;
	times[0].tv_nsec = UTIME_NOW;
	times[1].tv_sec = static_cast<time_t>(request.mtime);
	times[1].tv_nsec = 0;
	if (futimens(out.get(), times) != 0) {
	    return ExtractPosixError(request, "set the time of", request.name, errno);
	}
    }
    if (close(out.release()) != 0) {
	return ExtractPosixError(request, "write", request.name, errno);
    }

    /* Looked at again: something may have appeared while copying. */
    if (CheckTarget(request, dirFd, base) != TCL_OK) {
	return TCL_ERROR;
    }
    if (request.force) {
	if (renameat(dirFd, partial.name(), dirFd, base.c_str()) != 0) {
	    return ExtractPosixError(request, "rename into", request.name, errno);
	}
	partial.placed();
    } else if (!PlaceWithoutReplacing(dirFd, partial, base)) {
	if (errno == EEXIST) {
	    return CheckTarget(request, dirFd, base) == TCL_OK
		    ? ExtractError(request, "EXISTS", Tcl_NewStringObj(
			    "a file of that name appeared", -1))
		    : TCL_ERROR;
	}
	return ExtractPosixError(request, "create", request.name, errno);
    }
    *copied = total;
    return TCL_OK;
}

/* The components of a relative entry name; empty with a reason when unsafe. */
static std::vector<std::string>
SplitEntryName(const std::string &name, const char **reason)
{
    std::vector<std::string> parts;
    *reason = nullptr;
    if (name.empty()) {
	*reason = "the name is empty";
    } else if (name[0] == '/') {
	*reason = "the name is absolute";
    } else if (name.find('\0') != std::string::npos) {
	*reason = "the name holds a NUL character";
    }
    size_t start = 0;
    while (*reason == nullptr) {
	size_t slash = name.find('/', start);
	std::string part = name.substr(start, slash == std::string::npos
		? std::string::npos : slash - start);
	if (part.empty() || part == "." || part == "..") {
	    *reason = "the name leads outside the folder";
	    break;
	}
	parts.push_back(part);
	if (slash == std::string::npos) {
	    break;
	}
	start = slash + 1;
    }
    if (*reason != nullptr) {
	parts.clear();
    }
    return parts;
}

/*
 * ParseExtractArgs --
 *
 *	Reads NAME CHANNEL ?options? from objv into request; the channel in
 *	*source.
 */
static int
ParseExtractArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
	ExtractRequest *request, Tcl_Channel *source)
{
    request->interp = interp;
    request->name = Tcl_GetString(objv[0]);
    for (int i = 2; i < objc; i += 2) {
	int index;
	if (Tcl_GetIndexFromObj(interp, objv[i], extractOptions, "option", 0,
		&index) != TCL_OK) {
	    return TCL_ERROR;
	}
	Tcl_WideInt value;
	int flag;
	switch (static_cast<ExtractOption>(index)) {
	case EXTRACT_FORCE:
	    if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &flag) != TCL_OK) {
		return TCL_ERROR;
	    }
	    request->force = flag != 0;
	    break;
	case EXTRACT_CRC:
	case EXTRACT_MTIME:
	case EXTRACT_SIZE:
	    if (Tcl_GetWideIntFromObj(interp, objv[i + 1], &value) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (index == EXTRACT_CRC) {
		request->crc = value & 0xFFFFFFFF;
	    } else if (index == EXTRACT_MTIME) {
		request->mtime = value;
		request->hasMtime = true;
	    } else {
		request->size = value;
	    }
	    break;
	}
    }
    int mode;
    *source = Tcl_GetChannel(interp, Tcl_GetString(objv[1]), &mode);
    if (*source == nullptr) {
	return TCL_ERROR;
    }
    if (!(mode & TCL_READABLE)) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("channel \"%s\" wasn't opened for reading",
		Tcl_GetString(objv[1])));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * ExtractBelow --
 *
 *	Writes source to the entry's place below the open folder top.
 */
static int
ExtractBelow(const ExtractRequest &request, int top, Tcl_Channel source)
{
    /* Names as the system sees them: the UTF-8 bytes. */
    std::string name;
    {
	Tcl_DString native;
	Tcl_UtfToExternalDString(nullptr, request.name, -1, &native);
	name.assign(Tcl_DStringValue(&native), Tcl_DStringLength(&native));
	Tcl_DStringFree(&native);
    }
    const char *reason;
    std::vector<std::string> parts = SplitEntryName(name, &reason);
    if (parts.empty()) {
	return ExtractError(request, "NAME", Tcl_NewStringObj(reason, -1));
    }
    Fd folder(fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0) {
	return ExtractPosixError(request, "open the folder of", request.name, errno);
    }
    std::string shown;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
	shown += (i ? "/" : "") + parts[i];
	Fd next(OpenFolder(request, folder.get(), parts[i], shown));
	if (next.get() < 0) {
	    return TCL_ERROR;
	}
	folder = std::move(next);
    }
    if (CheckTarget(request, folder.get(), parts.back()) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_WideInt copied = 0;
    if (CopyAndPlace(request, folder.get(), parts.back(), source, &copied) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(request.interp, Tcl_NewWideIntObj(copied));
    return TCL_OK;
}

/*
 * OpenTop --
 *
 *	Opens the folder everything is extracted into: a folder, and not a
 *	symbolic link to one. -1 with a message otherwise.
 */
static int
OpenTop(Tcl_Interp *interp, Tcl_Obj *dirObj)
{
    const char *dir = static_cast<const char *>(Tcl_FSGetNativePath(dirObj));
    if (dir == nullptr) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is no native folder",
		Tcl_GetString(dirObj)));
	return -1;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
	return fd;
    }
    int openErrno = errno;
    struct stat there;
    if ((openErrno == ELOOP || openErrno == ENOTDIR)
	    && lstat(dir, &there) == 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot extract into \"%s\": it is %s, not a folder",
		Tcl_GetString(dirObj), KindOf(there.st_mode)));
	Tcl_SetErrorCode(interp, "LARKSPUR", "EXTRACT",
		S_ISLNK(there.st_mode) ? "LINK" : "NOTDIR", nullptr);
	return -1;
    }
    Tcl_SetErrno(openErrno);
    const char *why = Tcl_PosixError(interp);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot open folder \"%s\": %s",
	    Tcl_GetString(dirObj), why));
    return -1;
}

static const char *const extractUsage =
	"name channel ?-size n? ?-crc n? ?-mtime seconds? ?-force bool?";

/*
 * ExtractFileObjCmd --
 *
 *	larkspur::extractfile dir name channel ?-size n? ?-crc n? ?-mtime t?
 *	?-force bool?
 *	Returns the number of bytes written. On failure nothing new is left
 *	at name (folders created on the way stay).
 */
static int
ExtractFileObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4 || objc % 2 != 0) {
	Tcl_WrongNumArgs(interp, 1, objv, (std::string("dir ") + extractUsage).c_str());
	return TCL_ERROR;
    }
    ExtractRequest request;
    Tcl_Channel source;
    if (ParseExtractArgs(interp, objc - 2, objv + 2, &request, &source) != TCL_OK) {
	return TCL_ERROR;
    }
    Fd top(OpenTop(interp, objv[1]));
    if (top.get() < 0) {
	return TCL_ERROR;
    }
    return ExtractBelow(request, top.get(), source);
}

/*
 * FolderObjCmd --
 *
 *	$folder name channel ?options?: larkspur::extractfile into the folder
 *	the command holds open, whatever its path names by now.
 */
static int
FolderObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc < 3 || objc % 2 != 1) {
	Tcl_WrongNumArgs(interp, 1, objv, extractUsage);
	return TCL_ERROR;
    }
    ExtractRequest request;
    Tcl_Channel source;
    if (ParseExtractArgs(interp, objc - 1, objv + 1, &request, &source) != TCL_OK) {
	return TCL_ERROR;
    }
    return ExtractBelow(request, static_cast<int>(reinterpret_cast<intptr_t>(
	    clientData)), source);
}

static void
FolderDeleted(ClientData clientData)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(clientData)));
}

/*
 * ExtractFolderObjCmd --
 *
 *	larkspur::extractfolder dir
 *	Opens dir once and returns a command that extracts below it (see
 *	FolderObjCmd); renaming the command to "" closes the folder. A
 *	program extracting many entries uses it so that dir cannot be
 *	swapped for another folder between two of them.
 */
static int
ExtractFolderObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    static unsigned long counter = 0;
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "dir");
	return TCL_ERROR;
    }
    int fd = OpenTop(interp, objv[1]);
    if (fd < 0) {
	return TCL_ERROR;
    }
    Tcl_Obj *name = Tcl_ObjPrintf("::larkspur::folder%lu", ++counter);
    Tcl_CreateObjCommand(interp, Tcl_GetString(name), FolderObjCmd,
	    reinterpret_cast<ClientData>(static_cast<intptr_t>(fd)), FolderDeleted);
    Tcl_SetObjResult(interp, name);
    return TCL_OK;
}

/*
 * DumpableObjCmd --
 *
 *	larkspur::dumpable ?boolean?: sets the process's dumpable flag when
 *	given; returns it.
 */
static int
DumpableObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc > 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "?boolean?");
	return TCL_ERROR;
    }
    int flag;
    if (objc == 2) {
	if (Tcl_GetBooleanFromObj(interp, objv[1], &flag) != TCL_OK) {
	    return TCL_ERROR;
	}
	prctl(PR_SET_DUMPABLE, flag ? 1 : 0, 0, 0, 0);
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1));
    return TCL_OK;
}

/*
 * LarkspurSafeioInit --
 *
 *	Creates larkspur::extractfile, larkspur::extractfolder,
 *	larkspur::dumpable and larkspur::removeOnSignal.
 */
void
LarkspurSafeioInit(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "larkspur::extractfile", ExtractFileObjCmd,
	    nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "larkspur::extractfolder", ExtractFolderObjCmd,
	    nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "larkspur::dumpable", DumpableObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "larkspur::removeOnSignal", RemoveOnSignalObjCmd,
	    nullptr, nullptr);
}
