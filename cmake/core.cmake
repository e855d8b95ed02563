# The libraries the runtime is made of, shared by the main build and the fuzz
# build: the LZMA SDK encoder and larkcore, every source of generic/ but
# main(). Each build adds its own compile options to larkcore.
get_filename_component(LARKSPUR_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The LZMA SDK encoder is third-party C: built single-threaded, without our warning flags.
add_library(lzmasdk STATIC ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
target_compile_definitions(lzmasdk PUBLIC _7ZIP_ST)
target_include_directories(lzmasdk PUBLIC ${LZMA_SDK_DIR})

file(GLOB CORE_SOURCES CONFIGURE_DEPENDS
  ${LARKSPUR_ROOT}/generic/*.cpp ${LARKSPUR_ROOT}/generic/miniarc/*.cpp)
list(REMOVE_ITEM CORE_SOURCES ${LARKSPUR_ROOT}/generic/main.cpp)
add_library(larkcore STATIC ${CORE_SOURCES})
target_include_directories(larkcore PUBLIC
  ${LARKSPUR_ROOT}/generic ${TCL_INCLUDE} ${TCL_INCLUDE}/tcl-private/generic
  ${TCL_INCLUDE}/tcl-private/unix ${TCLX_INCLUDE})
target_link_libraries(larkcore PUBLIC lzmasdk)
# Tcl is built with threads: its headers then give the real Tcl_Mutex
# calls (without this they are empty macros) and the structures it has.
target_compile_definitions(larkcore PUBLIC TCL_THREADS=1)
# Tcl's private headers declare the POSIX calls themselves unless told that
# <unistd.h> exists; older glibc headers then clash with those declarations.
target_compile_definitions(larkcore PUBLIC HAVE_UNISTD_H=1)
