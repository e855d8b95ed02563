/*
 * childshell.cpp --
 *
 *	A kit as a shell for its own children. A wrapped kit runs main.tcl
 *	whatever its command line says, so a child started from its own
 *	executable (tcltest's interpreter, a worker given a script, a script
 *	on standard input) would run the program again, and again in each
 *	child. The parent therefore leaves a marker in the environment of its
 *	children:
 *
 *	    LARKSPUR_PARENT = {mode session device:inode socket mounts}
 *
 *	a Tcl list: "program" (the kit runs its program; a child of its
 *	executable stops with a message) or "shell" (after larkspur::shell: a
 *	child of its executable is a plain Tcl shell with the parent's
 *	mounts), the parent's session and the identity of its executable
 *	file, the name of the socket that hands over the parent's sealed keys
 *	("" when it holds none) and the parent's CRAP mounts as {archive
 *	mountPoint ...}. Nothing in it is secret. It binds a process of that
 *	session that runs that same file: a child, one started through sh -c,
 *	one started in the background whose parent has ended since; not a
 *	copy of the kit, nor one that a user starts in a terminal that the
 *	kit opened, which has a session of its own.
 *
 *	Keys never go through the environment, the command line or an
 *	inherited descriptor (which every child, whatever it runs, would
 *	get). The parent listens on an abstract Unix socket with a random
 *	name, served by a thread so that a parent blocked in [exec] still
 *	answers; it sends its keys only to a peer that runs as the same user,
 *	descends from it in its session and runs its own executable file
 *	(SO_PEERCRED and /proc). The child takes them before its boot.tcl
 *	unlocks the kit, and is then not dumpable, as its parent.
 */
#include "childshell.h"

#include "larkspur.h"
#include "sealedkit.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

static const char markerVariable[] = "LARKSPUR_PARENT";

/* The longest archive name a key record may carry. */
#define KEY_NAME_MAX 65536

/* What the marker a shell child received said beyond its mode. */
static std::string receivedSocket;
static std::string receivedMounts;

/*
 * Identity --
 *
 *	"device:inode" of the executable file of a process ("self" or a pid),
 *	"" when it cannot be read.
 */
static std::string
Identity(const std::string &process)
{
    struct stat info;
    std::string link = "/proc/" + process + "/exe";
    if (stat(link.c_str(), &info) != 0) {
	return "";
    }
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":"
	    + std::to_string(static_cast<unsigned long long>(info.st_ino));
}

static const std::string &
OwnIdentity()
{
    static const std::string identity = Identity("self");
    return identity;
}

/* The parent pid of a process, -1 when it cannot be read. */
static long
ParentOf(long pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) {
	return -1;
    }
    char buf[512];
    size_t length = fread(buf, 1, sizeof(buf) - 1, file);
    fclose(file);
    buf[length] = '\0';
    /* The command name in parentheses may hold anything: read after it. */
    const char *close = strrchr(buf, ')');
    long parent = -1;
    if (close == nullptr || sscanf(close + 1, " %*c %ld", &parent) != 1) {
	return -1;
    }
    return parent;
}

/* Sets the marker, through env so that the array and the environment agree. */
static void
SetMarker(Tcl_Interp *interp, const char *mode, const std::string &socket, Tcl_Obj *mounts)
{
    Tcl_Obj *words[] = {
	Tcl_NewStringObj(mode, -1),
	Tcl_NewLongObj(static_cast<long>(getsid(0))),
	Tcl_NewStringObj(OwnIdentity().c_str(), -1),
	Tcl_NewStringObj(socket.c_str(), -1),
	mounts != nullptr ? mounts : Tcl_NewObj(),
    };
    Tcl_SetVar2Ex(interp, "env", markerVariable, Tcl_NewListObj(5, words), TCL_GLOBAL_ONLY);
}

