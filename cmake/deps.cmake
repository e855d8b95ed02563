# The static libraries and sources the runtime is built from, shared by the
# main build and the fuzz build.
# LARKSPUR_PREFIX: where the baseline build (tools/baseline) installed its
# own Tcl, Tk and TclX, looked at before the system's folders.
set(LARKSPUR_PREFIX "" CACHE PATH "Folder holding a Tcl, Tk and TclX of our own build")
if(LARKSPUR_PREFIX)
  set(TCL_INCLUDE ${LARKSPUR_PREFIX}/include/tcl8.6)
  set(TCLX_INCLUDE ${LARKSPUR_PREFIX}/include)
else()
  set(TCL_INCLUDE /usr/include/tcl8.6)
  set(TCLX_INCLUDE /usr/include/tclx8.4)
endif()
# Debian keeps libraries under its multiarch triplet (x86_64-linux-gnu,
# aarch64-linux-gnu, ...), which the compiler check has found by now.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(LIBDIR /usr/lib)
endif()
if(LARKSPUR_PREFIX)
  set(LIBDIR ${LARKSPUR_PREFIX}/lib ${LIBDIR})
endif()
find_file(TCL_STATIC libtcl8.6.a PATHS ${LIBDIR} /usr/lib REQUIRED NO_DEFAULT_PATH)
find_file(TCL_STUB_STATIC libtclstub8.6.a PATHS ${LIBDIR} /usr/lib REQUIRED NO_DEFAULT_PATH)
if(LARKSPUR_PREFIX)
  find_file(TCLX_STATIC libtclx8.4.a PATHS ${LARKSPUR_PREFIX}/lib REQUIRED NO_DEFAULT_PATH)
else()
  find_file(TCLX_STATIC libtclx8.4.a PATHS /usr/lib ${LIBDIR} REQUIRED NO_DEFAULT_PATH)
endif()
find_file(Z_STATIC libz.a PATHS ${LIBDIR} /usr/lib REQUIRED NO_DEFAULT_PATH)
# libsodium: the sealed entries (Argon2id, XChaCha20-Poly1305).
find_file(SODIUM_STATIC libsodium.a PATHS ${LIBDIR} /usr/lib REQUIRED NO_DEFAULT_PATH)
find_path(LZMA_SDK_DIR LzmaEnc.c PATHS /usr/include/lzma REQUIRED NO_DEFAULT_PATH)
