# One summary, at configure time, of the optional programs and files the
# tests use: which are here, and for each missing one the Debian packages
# that bring it and the tests that report "skipped" without it. (The tests
# check for themselves when they run; this only says it up front.)
#
# Each entry: the tool's name; what to look for, which is a program on PATH,
# an absolute path (a glob, perhaps) or "import MODULE" for a module of the
# firmware tests' Python; the Debian packages, or another way to get it
# ("npm: ..."); the tests that need it.
set(sp_reorder_optional_tools
  "avr-gcc|avr-gcc|gcc-avr|firmware_*, canary_*"
  "avr-libc|/usr/lib/avr/include/avr/io.h|avr-libc|firmware_*, canary_*"
  "avr-objdump|avr-objdump|binutils-avr|firmware_*, canary_*, benchmark_script_smoke"
  "avr-readelf|avr-readelf|binutils-avr|firmware_*"
  "simavr|simavr|simavr|firmware_*, canary_*_simavr_*"
  "qemu-system-avr|qemu-system-avr|qemu-system-misc|canary_*_qemu_*"
  "node|node|nodejs npm|canary_*_avr8js"
  "avr8js|${SP_REORDER_NODE_MODULES}/avr8js/package.json|npm: npm ci --prefix tests/canary|canary_*_avr8js"
  "intelhex|import intelhex|python3-intelhex|firmware_*, canary_*_elf_*"
  "srec_cmp|srec_cmp|srecord|firmware_*, benchmark_script_smoke"
  "arduino-builder|arduino-builder|arduino-builder|integration_arduino_*"
  "Arduino AVR core|/usr/share/arduino/hardware/arduino/avr/platform.txt|arduino-core-avr|integration_arduino_*"
  "arduino-mk|/usr/share/arduino/Arduino.mk|arduino-mk|integration_arduino_mk"
  "strace|strace|strace|fault_injection, the fault cases of end_to_end"
  "setpriv|setpriv|util-linux|the read-only cases of end_to_end"
  "setfacl|setfacl|acl|the ACL cases of end_to_end and fault_injection"
  "valgrind|valgrind|valgrind|end_to_end_valgrind, benchmark_script_smoke"
  "clang++-14|clang++-14|clang-14|fuzz, libcxx_suite"
  "clang-14|clang-14|clang-14|firmware_clang_*"
  "libFuzzer|/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a|libclang-rt-14-dev|fuzz"
  "libc++|/usr/lib/llvm-14/lib/libc++.so|libc++-14-dev libc++abi-14-dev|libcxx_suite"
  "GoogleTest source|/usr/src/googletest/CMakeLists.txt|googletest|aarch64_suite, libcxx_suite"
  "aarch64-linux-gnu-g++|aarch64-linux-gnu-g++|g++-aarch64-linux-gnu|aarch64_suite"
  "qemu-aarch64|qemu-aarch64|qemu-user|aarch64_suite"
  "MinGW-w64|x86_64-w64-mingw32-g++-posix|g++-mingw-w64-x86-64-posix|windows_end_to_end, package_zip"
  "wine|wine|wine wine64|windows_end_to_end, package_zip"
  "groff|groff|groff-base|man_page"
  "dpkg-shlibdeps|dpkg-shlibdeps|dpkg-dev|package_deb, package_deb_lintian"
  "lintian|lintian|lintian|package_deb_lintian"
  "file|file|file|package_deb"
  "time|/usr/bin/time|time|benchmark_script_smoke")

function(sp_reorder_summarize_optional_tools)
  set(found "")
  set(missing "")
  foreach(entry IN LISTS sp_reorder_optional_tools)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 what)
    list(GET entry 2 packages)
    list(GET entry 3 tests)
    if(what MATCHES "^import ")
      execute_process(COMMAND ${firmware_python} -c "${what}"
                      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(here ON)
      else()
        set(here "")
      endif()
    elseif(IS_ABSOLUTE "${what}")
      file(GLOB here "${what}")
    else()
      string(MAKE_C_IDENTIFIER "SP_REORDER_TOOL_${what}" variable)
      find_program(${variable} ${what})
      mark_as_advanced(${variable})
      set(here ${${variable}})
    endif()
    if(NOT packages MATCHES ":")
      set(packages "Debian: ${packages}")
    endif()
    if(here)
      list(APPEND found ${name})
    else()
      list(APPEND missing "${name} (${packages}) for ${tests}")
    endif()
  endforeach()
  list(JOIN found ", " found)
  message(STATUS "sp-reorder: optional test tools found: ${found}")
  if(missing)
    list(JOIN missing "; " missing)
    message(STATUS "sp-reorder: optional test tools missing, so these tests skip: ${missing}")
  else()
    message(STATUS "sp-reorder: no optional test tool is missing")
  endif()
endfunction()

sp_reorder_summarize_optional_tools()
