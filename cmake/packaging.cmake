# Installation and packages.
#
#   cmake --install build --prefix /usr/local   bin/sp-reorder, the man page,
#                                               the CMake package configuration
#   cpack --config build/CPackConfig.cmake      sp-reorder_VERSION_ARCH.deb on
#                                               Linux, a zip on Windows
#
# The version everywhere is the project version.
include(GNUInstallDirs)

# The man page, with the version filled in.
configure_file(${PROJECT_SOURCE_DIR}/man/sp-reorder.1.in
               ${PROJECT_BINARY_DIR}/man/sp-reorder.1 @ONLY)
set(SP_REORDER_MAN_PAGE ${PROJECT_BINARY_DIR}/man/sp-reorder.1)

if(WIN32)
  # One folder to unpack next to the toolchain: the program, the README and
  # the licence, and the CMake package configuration in cmake/, where
  # find_package looks below a prefix on Windows.
  install(TARGETS sp-reorder EXPORT sp-reorder-targets RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION .)
  set(SP_REORDER_CMAKE_DIR cmake)
else()
  install(TARGETS sp-reorder EXPORT sp-reorder-targets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${SP_REORDER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # share/, not lib/: the package holds only a program for the build host.
  set(SP_REORDER_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/sp-reorder)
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
set(CPACK_PACKAGE_DESCRIPTION "sp-reorder patches AVR firmware held in an Intel HEX file.
Wherever the code disables interrupts and then writes SPH, SREG and SPL,
it exchanges the last two writes, so that the stack pointer is complete
before the interrupt flag is restored. The file is rewritten in place, in
one normal form, and is never left half-written.")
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

# Debian: sp-reorder_VERSION_ARCH.deb, dependencies from dpkg-shlibdeps
# (none for the default build, which links everything in; libc6 for one that
# keeps the C library shared), the man page gzipped as Debian's policy wants
# it.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SP_REORDER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
# Run on the staged files before the package is made (CMake 3.19 and later).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_gzip_man_pages.cmake)

# A program linked with the C library inside carries part of glibc, whose
# licence (LGPL) asks for its source: Debian's policy then wants the field
# Built-Using to name the exact glibc source it was built from. (libstdc++
# and libgcc come with the GCC Runtime Library Exception, which asks for
# nothing.) CPack writes no such field, so a script run on the finished
# package adds it.
if(NOT WIN32 AND sp_reorder_applied_link STREQUAL "FULL")
  find_program(SP_REORDER_DPKG_QUERY dpkg-query)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
                  OUTPUT_VARIABLE libc_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(SP_REORDER_DPKG_QUERY AND IS_ABSOLUTE "${libc_archive}")
    get_filename_component(libc_archive "${libc_archive}" REALPATH)
    execute_process(COMMAND ${SP_REORDER_DPKG_QUERY} -S ${libc_archive}
                    OUTPUT_VARIABLE libc_owner RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND libc_owner MATCHES "^([^:,]+(:[a-z0-9]+)?): ")
      execute_process(COMMAND ${SP_REORDER_DPKG_QUERY} -W
                              "-f=\${source:Package} (= \${source:Version})" ${CMAKE_MATCH_1}
                      OUTPUT_VARIABLE CPACK_SP_REORDER_BUILT_USING ERROR_QUIET)
    endif()
  endif()
  if(NOT CPACK_SP_REORDER_BUILT_USING)
    message(STATUS "sp-reorder: the package of ${libc_archive} is unknown, so a Debian "
                   "package would lack its Built-Using field")
  endif()
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_built_using.cmake)
endif()

include(CPack)
