// Intel HEX: the 16-bit subset of data records and the end-of-file record,
// and with --extended the extended and start address records too.
//
// Reading takes two passes over the file. The scan pass only finds
// image_end (with --extended: the 64 KB windows the data lands in and the
// range of each), so that the driver can allocate the image once at its
// final size; the load pass checks every record and stores its bytes.
// Writing regenerates the whole file from the image in one normal form.
//
// Most lines are plain records, which hex_fast.cpp decodes and stores 16
// bytes at a time; every other line is read here field by field, and every
// message comes from here.
#include "hex_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <numeric>

#include "hex_digits.h"
#include "hex_fast.h"
#include "sp_reorder.h"
#include "text_stream.h"

// The 16-bit entry points take the whole record loop and the writer, with
// the fast paths, inline, as they did before the windowed layout shared
// them, so that sharing them costs the 16-bit mode nothing (see
// docs/performance.md).
#if defined(__GNUC__)
#define SP_REORDER_FLATTEN __attribute__((flatten))
#else
#define SP_REORDER_FLATTEN
#endif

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
  // Hexadecimal digits may be of either case.
  return std::strncmp(line, ":00000001", 9) == 0 && (line[9] == 'F' || line[9] == 'f') &&
         (line[10] == 'F' || line[10] == 'f');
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

// Where the bytes of one record go: count consecutive slots from slots on.
// address is the first byte's, for the messages.
struct record_slots {
  std::uint16_t *slots = nullptr;
  std::uint32_t address = 0;
};

// Checks and stores the data bytes of one record and reads its checksum
// field, field by field. Returns 0, or 1 after reporting the failure.
int store_data(std::string_view text, record_header &header, const record_slots &slots,
               const char *path, long long line_number) {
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
    std::uint16_t &slot = slots.slots[k];
    if (slot >= SLOT_PRESENT) {
      print_error("Error: double entry at address 0x%04X, line %lld in input file %s\n",
                  static_cast<unsigned>(slots.address + k), line_number, path);
      return 1;
    }
    slot = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  read_hex_field(text.substr(9 + 2 * count), 2, header.checksum);
  return 0;
}

// The record loop below is the same for both modes; what differs is held
// in a layout, which says which addresses and record types the mode takes,
// where each record's bytes go and what the other records mean:
//
//   in_range(header)      the address range check; false after a message
//   note(header, text)    the scan pass's account of one record
//   reads(type)           the record types the mode reads
//   place(header, slots)  where the record's bytes go; false after a message
//   take(header, slots)   what a record that passed every check means;
//                         false after a message
//   scan_result()         what the scan pass returns

// The 16-bit image: data records only, each byte at its record's address.
struct flat_layout {
  const char *path;
  bool load;
  std::uint16_t image_end;  // in the load pass, what the scan pass found
  long long line_number = 0;
  unsigned highest_end = 0;  // the largest address + byte count so far

  bool in_range(const record_header &header) const {
    const unsigned end = header.address + header.count;
    // image_end is 16 bits wide, so the last address that can hold data
    // is 0xFFFE.
    if (end > 0xFFFF) {
      print_error("Error: data beyond address 0xFFFE in line %lld in input file %s\n",
                  line_number, path);
      return false;
    }
    if (load && end > image_end) {
      print_error("Error: input file %s changed while it was read, line %lld\n", path,
                  line_number);
      return false;
    }
    return true;
  }
  void note(const record_header &header, std::string_view) {
    highest_end = std::max(highest_end, header.address + header.count);
  }
  static bool reads(unsigned type) { return type == 0; }
  bool place(const record_header &header, record_slots &slots) const {
    slots = {image + header.address, header.address};
    return true;
  }
  static bool take(const record_header &, const record_slots &) { return true; }
  int scan_result() const { return -static_cast<int>(highest_end); }
};

// The record types of --extended.
constexpr unsigned DATA = 0x00;
constexpr unsigned SEGMENT_BASE = 0x02;
constexpr unsigned LINEAR_BASE = 0x04;
constexpr unsigned LINEAR_START = 0x05;

// Types 02-05: the two base records and the two start records (03, a
// segment start address, and 05, a linear one).
bool is_address_record(unsigned type) { return type >= SEGMENT_BASE && type <= LINEAR_START; }

// The byte count an address record has: two bytes of a base, four of a
// start address.
unsigned address_record_count(unsigned type) {
  return type == SEGMENT_BASE || type == LINEAR_BASE ? 2 : 4;
}

// The address a base record's value stands for.
std::uint32_t base_of(unsigned type, unsigned value) {
  return type == SEGMENT_BASE ? value * 16 : value << 16;
}

