# Read by cpack for each package it makes, before making it.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
    message(FATAL_ERROR "Error: no maintainer for the Debian package. Configure with "
                        "-DSP_REORDER_MAINTAINER=\"Your Name <you@example.org>\" and run cpack again.")
  endif()
  # Everything but the tool, and in its place the same program linked with
  # every library shared (cmake/packaging.cmake).
  if(CPACK_SP_REORDER_DEBIAN_PROJECTS)
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_SP_REORDER_DEBIAN_PROJECTS}")
  endif()
endif()
