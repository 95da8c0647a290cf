# Patches a copy of the bundled example, so the example itself stays as it is,
# and shows what changed: the tool's replacement lines, the records that
# differ, what --check finds in the result and, where avr-objdump is
# installed, the instructions before and after, with the names of the I/O
# registers they write.
#
#   cmake -DTOOL=path/to/sp-reorder -DSOURCE=examples/frame.hex -DWORK=dir -P run_example.cmake
#
# A cross-built tool runs under EMULATOR (its words separated by "|"), and
# cannot run at all without one.
string(REPLACE "|" ";" emulator "${EMULATOR}")
if(CROSSCOMPILING AND NOT emulator)
  message(FATAL_ERROR "This build is for another system, so its sp-reorder cannot run here. "
                      "Configure it with -DCMAKE_CROSSCOMPILING_EMULATOR=wine (Windows) or "
                      "qemu-aarch64 (64-bit ARM) to run the example.")
endif()
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(name "${SOURCE}" NAME)
set(copy "${WORK}/${name}")
configure_file("${SOURCE}" "${copy}" COPYONLY)

message("Running: sp-reorder ${copy}")
execute_process(COMMAND ${emulator} "${TOOL}" "${copy}"
                RESULT_VARIABLE status OUTPUT_VARIABLE replacements)
message("${replacements}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sp-reorder failed with status ${status}")
endif()

# The example is written in the tool's own layout (16-byte records from
# address 0, no gaps), so comparing line by line shows just the changed
# records. file(STRINGS) drops the carriage returns; it would also turn
# Intel HEX into binary unless told not to.
file(STRINGS "${SOURCE}" before_lines NO_HEX_CONVERSION)
file(STRINGS "${copy}" after_lines NO_HEX_CONVERSION)
list(LENGTH before_lines before_count)
list(LENGTH after_lines after_count)
if(before_count EQUAL after_count)
  message("Changed records (before, after):")
  math(EXPR last "${before_count} - 1")
  foreach(index RANGE ${last})
    list(GET before_lines ${index} before_line)
    list(GET after_lines ${index} after_line)
    if(NOT before_line STREQUAL after_line)
      message("  ${before_line}\n  ${after_line}\n")
    endif()
  endforeach()
else()
  file(READ "${copy}" after)
  message("After (${copy}):\n${after}")
endif()

# The patched copy holds every sequence in the safe order.
execute_process(COMMAND "${TOOL}" --check "${copy}" RESULT_VARIABLE status OUTPUT_VARIABLE check)
message("Running: sp-reorder --check ${copy}\n${check}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sp-reorder --check found sequences left to reorder (status ${status})")
endif()

# The instructions at each replaced sequence, disassembled from both files.
find_program(AVR_OBJDUMP avr-objdump)
if(NOT AVR_OBJDUMP)
  message("Install avr-objdump (Debian: binutils-avr) to see the instructions before and after.")
  return()
endif()
function(show_instructions file start)
  math(EXPR stop "${start} + 8" OUTPUT_FORMAT HEXADECIMAL)
  # The example is built for the ATmega328P, whose instruction set is avr5.
  execute_process(COMMAND "${AVR_OBJDUMP}" -D -m avr5 -b ihex
                          --start-address=${start} --stop-address=${stop} "${file}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "avr-objdump failed with status ${status}")
  endif()
  string(REGEX MATCHALL " *[0-9a-f]+:\t[^\n;]*" instructions "${listing}")
  foreach(instruction IN LISTS instructions)
    string(STRIP "${instruction}" instruction)
    # avr-objdump gives I/O addresses as numbers: name the three the
    # sequence writes.
    if(instruction MATCHES "out\t0x3([def]),")
      set(name_d SPL)
      set(name_e SPH)
      set(name_f SREG)
      string(APPEND instruction "\t; ${name_${CMAKE_MATCH_1}}")
    endif()
    message("    ${instruction}")
  endforeach()
endfunction()
string(REGEX MATCHALL "0x[0-9A-F]+" addresses "${replacements}")
foreach(address IN LISTS addresses)
  message("Sequence at ${address}, before:")
  show_instructions("${SOURCE}" ${address})
  message("after:")
  show_instructions("${copy}" ${address})
  message("")
endforeach()
