/*
 * tclmalloc.c --
 *
 *	Replaces Tcl's per-thread block allocator with the C library's malloc
 *	in the fuzz and memcheck builds. Tcl's allocator carves objects and
 *	small blocks out of larger ones and never returns them, which hides
 *	leaks and out-of-bounds accesses from the sanitizers; with one malloc
 *	per Tcl_Alloc and per Tcl_Obj every block is checked on its own.
 *
 *	Linked as an object before libtcl8.6.a, so the archive member that
 *	holds Tcl's own allocator is never pulled in. The symbols are exactly
 *	those that member defines.
 */
#include <tcl.h>

#include <stdlib.h>

void *TclpGetAllocCache(void);
void TclpSetAllocCache(void *);

/*
 * Interpreters keep a small free list of objects in the thread's cache
 * record, which Tcl's allocator would have made; this empty one serves
 * them (objects on that list are malloc'ed like all others).
 */
static union {
    void *align;
    char bytes[4096];
} threadCache;

__attribute__((constructor)) static void
InstallThreadCache(void)
{
    (void) TclpGetAllocCache();	/* Creates the thread key. */
    TclpSetAllocCache(&threadCache);
}

char *
TclpAlloc(unsigned int size)
{
    return malloc(size ? size : 1);
}

void
TclpFree(char *ptr)
{
    free(ptr);
}

char *
TclpRealloc(char *ptr, unsigned int size)
{
    return realloc(ptr, size ? size : 1);
}

Tcl_Obj *
TclThreadAllocObj(void)
{
    return malloc(sizeof(Tcl_Obj));
}

void
TclThreadFreeObj(Tcl_Obj *objPtr)
{
    free(objPtr);
}

void
Tcl_GetMemoryInfo(Tcl_DString *dsPtr)
{
    (void) dsPtr;
}

void
TclFreeAllocCache(void *cachePtr)
{
    (void) cachePtr;
}

void
TclFinalizeThreadAlloc(void)
{
}

void
TclFinalizeThreadAllocThread(void)
{
}
