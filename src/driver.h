// The whole run of the tool, from the command line to the exit status, on
// a disk the caller gives: the system's (main.cpp), or one in memory for
// the tests.
#ifndef SP_REORDER_DRIVER_H
#define SP_REORDER_DRIVER_H

#include "disk.h"

// Reads the command line argv (argc arguments, the program's name first,
// their file names as the disk takes them), processes each file on disk and
// returns the exit status. Sets the process-wide state (quiet, report_file)
// afresh for each call.
int run_tool(int argc, char **argv, disk_interface &disk);

#endif
