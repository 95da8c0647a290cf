# Read by cpack for each package it makes, before making it.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  message(FATAL_ERROR "Error: no maintainer for the Debian package. Configure with "
                      "-DSP_REORDER_MAINTAINER=\"Your Name <you@example.org>\" and run cpack again.")
endif()
