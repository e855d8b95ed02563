/*
 * tclutil.h --
 *
 *	Small RAII holders for Tcl resources, so that every early return
 *	releases what was taken.
 */
#ifndef TCLUTIL_H
#define TCLUTIL_H

#include <tcl.h>

#include <cstdlib>
#include <memory>
#include <utility>

/* A Tcl_Obj reference that drops itself. */
class ObjRef {
public:
    ObjRef() = default;
    explicit ObjRef(Tcl_Obj *obj) : obj_(obj) { if (obj_) Tcl_IncrRefCount(obj_); }
    ObjRef(const ObjRef &other) : ObjRef(other.obj_) {}
    ObjRef(ObjRef &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    ObjRef &operator=(ObjRef other) { std::swap(obj_, other.obj_); return *this; }
    ~ObjRef() { if (obj_) Tcl_DecrRefCount(obj_); }
    Tcl_Obj *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
private:
    Tcl_Obj *obj_ = nullptr;
};

/* A channel that closes itself unless released. */
class ChannelRef {
public:
    ChannelRef() = default;
    explicit ChannelRef(Tcl_Channel chan, Tcl_Interp *interp = nullptr)
	: chan_(chan), interp_(interp) {}
    ChannelRef(const ChannelRef &) = delete;
    ChannelRef &operator=(const ChannelRef &) = delete;
    ~ChannelRef() { if (chan_) Tcl_Close(interp_, chan_); }
    Tcl_Channel get() const { return chan_; }
    Tcl_Channel release() { return std::exchange(chan_, nullptr); }
    explicit operator bool() const { return chan_ != nullptr; }
private:
    Tcl_Channel chan_ = nullptr;
    Tcl_Interp *interp_ = nullptr;
};

/* Memory from Tcl_Alloc, given back with Tcl_Free. */
struct TclFreeDeleter {
    void operator()(void *ptr) const { Tcl_Free(static_cast<char *>(ptr)); }
};
using TclString = std::unique_ptr<char, TclFreeDeleter>;

/* Memory from malloc, given back with free. */
struct FreeDeleter {
    void operator()(void *ptr) const { std::free(ptr); }
};

/*
 * Leaves message as interp's result with the error code "LARKSPUR format
 * code" (format CRAP, ZIP, LZMA, ...), so that scripts can tell our own
 * errors apart. Nothing when interp is null.
 */
inline void
LarkspurSetError(Tcl_Interp *interp, const char *format, const char *code,
	Tcl_Obj *message)
{
    if (interp == nullptr) {
	Tcl_DecrRefCount(message);
	return;
    }
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "LARKSPUR", format, code, nullptr);
}

inline void
LarkspurSetError(Tcl_Interp *interp, const char *format, const char *code,
	const char *message)
{
    LarkspurSetError(interp, format, code, Tcl_NewStringObj(message, -1));
}

#endif /* TCLUTIL_H */
