# Patches a copy of the bundled example, so the example itself stays as it is,
# and shows the file before and after.
#
#   cmake -DTOOL=path/to/sp-reorder -DSOURCE=examples/frame.hex -DWORK=dir -P run_example.cmake
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(name "${SOURCE}" NAME)
set(copy "${WORK}/${name}")
configure_file("${SOURCE}" "${copy}" COPYONLY)

file(READ "${copy}" before)
message("Before (${SOURCE}):\n${before}")
message("Running: sp-reorder ${copy}")
execute_process(COMMAND "${TOOL}" "${copy}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sp-reorder failed with status ${status}")
endif()
file(READ "${copy}" after)
message("After (${copy}):\n${after}")
