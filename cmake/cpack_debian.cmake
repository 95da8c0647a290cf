# Run by cpack on the staged files of the Debian package, before it is
# made, for what Debian's policy asks of them:
# - the man pages gzipped at the highest level, with no file name or time
#   stamp inside (gzip -9n), so that the same sources give the same package;
# - /usr/share/doc/sp-reorder/copyright in the machine-readable format,
#   made from LICENSE, in its place;
# - /usr/share/doc/sp-reorder/changelog.gz, the changelog of a package
#   that is its own upstream, from cmake/debian-changelog with the
#   package's maintainer filled in.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(SP_REORDER_GZIP gzip)
if(NOT SP_REORDER_GZIP)
  message(FATAL_ERROR "Error: gzip not found; the Debian package needs it for its man page")
endif()
function(sp_reorder_gzip file)
  execute_process(COMMAND ${SP_REORDER_GZIP} -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Error: gzip ${file} failed with status ${status}")
  endif()
endfunction()

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  sp_reorder_gzip(${page})
endforeach()

set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_SP_REORDER_DOC_DIR}")
if(NOT IS_DIRECTORY "${doc}")
  message(FATAL_ERROR "Error: the package's documentation is not in ${doc}")
endif()

# LICENSE is the MIT licence, which Debian calls Expat: its copyright line,
# then the text, which the copyright file indents by one blank, with "."
# for an empty line. The copyright file takes the place of LICENSE.
file(READ "${CPACK_SP_REORDER_LICENSE}" license)
if(NOT license MATCHES "^MIT License\n+Copyright \\(c\\) ([^\n]+)\n+(.+[^\n])\n*$")
  message(FATAL_ERROR "Error: ${CPACK_SP_REORDER_LICENSE} is not the MIT licence with its "
                      "copyright line")
endif()
set(holder "${CMAKE_MATCH_1}")
set(text "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n\n+" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
file(WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  " ${text}\n")
file(REMOVE "${doc}/LICENSE")

file(READ "${CPACK_SP_REORDER_CHANGELOG}" changelog)
if(NOT changelog MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\)")
  message(FATAL_ERROR "Error: ${CPACK_SP_REORDER_CHANGELOG} does not begin with an entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "Error: the last entry of ${CPACK_SP_REORDER_CHANGELOG} is for "
                      "${CMAKE_MATCH_1}, not for ${CPACK_PACKAGE_VERSION}: add one for it")
endif()
string(CONFIGURE "${changelog}" changelog @ONLY)
file(WRITE "${doc}/changelog" "${changelog}")
sp_reorder_gzip("${doc}/changelog")
