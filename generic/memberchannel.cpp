/*
 * memberchannel.cpp --
 *
 *	The member channel of both archive filesystems: the stage that reads
 *	stored bytes from the archive file, the RC4 filter stage, the three
 *	decoders and the Tcl channel driver over them.
 */
#include "memberchannel.h"

#include "LZMADecode.h"
#include "rc4.h"
#include "tclutil.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MEMBER_CHANNEL_BUFFER_LIMIT 65536 /* Largest buffer of a member's channel. */
#define MEMBER_SKIP_SIZE 65536		/* Decoded and dropped at a time when a
					 * read catches up with a seek. */

using TclBytes = std::unique_ptr<unsigned char[], TclFreeDeleter>;

static TclBytes
NewBytes(size_t size)
{
    return TclBytes(reinterpret_cast<unsigned char *>(Tcl_Alloc(static_cast<unsigned>(size))));
}

bool
MemberReadExactly(MemberStage &stage, unsigned char *buf, int count, int *errorCodePtr)
{
    while (count > 0) {
	int got = stage.Read(buf, count, errorCodePtr);
	if (got < 0) {
	    return false;
	}
	if (got == 0) {
	    /* The stored bytes end before the member does: damaged or cut. */
	    *errorCodePtr = EIO;
	    return false;
	}
	buf += got;
	count -= got;
    }
    return true;
}

/* ---- The stored bytes in the archive file. ---- */

class ArchiveStage final : public MemberStage {
public:
    ArchiveStage(Tcl_Channel archive, Tcl_WideInt start, Tcl_WideInt storedSize)
	: chan_(archive), start_(start), storedSize_(storedSize) {
	/* Fewer, larger reads of the archive; one buffer per open member. */
	Tcl_SetChannelBufferSize(chan_, MEMBER_BUFFER_SIZE);
	Tcl_CreateExitHandler(ArchiveGone, this);
    }
    ~ArchiveStage() override {
	if (chan_) {
	    Tcl_DeleteExitHandler(ArchiveGone, this);
	    Tcl_Close(nullptr, chan_);
	}
    }
    ArchiveStage(const ArchiveStage &) = delete;
    ArchiveStage &operator=(const ArchiveStage &) = delete;

    int Read(unsigned char *buf, int count, int *errorCodePtr) override {
	if (chan_ == nullptr) {
	    *errorCodePtr = EBADF;
	    return -1;
	}
	Tcl_WideInt left = storedSize_ - position_;
	if (left <= 0) {
	    return 0;
	}
	if (count > left) {
	    count = static_cast<int>(left);
	}
	if (!inStep_ && !Place(position_, errorCodePtr)) {
	    return -1;
	}
	int got = Tcl_Read(chan_, reinterpret_cast<char *>(buf), count);
	if (got < 0) {
	    *errorCodePtr = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
	    inStep_ = false;
	    return -1;
	}
	/* A short count is the archive's end: the next read gives 0. */
	position_ += got;
	return got;
    }

    bool SeekTo(Tcl_WideInt position, int *errorCodePtr) override {
	if (chan_ == nullptr) {
	    *errorCodePtr = EBADF;
	    return false;
	}
	if (position == position_ && inStep_) {
	    return true;
	}
	return Place(position, errorCodePtr);
    }

private:
    /*
     * Moves the archive channel to a stored position. A position past the
     * archive's end (a damaged size) fails here, so that no filter above
     * works its way there byte by byte.
     */
    bool Place(Tcl_WideInt position, int *errorCodePtr) {
	inStep_ = false;
	if (archiveEnd_ < 0) {
	    archiveEnd_ = Tcl_Seek(chan_, 0, SEEK_END);
	}
	if (archiveEnd_ < 0 || position > archiveEnd_ - start_) {
	    *errorCodePtr = EIO;
	    return false;
	}
	if (Tcl_Seek(chan_, start_ + position, SEEK_SET) < 0) {
	    *errorCodePtr = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
	    return false;
	}
	position_ = position;
	inStep_ = true;
	return true;
    }

    /* Tcl closes every channel after the exit handlers: leave it to Tcl. */
    static void ArchiveGone(ClientData clientData) {
	static_cast<ArchiveStage *>(clientData)->chan_ = nullptr;
    }

    Tcl_Channel chan_;		/* The archive file (owned); none after exit. */
    Tcl_WideInt start_;		/* Archive position of stored byte 0. */
    Tcl_WideInt storedSize_;	/* Stored bytes the member has. */
    Tcl_WideInt position_ = 0;	/* Next stored byte to read. */
    Tcl_WideInt archiveEnd_ = -1; /* Archive size, measured at the first seek. */
    bool inStep_ = true;	/* The archive channel stands at position_. */
};

