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
#include "sse2.h"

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

// The two upper-case digits of every byte value, so that a byte is written
// with one two-character copy.
constexpr std::array<char, 512> make_pair_table() {
  constexpr char upper[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = upper[b >> 4];
    t[2 * b + 1] = upper[b & 0xF];
  }
  return t;
}
constexpr auto UPPER_PAIRS = make_pair_table();

int digit(char c) { return DIGIT[static_cast<unsigned char>(c)]; }

// The byte written as the two hexadecimal digits at p, or a negative value
// when either of them is no digit.
int plain_pair(const char *p) { return digit(p[0]) * 16 | digit(p[1]); }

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
  std::memcpy(p, &UPPER_PAIRS[2 * (byte & 0xFF)], 2);
  return p + 2;
}

#if SP_REORDER_SSE2
// The digit values (0-15) of 16 characters; valid gets 0xFF for each
// character that is a digit and 0 for every other. The unsigned range tests
// are signed compares after moving the range's start to -128.
__m128i digit_values(__m128i chars, __m128i &valid) {
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(chars, _mm_set1_epi8(0x80 - '0')), _mm_set1_epi8(-128 + 10));
  // Setting bit 5 maps 'A'-'F' onto 'a'-'f', and nothing else onto them.
  const __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(0x80 - 'a')), _mm_set1_epi8(-128 + 6));
  valid = _mm_or_si128(digit, letter);
  // A digit's value is its low four bits, a letter's its low four bits + 9.
  return _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                      _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// The bytes of 8 digit pairs, one per 16-bit lane: the first digit of a
// pair, the high nibble, lies in the low byte of its lane.
__m128i pair_bytes(__m128i values) {
  const __m128i high_nibbles = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00FF)), 4);
  return _mm_or_si128(high_nibbles, _mm_srli_epi16(values, 8));
}

// The upper-case digits of the bytes in the low halves of 8 lanes.
__m128i upper_digits(__m128i lanes) {
  const __m128i bytes = _mm_and_si128(lanes, _mm_set1_epi16(0x00FF));
  const __m128i low_nibbles = _mm_and_si128(bytes, _mm_set1_epi16(0x0F));
  const __m128i nibbles = _mm_or_si128(_mm_srli_epi16(bytes, 4), _mm_slli_epi16(low_nibbles, 8));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)),
                                        _mm_set1_epi8('A' - '9' - 1));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// The sum of the 16 bytes of each of two vectors.
unsigned sum_of_bytes(__m128i first, __m128i second) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i sums = _mm_add_epi64(_mm_sad_epu8(first, zero), _mm_sad_epu8(second, zero));
  return static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
         static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

}  // namespace

// What store_hex_block does, one byte at a time. The bytes go to a local
// copy first, so that the slots stay as they were when a character is no
// digit.
int store_hex_block_portable(const char *text, std::uint16_t *slots) {
  unsigned held = 0;
  for (int k = 0; k < 16; ++k) held |= slots[k];
  if (held != 0) return -1;
  std::uint16_t block[16];
  int not_digits = 0;
  int sum = 0;
  for (int k = 0; k < 16; ++k, text += 2) {
    const int byte = plain_pair(text);
    not_digits |= byte;
    sum += byte;
    block[k] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  if (not_digits < 0) return -1;
  std::memcpy(slots, block, sizeof block);
  return sum;
}

unsigned encode_hex_block_portable(const std::uint16_t *slots, char *text) {
  unsigned sum = 0;
  for (int k = 0; k < 16; ++k) {
    const unsigned byte = slots[k] & 0xFFu;
    text = put_byte(text, byte);
    sum += byte;
  }
  return sum;
}

#if SP_REORDER_SSE2

int store_hex_block(const char *text, std::uint16_t *slots) {
  __m128i valid_first, valid_second;
  const __m128i first =
      digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text)), valid_first);
  const __m128i second =
      digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + 16)), valid_second);
  const __m128i held = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(slots)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + 8)));
  const __m128i empty = _mm_cmpeq_epi16(held, _mm_setzero_si128());
  const __m128i usable = _mm_and_si128(_mm_and_si128(valid_first, valid_second), empty);
  if (_mm_movemask_epi8(usable) != 0xFFFF) return -1;
  const __m128i bytes_first = pair_bytes(first);
  const __m128i bytes_second = pair_bytes(second);
  const __m128i present = _mm_set1_epi16(SLOT_PRESENT);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(slots), _mm_add_epi16(bytes_first, present));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(slots + 8), _mm_add_epi16(bytes_second, present));
  return static_cast<int>(sum_of_bytes(bytes_first, bytes_second));
}

