// The field reader must give what strtol in base 16 gives for every field,
// including the odd ones, and add the right bytes to the checksum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hex_file.h"

namespace {

// What the reader is defined to do: copy the field into a zero-filled
// buffer and hand it to strtol.
long reference_value(const std::string &text, int width) {
  char scratch[8] = {};
  std::strncpy(scratch, text.c_str(), static_cast<std::size_t>(width));
  return std::strtol(scratch, nullptr, 16);
}

void expect_same_as_strtol(const std::string &field, int width) {
  std::uint8_t sum = 0;
  const long value = read_hex_field(field, width, sum);
  ASSERT_EQ(value, reference_value(field, width)) << "field \"" << field << "\"";
}

TEST(ReadHexField, EveryTwoCharacterFieldMatchesStrtol) {
  for (int a = 1; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      std::string field{static_cast<char>(a)};
      if (b != 0) field += static_cast<char>(b);
      expect_same_as_strtol(field, 2);
    }
}

TEST(ReadHexField, FourCharacterFieldsFromAwkwardCharactersMatchStrtol) {
  // Digits of both cases, the characters strtol treats specially, and a few
  // that merely end a number.
  const std::string alphabet = "09aFfGxX+- \t\r\n\v\f:\xff";
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet)
        for (char d : alphabet) expect_same_as_strtol(std::string{a, b, c, d}, 4);
}

TEST(ReadHexField, ReadsOnlyItsWidthAndStopsWhereTheTextEnds) {
  struct Case {
    const char *text;
    int width;
    long value;
  } cases[] = {
      {"1234", 2, 0x12},   {"12", 4, 0x12},   {"", 2, 0},     {"F", 2, 0xF},
      {"0x1F", 4, 0x1F},   {"0x", 2, 0},      {"-1", 2, -1},  {"-FFF", 4, -0xFFF},
      {" +A", 4, 0xA},     {"\n", 2, 0},      {"g1", 2, 0},   {"1g", 2, 1},
  };
  for (const auto &c : cases) {
    std::uint8_t sum = 0;
    EXPECT_EQ(read_hex_field(c.text, c.width, sum), c.value) << '"' << c.text << '"';
  }
}

TEST(ReadHexField, AddsItsBytesToTheChecksumModulo256) {
  struct Case {
    const char *text;
    int width;
    std::uint8_t before, after;
  } cases[] = {
      {"10", 2, 0x00, 0x10},
      {"F0", 2, 0x20, 0x10},    // wraps
      {"1234", 4, 0x00, 0x46},  // high byte plus low byte
      {"FFFF", 4, 0x02, 0x00},
      {"-1", 2, 0x00, 0xFF},    // the low 8 bits of a negative value
      {"-1", 4, 0x00, 0xFE},    // 0xFFFF as 16 bits
      {"", 2, 0x33, 0x33},
  };
  for (const auto &c : cases) {
    std::uint8_t sum = c.before;
    read_hex_field(c.text, c.width, sum);
    EXPECT_EQ(sum, c.after) << '"' << c.text << '"';
  }
}

TEST(IsEofRecord, ComparesTheFirstElevenCharactersDigitsInEitherCase) {
  EXPECT_TRUE(is_eof_record(":00000001FF"));
  EXPECT_TRUE(is_eof_record(":00000001FF\n"));
  EXPECT_TRUE(is_eof_record(":00000001FF   junk"));
  EXPECT_TRUE(is_eof_record(":00000001ff"));
  EXPECT_TRUE(is_eof_record(":00000001Ff\n"));
  EXPECT_TRUE(is_eof_record(":00000001fF"));
  EXPECT_FALSE(is_eof_record(":00000001FE"));
  EXPECT_FALSE(is_eof_record(":00000001F"));
  EXPECT_FALSE(is_eof_record(":00000001F\n"));
  EXPECT_FALSE(is_eof_record(" :00000001FF"));
  EXPECT_FALSE(is_eof_record(""));
}

}  // namespace