ChildShellStart
ChildShellClassify(Tcl_Interp *interp)
{
    const char *value = getenv(markerVariable);
    if (value == nullptr || OwnIdentity().empty()) {
	return CHILD_SHELL_NONE;
    }
    Tcl_DString utf;
    Tcl_ExternalToUtfDString(nullptr, value, -1, &utf);
    int count = 0;
    const char **words = nullptr;
    ChildShellStart start = CHILD_SHELL_NONE;
    if (Tcl_SplitList(nullptr, Tcl_DStringValue(&utf), &count, &words) == TCL_OK) {
	char *end = nullptr;
	long session = count == 5 ? strtol(words[1], &end, 10) : -1;
	/* Only in the parent's session, running the same file. */
	if (count == 5 && end != words[1] && *end == '\0'
		&& session == static_cast<long>(getsid(0)) && OwnIdentity() == words[2]) {
	    if (strcmp(words[0], "shell") == 0) {
		start = CHILD_SHELL_RUN;
		receivedSocket = words[3];
		receivedMounts = words[4];
	    } else if (strcmp(words[0], "program") == 0) {
		start = CHILD_SHELL_REFUSED;
	    }
	}
	Tcl_Free(reinterpret_cast<char *>(words));
    }
    Tcl_DStringFree(&utf);
    if (start != CHILD_SHELL_NONE) {
	Tcl_UnsetVar2(interp, "env", markerVariable, TCL_GLOBAL_ONLY);
	unsetenv(markerVariable);
    }
    return start;
}

void
ChildShellRefuse()
{
    const char *self = Tcl_GetNameOfExecutable();
    const char *slash = self != nullptr ? strrchr(self, '/') : nullptr;
    fprintf(stderr, "%s: started by itself: it runs its program only when a user starts it;"
	    " the program starts it as a Tcl shell through [larkspur::shell]\n",
	    slash != nullptr ? slash + 1 : self != nullptr ? self : "kit");
    exit(1);
}

/*
 * Moves all of count bytes with transfer(done, left), a read or a send;
 * false on an error or an early end.
 */
template <typename Transfer>
static bool
MoveAll(size_t count, Transfer transfer)
{
    size_t done = 0;
    while (done < count) {
	ssize_t moved = transfer(done, count - done);
	if (moved < 0 && errno == EINTR) {
	    continue;
	}
	if (moved <= 0) {
	    return false;
	}
	done += static_cast<size_t>(moved);
    }
    return true;
}

static bool
ReadFull(int fd, void *buf, size_t count)
{
    char *at = static_cast<char *>(buf);
    return MoveAll(count, [&](size_t done, size_t left) { return read(fd, at + done, left); });
}

static bool
WriteFull(int fd, const void *buf, size_t count)
{
    const char *at = static_cast<const char *>(buf);
    return MoveAll(count, [&](size_t done, size_t left) {
	return send(fd, at + done, left, MSG_NOSIGNAL);
    });
}