std::unique_ptr<MemberStage>
MemberArchiveStage(Tcl_Channel archive, Tcl_WideInt start, Tcl_WideInt storedSize)
{
    return std::make_unique<ArchiveStage>(archive, start, storedSize);
}

/* ---- The stored bytes in an archive file on the host. ---- */

std::shared_ptr<const MemberHostFile>
MemberHostFile::Of(Tcl_Channel archive)
{
    ClientData handle;
    if (strcmp(Tcl_GetChannelType(archive)->typeName, "file") != 0
	    || Tcl_GetChannelHandle(archive, TCL_READABLE, &handle) != TCL_OK) {
	return nullptr;
    }
    /* Above the standard descriptors, which Tcl may yet open as stdin and the like. */
    int fd = fcntl(static_cast<int>(reinterpret_cast<intptr_t>(handle)), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
	return nullptr;
    }
    return std::make_shared<const MemberHostFile>(fd);
}

MemberHostFile::~MemberHostFile()
{
    close(fd_);
}

class HostStage final : public MemberStage {
public:
    HostStage(std::shared_ptr<const MemberHostFile> file, Tcl_WideInt start,
	    Tcl_WideInt storedSize)
	: file_(std::move(file)), start_(start), storedSize_(storedSize) {}

    int Read(unsigned char *buf, int count, int *errorCodePtr) override {
	Tcl_WideInt left = storedSize_ - position_;
	if (left <= 0) {
	    return 0;
	}
	if (count > left) {
	    count = static_cast<int>(left);
	}
	ssize_t got;
	do {
	    got = pread(file_->Descriptor(), buf, static_cast<size_t>(count),
		    static_cast<off_t>(start_ + position_));
	} while (got < 0 && errno == EINTR);
	if (got < 0) {
	    *errorCodePtr = errno;
	    return -1;
	}
	/* A short count is the archive's end: the next read gives 0. */
	position_ += got;
	return static_cast<int>(got);
    }

    /*
     * A position past the archive's end (a damaged size) fails here, so
     * that no filter above works its way there byte by byte.
     */
    bool SeekTo(Tcl_WideInt position, int *errorCodePtr) override {
	if (archiveEnd_ < 0) {
	    struct stat buf;
	    if (fstat(file_->Descriptor(), &buf) != 0) {
		*errorCodePtr = errno;
		return false;
	    }
	    archiveEnd_ = static_cast<Tcl_WideInt>(buf.st_size);
	}
	if (position > archiveEnd_ - start_) {
	    *errorCodePtr = EIO;
	    return false;
	}
	position_ = position;
	return true;
    }

private:
    std::shared_ptr<const MemberHostFile> file_;
    Tcl_WideInt start_;		/* Archive position of stored byte 0. */
    Tcl_WideInt storedSize_;	/* Stored bytes the member has. */
    Tcl_WideInt position_ = 0;	/* Next stored byte to read. */
    Tcl_WideInt archiveEnd_ = -1; /* Archive size, measured at the first seek. */
};

std::unique_ptr<MemberStage>
MemberHostStage(std::shared_ptr<const MemberHostFile> file, Tcl_WideInt start,
	Tcl_WideInt storedSize)
{
    return std::make_unique<HostStage>(std::move(file), start, storedSize);
}

/* ---- RC4 over the stage below. ---- */

class Rc4Stage final : public MemberStage {
public:
    Rc4Stage(std::unique_ptr<MemberStage> below, Tcl_Obj *key)
	: below_(std::move(below)), key_(key) {
	rc4_init(key_.get(), &ctx_);
    }

    int Read(unsigned char *buf, int count, int *errorCodePtr) override {
	int got = below_->Read(buf, count, errorCodePtr);
	if (got > 0) {
	    rc4_crypt(&ctx_, buf, got);
	    position_ += got;
	}
	return got;
    }

    /* The keystream is positional: key again to go back, skip to go on. */
    bool SeekTo(Tcl_WideInt position, int *errorCodePtr) override {
	if (!below_->SeekTo(position, errorCodePtr)) {
	    return false;
	}
	if (position < position_) {
	    rc4_init(key_.get(), &ctx_);
	    rc4_skip(&ctx_, position);
	} else {
	    rc4_skip(&ctx_, position - position_);
	}
	position_ = position;
	return true;
    }

private:
    std::unique_ptr<MemberStage> below_; /* Encrypted bytes. */
    ObjRef key_;		/* The password, as a byte array. */
    RC4_CTX ctx_;		/* Keystream at position_. */
    Tcl_WideInt position_ = 0;	/* Next byte's position. */
};