// The byte of the two characters at pos in the line's text, as
// read_hex_field reads it; two digits, the rule, are read at once.
unsigned byte_at(std::string_view text, std::size_t pos) {
  if (pos + 2 <= text.size()) {
    const int byte = digit_pair_value(text.data() + pos);
    if (byte >= 0) return static_cast<unsigned>(byte);
  }
  std::uint8_t ignored = 0;
  return read_hex_field(field_at(text, pos), 2, ignored) & 0xFFu;
}

// A span of records that follow each other in the file, each close to the
// ones before it (see windowed_layout::widen_span): the addresses first to
// last, and its number in the order of the file.
struct record_span {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t number;
};

// From this many spans on, they are sorted by a radix sort.
constexpr std::size_t RADIX_SORTED = 1024;

// Sorts spans by their first addresses. Many are sorted 11 bits of the
// address at a time, which costs each span a few instructions in each of
// three rounds, where a sort by comparisons costs it some for each halving
// of their number.
void sort_by_first(std::vector<record_span> &spans) {
  if (spans.size() < RADIX_SORTED) {
    std::sort(spans.begin(), spans.end(),
              [](const record_span &a, const record_span &b) { return a.first < b.first; });
    return;
  }
  constexpr unsigned DIGIT_BITS = 11;
  constexpr std::uint32_t DIGIT_MASK = (1u << DIGIT_BITS) - 1;
  std::vector<record_span> sorted(spans.size());
  for (unsigned shift = 0; shift < 32; shift += DIGIT_BITS) {
    // Where the spans of each digit go, in the order they come.
    std::array<std::size_t, DIGIT_MASK + 2> place{};
    for (const record_span &span : spans) ++place[((span.first >> shift) & DIGIT_MASK) + 1];
    std::partial_sum(place.begin(), place.end(), place.begin());
    for (const record_span &span : spans) sorted[place[(span.first >> shift) & DIGIT_MASK]++] = span;
    spans.swap(sorted);
  }
}

// Lays the spans of the scan pass out as image.stretches in ascending
// order, those less than STRETCH_GAP empty addresses apart joined, and
// notes the order in which the file's records go through the stretches.
// Records in ascending order, the rule, leave the spans sorted already.
void lay_out_stretches(std::vector<record_span> &spans, windowed_image &image) {
  if (!std::is_sorted(spans.begin(), spans.end(), [](const record_span &a, const record_span &b) {
        return a.first < b.first;
      }))
    sort_by_first(spans);
  std::vector<image_stretch> &stretches = image.stretches;
  stretches.reserve(spans.size());
  // The stretch of each span, by the span's number.
  std::vector<std::uint32_t> stretch_of(spans.size());
  for (const record_span &span : spans) {
    if (!stretches.empty() && span.first <= std::uint64_t{stretches.back().last} + STRETCH_GAP + 1)
      stretches.back().last = std::max(stretches.back().last, span.last);
    else
      stretches.push_back({span.first, span.last, nullptr});
    stretch_of[span.number] = static_cast<std::uint32_t>(stretches.size() - 1);
  }
  for (const std::uint32_t stretch : stretch_of)
    if (image.stretch_order.empty() || image.stretch_order.back() != stretch)
      image.stretch_order.push_back(stretch);
}

// --extended: every record type 00-05 and the 32-bit address space, each
// data byte at base + address in the stretches of image.
struct windowed_layout {
  windowed_layout(const char *path, windowed_image &image) : path(path), image(image) {}

  const char *path;
  windowed_image &image;
  long long line_number = 0;
  std::uint32_t base = 0;  // set by the last type 02 or 04 record
  // Scan pass: the span the last data record joined, spans the number of
  // those begun, ended those that have ended.
  record_span span = NO_SPAN;
  std::uint32_t spans = 0;
  std::vector<record_span> ended;
  // Load pass: the stretch the last data record lay in, and the place of
  // the next one in image.stretch_order. The records go through the
  // stretches in the order the scan pass found, so a record that does not
  // lie in the stretch of the one before lies in the next of that order.
  const image_stretch *stretch = nullptr;
  std::size_t next_stretch = 0;
  // The bytes of an address record go here, so that they are read and
  // checked as every record's are.
  std::uint16_t scratch[4] = {};

