# build/larkspur carries an archive of its own (the Tcl library, lib/miniarc
# and an unwrapped boot.tcl), so that it runs scripts where no Tcl is
# installed. The linker's output is kept as build/larkspur-bare, a runtime
# with nothing appended.
set(RUNTIME_SCRIPTS
  ${CMAKE_SOURCE_DIR}/tools/runtime/selfcontain.tcl
  ${CMAKE_SOURCE_DIR}/tools/larkwrap/lib/larkwrap/libraryboot.tcl
  ${CMAKE_SOURCE_DIR}/tools/larkwrap/lib/larkwrap/wrap.tcl
  ${CMAKE_SOURCE_DIR}/tools/larkwrap/lib/larkwrap/kitfile.tcl)
file(GLOB MINIARC_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/miniarc/*)
# Included where the runtime target is made (POST_BUILD needs that).
# A change to the scripts relinks the runtime, which appends the archive anew.
set_property(TARGET larkspur APPEND PROPERTY LINK_DEPENDS ${RUNTIME_SCRIPTS} ${MINIARC_SCRIPTS})
set(LARKSPUR_BARE ${CMAKE_BINARY_DIR}/larkspur-bare)
# The baseline build (tools/baseline) appends the archive itself, outside
# its userland, with the machine's Tcl library.
option(LARKSPUR_SELFCONTAIN "Append the Tcl library to build/larkspur" ON)
if(LARKSPUR_SELFCONTAIN)
add_custom_command(TARGET larkspur POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:larkspur> ${LARKSPUR_BARE}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
    ${LARKSPUR_BARE} ${CMAKE_SOURCE_DIR}/tools/runtime/selfcontain.tcl
    ${LARKSPUR_BARE} $<TARGET_FILE:larkspur>
  COMMENT "Appending the Tcl library and lib/miniarc to build/larkspur"
  VERBATIM)
endif()