/* A socket address in the abstract namespace; its length through *length. */
static sockaddr_un
AbstractAddress(const std::string &name, socklen_t *length)
{
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    size_t size = std::min(name.size(), sizeof(address.sun_path) - 1);
    memcpy(address.sun_path + 1, name.data(), size);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

/* A socket that closes itself. */
class SocketFd {
public:
    SocketFd() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd() { if (fd_ >= 0) close(fd_); }
    SocketFd(const SocketFd &) = delete;
    SocketFd &operator=(const SocketFd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    /* Gives up on a peer that stops answering. */
    void SetTimeout(int seconds) const {
	struct timeval limit = {seconds, 0};
	setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
	setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
private:
    int fd_;
};

void
ChildShellTakeKeys()
{
    if (receivedSocket.empty()) {
	return;
    }
    SocketFd conn;
    socklen_t length;
    sockaddr_un address = AbstractAddress(receivedSocket, &length);
    if (conn.get() < 0
	    || connect(conn.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) {
	/* Then the kit asks for its password as when a user starts it. */
	return;
    }
    conn.SetTimeout(10);
    SodiumBuffer key(SealedKey::heldBytes);
    while (key.bytes != nullptr) {
	uint32_t nameLength = 0;
	if (!ReadFull(conn.get(), &nameLength, sizeof(nameLength)) || nameLength == 0
		|| nameLength > KEY_NAME_MAX) {
	    break;
	}
	std::string name(nameLength, '\0');
	if (!ReadFull(conn.get(), &name[0], nameLength)
		|| !ReadFull(conn.get(), key.bytes, SealedKey::heldBytes)) {
	    break;
	}
	if (SealedKeyPtr adopted = SealedKeyFromBytes(key.bytes)) {
	    SealedKitAdoptKey(name, std::move(adopted));
	}
    }
}

/*
 * The parent's side: the listening socket, its thread and the keys it
 * hands out, a copy taken on the interpreter's thread whenever they
 * change. Made once and never freed: the thread waits on the socket until
 * the process ends.
 */
struct KeyServer {
    std::mutex lock;
    std::vector<std::pair<std::string, SealedKeyPtr>> keys;
    std::string name;
    int fd = -1;
};
static KeyServer *server = nullptr;

/* Whether the peer on conn descends from this process and runs this executable. */
static bool
TrustedPeer(int conn)
{
    struct ucred peer;
    socklen_t size = sizeof(peer);
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
	return false;
    }
    if (getsid(peer.pid) != getsid(0) || OwnIdentity().empty()
	    || Identity(std::to_string(peer.pid)) != OwnIdentity()) {
	return false;
    }
    /* A descendant: the chain of parents reaches this process. */
    long self = static_cast<long>(getpid());
    long ancestor = ParentOf(peer.pid);
    for (int depth = 0; depth < 64 && ancestor > 1; depth++) {
	if (ancestor == self) {
	    return true;
	}
	ancestor = ParentOf(ancestor);
    }
    return false;
}

static void
Serve(KeyServer *keyServer)
{
    for (;;) {
	SocketFd conn(accept4(keyServer->fd, nullptr, nullptr, SOCK_CLOEXEC));
	if (conn.get() < 0) {
	    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
		continue;
	    }
	    return;
	}
	conn.SetTimeout(10);
	if (!TrustedPeer(conn.get())) {
	    continue;
	}
	std::lock_guard<std::mutex> hold(keyServer->lock);
	for (const auto &entry : keyServer->keys) {
	    uint32_t nameLength = static_cast<uint32_t>(entry.first.size());
	    if (!WriteFull(conn.get(), &nameLength, sizeof(nameLength))
		    || !WriteFull(conn.get(), entry.first.data(), nameLength)
		    || !WriteFull(conn.get(), entry.second->bytes(), SealedKey::heldBytes)) {
		break;
	    }
	}
	uint32_t end = 0;
	WriteFull(conn.get(), &end, sizeof(end));
    }
}

/* Drops the copies of the keys when Tcl ends, which wipes them. */
static void
ForgetServedKeys(ClientData)
{
    std::lock_guard<std::mutex> hold(server->lock);
    server->keys.clear();
}

/* Starts the key server; false when no socket can be had. */
static bool
StartKeyServer()
{
    if (server != nullptr) {
	return true;
    }
    unsigned char random[12];
    SealedRandom(random, sizeof(random));
    std::string name = "larkspur-" + std::to_string(getpid()) + "-";
    for (unsigned char byte : random) {
	static const char digits[] = "0123456789abcdef";
	name += digits[byte >> 4];
	name += digits[byte & 15];
    }
    SocketFd listener;
    socklen_t length;
    sockaddr_un address = AbstractAddress(name, &length);
    if (listener.get() < 0
	    || bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length) != 0
	    || listen(listener.get(), 16) != 0) {
	return false;
    }
    server = new KeyServer();
    server->name = name;
    server->fd = listener.release();
    Tcl_CreateExitHandler(ForgetServedKeys, nullptr);
    std::thread(Serve, server).detach();
    return true;
}

/* The mounts of this process as {archive mountPoint ...}. */
static Tcl_Obj *
CurrentMounts(Tcl_Interp *interp)
{
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Obj *mounts = Tcl_NewListObj(0, nullptr);
    if (Crapvfs_Mount(interp, nullptr, nullptr) == TCL_OK) {
	ObjRef archives(Tcl_GetObjResult(interp));
	int count = 0;
	Tcl_Obj **names = nullptr;
	Tcl_ListObjGetElements(nullptr, archives.get(), &count, &names);
	for (int i = 0; i < count; i++) {
	    if (Crapvfs_Mount(interp, Tcl_GetString(names[i]), nullptr) == TCL_OK) {
		Tcl_ListObjAppendElement(nullptr, mounts, names[i]);
		Tcl_ListObjAppendElement(nullptr, mounts, Tcl_GetObjResult(interp));
	    }
	}
    }
    Tcl_RestoreInterpState(interp, saved);
    return mounts;
}

/* Whether larkspur::shell has run, and the mounts it saw then. */
static bool offered = false;
static std::string offeredMounts;

/* Sets the shell marker, with the key server when there are keys. */
static void
MarkShell(Tcl_Interp *interp)
{
    std::vector<std::pair<std::string, SealedKeyPtr>> keys;
    SealedKitEachKey([&](const std::string &name, const SealedKeyPtr &key) {
	keys.emplace_back(name, key);
    });
    std::string socket;
    if (!keys.empty() && StartKeyServer()) {
	std::lock_guard<std::mutex> hold(server->lock);
	server->keys = std::move(keys);
	socket = server->name;
    }
    SetMarker(interp, "shell", socket, Tcl_NewStringObj(offeredMounts.c_str(), -1));
}

static void
OfferShell(Tcl_Interp *interp)
{
    ObjRef mounts(CurrentMounts(interp));
    offeredMounts = Tcl_GetString(mounts.get());
    offered = true;
    MarkShell(interp);
}

void
ChildShellKeysChanged(Tcl_Interp *interp)
{
    if (offered) {
	MarkShell(interp);
    }
}

void
ChildShellGuard(Tcl_Interp *interp)
{
    SetMarker(interp, "program", "", nullptr);
}

ChildShellArgs::ChildShellArgs(Tcl_Interp *interp)
    : argv0_(Tcl_GetVar2Ex(interp, "argv0", nullptr, TCL_GLOBAL_ONLY)),
      argv_(Tcl_GetVar2Ex(interp, "argv", nullptr, TCL_GLOBAL_ONLY)),
      argc_(Tcl_GetVar2Ex(interp, "argc", nullptr, TCL_GLOBAL_ONLY))
{
}

void
ChildShellArgs::Restore(Tcl_Interp *interp) const
{
    const std::pair<const char *, Tcl_Obj *> saved[] = {
	{"argv0", argv0_.get()}, {"argv", argv_.get()}, {"argc", argc_.get()},
    };
    for (const auto &variable : saved) {
	if (variable.second != nullptr) {
	    Tcl_SetVar2Ex(interp, variable.first, nullptr, variable.second, TCL_GLOBAL_ONLY);
	}
    }
}

/*
 * MountParents --
 *
 *	Mounts what the parent had mounted. An archive may lie inside
 *	another mount, so the list is gone through again while a pass mounts
 *	something; what still fails is left out (the parent may have a file
 *	that this child cannot open).
 */
static void
MountParents(Tcl_Interp *interp)
{
    ObjRef list(Tcl_NewStringObj(receivedMounts.c_str(), -1));
    int count = 0;
    Tcl_Obj **words = nullptr;
    if (Tcl_ListObjGetElements(nullptr, list.get(), &count, &words) != TCL_OK) {
	return;
    }
    std::vector<int> pending;
    for (int i = 0; i + 1 < count; i += 2) {
	pending.push_back(i);
    }
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    for (bool progress = true; progress && !pending.empty();) {
	progress = false;
	std::vector<int> failed;
	for (int i : pending) {
	    const char *archive = Tcl_GetString(words[i]);
	    const char *point = Tcl_GetString(words[i + 1]);
	    int result = Crapvfs_Mount(interp, archive, point);
	    if (result == CRAPVFS_MOUNT_PARTIAL) {
		result = Crapvfs_Mount(interp, archive, point);
	    }
	    if (result == TCL_ERROR) {
		failed.push_back(i);
	    } else {
		progress = true;
	    }
	}
	pending = std::move(failed);
    }
    Tcl_RestoreInterpState(interp, saved);
}

void
ChildShellBecome(Tcl_Interp *interp, const ChildShellArgs &args)
{
    args.Restore(interp);
    MountParents(interp);
    /* Its own children are shells too, with the same mounts and keys. */
    OfferShell(interp);
}

/*
 * ShellObjCmd --
 *
 *	larkspur::shell
 *	From now on a child started from this executable is a Tcl shell
 *	with this process's mounts and keys; returns the command prefix that
 *	starts one (the executable).
 */
static int
ShellObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
	Tcl_WrongNumArgs(interp, 1, objv, nullptr);
	return TCL_ERROR;
    }
    OfferShell(interp);
    Tcl_Obj *self = Tcl_NewStringObj(Tcl_GetNameOfExecutable(), -1);
    Tcl_SetObjResult(interp, Tcl_NewListObj(1, &self));
    return TCL_OK;
}

void
ChildShellInit(Tcl_Interp *interp)
{
    /* It changes what every child of the process runs. */
    if (!Tcl_IsSafe(interp)) {
	Tcl_CreateObjCommand(interp, "larkspur::shell", ShellObjCmd, nullptr, nullptr);
    }
}