  bool in_range(const record_header &header) const {
    // Data records, the usual ones, take the first test only.
    if (header.type != DATA && is_address_record(header.type)) {
      if (header.count != address_record_count(header.type)) {
        print_error("Error: wrong byte count %u for record type %u in line %lld in input file %s\n",
                    header.count, header.type, line_number, path);
        return false;
      }
      if (header.address != 0) {
        print_error(
            "Error: wrong address field 0x%04X for record type %u in line %lld in input file %s\n",
            header.address, header.type, line_number, path);
        return false;
      }
      return true;
    }
    if (header.address + header.count > WINDOW_SLOTS) {
      print_error("Error: data beyond the end of its 64 KB window in line %lld in input file %s\n",
                  line_number, path);
      return false;
    }
    return true;
  }

  // The span before the first one begins: the tests of widen_span below
  // find no record close to it before the last.
  static constexpr record_span NO_SPAN = {0xFFFFFFFF, 0xFFFFFFFF, 0};

  // Widens span by the addresses first to last where they lie close to it.
  // Returns false, changing nothing, where they do not, or where no span
  // has begun.
  bool widen_span(std::uint32_t first, std::uint32_t last) {
    const std::uint64_t after = std::uint64_t{span.last} + 1;
    if (first > after + STRETCH_GAP) return false;
    // Most records follow the one before, right after it or a little
    // further on.
    if (first >= after) {
      span.last = last;
      return true;
    }
    if (std::uint64_t{last} + STRETCH_GAP + 1 < span.first || spans == 0) return false;
    span.first = std::min(span.first, first);
    span.last = std::max(span.last, last);
    return true;
  }

  // Notes the span that has ended, if any, and begins a new one with the
  // addresses first to last.
  void begin_span(std::uint32_t first, std::uint32_t last) {
    if (spans > 0) ended.push_back(span);
    span = {first, last, spans++};
  }

  // The scan pass follows the bases, so that it finds the stretches the
  // data lands in. A base record cut short reads as what its fields give;
  // the load pass then refuses it before anything after it is stored.
  void note(const record_header &header, std::string_view text) {
    if (header.type == DATA && header.count > 0) {
      // in_range keeps address + count within 64 KB, so the last byte lies
      // below 4 GB even after a linear base, and a segment base, below
      // 1 MB, can only move it into the next window.
      const std::uint32_t first = base + header.address;
      const std::uint32_t last = first + header.count - 1;
      if (!widen_span(first, last)) begin_span(first, last);
      image.claimed = true;
    } else if (is_address_record(header.type)) {
      image.claimed = true;
      if (header.type == SEGMENT_BASE || header.type == LINEAR_BASE)
        base = base_of(header.type, byte_at(text, 9) << 8 | byte_at(text, 11));
    } else if (std::uint64_t{base} + header.address + header.count > 0) {
      image.claimed = true;  // as a record of any type does in the 16-bit image
    }
  }

  static bool reads(unsigned type) { return type == DATA || is_address_record(type); }

  bool place(const record_header &header, record_slots &slots) {
    if (header.type != DATA || header.count == 0) {
      std::fill(std::begin(scratch), std::end(scratch), 0);
      slots = {scratch, 0};
      return true;
    }
    const std::uint32_t first = base + header.address;
    const std::uint32_t last = first + header.count - 1;
    if (stretch == nullptr || first < stretch->first || last > stretch->last) {
      const std::vector<std::uint32_t> &order = image.stretch_order;
      stretch = next_stretch < order.size() ? &image.stretches[order[next_stretch++]] : nullptr;
      // The scan pass found the stretch of every record, unless the file
      // is another one now.
      if (stretch == nullptr || first < stretch->first || last > stretch->last) {
        print_error("Error: input file %s changed while it was read, line %lld\n", path,
                    line_number);
        return false;
      }
    }
    slots = {stretch->slots + (first - stretch->first), first};
    return true;
  }

  bool take(const record_header &header, const record_slots &slots) {
    if (header.type == DATA) return true;
    std::uint8_t bytes[4];
    for (unsigned k = 0; k < header.count; ++k) bytes[k] = slots.slots[k] & 0xFFu;
    if (header.type == SEGMENT_BASE || header.type == LINEAR_BASE) {
      base = base_of(header.type, bytes[0] << 8 | bytes[1]);
      if (header.type == LINEAR_BASE) image.records.linear_bases = true;
      return true;
    }
    address_records &records = image.records;
    if (records.start_type == 0) {
      records.start_type = header.type;
      std::copy(bytes, bytes + 4, records.start);
      records.start_line = line_number;
      return true;
    }
    if (records.start_type != header.type || !std::equal(bytes, bytes + 4, records.start)) {
      print_error(
          "Error: start address in line %lld differs from the one in line %lld in input file %s\n",
          line_number, records.start_line, path);
      return false;
    }
    return true;
  }

