// libFuzzer target: arbitrary bytes go through one run of the tool, the way
// the driver runs it: scan pass, an image of exactly image_end + 1 slots,
// load pass, patch, write. Whatever the bytes, nothing may crash or touch
// memory outside the image (AddressSanitizer watches the exactly sized heap
// block), and when the file reads, these must hold:
//
// - every slot is empty or holds a byte, and the last slot is empty;
// - a second patch changes nothing;
// - the written text is in normal form and reads back to the same image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform.h"
#include "sp_reorder.h"

std::uint16_t *image = nullptr;
int quiet = 1;

namespace {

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
  const int scanned = read_hex_file(path.c_str(), SCAN_PASS, 0, input);
  if (-scanned <= 0) return nullptr;
  end = static_cast<std::uint16_t>(-scanned);
  std::unique_ptr<std::uint16_t[]> slots(new std::uint16_t[end + 1u]());
  image = slots.get();
  const int status = read_hex_file(path.c_str(), LOAD_PASS, end, input);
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

// Records of at most 16 bytes in upper-case digits, CR LF after every line,
// the end-of-file record last. Their meaning is checked by reading back.
void check_normal_form(const std::string &text) {
  static const std::string eof_record = ":00000001FF\r\n";
  if (text.size() < eof_record.size() ||
      text.compare(text.size() - eof_record.size(), eof_record.size(), eof_record) != 0)
    broken("the written text ends with the end-of-file record");
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t cr = text.find('\r', pos);
    if (cr == std::string::npos || cr + 1 >= text.size() || text[cr + 1] != '\n')
      broken("every written line ends in CR LF");
    const std::string line = text.substr(pos, cr - pos);
    if (line.size() < 11 || line.size() > 11 + 2 * 16 || line.size() % 2 == 0 || line[0] != ':')
      broken("a written record holds 0 to 16 bytes");
    for (std::size_t i = 1; i < line.size(); ++i)
      if (!is_upper_hex(line[i])) broken("written records are upper-case hexadecimal");
    pos = cr + 2;
  }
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A file system in memory, where available: every input is synced.
  const char *dir = std::getenv("SP_REORDER_FUZZ_DIR");
  if (dir == nullptr) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  work_file = std::string(dir) + "/sp-reorder-fuzz-" + std::to_string(getpid()) + ".hex";
  std::atexit([] { std::remove(work_file.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  write_file(work_file, data, size);
  std::uint16_t end = 0;
  std::unique_ptr<std::uint16_t[]> slots = read_image(work_file, end);
  if (!slots) return 0;
  check_slots(slots.get(), end);

  image = slots.get();
  patch_sp_sequence(end);
  const std::unique_ptr<std::uint16_t[]> once(new std::uint16_t[end + 1u]);
  std::copy(slots.get(), slots.get() + end + 1u, once.get());
  patch_sp_sequence(end);
  if (!std::equal(slots.get(), slots.get() + end + 1u, once.get()))
    broken("a second patch changes nothing");

  if (write_hex_file(work_file.c_str(), end, nullptr) != 0) broken("the image can be written");
  image = nullptr;
  check_normal_form(read_file(work_file));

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
  return 0;
}
