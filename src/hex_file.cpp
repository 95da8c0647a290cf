// Intel HEX, 16-bit subset: data records and the end-of-file record.
//
// Reading takes two passes over the file. The scan pass only finds
// image_end, so that the driver can allocate the image once at its final
// size; the load pass checks every record and stores its bytes. Writing
// regenerates the whole file from the image in one normal form.
#include "hex_file.h"

#include <array>
#include <cstring>

#include "platform.h"
#include "sp_reorder.h"

namespace {

// fgets-style limit: at most 254 characters of a line, its line feed
// included, in a 256-byte buffer.
constexpr std::size_t LINE_BUFFER = 256;
constexpr std::size_t LINE_LIMIT = 254;

// Hexadecimal digit values, -1 for every other character.
constexpr std::array<std::int8_t, 256> make_digit_table() {
  std::array<std::int8_t, 256> t{};
  for (auto &v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}
constexpr auto DIGIT = make_digit_table();

constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

int digit(char c) { return DIGIT[static_cast<unsigned char>(c)]; }

// White space as isspace() sees it in the "C" locale.
bool is_c_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// What strtol(field, nullptr, 16) gives for the n characters at p.
long convert_like_strtol(const char *p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_c_space(p[i])) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  if (i + 1 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X')) i += 2;
  long value = 0;
  for (; i < n && digit(p[i]) >= 0; ++i) value = value * 16 + digit(p[i]);
  return negative ? -value : value;
}

// The rest of the line from position pos on; empty past its end.
std::string_view field_at(std::string_view line, std::size_t pos) {
  return pos < line.size() ? line.substr(pos) : std::string_view();
}

char *put_byte(char *p, unsigned byte) {
  p[0] = UPPER_DIGITS[(byte >> 4) & 0xF];
  p[1] = UPPER_DIGITS[byte & 0xF];
  return p + 2;
}

}  // namespace

int read_hex_field(std::string_view text, int width, std::uint8_t &checksum) {
  const auto n = static_cast<std::size_t>(width);
  long value;
  // The usual case, a field of plain digits, needs no general conversion.
  if (text.size() >= n && width == 2 && (digit(text[0]) | digit(text[1])) >= 0) {
    value = digit(text[0]) << 4 | digit(text[1]);
  } else if (text.size() >= n && width == 4 &&
             (digit(text[0]) | digit(text[1]) | digit(text[2]) | digit(text[3])) >= 0) {
    value = digit(text[0]) << 12 | digit(text[1]) << 8 | digit(text[2]) << 4 |
            digit(text[3]);
  } else {
    value = convert_like_strtol(text.data(), text.size() < n ? text.size() : n);
  }
  const auto bits = static_cast<unsigned long>(value);
  if (width == 4)
    checksum = static_cast<std::uint8_t>(checksum + ((bits >> 8) & 0xFF) + (bits & 0xFF));
  else
    checksum = static_cast<std::uint8_t>(checksum + (bits & 0xFF));
  return static_cast<int>(value);
}

bool is_eof_record(const char *line) {
  return std::strncmp(line, ":00000001FF", 11) == 0;
}

int read_hex_file(const char *path, bool load, std::uint16_t image_end) {
  text_input in;
  if (!open_text_input(in, path)) {
    print_error("Error: can not open input file %s\n", path);
    return 1;
  }
  int line_number = 0;
  unsigned candidate = 0;
  char line[LINE_BUFFER] = {};
  while (!in.eof) {
    ++line_number;
    const std::size_t raw = read_text_line(in, line, LINE_LIMIT + 1);
    if (raw == 0) {
      print_error("Error: can not read line %d from input file %s\n", line_number, path);
      return 1;
    }
    // The line's text ends at its first NUL, as it does for the string
    // functions; nothing after that is looked at.
    const std::string_view text(line, strnlen(line, raw));
    std::uint8_t checksum = 0;
    const unsigned count = read_hex_field(field_at(text, 1), 2, checksum) & 0xFFu;
    const unsigned address = read_hex_field(field_at(text, 3), 4, checksum) & 0xFFFFu;
    const unsigned type = read_hex_field(field_at(text, 7), 2, checksum) & 0xFFu;

    if (count == 0 && is_eof_record(line)) break;

    // A line the buffer cannot hold would have its rest read as one more
    // record.
    if (raw == LINE_LIMIT && line[raw - 1] != '\n' && text_input_has_more(in)) {
      print_error("Error: line %d longer than 254 characters in input file %s\n",
                  line_number, path);
      return 1;
    }
    // image_end is 16 bits wide, so the last address that can hold data
    // is 0xFFFE.
    if (address + count > 0xFFFF) {
      print_error("Error: data beyond address 0xFFFE in line %d in input file %s\n",
                  line_number, path);
      return 1;
    }
    if (load && address + count > image_end) {
      print_error("Error: input file %s changed while it was read, line %d\n", path,
                  line_number);
      return 1;
    }
    if (address + count > candidate) candidate = address + count;
    if (!load) continue;

    if (type != 0) {
      print_error("Error: unsupported record type %d in line %d in input file %s\n",
                  static_cast<int>(type), line_number, path);
      return 1;
    }
    std::size_t length = text.size();
    if (length > 0 && text[length - 1] == '\n') --length;
    if (length < 11 + 2 * count) {
      print_error("Error: record too short for its byte count in line %d in input file %s\n",
                  line_number, path);
      return 1;
    }
    for (unsigned k = 0; k < count; ++k) {
      const unsigned byte = read_hex_field(text.substr(9 + 2 * k), 2, checksum) & 0xFFu;
      const unsigned a = address + k;
      if (image[a] >= SLOT_PRESENT) {
        print_error("Error: double entry at address 0x%04X, line %d in input file %s\n", a,
                    line_number, path);
        return 1;
      }
      image[a] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
    }
    read_hex_field(text.substr(9 + 2 * count), 2, checksum);
    if (checksum != 0) {
      print_error("Error: wrong checksum %u in line %d in input file %s\n",
                  static_cast<unsigned>(checksum), line_number, path);
      return 1;
    }
  }
  return load ? 0 : -static_cast<int>(candidate);
}

std::size_t format_data_record(char *buffer, unsigned count, unsigned address,
                               const std::uint16_t *slots) {
  char *p = buffer;
  *p++ = ':';
  p = put_byte(p, count);
  p = put_byte(p, address >> 8);
  p = put_byte(p, address);
  *p++ = '0';
  *p++ = '0';
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  for (unsigned k = 0; k < count; ++k) {
    const unsigned byte = slots[k] & 0xFFu;
    p = put_byte(p, byte);
    sum += byte;
  }
  p = put_byte(p, (0x100 - (sum & 0xFF)) & 0xFF);
  *p++ = '\n';
  *p = '\0';
  return static_cast<std::size_t>(p - buffer);
}

int write_hex_file(const char *path, std::uint16_t image_end) {
  file_replacement out;
  if (!begin_file_replacement(out, path)) {
    print_error("Error: can not open output file %s\n", path);
    return 1;
  }
  char record[LINE_BUFFER];
  int lines = 0;
  unsigned start = 0;
  unsigned length = 0;
  // Emits the run of length bytes from start as the next record line.
  auto emit = [&]() {
    const std::size_t n = format_data_record(record, length, start, image + start);
    ++lines;
    length = 0;
    if (write_text(out, record, n)) return true;
    print_error("Error: can not write line %d to output file %s\n", lines, path);
    return false;
  };
  // The last slot is always empty, so it ends the last run.
  for (unsigned a = 0; a <= image_end; ++a) {
    if (length == 0) start = a;
    if (image[a] >= SLOT_PRESENT) {
      if (++length == 16 && !emit()) return 1;
    } else if (length > 0 && !emit()) {
      return 1;
    }
  }
  static constexpr char EOF_RECORD[] = ":00000001FF\n";
  ++lines;
  if (!write_text(out, EOF_RECORD, sizeof EOF_RECORD - 1) || !commit_file_replacement(out)) {
    print_error("Error: can not write line %d to output file %s\n", lines, path);
    return 1;
  }
  return 0;
}