std::unique_ptr<MemberStage>
MemberRc4Stage(std::unique_ptr<MemberStage> below, Tcl_Obj *key)
{
    return std::make_unique<Rc4Stage>(std::move(below), key);
}

/* ---- Decoders: the top stage's bytes into the member's bytes. ---- */

class StoredDecoder final : public MemberDecoder {
public:
    bool Direct() const override { return true; }
    const char *Library() const override { return "ZLIB"; }
    bool Start() override { return true; }
    bool Decode(MemberStage &stage, unsigned char *buf, int count,
	    int *errorCodePtr) override {
	return MemberReadExactly(stage, buf, count, errorCodePtr);
    }
};

class DeflateDecoder final : public MemberDecoder {
public:
    const char *Library() const override { return "ZLIB"; }
    DeflateDecoder() : input_(NewBytes(MEMBER_BUFFER_SIZE)) {}
    ~DeflateDecoder() override {
	if (inflating_) {
	    inflateEnd(&stream_);
	}
    }

    bool Start() override {
	if (inflating_) {
	    inflateEnd(&stream_);
	}
	memset(&stream_, 0, sizeof(stream_));
	inflating_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
	return inflating_;
    }

    bool Decode(MemberStage &stage, unsigned char *buf, int count,
	    int *errorCodePtr) override {
	stream_.next_out = buf;
	stream_.avail_out = static_cast<uInt>(count);
	while (stream_.avail_out > 0) {
	    if (stream_.avail_in == 0) {
		int got = stage.Read(input_.get(), MEMBER_BUFFER_SIZE, errorCodePtr);
		if (got < 0) {
		    return false;
		}
		/* No input left: inflate answers Z_BUF_ERROR below. */
		stream_.next_in = input_.get();
		stream_.avail_in = static_cast<uInt>(got);
	    }
	    int status = inflate(&stream_, Z_NO_FLUSH);
	    if (status != Z_OK) {
		if (status == Z_STREAM_END && stream_.avail_out == 0) {
		    return true;
		}
		/* Damaged data, or a stream shorter than the member. */
		*errorCodePtr = EIO;
		return false;
	    }
	}
	return true;
    }

private:
    z_stream stream_{};		/* Inflate state while inflating_. */
    bool inflating_ = false;	/* stream_ holds state to end. */
    TclBytes input_;		/* MEMBER_BUFFER_SIZE stored bytes. */
};

class LzmaDecoder final : public MemberDecoder {
public:
    const char *Library() const override { return "LZMA"; }
    explicit LzmaDecoder(Tcl_WideInt entrySize)
	: entrySize_(entrySize), input_(NewBytes(MEMBER_BUFFER_SIZE)) {}
    ~LzmaDecoder() override {
	if (started_) {
	    lzmaEnd(&stream_);
	}
    }

    bool Start() override {
	if (started_) {
	    lzmaEnd(&stream_);
	}
	lzmaInit(&stream_);
	stream_.stopWhenFull = 1;
	/* No distance reaches back further than the member's own size. */
	stream_.dictionaryCap = entrySize_ > UINT32_MAX ? 0
		: static_cast<uint32_t>(entrySize_ < LZMA_DICTIONARY_FLOOR
			? LZMA_DICTIONARY_FLOOR : entrySize_);
	started_ = true;
	return true;
    }

    bool Decode(MemberStage &stage, unsigned char *buf, int count,
	    int *errorCodePtr) override {
	stream_.next_out = buf;
	stream_.avail_out = static_cast<uint32_t>(count);
	while (stream_.avail_out > 0) {
	    bool exhausted = false;
	    if (stream_.avail_in == 0) {
		int got = stage.Read(input_.get(), MEMBER_BUFFER_SIZE, errorCodePtr);
		if (got < 0) {
		    return false;
		}
		stream_.next_in = input_.get();
		stream_.avail_in = static_cast<uint32_t>(got);
		exhausted = got == 0;
	    }
	    uint32_t roomBefore = stream_.avail_out;
	    if (lzmaDecode(&stream_) != 0
		    || (exhausted && stream_.avail_out == roomBefore)) {
		/* An error, the end marker before the member's size, or no bytes left. */
		*errorCodePtr = EIO;
		return false;
	    }
	}
	return true;
    }

private:
    Tcl_WideInt entrySize_;	/* Caps the dictionary ring. */
    lzma_stream stream_;	/* Decoder state while started_. */
    bool started_ = false;	/* stream_ holds memory to end. */
    TclBytes input_;		/* MEMBER_BUFFER_SIZE stored bytes. */
};

