// --extended: the stretches the scan pass finds, which are all that the
// patch, the count and the writer look at, and the load pass's refusal of
// a byte outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform.h"
#include "scratch_dir.h"
#include "sp_reorder.h"

namespace {

// The real files these tests write.
system_disk disk;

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

// The stretches as (first, last).
using found_stretch = std::tuple<std::uint32_t, std::uint32_t>;

std::vector<found_stretch> stretches_of(const windowed_image &image) {
  std::vector<found_stretch> found;
  for (const image_stretch &stretch : image.stretches)
    found.emplace_back(stretch.first, stretch.last);
  return found;
}

// An image of --extended with its stretches given their slots as the
// driver does.
struct extended_run {
  windowed_image image;
  std::vector<std::uint16_t> slots;
  file_identity input;

  int scan(const std::string &path) {
    const int status = read_extended_hex_file(disk, path.c_str(), SCAN_PASS, image, input);
    std::size_t count = 0;
    for (const image_stretch &stretch : image.stretches) count += slot_count(stretch);
    slots.assign(count, 0);
    std::uint16_t *next = slots.data();
    for (image_stretch &stretch : image.stretches) {
      stretch.slots = next;
      next += slot_count(stretch);
    }
    return status;
  }
  int load(const std::string &path) {
    return read_extended_hex_file(disk, path.c_str(), LOAD_PASS, image, input);
  }
};

// Records far apart make stretches of their own, whatever their order;
// those close together share one, also across a window boundary.
TEST(ExtendedRead, TheScanPassFindsTheStretchesOfTheData) {
  struct stretch_case {
    const char *name;
    std::string records;
    std::vector<found_stretch> stretches;
  };
  const stretch_case cases[] = {
      {"one record", data(0x0100, 16), {{0x100, 0x10F}}},
      {"a first record just above 0", data(0x0005, 4) + data(0x0100, 1),
       {{0x5, 0x8}, {0x100, 0x100}}},
      {"a first record at 0", data(0x0000, 1) + data(0x0005, 1), {{0x0, 0x5}}},
      {"a first record at the top of the address space",
       linear_base(0xFFFF) + data(0xFFF8, 8) + linear_base(0) + data(0x0002, 1),
       {{0x2, 0x2}, {0xFFFFFFF8, 0xFFFFFFFF}}},
      {"records in order, each after the last", data(0x0100, 16) + data(0x0110, 16),
       {{0x100, 0x11F}}},
      {"records in reverse order", data(0x0110, 16) + data(0x0100, 16), {{0x100, 0x11F}}},
      {"a gap the stretch takes in", data(0x0100, 16) + data(0x0118, 1), {{0x100, 0x118}}},
      {"a gap too wide", data(0x0100, 16) + data(0x0119, 1), {{0x100, 0x10F}, {0x119, 0x119}}},
      {"records far apart, out of order", data(0x2000, 16) + data(0x0010, 4) + data(0x2018, 1),
       {{0x10, 0x13}, {0x2000, 0x2018}}},
      {"a record that joins two stretches",
       data(0x0100, 4) + data(0x0120, 4) + data(0x0110, 8) + data(0x0106, 4),
       {{0x100, 0x123}}},
      {"a zero-length record takes no slot", data(0x0010, 4) + data(0x5000, 0),
       {{0x10, 0x13}}},
      {"up to the end of a window", linear_base(2) + data(0xFFF8, 8), {{0x2FFF8, 0x2FFFF}}},
      {"a record across a window boundary", segment_base(0x0FFF) + data(0x0008, 16),
       {{0xFFF8, 0x10007}}},
      {"records on both sides of a window boundary",
       data(0xFFFC, 4) + linear_base(1) + data(0x0003, 2), {{0xFFFC, 0x10004}}},
      {"a segment base whose record lies in the next window",
       segment_base(0xFFF0) + data(0x0200, 16), {{0x100100, 0x10010F}}},
      {"a window given by two bases",
       data(0x0010, 16) + linear_base(1) + data(0x4000, 2) + linear_base(0) + data(0x8000, 16),
       {{0x10, 0x1F}, {0x8000, 0x800F}, {0x14000, 0x14001}}},
      {"the whole address space",
       data(0, 1) + linear_base(0x81) + data(0x20, 3) + linear_base(0xFFFF) + data(0xFFF0, 16),
       {{0, 0}, {0x810020, 0x810022}, {0xFFFFFFF0, 0xFFFFFFFF}}},
  };
  const scratch_dir dir;
  const std::string path = dir.file("fw.hex").string();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.records + END);
    extended_run run;
    ASSERT_EQ(run.scan(path), 0);
    EXPECT_EQ(stretches_of(run.image), c.stretches);
    EXPECT_EQ(run.load(path), 0);
  }
}

