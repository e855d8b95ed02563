/*
 * crapmethods.h --
 *
 *	The compression methods of CRAP entries, registered once: the code a
 *	file record stores, the name scripts and larkwrap use, how the member
 *	channel decodes the stored bytes and how the writer makes them. The
 *	reader, the writers, the channel, ::crapvfs::info(methods) and the
 *	listings all consult this table; a new method is one row in
 *	crapmethods.cpp plus its decoder and encoder.
 */
#ifndef CRAPMETHODS_H
#define CRAPMETHODS_H

#include <tcl.h>

#include <string>

#include "crap.h"
#include "memberchannel.h"

/* One entry being written (crap_writer.cpp). */
struct CrapEntry;

/*
 * Writes the entry's stored bytes (the whole of them: compressed, then
 * encrypted or sealed as the entry asks). level is the -level value, -1
 * when none was given. TCL_ERROR with a message in the interpreter.
 */
typedef int CrapEncoderProc(CrapEntry *entry, int level);

struct CrapMethod {
    char code[2];		/* The file record's method field. */
    const char *name;		/* Name for scripts: miniarc::crap::<name>::addfile,
				 * larkwrap's -method, the -method attribute. */
    MemberDecoderMaker *decoder; /* Turns the stored bytes into the entry's. */
    CrapEncoderProc *encoder;	/* Writes an entry's stored bytes. */
    int minLevel;		/* -level values the writer accepts; */
    int maxLevel;		/* level 0 stores the entry whatever the method. */
};

/* The table, stored first. */
extern const CrapMethod crapMethods[];
extern const int crapMethodCount;

/* The first row: entries written at level 0, and folders. */
inline const CrapMethod &
CrapStoredMethod()
{
    return crapMethods[0];
}

/* The row whose code is the two bytes at code, or nullptr. */
const CrapMethod *CrapMethodByCode(const char *code);

/* The method a record names, or nullptr for a code of no row. */
const CrapMethod *CrapMethodOf(const CrapFileHeader *header);

/*
 * How a listing shows the method of code: its name, or "?" and the two
 * bytes (printable ASCII as is, others as \xHH) for a code of no row.
 */
std::string CrapMethodLabel(const char *code);

/*
 * Leaves "unsupported CRAP compression method \"XY\"", after "entry
 * \"<entryName>\": " when a name is given, and the error code LARKSPUR
 * CRAP METHOD in interp (when there is one).
 */
void CrapMethodError(Tcl_Interp *interp, const char *code,
	const char *entryName = nullptr);

/* The names in table order, as a new list. */
Tcl_Obj *CrapMethodNames();

/* Encoders of the rows (crap_writer.cpp). */
CrapEncoderProc CrapEncodeStored, CrapEncodeDeflate, CrapEncodeLzma;

#endif /* CRAPMETHODS_H */
