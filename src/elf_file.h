// ELF files as avr-gcc links them: read and checked, their code handed to
// the patch, and written back with nothing changed but the exchanged
// instructions.
#ifndef SP_REORDER_ELF_FILE_H
#define SP_REORDER_ELF_FILE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "disk.h"
#include "sp_reorder.h"

// True when the file at path on disk begins with the ELF magic 0x7F 'E' 'L'
// 'F'. False too when it cannot be read; the reader that takes it then
// says why.
bool has_elf_magic(disk_interface &disk, const char *path);

// The part of an executable section that lies in program memory.
struct code_section {
  unsigned index = 0;         // in the section header table
  std::uint64_t offset = 0;   // of its first byte in the file
  std::uint32_t address = 0;  // the load address of that byte
  std::uint32_t size = 0;     // its bytes in program memory
  std::size_t stretch = 0;    // the stretch of code that holds it
  std::size_t position = 0;   // where in that stretch's slots it begins
};

// Code sections that follow each other without a gap in program memory,
// in one run of slots for the patch.
struct code_stretch {
  std::unique_ptr<std::uint16_t[]> slots;
  std::uint32_t count = 0;
  std::uint32_t first = 0;
};

// The kinds of symbol the patch and --check ask about, as bits.
inline constexpr std::uint8_t DATA_OBJECT = 1;  // a data object (STT_OBJECT) with a size
inline constexpr std::uint8_t ENCLOSING = 2;    // a function, object or label with a size

// A symbol placed in the code: its load address, the size of its range,
// its kinds, and its name, at name in the program's string table `table`.
struct code_symbol {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t name = 0;
  std::uint16_t table = 0;
  std::uint8_t kinds = 0;
};

// A section that the flash gets: .text or .data, the sections that
// avr-objcopy -j .text -j .data takes, where the two lie in program memory.
struct flash_section {
  std::uint64_t offset = 0;   // of its first byte in the file
  std::uint32_t address = 0;  // the load address of that byte
  std::uint32_t size = 0;     // its bytes in program memory
  // The executable section's code, whose slots hold its bytes as patched;
  // nullptr for data, whose bytes are read from the file.
  const code_section *code = nullptr;
};

// An ELF file read and checked, open until it has been written.
struct elf_program {
  const char *path = nullptr;
  input_file file;
  file_identity identity;
  std::vector<code_section> sections;  // in ascending order of address
  std::vector<code_stretch> stretches;
  // Every symbol placed in the code, by address, the wider range first
  // among those at one address, and in the order of the tables among those
  // of one range.
  std::vector<code_symbol> symbols;
  std::vector<std::vector<char>> string_tables;  // the names of symbols lie here
  std::vector<std::uint32_t> exchanged;  // the sequences the patch reordered
  std::vector<flash_section> flash;      // in ascending order of address
  std::uint32_t entry = 0;               // the entry point of the header

  elf_program() = default;
  elf_program(const elf_program &) = delete;
  elf_program &operator=(const elf_program &) = delete;
};

// Reads and checks the ELF file at path on disk: its headers, sections,
// segments and symbols, and the bytes of its code in program memory.
// Returns 0, or 1 after reporting why the file is refused.
int read_elf_file(disk_interface &disk, const char *path, elf_program &program);

// Counts the sequences of kinds in the code without changing it, printing
// a line for each one still to reorder and for each one left alone, unless
// quiet.
sequence_counts check_elf_file(const elf_program &program, sequence_kinds kinds = {});

// Reorders every sequence of kinds in the code that is code, printing one
// line per sequence unless quiet.
void patch_elf_file(elf_program &program, sequence_kinds kinds = {});

// Replaces the file at path on disk with the file that was read, the
// reordered instructions changed and every other byte as it was, and closes
// the file that was read. input, when path is the file that was read, is its
// identity: a file that has been replaced or written since is left as it
// is. Returns 0, or 1 after a message.
int write_elf_file(disk_interface &disk, elf_program &program, const char *path,
                   const file_identity *input);

// The flash image of the file as patched in place: the bytes that
// avr-objcopy -j .text -j .data writes of it, at the same addresses. Nothing
// else of the file is in it (no EEPROM data, fuses, lock bits or
// signature). program.flash is empty when the file has none of those bytes.

// Lays out the stretches of image that the flash image's bytes lie in, and
// sets image.claimed when there are any.
void note_flash_stretches(const elf_program &program, windowed_image &image);

// Fills the stretches the driver gave slots with the flash
// image, and gives image the entry point as its start address record where
// it is not 0, in the type avr-objcopy writes (3 below 1 MB, else 5).
// Closes the file that was read. Returns 0, or 1 after a message.
int load_flash_image(elf_program &program, windowed_image &image);

// Replaces the file at path on disk with the flash image as raw bytes, from
// its lowest address to its highest, gaps filled with zeros, as avr-objcopy
// -O binary -j .text -j .data writes it, and closes the file that was read.
// input as for write_elf_file. Returns 0, or 1 after a message.
int write_flash_binary(disk_interface &disk, elf_program &program, const char *path,
                       const file_identity *input);

#endif