  int scan_result() {
    if (spans > 0) ended.push_back(span);
    lay_out_stretches(ended, image);
    return 0;
  }
};

// Opens the file at path on disk for a pass: the scan pass sets input to
// its identity, the load pass checks that path still names that file.
// Returns false after reporting a failure.
bool open_for_pass(disk_interface &disk, text_input &in, const char *path, bool load,
                   file_identity &input) {
  file_identity opened;
  if (!open_text_input(disk, in, path, opened)) {
    print_error("Error: can not open input file %s\n", path);
    return false;
  }
  if (!load) {
    input = opened;
  } else if (!same_file(opened, input)) {
    print_error("Error: input file %s changed while it was read\n", path);
    return false;
  }
  return true;
}

// Both passes over the file, for either layout. Returns 1 on failure, after
// reporting it; otherwise 0 from the load pass and layout.scan_result() from
// the scan pass.
template <typename Layout>
int read_records(disk_interface &disk, const char *path, bool load, file_identity &input,
                 Layout &layout) {
  text_input in;
  if (!open_for_pass(disk, in, path, load, input)) return 1;
  // 64 bits: a file can hold more lines than an int counts.
  long long &line_number = layout.line_number;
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

    if (count == 0 && is_eof_record(line)) break;

    // A line the buffer cannot hold would have its rest read as one more
    // record.
    if (length == LINE_LIMIT && line[length - 1] != '\n' && text_input_has_more(in)) {
      print_error("Error: line %lld longer than 254 characters in input file %s\n",
                  line_number, path);
      return 1;
    }
    if (!layout.in_range(header)) return 1;
    if (!load) {
      layout.note(header, line_text(line, length));
      continue;
    }

    if (!layout.reads(header.type)) {
      print_error("Error: unsupported record type %d in line %lld in input file %s\n",
                  static_cast<int>(header.type), line_number, path);
      // Only the 16-bit mode refuses these.
      if (is_address_record(header.type))
        print_error("Use --extended for records of type 2 to 5 (extended and start addresses).\n");
      return 1;
    }
    record_slots slots;
    if (!layout.place(header, slots)) return 1;
    const bool stored = plain && store_plain_data(line, length, header, slots.slots);
    if (!stored && store_data(line_text(line, length), header, slots, path, line_number) != 0)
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
    if (!layout.take(header, slots)) return 1;
  }
  // The bytes read must all be the file the scan pass opened, as it was
  // then: a file rewritten in place meanwhile would give a mix of two.
  file_identity read;
  if (load && !(in.file.disk->identify(in.file, read) && same_version(read, input))) {
    print_error("Error: input file %s changed while it was read\n", path);
    return 1;
  }
  return load ? 0 : layout.scan_result();
}

}  // namespace

SP_REORDER_FLATTEN int read_hex_file(disk_interface &disk, const char *path, bool load,
                                      std::uint16_t image_end, file_identity &input) {
  flat_layout layout{path, load, image_end};
  return read_records(disk, path, load, input, layout);
}