// Records in any order, few or many (many are sorted otherwise), far apart
// in the address space: each byte in a stretch of its own, in ascending
// order, and in it after the load pass.
TEST(ExtendedRead, RecordsInAnyOrderAreLaidOutInAscendingOrder) {
  const scratch_dir dir;
  const std::string path = dir.file("fw.hex").string();
  for (const unsigned count : {100u, 3000u}) {
    SCOPED_TRACE(count);
    std::vector<std::uint32_t> addresses;
    for (unsigned k = 0; k < count; ++k) addresses.push_back(k * 0x1000F1u);
    std::shuffle(addresses.begin(), addresses.end(), std::mt19937(count));
    std::string text;
    for (const std::uint32_t a : addresses) {
      text += linear_base(a >> 16);
      text += record(0x00, a & 0xFFFF, {static_cast<int>(a >> 24)});
    }
    write_file(path, text + END);
    extended_run run;
    ASSERT_EQ(run.scan(path), 0);
    std::sort(addresses.begin(), addresses.end());
    std::vector<found_stretch> expected;
    for (const std::uint32_t a : addresses) expected.emplace_back(a, a);
    EXPECT_EQ(stretches_of(run.image), expected);
    ASSERT_EQ(run.load(path), 0);
    for (const image_stretch &stretch : run.image.stretches)
      EXPECT_EQ(stretch.slots[0], SLOT_PRESENT + (stretch.first >> 24)) << stretch.first;
  }
}

// The file rewritten in place between the two passes keeps its identity;
// a byte the scan pass found no stretch for would be lost in writing.
TEST(ExtendedRead, TheLoadPassRefusesAByteOutsideTheStretches) {
  struct rewrite_case {
    const char *name;
    std::string later;  // what the file holds in the load pass
    int line;           // where the load pass fails, 0 for none, or
                        // CHANGED when it reads to the end and then finds
                        // the file written since the scan
  };
  constexpr int CHANGED = -1;
  // Stretches from 0x0100 to 0x010F and from 0xFFF0 to 0x1000F, which the
  // records go through in that order.
  const std::string first =
      data(0x0100, 16) + data(0xFFF0, 16) + linear_base(1) + data(0x0000, 16) + END;
  const rewrite_case cases[] = {
      {"the same file", first, 0},
      {"a record before a stretch", data(0x0100, 16) + data(0x00F0, 16) + END, 2},
      {"a record after the last stretch",
       data(0x0100, 16) + data(0xFFF0, 16) + linear_base(1) + data(0x0000, 16) +
           data(0x0010, 1) + END,
       5},
      {"a record between the stretches", data(0x0100, 16) + data(0x8000, 1) + END, 2},
      {"a record in a window the scan did not find", linear_base(2) + data(0x0010, 16) + END, 2},
      {"the stretches in another order",
       linear_base(1) + data(0x0000, 16) + linear_base(0) + data(0x0100, 16) + END, 2},
      {"a record into the next window, beyond the stretch",
       data(0x0100, 16) + segment_base(0x0FFF) + data(0x0008, 32) + END, 3},
      {"a record into the next window, inside the stretch",
       data(0x0100, 16) + segment_base(0x0FFF) + data(0x0008, 16) + END, CHANGED},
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
