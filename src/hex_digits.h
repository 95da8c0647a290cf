// Hexadecimal digits and the first fields of a record line: what the rules of
// the format and their fast paths both need.
#ifndef SP_REORDER_HEX_DIGITS_H
#define SP_REORDER_HEX_DIGITS_H

#include <array>
#include <cstdint>
#include <cstring>

// The value of every character as a hexadecimal digit, -1 for a character
// that is none.
inline constexpr std::array<std::int8_t, 256> DIGIT_VALUE = [] {
  std::array<std::int8_t, 256> t{};
  for (auto &v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

// The two upper-case digits of every byte value, so that a byte is written
// with one two-character copy.
inline constexpr std::array<char, 512> UPPER_PAIRS = [] {
  constexpr char upper[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = upper[b >> 4];
    t[2 * b + 1] = upper[b & 0xF];
  }
  return t;
}();

inline int digit_value(char c) { return DIGIT_VALUE[static_cast<unsigned char>(c)]; }

// The byte written as the two digits at p, or a negative value when either
// of them is no digit.
inline int digit_pair_value(const char *p) {
  return digit_value(p[0]) * 16 | digit_value(p[1]);
}

// Writes byte as two upper-case digits at p and returns the position after
// them.
inline char *put_hex_byte(char *p, unsigned byte) {
  std::memcpy(p, &UPPER_PAIRS[2 * (byte & 0xFF)], 2);
  return p + 2;
}

// The byte count, address and record type of a record line, and the sum of
// the record's bytes read so far.
struct record_header {
  unsigned count = 0;
  unsigned address = 0;
  unsigned type = 0;
  std::uint8_t checksum = 0;
};

#endif
