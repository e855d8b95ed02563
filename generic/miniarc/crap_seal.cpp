/*
 * crap_seal.cpp --
 *
 *	miniarc::crap::sealKey derives the key that the CRAP entry writers
 *	seal with (-seal) for one handle, from a password and a fresh random
 *	salt, and returns the central header's password field for it;
 *	miniarc::crap::forgetKey drops it.
 */
#include "miniarc.h"

#include "sealed.h"

#include <string>

/* Keys by miniarc handle; released by forgetKey or at the process exit. */
static SealedKeyring sealKeys;

SealedKeyPtr
MiniarcSealKeyFor(const char *handle)
{
    return sealKeys.Find(handle);
}

/*
 * MiniarcCrapSealKeyObjCmd --
 *
 *	miniarcHandle password ?interactive|moderate|sensitive?
 *	Returns the password field for the central header.
 */
int
MiniarcCrapSealKeyObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const costNames[] = {"interactive", "moderate", "sensitive", nullptr};
    if (objc != 3 && objc != 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "miniarcHandle password ?cost?");
	return TCL_ERROR;
    }
    int cost = 0;
    if (objc == 4 && Tcl_GetIndexFromObj(interp, objv[3], costNames, "cost", 0, &cost)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    int length;
    const unsigned char *password = Tcl_GetByteArrayFromObj(objv[2], &length);
    if (length == 0) {
	LarkspurSetError(interp, "PASSWORD", "MISSING", "the password must not be empty");
	return TCL_ERROR;
    }
    SealedParams params;
    SealedCostLimits(costNames[cost], &params.opsLimit, &params.memLimitMiB);
    SealedRandom(params.salt, sizeof(params.salt));
    SealedKeyPtr key;
    if (SealedDeriveKey(password, static_cast<size_t>(length), &params, true, &key)
	    != SEALED_KEY_OK) {
	LarkspurSetError(interp, "PASSWORD", "KDF", "cannot derive the key: out of memory");
	return TCL_ERROR;
    }
    sealKeys.Put(Tcl_GetString(objv[1]), std::move(key));
    Tcl_SetObjResult(interp, Tcl_NewStringObj(SealedFormatField(params).c_str(), -1));
    return TCL_OK;
}

/*
 * MiniarcCrapForgetKeyObjCmd --
 *
 *	miniarcHandle
 *	Drops the handle's sealing key (wiped with its memory).
 */
int
MiniarcCrapForgetKeyObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "miniarcHandle");
	return TCL_ERROR;
    }
    sealKeys.Drop(Tcl_GetString(objv[1]));
    Tcl_ResetResult(interp);
    return TCL_OK;
}
