# Run by cpack on the finished packages: adds the field Built-Using
# (CPACK_SP_REORDER_BUILT_USING, found at configure time) to the control
# file of the Debian package, which is unpacked and built again for it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT CPACK_SP_REORDER_BUILT_USING)
  message(FATAL_ERROR "Error: the tool links the C library in, but the Debian package that "
                      "holds it is unknown, so the package can not name it in Built-Using")
endif()
find_program(SP_REORDER_DPKG_DEB dpkg-deb)
if(NOT SP_REORDER_DPKG_DEB)
  message(FATAL_ERROR "Error: dpkg-deb not found; the Debian package needs it")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${SP_REORDER_DPKG_DEB} --raw-extract ${package} ${tree}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Error: dpkg-deb --raw-extract ${package} failed")
  endif()
  # The new field goes after the last one, before the blank line that may
  # end the paragraph.
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\n+$" "\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}Built-Using: ${CPACK_SP_REORDER_BUILT_USING}\n")
  execute_process(COMMAND ${SP_REORDER_DPKG_DEB} --root-owner-group --build ${tree} ${package}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  file(REMOVE_RECURSE "${tree}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Error: dpkg-deb --build ${package} failed")
  endif()
endforeach()
