# Installation and packages.
#
#   cmake --install build --prefix /usr/local   bin/sp-reorder, the man page,
#                                               the documentation, the CMake
#                                               package configuration
#   cpack --config build/CPackConfig.cmake      sp-reorder_VERSION_ARCH.deb on
#                                               Linux, a zip on Windows
#
# The version everywhere is the project version.
include(GNUInstallDirs)

# The README, the licence and the guides, which the README links to as
# docs/NAME.md, so they keep that place beside it.
set(SP_REORDER_README_FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
file(GLOB SP_REORDER_GUIDES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)

# The man page, with the version filled in.
configure_file(${PROJECT_SOURCE_DIR}/man/sp-reorder.1.in
               ${PROJECT_BINARY_DIR}/man/sp-reorder.1 @ONLY)
set(SP_REORDER_MAN_PAGE ${PROJECT_BINARY_DIR}/man/sp-reorder.1)

if(WIN32)
  # One folder to unpack next to the toolchain: the program, the README, the
  # licence and the guides, and the CMake package configuration in cmake/,
  # where find_package looks below a prefix on Windows. The texts get CR LF
  # line ends, which every Windows editor shows as lines.
  install(TARGETS sp-reorder EXPORT sp-reorder-targets RUNTIME DESTINATION .)
  foreach(text IN LISTS SP_REORDER_README_FILES SP_REORDER_GUIDES)
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${text})
    file(READ ${text} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    file(WRITE ${PROJECT_BINARY_DIR}/crlf/${name} "${content}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text})
    get_filename_component(folder ${name} DIRECTORY)
    install(FILES ${PROJECT_BINARY_DIR}/crlf/${name} DESTINATION ./${folder})
  endforeach()
  # Windows has no man: the manual page goes in as plain text, rendered
  # here where groff is (Debian: groff-base), 80 columns of ASCII without
  # hyphenation, with CR LF line ends as the other texts.
  find_program(SP_REORDER_GROFF groff)
  if(SP_REORDER_GROFF)
    execute_process(COMMAND ${SP_REORDER_GROFF} -man -Tascii -P-cbou -rHY=0 ${SP_REORDER_MAN_PAGE}
                    OUTPUT_VARIABLE manual RESULT_VARIABLE groff_failed ERROR_QUIET)
  endif()
  if(SP_REORDER_GROFF AND NOT groff_failed)
    string(REPLACE "\n" "\r\n" manual "${manual}")
    file(WRITE ${PROJECT_BINARY_DIR}/crlf/sp-reorder.txt "${manual}")
    install(FILES ${PROJECT_BINARY_DIR}/crlf/sp-reorder.txt DESTINATION .)
  else()
    message(STATUS "sp-reorder: the zip leaves out the manual as text: groff not found "
                   "(Debian: groff-base)")
  endif()
  set(SP_REORDER_CMAKE_DIR cmake)
else()
  install(TARGETS sp-reorder EXPORT sp-reorder-targets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT program)
  install(FILES ${SP_REORDER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${SP_REORDER_README_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${SP_REORDER_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  # share/, not lib/: the package holds only a program for the build host.
  set(SP_REORDER_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/sp-reorder)
endif()

# The Debian package holds the program linked with every library shared,
# as Debian's policy wants it: the tool itself where it is linked so, else
# sp-reorder-shared in its place (cmake/cpack_project.cmake puts it there).
if(TARGET sp-reorder-shared)
  install(TARGETS sp-reorder-shared RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT debian_program EXCLUDE_FROM_ALL)
  set(CPACK_SP_REORDER_DEBIAN_PROJECTS
      ${PROJECT_BINARY_DIR} ${PROJECT_NAME} Unspecified /
      ${PROJECT_BINARY_DIR} ${PROJECT_NAME} debian_program /)
endif()

# find_package(sp-reorder) in a firmware project gives the imported
# executable sp-reorder::sp-reorder. The version file leaves out the check
# of the pointer size: the tool runs on the build host, while the project
# that looks for it is usually cross-compiled for AVR.
include(CMakePackageConfigHelpers)
install(EXPORT sp-reorder-targets NAMESPACE sp-reorder:: FILE sp-reorder-targets.cmake
        DESTINATION ${SP_REORDER_CMAKE_DIR})
file(WRITE ${PROJECT_BINARY_DIR}/sp-reorder-config.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/sp-reorder-targets.cmake\")\n")
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sp-reorder-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/sp-reorder-config.cmake
              ${PROJECT_BINARY_DIR}/sp-reorder-config-version.cmake
        DESTINATION ${SP_REORDER_CMAKE_DIR})


# No default: a package must name a real person or team, so cpack refuses
# to make a .deb without one (cmake/cpack_project.cmake).
set(SP_REORDER_MAINTAINER "" CACHE STRING "Maintainer named in the Debian package (Name <address>)")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the sp-reorder developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION "sp-reorder patches AVR firmware held in an Intel HEX file or in the
ELF file avr-gcc links. Wherever the code disables interrupts and then
writes SPH, SREG and SPL, it exchanges the last two writes, so that the
stack pointer is complete before the interrupt flag is restored. The file
is rewritten in place and is never left half-written.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip is named after the version, its one folder is not, so that the
  # path of the unpacked tool stays the same from one version to the next.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /sp-reorder)
else()
  set(CPACK_GENERATOR DEB)
endif()

# Debian: sp-reorder_VERSION_ARCH.deb, dependencies from dpkg-shlibdeps,
# and what Debian's policy asks for in the files (cmake/cpack_debian.cmake):
# the man page gzipped, a machine-readable copyright file made from the
# licence, and the changelog of cmake/debian-changelog.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SP_REORDER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
# Run on the staged files before the package is made (CMake 3.19 and later).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_debian.cmake)
set(CPACK_SP_REORDER_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_SP_REORDER_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_SP_REORDER_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian-changelog)

include(CPack)
