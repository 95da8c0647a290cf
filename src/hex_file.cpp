// Intel HEX, 16-bit subset: data records and the end-of-file record.
//
// Reading takes two passes over the file. The scan pass only finds
// image_end, so that the driver can allocate the image once at its final
// size; the load pass checks every record and stores its bytes. Writing
// regenerates the whole file from the image in one normal form.
//
// Most lines are plain records, which hex_fast.cpp decodes and stores 16
// bytes at a time; every other line is read here field by field, and every
// message comes from here.
#include "hex_file.h"

#include <algorithm>
#include <cstring>

#include "hex_digits.h"
#include "hex_fast.h"
#include "sp_reorder.h"
#include "text_stream.h"

namespace {

// fgets-style limit: at most 254 characters of a line, its line feed
// included, in a 256-byte buffer.
constexpr std::size_t LINE_BUFFER = 256;
constexpr std::size_t LINE_LIMIT = 254;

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
  for (; i < n && digit_value(p[i]) >= 0; ++i) value = value * 16 + digit_value(p[i]);
  return negative ? -value : value;
}

// True when the characters from begin to end are all white space, as
// isspace() sees it: the rest of a record line after its checksum. A NUL
// is no white space.
bool only_white_space(const char *begin, const char *end) {
  return std::all_of(begin, end, is_c_space);
}

// The rest of the line from position pos on; empty past its end.
std::string_view field_at(std::string_view line, std::size_t pos) {
  return pos < line.size() ? line.substr(pos) : std::string_view();
}

}  // namespace

