# Run by cpack on the staged files: a Debian package's man pages are gzipped
# at the highest level, with no file name or time stamp inside (gzip -9n), so
# the same sources give the same package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(SP_REORDER_GZIP gzip)
if(NOT SP_REORDER_GZIP)
  message(FATAL_ERROR "Error: gzip not found; the Debian package needs it for its man page")
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${SP_REORDER_GZIP} -9nf ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Error: gzip ${page} failed with status ${status}")
  endif()
endforeach()
