// Data records come out in one exact text form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hex_file.h"
#include "sp_reorder.h"

namespace {

// Runs the writer under test and checks that the length it returns matches the terminated text, so
// a missing terminator or a wrong count shows even where the digits are right.
std::string format(const std::vector<std::uint16_t> &slots, unsigned address) {
  char buffer[256];
  const std::size_t n =
      format_data_record(buffer, static_cast<unsigned>(slots.size()), address, slots.data());
  EXPECT_EQ(n, std::strlen(buffer));
  return std::string(buffer, n);
}

// The record as printf would write it.
std::string reference(const std::vector<std::uint16_t> &slots, unsigned address) {
  char buffer[256];
  int n = std::snprintf(buffer, sizeof buffer, ":%02X%04X00", static_cast<unsigned>(slots.size()),
                        address);
  // The checksum covers the count, both address bytes and the data; the record type is 00 and adds
  // nothing.
  unsigned sum = static_cast<unsigned>(slots.size()) + (address >> 8) + (address & 0xFF);
  for (auto slot : slots) {
    n += std::snprintf(buffer + n, sizeof buffer - n, "%02X", slot & 0xFFu);
    sum += slot & 0xFFu;
  }
  // For the first known record, 01 + 12 + 34 + AB is F2, and 100 - F2 gives 0E. The outer mask
  // turns 100 into 00 when the sum is a multiple of 256.
  std::snprintf(buffer + n, sizeof buffer - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return buffer;
}

TEST(FormatDataRecord, KnownRecords) {
  EXPECT_EQ(format({SLOT_PRESENT + 0xAB}, 0x1234), ":01123400AB0E\n");
  EXPECT_EQ(format({SLOT_PRESENT + 0x00}, 0x0000), ":0100000000FF\n");
  // A checksum of 0 is written as 00, not 100.
  EXPECT_EQ(format({SLOT_PRESENT + 0xFF}, 0x0000), ":01000000FF00\n");
  EXPECT_EQ(format(std::vector<std::uint16_t>(16, SLOT_PRESENT + 0x5A), 0xFFEE),
                   ":10FFEE005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A63\n");
}

TEST(FormatDataRecord, MatchesPrintfForRandomRecords) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 20000; ++round) {
    const unsigned count = 1 + random() % 16;
    // The last byte lands at 0xFFFE at the highest, so no record runs past the 16-bit address
    // space.
    const unsigned address = random() % (0x10000 - count);
    std::vector<std::uint16_t> slots(count);
    for (auto &slot : slots) slot = static_cast<std::uint16_t>(SLOT_PRESENT + random() % 256);
    ASSERT_EQ(format(slots, address), reference(slots, address));
  }
}

}  // namespace