std::unique_ptr<MemberDecoder>
MemberStoredDecoder(Tcl_WideInt)
{
    return std::make_unique<StoredDecoder>();
}

std::unique_ptr<MemberDecoder>
MemberDeflateDecoder(Tcl_WideInt)
{
    return std::make_unique<DeflateDecoder>();
}

std::unique_ptr<MemberDecoder>
MemberLzmaDecoder(Tcl_WideInt entrySize)
{
    return std::make_unique<LzmaDecoder>(entrySize);
}

/* ---- The channel. ---- */

/* Process-wide counter that tells channels on the same record apart. */
static unsigned int memberChannelCount = 1;

struct MemberChannel {
    Tcl_Channel self = nullptr;	/* The channel this is the instance of. */
    std::unique_ptr<MemberStage> stored; /* Top stage; none without data. */
    std::unique_ptr<MemberDecoder> decoder; /* Turns stored bytes into member bytes. */
    bool direct = false;	/* Stored method: member and stage positions agree. */
    Tcl_WideInt entrySize = 0;	/* Bytes the member reads as. */
    Tcl_WideInt position = 0;	/* Where the next read starts; may lie past the end. */
    Tcl_WideInt decoded = 0;	/* Member bytes the decoder has delivered. */
    bool inStep = true;		/* Decoder and stages stand at decoded. */
    TclBytes skipBuf;		/* MEMBER_SKIP_SIZE scratch, made on demand. */
    int watchMask = 0;		/* TCL_READABLE while Tcl wants to hear of it. */
    Tcl_TimerToken timer = nullptr; /* Pending readable notice. */

    ~MemberChannel() {
	if (timer) {
	    Tcl_DeleteTimerHandler(timer);
	}
    }

    /*
     * Brings the decoder to position (below entrySize): stored members
     * move the stage, the others decode forward, from the start when the
     * position lies behind or an earlier failure left them out of step.
     */
    bool CatchUp(int *errorCodePtr) {
	if (direct) {
	    inStep = false;
	    if (!stored->SeekTo(position, errorCodePtr)) {
		return false;
	    }
	    decoded = position;
	    inStep = true;
	    return true;
	}
	if (!inStep || position < decoded) {
	    inStep = false;
	    if (!stored->SeekTo(0, errorCodePtr)) {
		return false;
	    }
	    if (!decoder->Start()) {
		*errorCodePtr = ENOMEM;
		return false;
	    }
	    decoded = 0;
	    inStep = true;
	}
	if (decoded < position && skipBuf == nullptr) {
	    skipBuf = NewBytes(MEMBER_SKIP_SIZE);
	}
	while (decoded < position) {
	    Tcl_WideInt step = position - decoded;
	    if (step > MEMBER_SKIP_SIZE) {
		step = MEMBER_SKIP_SIZE;
	    }
	    if (!decoder->Decode(*stored, skipBuf.get(), static_cast<int>(step),
		    errorCodePtr)) {
		inStep = false;
		return false;
	    }
	    decoded += step;
	}
	return true;
    }
};

static int
MemberClose(ClientData instanceData, Tcl_Interp *)
{
    delete static_cast<MemberChannel *>(instanceData);
    return 0;
}

/*
 * MemberInput --
 *
 *	Delivers up to toRead bytes from the position: 0 at or past the end,
 *	-1 with a POSIX code when the data is damaged or cannot be read (the
 *	position then stays, and the next read starts over to reach it).
 */
static int
MemberInput(ClientData instanceData, char *buf, int toRead, int *errorCodePtr)
{
    MemberChannel *member = static_cast<MemberChannel *>(instanceData);
    *errorCodePtr = 0;
    if (toRead <= 0 || member->position >= member->entrySize) {
	return 0;
    }
    if ((!member->inStep || member->decoded != member->position)
	    && !member->CatchUp(errorCodePtr)) {
	return -1;
    }
    Tcl_WideInt left = member->entrySize - member->position;
    int count = left < toRead ? static_cast<int>(left) : toRead;
    if (!member->decoder->Decode(*member->stored, reinterpret_cast<unsigned char *>(buf),
	    count, errorCodePtr)) {
	member->inStep = false;
	return -1;
    }
    member->position += count;
    member->decoded += count;
    return count;
}

/* The channel is readable only, so Tcl never writes through it. */
static int
MemberOutput(ClientData, const char *, int, int *errorCodePtr)
{
    *errorCodePtr = EBADF;
    return -1;
}

/*
 * MemberWideSeek --
 *
 *	Notes the new position, which the next read decodes to. Only a
 *	negative target fails (EINVAL); past the end is allowed.
 */
