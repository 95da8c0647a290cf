// sp-reorder's main: the arguments as typed and the signals, then a run on
// the system's disk.
#include "driver.h"
#include "platform.h"

int main(int argc, char **argv) {
  argv = utf8_arguments(argc, argv);
  handle_signals();
  system_disk disk;
  return run_tool(argc, argv, disk);
}
