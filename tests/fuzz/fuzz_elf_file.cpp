// libFuzzer target: arbitrary bytes, given the ELF magic, go through one
// run of the tool on an ELF file, the way the driver runs it: read and
// check, count as --check does, patch, write to another file. Whatever the
// bytes, nothing may crash or touch memory it does not own, and when the
// file is read, these must hold:
//
// - the written file has the size of the input, and differs from it only
//   in the bytes of code sections' contents, at most four bytes and at
//   least two for each sequence --check counted to reorder;
// - the written file reads, and --check then finds nothing to reorder and
//   all of those in the safe order;
// - the raw flash image of the input (for one of at most 1 MB) holds the
//   bytes that each of its sections has in the written file, and zeros
//   between them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "elf_file.h"
#include "platform.h"
#include "sp_reorder.h"

std::uint16_t *image = nullptr;
int quiet = 1;

namespace {

system_disk disk;

std::string input_path;   // each input is written here
std::string output_path;  // and the tool writes its result here
std::string flash_path;   // and the flash image of the input

[[noreturn]] void broken(const char *invariant) {
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) broken("the input file can be created");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    broken("the input file is written");
  if (std::fclose(f) != 0) broken("the input file is closed");
}

std::string read_file(const std::string &path) {
  std::string bytes;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) broken("the written file can be opened");
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
  std::fclose(f);
  return bytes;
}

// True when the file offset lies in the contents of one of the code
// sections read.
bool in_code(const elf_program &program, std::size_t offset) {
  return std::any_of(program.sections.begin(), program.sections.end(),
                     [offset](const code_section &code) {
                       return offset >= code.offset && offset - code.offset < code.size;
                     });
}

// The input's raw flash image, written as the tool writes it from the
// input: every section's bytes as the written file has them (the patched
// file, whose patch finds nothing more), zeros between them. program is
// the written file, read.
void check_flash_image(const elf_program &program) {
  if (program.flash.empty()) return;
  const std::uint32_t low = program.flash.front().address;
  std::uint32_t end = low;
  for (const flash_section &f : program.flash) end = std::max(end, f.address + f.size);
  if (end - low > (1u << 20)) return;  // a few of them would fill the disk
  std::string expected(end - low, '\0');
  const std::string written = read_file(output_path);
  for (const flash_section &f : program.flash)
    expected.replace(f.address - low, f.size, written, static_cast<std::size_t>(f.offset), f.size);
  elf_program input;
  if (read_elf_file(disk, input_path.c_str(), input) != 0) broken("the input reads again");
  patch_elf_file(input);
  std::remove(flash_path.c_str());
  if (write_flash_binary(disk, input, flash_path.c_str(), nullptr) != 0)
    broken("the flash image can be written");
  if (read_file(flash_path) != expected) broken("the flash image holds the patched sections");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = std::getenv("SP_REORDER_FUZZ_DIR");
  if (dir == nullptr) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string stem = std::string(dir) + "/sp-reorder-fuzz-elf-" + std::to_string(getpid());
  input_path = stem + ".elf";
  output_path = stem + "-out.elf";
  flash_path = stem + "-flash.bin";
  std::atexit([] {
    std::remove(input_path.c_str());
    std::remove(output_path.c_str());
    std::remove(flash_path.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Every input is an ELF file: the fuzzer's effort goes into what follows
  // the magic.
  std::string bytes(reinterpret_cast<const char *>(data), size);
  bytes.replace(0, std::min<std::size_t>(4, bytes.size()), "\x7f" "ELF");
  write_file(input_path, bytes);
  if (!has_elf_magic(disk, input_path.c_str())) broken("the input has the ELF magic");

  sequence_counts before;
  {
    elf_program program;
    if (read_elf_file(disk, input_path.c_str(), program) != 0) return 0;
    before = check_elf_file(program);
    patch_elf_file(program);
    std::remove(output_path.c_str());
    if (write_elf_file(disk, program, output_path.c_str(), nullptr) != 0)
      broken("the patched file can be written");
    const std::string written = read_file(output_path);
    if (written.size() != bytes.size()) broken("the written file has the input's size");
    std::size_t changed = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (written[k] == bytes[k]) continue;
      if (!in_code(program, k)) broken("only bytes of code change");
      ++changed;
    }
    if (changed > 4u * before.to_reorder || changed < 2u * before.to_reorder)
      broken("two to four bytes change for each sequence to reorder");
  }

  elf_program again;
  if (read_elf_file(disk, output_path.c_str(), again) != 0) broken("the written file reads");
  const sequence_counts after = check_elf_file(again);
  if (after.to_reorder != 0 || after.in_safe_order != before.in_safe_order + before.to_reorder)
    broken("the written file holds every sequence in the safe order");
  check_flash_image(again);
  return 0;
}
