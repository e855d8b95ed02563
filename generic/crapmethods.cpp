/*
 * crapmethods.cpp --
 *
 *	The table of CRAP compression methods and the lookups every user of
 *	a method code goes through.
 */
#include "crapmethods.h"

#include "tclutil.h"

#include <cstdio>
#include <cstring>

/*
 * Level 0 means "store" to every writer, so each method takes 0 to 9
 * (LZMA keeps the encoder's own defaults for the others).
 */
const CrapMethod crapMethods[] = {
    /* code  name    decoder               encoder            levels */
    {{'0', '0'}, "none", MemberStoredDecoder, CrapEncodeStored, 0, 9},
    {{'Z', 'L'}, "zlib", MemberDeflateDecoder, CrapEncodeDeflate, 0, 9},
    {{'L', 'Z'}, "lzma", MemberLzmaDecoder, CrapEncodeLzma, 0, 9},
};

const int crapMethodCount = sizeof(crapMethods) / sizeof(crapMethods[0]);

const CrapMethod *
CrapMethodByCode(const char *code)
{
    for (const CrapMethod &method : crapMethods) {
	if (memcmp(method.code, code, sizeof(method.code)) == 0) {
	    return &method;
	}
    }
    return nullptr;
}

const CrapMethod *
CrapMethodOf(const CrapFileHeader *header)
{
    return CrapMethodByCode(header->method);
}

/* The two bytes of code, printable ASCII as is, others as \xHH. */
static std::string
CodeText(const char *code)
{
    std::string text;
    for (int i = 0; i < 2; i++) {
	unsigned char byte = static_cast<unsigned char>(code[i]);
	if (byte > 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
	    text += static_cast<char>(byte);
	} else {
	    char escape[5];
	    snprintf(escape, sizeof(escape), "\\x%02x", byte);
	    text += escape;
	}
    }
    return text;
}

std::string
CrapMethodLabel(const char *code)
{
    const CrapMethod *method = CrapMethodByCode(code);
    return method != nullptr ? method->name : "?" + CodeText(code);
}

void
CrapMethodError(Tcl_Interp *interp, const char *code, const char *entryName)
{
    Tcl_Obj *message = entryName != nullptr
	    ? Tcl_ObjPrintf("entry \"%s\": ", entryName) : Tcl_NewObj();
    Tcl_AppendPrintfToObj(message, "unsupported CRAP compression method \"%s\"",
	    CodeText(code).c_str());
    LarkspurSetError(interp, "CRAP", "METHOD", message);
}

Tcl_Obj *
CrapMethodNames()
{
    Tcl_Obj *names = Tcl_NewListObj(0, nullptr);
    for (const CrapMethod &method : crapMethods) {
	Tcl_ListObjAppendElement(nullptr, names, Tcl_NewStringObj(method.name, -1));
    }
    return names;
}
