# Cross-builds sp-reorder for 64-bit ARM Linux (a Raspberry Pi with a 64-bit
# system, for one) with Debian's cross compilers (g++-aarch64-linux-gnu).
# There is no SSE2 there, so this is the plain code of the inner loops.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64
#
# Where qemu-user is installed, the build runs its tests under
# qemu-aarch64 with the cross compiler's libraries: the unit tests, given a
# GoogleTest to build with (-DSP_REORDER_GTEST_SOURCE=/usr/src/googletest),
# and the end-to-end cases.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(AARCH64_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${AARCH64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AARCH64_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${AARCH64_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(AARCH64_QEMU qemu-aarch64)
if(AARCH64_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${AARCH64_QEMU} -L /usr/${AARCH64_TRIPLET})
endif()