int read_extended_hex_file(disk_interface &disk, const char *path, bool load,
                           windowed_image &image, file_identity &input) {
  windowed_layout layout(path, image);
  return read_records(disk, path, load, input, layout);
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

// Writes the runs of present slots among the count slots from slots on as
// data records, the first slot's address first, preamble (when not empty)
// before the first of them; a preamble written is cleared. lines counts
// the lines written. Returns false after reporting a failure. Records hold
// the runs of present bytes, cut into 16 bytes counted from each run's
// start.
bool write_runs(text_output &out, const std::uint16_t *slots, unsigned count, unsigned first,
                std::string_view &preamble_left, int &lines, const char *path) {
  std::string_view preamble = preamble_left;
  char record[LINE_BUFFER];
  unsigned k = 0;
  while (k < count) {
    if (slots[k] < SLOT_PRESENT) {
      k = static_cast<unsigned>(std::find_if(slots + k, slots + count, is_present) - slots);
      continue;
    }
    if (!preamble.empty()) {
      ++lines;
      if (!write_line(out, preamble.data(), preamble.size())) {
        print_error("Error: can not write line %d to output file %s\n", lines, path);
        return false;
      }
      preamble = preamble_left = {};
    }
    const unsigned length = run_length(slots + k, count - k);
    // The record is one line; write_line adds its line end.
    const std::size_t n = format_data_record(record, length, first + k, slots + k);
    ++lines;
    if (!write_line(out, record, n - 1)) {
      print_error("Error: can not write line %d to output file %s\n", lines, path);
      return false;
    }
    k += length;
  }
  return true;
}

// Writes last (when not empty) and the end-of-file record, and puts the
// new file in place; in_place when it replaces the input. Returns 0, or 1
// after reporting a failure.
int finish_file(text_output &out, file_replacement &file, std::string_view last, int lines,
                const char *path, bool in_place) {
  static constexpr std::string_view EOF_RECORD = ":00000001FF";
  bool written = true;
  if (!last.empty()) {
    ++lines;
    written = write_line(out, last.data(), last.size());
  }
  if (written) {
    ++lines;
    written = write_line(out, EOF_RECORD.data(), EOF_RECORD.size());
  }
  if (written && flush_text_output(out) && file.disk.commit(file)) return 0;
  // A line that found no memory is no failure of the disk's.
  if (!written || !report_refused_replacement(file.disk.last_error(), path, in_place))
    print_error("Error: can not write line %d to output file %s\n", lines, path);
  return 1;
}

// Opens the temporary file that is to take path's place. Returns false
// after reporting a failure.
bool begin_output(file_replacement &file, const char *path, const file_identity *input) {
  if (file.disk.begin(file, path, input)) return true;
  print_error("Error: can not open output file %s\n", path);
  return false;
}

// A record of the count bytes of value with the address field 0000, as
// ":CC0000TT...SS", into buffer. Returns its length.
std::size_t format_address_record(char *buffer, unsigned type, const std::uint8_t *value,
                                  unsigned count) {
  char *p = buffer;
  *p++ = ':';
  p = put_hex_byte(p, count);
  p = put_hex_byte(p, 0);
  p = put_hex_byte(p, 0);
  p = put_hex_byte(p, type);
  unsigned sum = count + type;
  for (unsigned k = 0; k < count; ++k) {
    p = put_hex_byte(p, value[k]);
    sum += value[k];
  }
  p = put_hex_byte(p, (0x100 - (sum & 0xFF)) & 0xFF);
  return static_cast<std::size_t>(p - buffer);
}

}  // namespace

SP_REORDER_FLATTEN int write_hex_file(disk_interface &disk, const char *path,
                                       std::uint16_t image_end, const file_identity *input) {
  file_replacement file(disk);
  if (!begin_output(file, path, input)) return 1;
  text_output out(file);
  int lines = 0;
  // The last slot is always empty, so it ends the last run.
  std::string_view no_preamble;
  if (!write_runs(out, image, image_end, 0, no_preamble, lines, path)) return 1;
  return finish_file(out, file, {}, lines, path, input != nullptr);
}

int write_extended_hex_file(disk_interface &disk, const char *path, const windowed_image &image,
                            const file_identity *input) {
  file_replacement file(disk);
  if (!begin_output(file, path, input)) return 1;
  // Segment bases, as avr-objcopy writes them for the ATmega1280 and
  // ATmega2560, when the file gave its bases so and they reach every
  // window (1 MB); linear bases otherwise.
  const std::vector<image_stretch> &stretches = image.stretches;
  const unsigned highest_window = stretches.empty() ? 0 : stretches.back().last >> 16;
  const bool segments = !image.records.linear_bases && highest_window < 0x10;
  text_output out(file);
  int lines = 0;
  unsigned window = 0;  // the window of the last base record written
  for (const image_stretch &stretch : stretches) {
    // The stretch window by window: a record never crosses a window's end.
    for (std::uint64_t a = stretch.first; a <= stretch.last;) {
      const auto w = static_cast<unsigned>(a >> 16);
      const std::uint64_t end = std::min((a | 0xFFFF) + 1, std::uint64_t{stretch.last} + 1);
      char base_record[LINE_BUFFER];
      std::string_view preamble;
      if (w != window) {
        const unsigned value = segments ? w * 0x1000 : w;
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value)};
        preamble = std::string_view(
            base_record,
            format_address_record(base_record, segments ? SEGMENT_BASE : LINEAR_BASE, bytes, 2));
      }
      if (!write_runs(out, stretch.slots + (a - stretch.first), static_cast<unsigned>(end - a),
                      static_cast<unsigned>(a & 0xFFFF), preamble, lines, path))
        return 1;
      if (preamble.empty()) window = w;
      a = end;
    }
  }
  char start_record[LINE_BUFFER];
  std::size_t n = 0;
  if (image.records.start_type != 0)
    n = format_address_record(start_record, image.records.start_type, image.records.start, 4);
  return finish_file(out, file, std::string_view(start_record, n), lines, path,
                     input != nullptr);
}