unsigned encode_hex_block(const std::uint16_t *slots, char *text) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(text), upper_digits(first));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(text + 16), upper_digits(second));
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  return sum_of_bytes(_mm_and_si128(first, low_bytes), _mm_and_si128(second, low_bytes));
}

#else

int store_hex_block(const char *text, std::uint16_t *slots) {
  return store_hex_block_portable(text, slots);
}

unsigned encode_hex_block(const std::uint16_t *slots, char *text) {
  return encode_hex_block_portable(slots, text);
}

#endif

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

namespace {

// The first three fields of a record line and the checksum over them.
struct record_header {
  unsigned count = 0;
  unsigned address = 0;
  unsigned type = 0;
  std::uint8_t checksum = 0;
};

// The usual line, whose first three fields are plain digits, is decoded
// without the general field conversion and without measuring the line's
// text. A NUL at the start would make the text empty and every field 0, so
// such a line takes the general way too. Returns false, changing nothing,
// when the line is not of that kind. line is a whole line buffer.
bool read_plain_header(const char *line, std::size_t raw, record_header &header) {
  if (raw < 9 || line[0] == '\0') return false;
#if SP_REORDER_SSE2
  // The 16 bytes from the line's start lie in its buffer; those past the
  // header are not looked at.
  __m128i valid;
  const __m128i values = digit_values(
      _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(line)), 1), valid);
  if ((_mm_movemask_epi8(valid) & 0xFF) != 0xFF) return false;
  const __m128i fields = pair_bytes(values);  // count, address high, address low, type
  const auto first_two = static_cast<unsigned>(_mm_cvtsi128_si32(fields));
  const auto last_two = static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(fields, 4)));
  const unsigned count = first_two & 0xFF;
  const unsigned address_high = first_two >> 16;
  const unsigned address_low = last_two & 0xFF;
  const unsigned type = last_two >> 16;
#else
  const int count = plain_pair(line + 1);
  const int address_high = plain_pair(line + 3);
  const int address_low = plain_pair(line + 5);
  const int type = plain_pair(line + 7);
  if ((count | address_high | address_low | type) < 0) return false;
#endif
  header.count = static_cast<unsigned>(count);
  header.address = static_cast<unsigned>(address_high << 8 | address_low);
  header.type = static_cast<unsigned>(type);
  header.checksum = static_cast<std::uint8_t>(count + address_high + address_low + type);
  return true;
}

// Reads the first three fields the general way, from the line's text.
void read_general_header(std::string_view text, record_header &header) {
  std::uint8_t checksum = 0;
  header.count = read_hex_field(field_at(text, 1), 2, checksum) & 0xFFu;
  header.address = read_hex_field(field_at(text, 3), 4, checksum) & 0xFFFFu;
  header.type = read_hex_field(field_at(text, 7), 2, checksum) & 0xFFu;
  header.checksum = checksum;
}

// The line's text ends at its first NUL, as it does for the string
// functions; nothing after that is looked at.
std::string_view line_text(const char *line, std::size_t raw) {
  return std::string_view(line, strnlen(line, raw));
}

// True when any of the count slots holds a byte. Slots are 0 or at least
// SLOT_PRESENT, so four of them are tested at once as one 64-bit word.
bool any_slot_held(const std::uint16_t *slots, unsigned count) {
  std::uint64_t held = 0;
  unsigned k = 0;
  for (; k + 4 <= count; k += 4) {
    std::uint64_t word;
    std::memcpy(&word, slots + k, sizeof word);
    held |= word;
  }
  for (; k < count; ++k) held |= slots[k];
  return held != 0;
}