static Tcl_WideInt
MemberWideSeek(ClientData instanceData, Tcl_WideInt offset, int mode, int *errorCodePtr)
{
    MemberChannel *member = static_cast<MemberChannel *>(instanceData);
    Tcl_WideInt base;
    switch (mode) {
    case SEEK_SET:
	base = 0;
	break;
    case SEEK_CUR:
	base = member->position;
	break;
    case SEEK_END:
	base = member->entrySize;
	break;
    default:
	*errorCodePtr = EINVAL;
	return -1;
    }
    if (offset > 0 && base > INT64_MAX - offset) {
	*errorCodePtr = EOVERFLOW;
	return -1;
    }
    Tcl_WideInt target = base + offset;
    if (target < 0) {
	*errorCodePtr = EINVAL;
	return -1;
    }
    member->position = target;
    *errorCodePtr = 0;
    return target;
}

/* Tcl takes the wide procedure; this one serves callers of the old interface. */
static int
MemberSeek(ClientData instanceData, long offset, int mode, int *errorCodePtr)
{
    MemberChannel *member = static_cast<MemberChannel *>(instanceData);
    Tcl_WideInt before = member->position;
    Tcl_WideInt target = MemberWideSeek(instanceData, offset, mode, errorCodePtr);
    if (target > INT_MAX) {
	member->position = before;
	*errorCodePtr = EOVERFLOW;
	return -1;
    }
    return static_cast<int>(target);
}

/*
 * MemberReady --
 *
 *	A member is always readable, as a native file is: the notice goes out
 *	through the event loop. Tcl calls MemberWatch again afterwards (which
 *	arms the next notice while someone still listens), and a handler may
 *	close the channel, so nothing here touches the member after it.
 */
static void
MemberReady(ClientData instanceData)
{
    MemberChannel *member = static_cast<MemberChannel *>(instanceData);
    member->timer = nullptr;
    Tcl_NotifyChannel(member->self, TCL_READABLE);
}

static void
MemberWatch(ClientData instanceData, int mask)
{
    MemberChannel *member = static_cast<MemberChannel *>(instanceData);
    member->watchMask = mask & TCL_READABLE;
    if (member->watchMask && member->timer == nullptr) {
	member->timer = Tcl_CreateTimerHandler(0, MemberReady, member);
    } else if (!member->watchMask && member->timer) {
	Tcl_DeleteTimerHandler(member->timer);
	member->timer = nullptr;
    }
}

static int
MemberGetHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

Tcl_ChannelType
MemberChannelType(const char *typeName)
{
    return Tcl_ChannelType{
	typeName,		/* Type name. */
	TCL_CHANNEL_VERSION_5,	/* Version with wide seeks. */
	MemberClose,		/* Close. */
	MemberInput,		/* Input. */
	MemberOutput,		/* Output: never called (read-only). */
	MemberSeek,		/* Seek, 32-bit callers. */
	nullptr,		/* Set option: none. */
	nullptr,		/* Get option: none. */
	MemberWatch,		/* Watch: always readable. */
	MemberGetHandle,	/* No OS handle. */
	nullptr,		/* close2Proc: closeProc serves. */
	nullptr,		/* blockModeProc: reads never block. */
	nullptr,		/* flushProc: nothing to flush. */
	nullptr,		/* handlerProc: no stacked channels below. */
	MemberWideSeek,		/* Seek, 64-bit. */
	nullptr,		/* threadActionProc: no thread state. */
	nullptr,		/* truncateProc: read-only. */
    };
}

Tcl_Channel
MemberChannelCreate(Tcl_Interp *interp, const MemberLayout &layout,
	std::unique_ptr<MemberStage> stored)
{
    std::unique_ptr<MemberChannel> member(new MemberChannel());
    member->entrySize = stored ? layout.entrySize : 0;
    member->stored = std::move(stored);
    member->decoder = layout.decoder(layout.entrySize);
    member->direct = member->decoder->Direct();
    if (!member->decoder->Start()) {
	LarkspurSetError(interp, member->decoder->Library(), "INIT",
		"cannot start the decompressor");
	return nullptr;
    }
    char name[64];
    snprintf(name, sizeof(name), "%s%lx%x", layout.type->typeName,
	    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(layout.record) >> 12),
	    memberChannelCount++);
    member->self = Tcl_CreateChannel(layout.type, name, member.get(), TCL_READABLE);
    /* A whole script in one read, while many small members open at once hold little. */
    Tcl_SetChannelBufferSize(member->self, static_cast<int>(
	    std::clamp<Tcl_WideInt>(member->entrySize, 4096, MEMBER_CHANNEL_BUFFER_LIMIT)));
    return member.release()->self;
}
