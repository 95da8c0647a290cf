// libFuzzer target: arbitrary bytes go through one run of the tool, the way
// the driver runs it: scan pass, an image of exactly image_end + 1 slots,
// load pass, patch, write. Whatever the bytes, nothing may crash or touch
// memory outside the image (AddressSanitizer watches the exactly sized heap
// block), and when the file reads, these must hold:
//
// - every slot is empty or holds a byte, and the last slot is empty;
// - a second patch changes nothing;
// - a patch with --sei, --spl-first or both after it changes only the last
//   two instructions of the sequences of those kinds (CLI; OUT SPH; SEI;
//   OUT SPL, CLI; OUT SPL; OUT SREG; OUT SPH, CLI; OUT SPL; SEI; OUT SPH),
//   exchanging them, and a second one nothing;
// - the written text is in normal form and reads back to the same image.
//
// The same bytes then go through a run with --extended, the image in
// stretches, with the same invariants, the extended normal form and, where
// the 16-bit run read the file, the very same text written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform.h"
#include "sp_reorder.h"

std::uint16_t *image = nullptr;
int quiet = 1;

namespace {

system_disk disk;

std::string work_file;  // each input is written here, then rewritten by the tool

[[noreturn]] void broken(const char *invariant) {
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

void write_file(const std::string &path, const std::uint8_t *data, std::size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) broken("the input file can be created");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) broken("the input file is written");
  if (std::fclose(f) != 0) broken("the input file is closed");
}

std::string read_file(const std::string &path) {
  std::string text;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) broken("the written file can be opened");
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
  std::fclose(f);
  return text;
}

// Both reading passes, as the driver makes them. Returns the image, sized
// exactly, or nothing when the file is refused or claims no address.
std::unique_ptr<std::uint16_t[]> read_image(const std::string &path, std::uint16_t &end) {
  file_identity input;
  const int scanned = read_hex_file(disk, path.c_str(), SCAN_PASS, 0, input);
  if (-scanned <= 0) return nullptr;
  end = static_cast<std::uint16_t>(-scanned);
  std::unique_ptr<std::uint16_t[]> slots(new std::uint16_t[end + 1u]());
  image = slots.get();
  const int status = read_hex_file(disk, path.c_str(), LOAD_PASS, end, input);
  image = nullptr;
  if (status != 0) return nullptr;
  return slots;
}

void check_slots(const std::uint16_t *slots, std::uint16_t end) {
  for (unsigned a = 0; a < end; ++a)
    if (slots[a] != 0 && (slots[a] & 0xFF00u) != SLOT_PRESENT)
      broken("a slot is empty or holds one byte");
  if (slots[end] != 0) broken("the last slot is empty");
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The lines of a written file, each a record in upper-case digits ended by
// CR LF, the end-of-file record last.
std::vector<std::string> written_records(const std::string &text) {
  static const std::string eof_record = ":00000001FF\r\n";
  if (text.size() < eof_record.size() ||
      text.compare(text.size() - eof_record.size(), eof_record.size(), eof_record) != 0)
    broken("the written text ends with the end-of-file record");
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t cr = text.find('\r', pos);
    if (cr == std::string::npos || cr + 1 >= text.size() || text[cr + 1] != '\n')
      broken("every written line ends in CR LF");
    std::string line = text.substr(pos, cr - pos);
    if (line.size() < 11 || line.size() % 2 == 0 || line[0] != ':')
      broken("a written line is a record");
    for (std::size_t i = 1; i < line.size(); ++i)
      if (!is_upper_hex(line[i])) broken("written records are upper-case hexadecimal");
    lines.push_back(std::move(line));
    pos = cr + 2;
  }
  return lines;
}

// Records of at most 16 bytes. Their meaning is checked by reading back.
void check_normal_form(const std::string &text) {
  for (const std::string &line : written_records(text))
    if (line.size() > 11 + 2 * 16) broken("a written record holds 0 to 16 bytes");
}

// The same bytes at the same addresses; slots past the shorter image must be
// empty in the longer one.
void check_same_image(const std::uint16_t *a, unsigned a_end, const std::uint16_t *b,
                      unsigned b_end) {
  const unsigned end = a_end > b_end ? a_end : b_end;
  for (unsigned k = 0; k < end; ++k) {
    const std::uint16_t x = k < a_end ? a[k] : 0;
    const std::uint16_t y = k < b_end ? b[k] : 0;
    if (x != y) broken("the written file reads back to the same image");
  }
}

