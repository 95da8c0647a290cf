// The system's disk says which step failed and the system's own error
// code for it, as the memory disk of the fault table does.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform.h"
#include "scratch_dir.h"

namespace {

TEST(SystemDisk, AFailureSaysWhichStepAndTheSystemsCode) {
  const scratch_dir dir;
  const std::string missing = dir.file("missing.hex").string();
  const std::string nowhere = dir.file("no such directory").string() + "/out.hex";
  system_disk disk;
  const struct {
    const char *name;
    std::function<bool()> fails;
    disk_step step;
  } cases[] = {
      {"the first bytes of a missing file",
       [&] {
         char start[4];
         return disk.read_start(missing.c_str(), start, sizeof start) == 0;
       },
       disk_step::read_start},
      {"a missing file opened",
       [&] {
         input_file in;
         file_identity identity;
         return !disk.open(in, missing.c_str(), identity);
       },
       disk_step::open},
      {"a file begun in a missing directory",
       [&] {
         file_replacement out(disk);
         return !disk.begin(out, nowhere.c_str(), nullptr);
       },
       disk_step::begin},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(disk.last_error().step, c.step);
    EXPECT_EQ(disk.last_error().reason, disk_reason::error);
#if defined(_WIN32)
    EXPECT_NE(disk.last_error().code, 0);  // the file or the path not found
#else
    EXPECT_EQ(disk.last_error().code, ENOENT);
#endif
  }
}

}  // namespace
