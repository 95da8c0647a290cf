# The sources of the readers, writers, patcher, text streams and the operating
# system's side, relative to the project's root: one list for the tool and
# for the builds that compile them on their own (the fuzzer). Each system has
# its own platform file.
set(SP_REORDER_CORE_SOURCES
  src/elf_file.cpp
  src/hex_file.cpp
  src/hex_fast.cpp
  src/sp_patch.cpp
  src/text_stream.cpp)
if(WIN32)
  list(APPEND SP_REORDER_CORE_SOURCES src/platform_windows.cpp)
else()
  list(APPEND SP_REORDER_CORE_SOURCES src/platform_posix.cpp)
endif()