// True when the 8 slots at p hold a sequence of kinds other than the main
// form still to reorder, told from the instruction words: CLI; OUT SPH,Rx;
// SEI; OUT SPL,Rz with sei, CLI; OUT SPL,Rx; OUT SREG,Ry; OUT SPH,Rz with
// spl_first, and CLI; OUT SPL,Rx; SEI; OUT SPH,Rz with both.
bool holds_other_form(const std::uint16_t *p, sequence_kinds kinds) {
  auto word = [p](int k) -> int {
    if (p[k] < SLOT_PRESENT || p[k + 1] < SLOT_PRESENT) return -1;
    return (p[k] & 0xFF) | (p[k + 1] & 0xFF) << 8;
  };
  auto is_out = [](int w, int port) {
    return w >= 0 && (w & 0xF800) == 0xB800 && (((w >> 5) & 0x30) | (w & 0x0F)) == port;
  };
  if (word(0) != 0x94F8) return false;
  const bool sei = kinds.sei && word(4) == 0x9478;
  if (is_out(word(2), 0x3E) && is_out(word(6), 0x3D)) return sei;
  if (!kinds.spl_first || !is_out(word(2), 0x3D) || !is_out(word(6), 0x3E)) return false;
  return sei || is_out(word(4), 0x3F);
}

