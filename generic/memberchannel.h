/*
 * memberchannel.h --
 *
 *	The read-only channel over one member of a mounted archive, shared by
 *	the CRAP and ZIP filesystems. A member is read through a chain:
 *
 *	    archive file -> stages (stored bytes, then filters such as RC4)
 *	        -> decoder (stored, raw deflate, LZMA) -> channel
 *
 *	A stage delivers a stream of bytes at any position of that stream;
 *	the lowest one reads the member's stored bytes from its archive file,
 *	each filter stage reads the stage below it and delivers what those
 *	bytes stand for (decrypted bytes, for example). The decoder turns the
 *	top stage's bytes into the member's bytes. The channel keeps the
 *	position a script sees: seeks only note it, and the next read brings
 *	the decoder there (directly for stored members, else by decoding
 *	forward, from the start when the position lies behind).
 *
 *	Errors follow one rule: damaged or missing data fails a read with
 *	EIO (or the archive channel's own error), a negative seek target
 *	fails with EINVAL, and a seek past the end succeeds as on a native
 *	file, the next read being at the end.
 */
#ifndef MEMBERCHANNEL_H
#define MEMBERCHANNEL_H

#include <tcl.h>

#include <memory>

/*
 * Stored bytes read at a time: four of Tcl's 4 KiB channel buffers, so a
 * read of an entry costs few calls, while each open entry holds little.
 */
#define MEMBER_BUFFER_SIZE 16384

/*
 * One stage of stored bytes. Positions count this stage's own bytes from
 * 0. A filter stage owns the stage below it.
 */
class MemberStage {
public:
    virtual ~MemberStage() = default;

    /*
     * Copies up to count bytes from the position into buf and moves past
     * them. Returns the count, 0 at the stage's end, or -1 with a POSIX
     * code in *errorCodePtr.
     */
    virtual int Read(unsigned char *buf, int count, int *errorCodePtr) = 0;

    /*
     * Moves to position (0 or more). Returns false with a POSIX code in
     * *errorCodePtr, for example EIO for a position the archive lacks.
     */
    virtual bool SeekTo(Tcl_WideInt position, int *errorCodePtr) = 0;
};

/*
 * Reads exactly count bytes from a stage (a stage may deliver fewer per
 * call). False with *errorCodePtr set, EIO when the stage ended first.
 */
bool MemberReadExactly(MemberStage &stage, unsigned char *buf, int count,
	int *errorCodePtr);

/*
 * The lowest stage: storedSize bytes of the archive file from its position
 * start. Takes the archive channel, which it closes when destroyed (unless
 * Tcl's exit has closed it already). The channel must stand at start.
 */
std::unique_ptr<MemberStage> MemberArchiveStage(Tcl_Channel archive,
	Tcl_WideInt start, Tcl_WideInt storedSize);

/*
 * An archive file on the host, held open while it is mounted or a member
 * of it is open. Members read it with pread, which keeps no position of
 * its own, so they share the one descriptor from any thread, opening a
 * member looks up no path, and the members read the very file that was
 * mounted even when another file takes its name later.
 */
class MemberHostFile {
public:
    /*
     * A descriptor of its own on the file an archive channel reads, when
     * that is a host file; nullptr for an archive inside a mount.
     */
    static std::shared_ptr<const MemberHostFile> Of(Tcl_Channel archive);

    explicit MemberHostFile(int fd) : fd_(fd) {}
    ~MemberHostFile();
    MemberHostFile(const MemberHostFile &) = delete;
    MemberHostFile &operator=(const MemberHostFile &) = delete;

    int Descriptor() const { return fd_; }

private:
    int fd_;
};

/* The lowest stage over a host file: storedSize bytes from start. */
std::unique_ptr<MemberStage> MemberHostStage(std::shared_ptr<const MemberHostFile> file,
	Tcl_WideInt start, Tcl_WideInt storedSize);

/*
 * RC4 over the stage below, keyed with the byte-array form of key (a fresh
 * keystream at position 0); the keystream follows every seek.
 */
std::unique_ptr<MemberStage> MemberRc4Stage(std::unique_ptr<MemberStage> below,
	Tcl_Obj *key);

/* How the top stage's bytes become the member's bytes. */
class MemberDecoder {
public:
    virtual ~MemberDecoder() = default;
    /* Prepares for stored byte 0; false when memory is short. */
    virtual bool Start() = 0;
    /* Fills buf with exactly count member bytes; false with a POSIX code. */
    virtual bool Decode(MemberStage &stage, unsigned char *buf, int count,
	    int *errorCodePtr) = 0;
    /* Member and stage positions agree, so a seek moves the stage. */
    virtual bool Direct() const { return false; }
    /* The second word of the error code when Start fails ("ZLIB"). */
    virtual const char *Library() const = 0;
};

/* Makes the decoder of a member that reads as entrySize bytes. */
typedef std::unique_ptr<MemberDecoder> MemberDecoderMaker(Tcl_WideInt entrySize);

/*
 * The decoders: stored bytes as they are, raw deflate (no zlib header or
 * checksum), LZMA (5 property bytes, then the stream).
 */
MemberDecoderMaker MemberStoredDecoder, MemberDeflateDecoder, MemberLzmaDecoder;

/*
 * The channel type of one filesystem's member channels: read-only, 64-bit
 * seeks, always readable for file events. typeName prefixes the channel
 * names. Each filesystem keeps one such record for its whole life.
 */
Tcl_ChannelType MemberChannelType(const char *typeName);

/* What a member channel is made of besides its stages. */
struct MemberLayout {
    const Tcl_ChannelType *type; /* From MemberChannelType. */
    const void *record;		/* Index record: names the channel. */
    MemberDecoderMaker *decoder; /* Decoder of the stored bytes. */
    Tcl_WideInt entrySize;	/* Bytes the member reads as. */
};

/*
 * Makes a readable channel over stored (none for a member without data,
 * such as a directory). Returns nullptr, with a message in interp (if
 * any), when the decoder cannot start.
 */
Tcl_Channel MemberChannelCreate(Tcl_Interp *interp, const MemberLayout &layout,
	std::unique_ptr<MemberStage> stored);

#endif /* MEMBERCHANNEL_H */