// Stores the data bytes of a data record whose header was plain, when all
// of them and the checksum are plain digits within the line and none of
// their addresses holds a byte yet, and adds them to the header's
// checksum: this gives what the general way gives for such a record.
// Returns false, with the image as it was, for any other record, which the
// general way then reads and reports on.
bool store_plain_data(const char *line, std::size_t raw, record_header &header) {
  const unsigned count = header.count;
  if (raw < 11 + 2 * static_cast<std::size_t>(count)) return false;
  std::uint16_t *const slots = image + header.address;
  const char *field = line + 9;
  unsigned sum = header.checksum;
  unsigned k = 0;
  // Whatever has been stored is taken back when the record turns out not
  // to be plain; its slots were empty before.
  const auto give_up = [slots](unsigned stored) {
    std::memset(slots, 0, stored * sizeof *slots);
    return false;
  };
  for (; k + 16 <= count; k += 16, field += 32) {
    const int block_sum = store_hex_block(field, slots + k);
    if (block_sum < 0) return give_up(k);
    sum += static_cast<unsigned>(block_sum);
  }
  if (any_slot_held(slots + k, count - k)) return give_up(k);
  int not_digits = 0;
  for (; k < count; ++k, field += 2) {
    const int byte = plain_pair(field);
    not_digits |= byte;
    sum += static_cast<unsigned>(byte);
    slots[k] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  const int checksum = plain_pair(field);
  if ((not_digits | checksum) < 0) return give_up(count);
  header.checksum = static_cast<std::uint8_t>(sum + static_cast<unsigned>(checksum));
  return true;
}

// The load pass's checks and stores for the data bytes of one data record,
// read the general way. Returns 0, or 1 after reporting the failure.
int store_general_data(std::string_view text, record_header &header, const char *path,
                       int line_number) {
  const unsigned count = header.count;
  std::size_t length = text.size();
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length < 11 + 2 * count) {
    print_error("Error: record too short for its byte count in line %d in input file %s\n",
                line_number, path);
    return 1;
  }
  for (unsigned k = 0; k < count; ++k) {
    const unsigned byte = read_hex_field(text.substr(9 + 2 * k), 2, header.checksum) & 0xFFu;
    const unsigned a = header.address + k;
    if (image[a] >= SLOT_PRESENT) {
      print_error("Error: double entry at address 0x%04X, line %d in input file %s\n", a,
                  line_number, path);
      return 1;
    }
    image[a] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  read_hex_field(text.substr(9 + 2 * count), 2, header.checksum);
  return 0;
}

}  // namespace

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
    record_header header;
    const bool plain = read_plain_header(line, raw, header);
    if (!plain) read_general_header(line_text(line, raw), header);
    const unsigned count = header.count;
    const unsigned address = header.address;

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

    if (header.type != 0) {
      print_error("Error: unsupported record type %d in line %d in input file %s\n",
                  static_cast<int>(header.type), line_number, path);
      return 1;
    }
    if (!(plain && store_plain_data(line, raw, header)) &&
        store_general_data(line_text(line, raw), header, path, line_number) != 0)
      return 1;
    if (header.checksum != 0) {
      print_error("Error: wrong checksum %u in line %d in input file %s\n",
                  static_cast<unsigned>(header.checksum), line_number, path);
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
  unsigned k = 0;
  for (; k + 16 <= count; k += 16, p += 32) sum += encode_hex_block(slots + k, p);
  for (; k < count; ++k) {
    const unsigned byte = slots[k] & 0xFFu;
    p = put_byte(p, byte);
    sum += byte;
  }
  p = put_byte(p, (0x100 - (sum & 0xFF)) & 0xFF);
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

// The first present slot from a on, or end. Empty slots are 0, so four of
// them are passed over at once as one 64-bit word.
unsigned next_present(const std::uint16_t *slots, unsigned a, unsigned end) {
  for (; a + 4 <= end; a += 4) {
    std::uint64_t word;
    std::memcpy(&word, slots + a, sizeof word);
    if (word != 0) break;
  }
  while (a < end && slots[a] < SLOT_PRESENT) ++a;
  return a;
}

}  // namespace

int write_hex_file(const char *path, std::uint16_t image_end) {
  file_replacement out;
  if (!begin_file_replacement(out, path)) {
    print_error("Error: can not open output file %s\n", path);
    return 1;
  }
  char record[LINE_BUFFER];
  int lines = 0;
  // Records hold the runs of present bytes, cut into 16 bytes counted from
  // each run's start. The last slot is always empty, so it ends the last
  // run.
  const std::uint16_t *const slots = image;
  unsigned a = 0;
  while (a < image_end) {
    if (slots[a] < SLOT_PRESENT) {
      a = next_present(slots, a, image_end);
      continue;
    }
    const unsigned length = run_length(slots + a, image_end - a);
    // The record is one line; write_line adds its line end.
    const std::size_t n = format_data_record(record, length, a, slots + a);
    ++lines;
    if (!write_line(out, record, n - 1)) {
      print_error("Error: can not write line %d to output file %s\n", lines, path);
      return 1;
    }
    a += length;
  }
  static constexpr char EOF_RECORD[] = ":00000001FF";
  ++lines;
  if (!write_line(out, EOF_RECORD, sizeof EOF_RECORD - 1) || !commit_file_replacement(out)) {
    print_error("Error: can not write line %d to output file %s\n", lines, path);
    return 1;
  }
  return 0;
}