int read_hex_field(std::string_view text, int width, std::uint8_t &checksum) {
  const auto n = static_cast<std::size_t>(width);
  const long value = convert_like_strtol(text.data(), text.size() < n ? text.size() : n);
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

namespace {

// The line's text ends at its first NUL, as it does for the string
// functions; nothing after that is looked at.
std::string_view line_text(const char *line, std::size_t length) {
  return std::string_view(line, strnlen(line, length));
}

// Reads the byte count, the address and the record type from the line's
// text.
record_header read_header(std::string_view text) {
  record_header header;
  header.count = read_hex_field(field_at(text, 1), 2, header.checksum) & 0xFFu;
  header.address = read_hex_field(field_at(text, 3), 4, header.checksum) & 0xFFFFu;
  header.type = read_hex_field(field_at(text, 7), 2, header.checksum) & 0xFFu;
  return header;
}

// Checks and stores the data bytes of one data record and reads its
// checksum field, field by field. Returns 0, or 1 after reporting the
// failure.
int store_data(std::string_view text, record_header &header, const char *path,
               long long line_number) {
  const unsigned count = header.count;
  std::size_t length = text.size();
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length < 11 + 2 * count) {
    print_error("Error: record too short for its byte count in line %lld in input file %s\n",
                line_number, path);
    return 1;
  }
  for (unsigned k = 0; k < count; ++k) {
    const unsigned byte = read_hex_field(text.substr(9 + 2 * k), 2, header.checksum) & 0xFFu;
    const unsigned a = header.address + k;
    if (image[a] >= SLOT_PRESENT) {
      print_error("Error: double entry at address 0x%04X, line %lld in input file %s\n", a,
                  line_number, path);
      return 1;
    }
    image[a] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  read_hex_field(text.substr(9 + 2 * count), 2, header.checksum);
  return 0;
}

}  // namespace

int read_hex_file(const char *path, bool load, std::uint16_t image_end, file_identity &input) {
  text_input in;
  file_identity opened;
  if (!open_text_input(in, path, opened)) {
    print_error("Error: can not open input file %s\n", path);
    return 1;
  }
  if (!load) {
    input = opened;
  } else if (!same_file(opened, input)) {
    print_error("Error: input file %s changed while it was read\n", path);
    return 1;
  }
  // 64 bits: a file can hold more lines than an int counts.
  long long line_number = 0;
  unsigned highest_end = 0;  // the largest address + byte count so far
  char line[LINE_BUFFER] = {};
  while (!in.eof) {
    ++line_number;
    // The characters read, which may hold NULs: the line's text ends at
    // the first of them, but the fast paths see the whole line buffer.
    const std::size_t length = read_text_line(in, line, LINE_LIMIT + 1);
    if (length == 0) {
      print_error("Error: can not read line %lld from input file %s\n", line_number, path);
      return 1;
    }
    record_header header;
    const bool plain = read_plain_header(line, length, header);
    if (!plain) header = read_header(line_text(line, length));
    const unsigned count = header.count;
    const unsigned address = header.address;

    if (count == 0 && is_eof_record(line)) break;

    // A line the buffer cannot hold would have its rest read as one more
    // record.
    if (length == LINE_LIMIT && line[length - 1] != '\n' && text_input_has_more(in)) {
      print_error("Error: line %lld longer than 254 characters in input file %s\n",
                  line_number, path);
      return 1;
    }
    // image_end is 16 bits wide, so the last address that can hold data
    // is 0xFFFE.
    if (address + count > 0xFFFF) {
      print_error("Error: data beyond address 0xFFFE in line %lld in input file %s\n",
                  line_number, path);
      return 1;
    }
    if (load && address + count > image_end) {
      print_error("Error: input file %s changed while it was read, line %lld\n", path,
                  line_number);
      return 1;
    }
    if (address + count > highest_end) highest_end = address + count;
    if (!load) continue;

    if (header.type != 0) {
      print_error("Error: unsupported record type %d in line %lld in input file %s\n",
                  static_cast<int>(header.type), line_number, path);
      return 1;
    }
    const bool stored = plain && store_plain_data(line, length, header, image + address);
    if (!stored && store_data(line_text(line, length), header, path, line_number) != 0)
      return 1;
    if (header.checksum != 0) {
      print_error("Error: wrong checksum %u in line %lld in input file %s\n",
                  static_cast<unsigned>(header.checksum), line_number, path);
      return 1;
    }
    // A shifted line (a byte-order mark, leading blanks) can pass every
    // test above as an empty record, and a second record on the same line
    // (a lost line break, or CR alone as the line end) would be dropped.
    if (line[0] != ':') {
      print_error("Error: line %lld does not begin with ':' in input file %s\n", line_number,
                  path);
      return 1;
    }
    if (!only_white_space(line + 11 + 2 * count, line + length)) {
      print_error("Error: text after the checksum in line %lld in input file %s\n",
                  line_number, path);
      return 1;
    }
  }
  return load ? 0 : -static_cast<int>(highest_end);
}

std::size_t format_data_record(char *buffer, unsigned count, unsigned address,
                               const std::uint16_t *slots) {
  char *p = buffer;
  *p++ = ':';
  p = put_hex_byte(p, count);
  p = put_hex_byte(p, address >> 8);
  p = put_hex_byte(p, address);
  *p++ = '0';
  *p++ = '0';
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  unsigned k = 0;
  for (; k + 16 <= count; k += 16, p += 32) sum += encode_hex_block(slots + k, p);
  for (; k < count; ++k) {
    const unsigned byte = slots[k] & 0xFFu;
    p = put_hex_byte(p, byte);
    sum += byte;
  }
  p = put_hex_byte(p, (0x100 - (sum & 0xFF)) & 0xFF);
  *p++ = '\n';
  *p = '\0';
  return static_cast<std::size_t>(p - buffer);
}

namespace {

// The number of present slots from run on, at most 16 and at most room. A
// full record's worth is tested at once: slots are 0 or at least
// SLOT_PRESENT, so the AND of 16 of them keeps that bit only when all are
// present.
unsigned run_length(const std::uint16_t *run, unsigned room) {
  const unsigned limit = room < 16 ? room : 16;
  if (limit == 16) {
    unsigned all = SLOT_PRESENT;
    for (unsigned k = 0; k < 16; ++k) all &= run[k];
    if (all != 0) return 16;
  }
  unsigned n = 0;
  while (n < limit && run[n] >= SLOT_PRESENT) ++n;
  return n;
}

bool is_present(std::uint16_t slot) { return slot >= SLOT_PRESENT; }

}  // namespace

int write_hex_file(const char *path, std::uint16_t image_end, const file_identity *input) {
  file_replacement file;
  if (!begin_file_replacement(file, path, input)) {
    print_error("Error: can not open output file %s\n", path);
    return 1;
  }
  text_output out(file);
  char record[LINE_BUFFER];
  int lines = 0;
  // Records hold the runs of present bytes, cut into 16 bytes counted from
  // each run's start. The last slot is always empty, so it ends the last
  // run.
  unsigned a = 0;
  while (a < image_end) {
    if (image[a] < SLOT_PRESENT) {
      a = static_cast<unsigned>(std::find_if(image + a, image + image_end, is_present) - image);
      continue;
    }
    const unsigned length = run_length(image + a, image_end - a);
    // The record is one line; write_line adds its line end.
    const std::size_t n = format_data_record(record, length, a, image + a);
    ++lines;
    if (!write_line(out, record, n - 1)) {
      print_error("Error: can not write line %d to output file %s\n", lines, path);
      return 1;
    }
    a += length;
  }
  static constexpr char EOF_RECORD[] = ":00000001FF";
  ++lines;
  if (!write_line(out, EOF_RECORD, sizeof EOF_RECORD - 1) || !flush_text_output(out) ||
      !commit_file_replacement(file)) {
    if (file.changed)
      print_error("Error: input file %s changed while it was read\n", path);
    else
      print_error("Error: can not write line %d to output file %s\n", lines, path);
    return 1;
  }
  return 0;
}
