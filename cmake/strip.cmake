# larkspur_strip(TARGET): with LARKSPUR_STRIP, the target's debug information
# moves to TARGET.debug beside it and the executable keeps only what runs
# (its dynamic symbols stay: extensions link against them). Runs before any
# other POST_BUILD step, so before an archive is appended.
function(larkspur_strip target)
  if(NOT LARKSPUR_STRIP)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
