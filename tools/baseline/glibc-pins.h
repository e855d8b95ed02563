/*
 * glibc-pins.h --
 *
 *	Force-included (-include) into everything the baseline build compiles.
 *	glibc 2.29 gave exp, exp2, log, log2 and pow new symbol versions (they
 *	no longer set errno the old way); binding our calls to the versions
 *	every glibc since the architecture's first has keeps the runtimes'
 *	floor at glibc 2.28. Nothing here relies on errno from these.
 */
#ifndef LARKSPUR_GLIBC_PINS_H
#define LARKSPUR_GLIBC_PINS_H

#if defined(__x86_64__)
#define LARKSPUR_GLIBC_OLD "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define LARKSPUR_GLIBC_OLD "GLIBC_2.17"
#else
#error "glibc-pins.h: no baseline symbol version known for this architecture"
#endif

__asm__(".symver exp,exp@" LARKSPUR_GLIBC_OLD);
__asm__(".symver exp2,exp2@" LARKSPUR_GLIBC_OLD);
__asm__(".symver log,log@" LARKSPUR_GLIBC_OLD);
__asm__(".symver log2,log2@" LARKSPUR_GLIBC_OLD);
__asm__(".symver pow,pow@" LARKSPUR_GLIBC_OLD);

#endif