// The patch with the other kinds on a copy of the patched image, slots of
// end + 1.
void check_other_forms(const std::uint16_t *patched, std::uint16_t end) {
  const unsigned n = end + 1u;
  for (const sequence_kinds kinds : {sequence_kinds{true, false}, sequence_kinds{false, true},
                                     ALL_SEQUENCE_KINDS}) {
    std::vector<std::uint16_t> slots(patched, patched + n);
    image = slots.data();
    patch_sp_sequence(end, kinds);
    std::vector<std::uint16_t> expected(patched, patched + n);
    for (unsigned a = 0; a + 8 <= end; ++a)
      if (holds_other_form(patched + a, kinds)) {
        std::swap(expected[a + 4], expected[a + 6]);
        std::swap(expected[a + 5], expected[a + 7]);
      }
    if (slots != expected)
      broken("--sei and --spl-first exchange the last two instructions of their sequences");
    patch_sp_sequence(end, kinds);
    if (slots != expected) broken("a second patch with --sei or --spl-first changes nothing");
    image = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A file system in memory, where available: every input is synced.
  const char *dir = std::getenv("SP_REORDER_FUZZ_DIR");
  if (dir == nullptr) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  work_file = std::string(dir) + "/sp-reorder-fuzz-" + std::to_string(getpid()) + ".hex";
  std::atexit([] { std::remove(work_file.c_str()); });
  return 0;
}

namespace {

// One 16-bit run. Returns the written text, or nothing when the file is
// refused or claims no address.
std::optional<std::string> check_flat_run() {
  std::uint16_t end = 0;
  std::unique_ptr<std::uint16_t[]> slots = read_image(work_file, end);
  if (!slots) return std::nullopt;
  check_slots(slots.get(), end);

  image = slots.get();
  patch_sp_sequence(end);
  const std::unique_ptr<std::uint16_t[]> once(new std::uint16_t[end + 1u]);
  std::copy(slots.get(), slots.get() + end + 1u, once.get());
  patch_sp_sequence(end);
  if (!std::equal(slots.get(), slots.get() + end + 1u, once.get()))
    broken("a second patch changes nothing");
  check_other_forms(once.get(), end);
  image = slots.get();

  if (write_hex_file(disk, work_file.c_str(), end, nullptr) != 0) broken("the image can be written");
  image = nullptr;
  std::string text = read_file(work_file);
  check_normal_form(text);

  std::uint16_t back_end = 0;
  std::unique_ptr<std::uint16_t[]> back = read_image(work_file, back_end);
  if (back) {
    check_same_image(once.get(), end, back.get(), back_end);
  } else {
    // Only a file without data bytes is refused when read back, as a file
    // that claims no address.
    for (unsigned a = 0; a < end; ++a)
      if (once[a] != 0) broken("the written file reads back");
  }
  return text;
}

// An image of --extended with the slots of its stretches.
struct extended_image {
  windowed_image image;
  std::vector<std::unique_ptr<std::uint16_t[]>> blocks;
};

// Both reading passes of --extended, each stretch given its slots, as the
// driver does but each in a heap block of its own, so that AddressSanitizer
// sees a slot outside a stretch. False when the file is refused or claims
// no address.
bool read_extended(const std::string &path, extended_image &run) {
  file_identity input;
  if (read_extended_hex_file(disk, path.c_str(), SCAN_PASS, run.image, input) != 0) return false;
  if (!run.image.claimed) return false;
  for (image_stretch &stretch : run.image.stretches) {
    run.blocks.emplace_back(new std::uint16_t[slot_count(stretch)]());
    stretch.slots = run.blocks.back().get();
  }
  return read_extended_hex_file(disk, path.c_str(), LOAD_PASS, run.image, input) == 0;
}

// The slots of every stretch, in ascending order.
std::vector<std::uint16_t> all_slots(const windowed_image &image) {
  std::vector<std::uint16_t> slots;
  for (const image_stretch &stretch : image.stretches)
    slots.insert(slots.end(), stretch.slots, stretch.slots + slot_count(stretch));
  return slots;
}

// The addresses and bytes the stretches hold.
std::vector<std::pair<std::uint32_t, std::uint16_t>> held_bytes(const windowed_image &image) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> bytes;
  for (const image_stretch &stretch : image.stretches)
    for (std::uint64_t k = 0; k < slot_count(stretch); ++k)
      if (stretch.slots[k] != 0)
        bytes.emplace_back(static_cast<std::uint32_t>(stretch.first + k), stretch.slots[k]);
  return bytes;
}

// The extended normal form: data records of 1-16 bytes, base records of
// two bytes at address 0000, at most one start record, right before the
// end-of-file record; upper-case digits and CR LF throughout.
void check_extended_normal_form(const std::string &text) {
  const std::vector<std::string> lines = written_records(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string &line = lines[n];
    const std::string type = line.substr(7, 2);
    const std::size_t count = line.size() / 2 - 5;
    if (type == "00") {
      if (count < 1 || count > 16) broken("a written data record holds 1 to 16 bytes");
    } else if (type == "02" || type == "04") {
      if (count != 2 || line.compare(3, 4, "0000") != 0) broken("a base record is well formed");
    } else if (type == "03" || type == "05") {
      if (count != 4 || line.compare(3, 4, "0000") != 0) broken("a start record is well formed");
      if (n + 2 != lines.size())
        broken("the start record comes right before the end-of-file record");
    } else if (line != ":00000001FF") {
      broken("only records of types 00-05 are written");
    }
  }
}

// One run with --extended. When flat is given, the 16-bit run read the
// same file and wrote flat.
void check_extended_run(const std::optional<std::string> &flat) {
  extended_image run;
  if (!read_extended(work_file, run)) {
    if (flat) broken("--extended reads what the 16-bit mode reads");
    return;
  }
  for (const std::uint16_t slot : all_slots(run.image))
    if (slot != 0 && (slot & 0xFF00u) != SLOT_PRESENT) broken("a slot is empty or holds one byte");

  patch_extended_sp_sequences(run.image);
  const std::vector<std::uint16_t> once = all_slots(run.image);
  patch_extended_sp_sequences(run.image);
  if (all_slots(run.image) != once) broken("a second extended patch changes nothing");

  if (write_extended_hex_file(disk, work_file.c_str(), run.image, nullptr) != 0)
    broken("the extended image can be written");
  const std::string text = read_file(work_file);
  check_extended_normal_form(text);
  if (flat && text != *flat) broken("--extended writes what the 16-bit mode writes");

  extended_image back;
  if (!read_extended(work_file, back)) {
    if (!held_bytes(run.image).empty() || run.image.records.start_type != 0)
      broken("the written extended file reads back");
    return;
  }
  if (held_bytes(back.image) != held_bytes(run.image))
    broken("the written extended file reads back to the same bytes");
  const address_records &a = run.image.records, &b = back.image.records;
  if (a.start_type != b.start_type || !std::equal(a.start, a.start + 4, b.start))
    broken("the written extended file reads back to the same start address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  write_file(work_file, data, size);
  const std::optional<std::string> flat = check_flat_run();
  write_file(work_file, data, size);
  check_extended_run(flat);
  return 0;
}
