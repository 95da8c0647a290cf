// --extended: the range the scan pass finds for each 64 KB window, which is
// all that the patch, the count and the writer look at, and the load pass's
// refusal of a byte outside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform.h"
#include "scratch_dir.h"
#include "sp_reorder.h"

namespace {

// One record line with its checksum, for the byte count of data.
std::string record(unsigned type, unsigned address, const std::vector<int> &data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  char field[16];
  std::snprintf(field, sizeof field, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                address, type);
  std::string line = field;
  for (const int byte : data) {
    std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(byte));
    line += field;
    sum += static_cast<unsigned>(byte);
  }
  std::snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + field;
}

std::string data(unsigned address, unsigned count) {
  return record(0x00, address, std::vector<int>(count, 0x5A));
}
std::string base_record(unsigned type, unsigned value) {
  return record(type, 0, {static_cast<int>(value >> 8), static_cast<int>(value & 0xFF)});
}
std::string segment_base(unsigned value) { return base_record(0x02, value); }
std::string linear_base(unsigned value) { return base_record(0x04, value); }

const std::string END = ":00000001FF\n";

void write_file(const std::string &path, const std::string &text) {
  std::FILE *f = std::fopen(path.c_str(), "wb");  // truncates: the same file
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The windows and ranges as (window, begin, end).
using found_range = std::tuple<unsigned, unsigned, unsigned>;

std::vector<found_range> ranges_of(const windowed_image &image) {
  std::vector<found_range> found;
  for_each_window(image.used, [&](unsigned w) {
    found.emplace_back(w, image.used.ranges[w].begin, image.used.ranges[w].end);
  });
  return found;
}

// An image of --extended with its windows allocated as the driver does.
struct extended_run {
  std::unique_ptr<windowed_image> image{new windowed_image};
  std::vector<std::uint16_t *> directory = std::vector<std::uint16_t *>(WINDOW_COUNT, nullptr);
  std::vector<std::vector<std::uint16_t>> windows;
  file_identity input;

  int scan(const std::string &path) {
    const int status = read_extended_hex_file(path.c_str(), SCAN_PASS, *image, input);
    windows.reserve(WINDOW_COUNT);
    for_each_window(image->used, [this](unsigned w) {
      windows.emplace_back(WINDOW_SLOTS, 0);
      directory[w] = windows.back().data();
    });
    image->slots = directory.data();
    return status;
  }
  int load(const std::string &path) {
    return read_extended_hex_file(path.c_str(), LOAD_PASS, *image, input);
  }
};

TEST(ExtendedRead, TheScanPassFindsTheRangeOfEveryWindow) {
  struct range_case {
    const char *name;
    std::string records;
    std::vector<found_range> ranges;
  };
  const range_case cases[] = {
      {"one record", data(0x0100, 16), {{0, 0x100, 0x110}}},
      {"records out of order", data(0x2000, 16) + data(0x0010, 4), {{0, 0x10, 0x2010}}},
      {"a zero-length record takes no slot", data(0x0010, 4) + data(0x5000, 0),
       {{0, 0x10, 0x14}}},
      {"up to the end of a window", linear_base(2) + data(0xFFF8, 8), {{2, 0xFFF8, 0x10000}}},
      {"a record across a window boundary", segment_base(0x0FFF) + data(0x0008, 16),
       {{0, 0xFFF8, 0x10000}, {1, 0, 8}}},
      {"a segment base whose record lies in the next window",
       segment_base(0xFFF0) + data(0x0200, 16), {{0x10, 0x100, 0x110}}},
      {"a window given by two bases",
       data(0x0010, 16) + linear_base(1) + data(0x4000, 2) + linear_base(0) + data(0x8000, 16),
       {{0, 0x10, 0x8010}, {1, 0x4000, 0x4002}}},
      {"windows far apart",
       data(0, 1) + linear_base(0x81) + data(0x20, 3) + linear_base(0xFFFF) + data(0xFFF0, 16),
       {{0, 0, 1}, {0x81, 0x20, 0x23}, {0xFFFF, 0xFFF0, 0x10000}}},
  };
  const scratch_dir dir;
  const std::string path = dir.file("fw.hex").string();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.records + END);
    extended_run run;
    ASSERT_EQ(run.scan(path), 0);
    EXPECT_EQ(ranges_of(*run.image), c.ranges);
    EXPECT_EQ(run.load(path), 0);
  }
}

// The file rewritten in place between the two passes keeps its identity;
// a byte the scan pass found no range for would be lost in writing.
TEST(ExtendedRead, TheLoadPassRefusesAByteOutsideItsWindowsRange) {
  struct rewrite_case {
    const char *name;
    std::string later;  // what the file holds in the load pass
    int line;           // where the load pass fails, 0 for none, or
                        // CHANGED when it reads to the end and then finds
                        // the file written since the scan
  };
  constexpr int CHANGED = -1;
  // Window 0 from 0x0100 to its end, window 1 up to 0x0010.
  const std::string first =
      data(0x0100, 16) + data(0xFFF0, 16) + linear_base(1) + data(0x0000, 16) + END;
  const rewrite_case cases[] = {
      {"the same file", first, 0},
      {"a record before the range", data(0x0100, 16) + data(0x00F0, 16) + END, 2},
      {"a record after the range", linear_base(1) + data(0x0000, 16) + data(0x0010, 1) + END, 3},
      {"a record in a window the scan did not find", linear_base(2) + data(0x0010, 16) + END, 2},
      {"a record into the next window, outside its range",
       segment_base(0x0FFF) + data(0x0008, 32) + END, 2},
      {"a record into the next window, inside both ranges",
       segment_base(0x0FFF) + data(0x0008, 16) + END, CHANGED},
  };
  const scratch_dir dir;
  const std::string path = dir.file("fw.hex").string();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, first);
    extended_run run;
    ASSERT_EQ(run.scan(path), 0);
    if (c.later != first) write_file(path, c.later);
    const std::string changed = "Error: input file " + path + " changed while it was read";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run.load(path), c.line == 0 ? 0 : 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.line == 0         ? std::string()
              : c.line == CHANGED ? changed + "\n"
                                  : changed + ", line " + std::to_string(c.line) + "\n");
  }
}

}  // namespace
