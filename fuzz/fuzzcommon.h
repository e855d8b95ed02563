/*
 * fuzzcommon.h --
 *
 *	What every fuzz target shares: one interpreter for the whole run with
 *	the kit's packages, and a memory file whose path Tcl can open like any
 *	other, so that inputs reach the code through real Tcl channels.
 */
#ifndef FUZZCOMMON_H
#define FUZZCOMMON_H

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <string>

/* The run's interpreter, made on first use with Tcl's core commands only. */
Tcl_Interp *FuzzInterp();

/*
 * A file in memory (memfd) holding exactly the given bytes; Path() opens it
 * afresh with its own position, as a file on disk would.
 */
class FuzzMemFile {
public:
    explicit FuzzMemFile(const char *tag);
    ~FuzzMemFile();
    FuzzMemFile(const FuzzMemFile &) = delete;
    FuzzMemFile &operator=(const FuzzMemFile &) = delete;
    void Set(const uint8_t *data, size_t size);
    const std::string &Path() const { return path_; }
    /* The bytes now in the file, as a later writer left them. */
    std::string Contents() const;
private:
    int fd_;
    std::string path_;
};

/*
 * Defines fz::all DIR (every path below DIR), fz::check DIR (reads every
 * entry straight and through seeks; returns what disagreed) and fz::gone
 * MOUNTCMD DIR HELD (after the last unmount: what is still there).
 */
void FuzzLoadWalker(Tcl_Interp *interp);

/* Evaluates a script that must not fail; aborts with its message otherwise. */
void FuzzEvalOrDie(Tcl_Interp *interp, const char *script);

/* Aborts (a finding) with a message when cond is false. */
#define FUZZ_CHECK(cond, ...) \
    do { if (!(cond)) { FuzzFail(__FILE__, __LINE__, #cond, __VA_ARGS__); } } while (0)
[[noreturn]] void FuzzFail(const char *file, int line, const char *cond,
	const char *format, ...) __attribute__((format(printf, 4, 5)));

#endif /* FUZZCOMMON_H */
