// ELF: the 32-bit little-endian executables that avr-gcc links for AVR.
//
// Program memory is what avr-objcopy -O ihex writes of the file: the
// allocated sections with contents that a loadable segment places below
// 0x800000, each at the address that segment loads it to. The patch sees
// only the executable ones, and of those only what the symbols do not mark
// as data: a match in a data object (a table in program memory) is left
// alone, and so is one with a symbol at its third or fourth instruction,
// where a jump could land between the two instructions the patch
// exchanges.
//
// Only the headers, the symbol tables and the code are read. Every offset
// and size in them is checked against the file, in 64-bit arithmetic that
// cannot wrap, before anything is read there. Writing copies the file as it
// is and then writes the changed bytes of the code over the copy.
#include "elf_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "text_stream.h"

namespace {

constexpr unsigned char ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};

// The sizes of ELF32's header, table entries and symbols.
constexpr std::uint32_t ELF_HEADER_SIZE = 52;
constexpr std::uint32_t PROGRAM_HEADER_SIZE = 32;
constexpr std::uint32_t SECTION_HEADER_SIZE = 40;
constexpr std::uint32_t SYMBOL_SIZE = 16;

// The values of the fields the tool accepts or looks at.
constexpr unsigned ELFCLASS32 = 1;
constexpr unsigned ELFDATA2LSB = 1;
constexpr unsigned EV_CURRENT = 1;
constexpr unsigned ET_EXEC = 2;
constexpr unsigned EM_AVR = 83;
constexpr std::uint32_t PT_NULL = 0;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t SHT_NULL = 0;
constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHF_ALLOC = 0x2;
constexpr std::uint32_t SHF_EXECINSTR = 0x4;
constexpr unsigned SHN_LORESERVE = 0xFF00;
constexpr unsigned STT_NOTYPE = 0;
constexpr unsigned STT_OBJECT = 1;
constexpr unsigned STT_FUNC = 2;

// The bytes of a sequence: a match is data when any of them is.
constexpr std::uint32_t SEQUENCE_BYTES = 8;

std::uint16_t half_at(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t word_at(const unsigned char *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

struct elf_header {
  unsigned type = 0;
  unsigned machine = 0;
  std::uint32_t version = 0;
  std::uint32_t entry = 0;
  std::uint32_t phoff = 0;
  std::uint32_t shoff = 0;
  unsigned ehsize = 0;
  unsigned phentsize = 0;
  unsigned phnum = 0;
  unsigned shentsize = 0;
  unsigned shnum = 0;
  unsigned shstrndx = 0;
};

struct section_header {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t entsize = 0;
};

struct program_header {
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t vaddr = 0;
  std::uint32_t paddr = 0;
  std::uint32_t filesz = 0;
  std::uint32_t memsz = 0;
};

// A range of bytes in the file, or of addresses: from begin to before end.
struct extent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

extent extent_of(std::uint64_t begin, std::uint64_t size) { return {begin, begin + size}; }

bool overlap(const extent &a, const extent &b) {
  return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

// What the section occupies in the file: nothing for one without contents.
extent contents_of(const section_header &s) {
  if (s.type == SHT_NULL || s.type == SHT_NOBITS) return {};
  return extent_of(s.offset, s.size);
}

// The file being read, with its path for the messages.
struct reader {
  const char *path;
  input_file *file;
  std::uint64_t size;

  // Reads n bytes at offset, which the checks have placed inside the file.
  bool read(std::uint64_t offset, void *buffer, std::size_t n) const {
    if (n == 0 || file->disk->read_at(*file, offset, buffer, n)) return true;
    print_error("Error: can not read input file %s\n", path);
    return false;
  }
};

// Reads the ELF header and checks that the file is an AVR executable of
// ELF32, little-endian, whose header tables have entries of the sizes that
// format has.
bool read_elf_header(const reader &in, elf_header &header) {
  unsigned char bytes[ELF_HEADER_SIZE];
  if (in.size < ELF_HEADER_SIZE) {
    print_error("Error: ELF header cut short in input file %s\n", in.path);
    return false;
  }
  if (!in.read(0, bytes, sizeof bytes)) return false;
  // The magic was there when the file was first looked at.
  if (std::memcmp(bytes, ELF_MAGIC, sizeof ELF_MAGIC) != 0) {
    print_error("Error: input file %s changed while it was read\n", in.path);
    return false;
  }
  if (bytes[4] != ELFCLASS32) {
    print_error("Error: unsupported ELF class %u in input file %s\n", unsigned{bytes[4]},
                in.path);
    return false;
  }
  if (bytes[5] != ELFDATA2LSB) {
    print_error("Error: unsupported ELF data encoding %u in input file %s\n", unsigned{bytes[5]},
                in.path);
    return false;
  }
  if (bytes[6] != EV_CURRENT) {
    print_error("Error: unsupported ELF version %u in input file %s\n", unsigned{bytes[6]},
                in.path);
    return false;
  }
  header.type = half_at(bytes + 16);
  header.machine = half_at(bytes + 18);
  header.version = word_at(bytes + 20);
  header.entry = word_at(bytes + 24);
  header.phoff = word_at(bytes + 28);
  header.shoff = word_at(bytes + 32);
  header.ehsize = half_at(bytes + 40);
  header.phentsize = half_at(bytes + 42);
  header.phnum = half_at(bytes + 44);
  header.shentsize = half_at(bytes + 46);
  header.shnum = half_at(bytes + 48);
  header.shstrndx = half_at(bytes + 50);
  if (header.machine != EM_AVR) {
    print_error("Error: unsupported ELF machine %u in input file %s\n", header.machine, in.path);
    return false;
  }
  if (header.type != ET_EXEC) {
    print_error("Error: unsupported ELF file type %u in input file %s\n", header.type, in.path);
    return false;
  }
  if (header.version != EV_CURRENT) {
    print_error("Error: unsupported ELF version %u in input file %s\n",
                static_cast<unsigned>(header.version), in.path);
    return false;
  }
  if (header.ehsize < ELF_HEADER_SIZE || header.ehsize > in.size) {
    print_error("Error: wrong ELF header size %u in input file %s\n", header.ehsize, in.path);
    return false;
  }
  if (header.phnum > 0 && header.phentsize != PROGRAM_HEADER_SIZE) {
    print_error("Error: wrong program header size %u in input file %s\n", header.phentsize,
                in.path);
    return false;
  }
  if (header.shnum == 0) {
    print_error("Error: no section headers in input file %s\n", in.path);
    return false;
  }
  if (header.shentsize != SECTION_HEADER_SIZE) {
    print_error("Error: wrong section header size %u in input file %s\n", header.shentsize,
                in.path);
    return false;
  }
  return true;
}

// Where the three header structures lie in the file.
struct header_extents {
  extent elf;
  extent programs;
  extent sections;
};

header_extents extents_of(const elf_header &header) {
  return {{0, header.ehsize},
          extent_of(header.phoff, std::uint64_t{header.phnum} * PROGRAM_HEADER_SIZE),
          extent_of(header.shoff, std::uint64_t{header.shnum} * SECTION_HEADER_SIZE)};
}

// Checks that the program and section header tables lie in the file,
// apart from each other and from the ELF header, and reads them.
bool read_header_tables(const reader &in, const elf_header &header,
                        std::vector<program_header> &programs,
                        std::vector<section_header> &sections) {
  const header_extents where = extents_of(header);
  if (where.programs.end > in.size) {
    print_error("Error: program header table beyond the end of input file %s\n", in.path);
    return false;
  }
  if (where.sections.end > in.size) {
    print_error("Error: section header table beyond the end of input file %s\n", in.path);
    return false;
  }
  if (overlap(where.elf, where.programs) || overlap(where.elf, where.sections) ||
      overlap(where.programs, where.sections)) {
    print_error("Error: ELF header tables overlap in input file %s\n", in.path);
    return false;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(where.programs.end -
                                                            where.programs.begin));
  if (!in.read(where.programs.begin, bytes.data(), bytes.size())) return false;
  programs.resize(header.phnum);
  for (unsigned k = 0; k < header.phnum; ++k) {
    const unsigned char *p = bytes.data() + std::size_t{k} * PROGRAM_HEADER_SIZE;
    programs[k] = {word_at(p), word_at(p + 4), word_at(p + 8), word_at(p + 12),
                   word_at(p + 16), word_at(p + 20)};
  }
  bytes.resize(static_cast<std::size_t>(where.sections.end - where.sections.begin));
  if (!in.read(where.sections.begin, bytes.data(), bytes.size())) return false;
  sections.resize(header.shnum);
  for (unsigned k = 0; k < header.shnum; ++k) {
    const unsigned char *p = bytes.data() + std::size_t{k} * SECTION_HEADER_SIZE;
    sections[k] = {word_at(p),      word_at(p + 4),  word_at(p + 8),  word_at(p + 12),
                   word_at(p + 16), word_at(p + 20), word_at(p + 24), word_at(p + 36)};
  }
  return true;
}

// Checks that index names a string table among sections.
bool is_string_table(const reader &in, const std::vector<section_header> &sections,
                     std::uint32_t index) {
  if (index == 0 || index >= sections.size()) {
    print_error("Error: string table index %u out of range in input file %s\n",
                static_cast<unsigned>(index), in.path);
    return false;
  }
  if (sections[index].type != SHT_STRTAB) {
    print_error("Error: section %u is no string table in input file %s\n",
                static_cast<unsigned>(index), in.path);
    return false;
  }
  return true;
}

// Checks that every section's contents lie in the file, apart from the
// headers and from every other section's, and that its name lies in the
// section name table. Section 0 is reserved and stands for none.
bool check_sections(const reader &in, const elf_header &header,
                    const std::vector<section_header> &sections) {
  if (header.shstrndx != 0 && !is_string_table(in, sections, header.shstrndx)) return false;
  const header_extents where = extents_of(header);
  std::vector<unsigned> in_file;  // the sections with contents
  for (unsigned k = 1; k < sections.size(); ++k) {
    const extent contents = contents_of(sections[k]);
    if (contents.begin == contents.end) continue;
    if (contents.end > in.size) {
      print_error("Error: section %u beyond the end of input file %s\n", k, in.path);
      return false;
    }
    if (overlap(contents, where.elf) || overlap(contents, where.programs) ||
        overlap(contents, where.sections)) {
      print_error("Error: section %u overlaps the ELF header tables in input file %s\n", k,
                  in.path);
      return false;
    }
    in_file.push_back(k);
  }
  std::sort(in_file.begin(), in_file.end(), [&sections](unsigned a, unsigned b) {
    return sections[a].offset < sections[b].offset;
  });
  // In the order of their offsets, any overlap shows between neighbours.
  for (std::size_t k = 1; k < in_file.size(); ++k) {
    const unsigned before = in_file[k - 1], after = in_file[k];
    if (overlap(contents_of(sections[before]), contents_of(sections[after]))) {
      print_error("Error: sections %u and %u overlap in input file %s\n", std::min(before, after),
                  std::max(before, after), in.path);
      return false;
    }
  }
  // Without a section name table the names mean nothing.
  const std::uint32_t names = header.shstrndx != 0 ? sections[header.shstrndx].size : 0;
  for (unsigned k = 1; k < sections.size() && header.shstrndx != 0; ++k) {
    if (sections[k].name != 0 && sections[k].name >= names) {
      print_error("Error: name of section %u outside its string table in input file %s\n", k,
                  in.path);
      return false;
    }
  }
  return true;
}

// Checks that every segment's contents lie in the file.
bool check_segments(const reader &in, const std::vector<program_header> &programs) {
  for (unsigned k = 0; k < programs.size(); ++k) {
    if (programs[k].type == PT_NULL) continue;
    if (extent_of(programs[k].offset, programs[k].filesz).end > in.size) {
      print_error("Error: segment %u beyond the end of input file %s\n", k, in.path);
      return false;
    }
  }
  return true;
}

// A section of program memory: its index and load addresses.
struct memory_section {
  unsigned index;
  extent addresses;
  bool code;
};

// The most loadable segments whose contents may hold one section. No
// linker gives a section of an AVR program more than a few, and each one
// costs the sections it holds a test.
constexpr unsigned MAX_HOLDING_SEGMENTS = 64;

constexpr std::uint64_t NO_ADDRESS = ~std::uint64_t{0};

// Sets the load address of every section among candidates (indices of
// sections with contents, which do not overlap in the file) as avr-objcopy
// gives it: from the first loadable segment that holds its contents and its
// addresses, the segment's load address plus the section's place in it;
// NO_ADDRESS where no segment holds it. Each segment looks only at the
// sections whose contents lie in its own. Returns false after reporting a
// section held by too many segments.
bool find_load_addresses(const reader &in, const std::vector<section_header> &sections,
                         const std::vector<program_header> &programs,
                         std::vector<unsigned> candidates,
                         std::vector<std::uint64_t> &load_address) {
  std::sort(candidates.begin(), candidates.end(), [&sections](unsigned a, unsigned b) {
    return sections[a].offset < sections[b].offset;
  });
  std::vector<std::uint8_t> holders(candidates.size(), 0);
  for (const program_header &p : programs) {
    if (p.type != PT_LOAD) continue;
    const std::uint64_t contents_end = extent_of(p.offset, p.filesz).end;
    const std::uint64_t addresses_end = extent_of(p.vaddr, p.memsz).end;
    // Apart from each other in the file, the sections whose contents begin
    // in the segment's also end in ascending order.
    auto k = static_cast<std::size_t>(
        std::lower_bound(candidates.begin(), candidates.end(), p.offset,
                         [&sections](unsigned c, std::uint32_t offset) {
                           return sections[c].offset < offset;
                         }) -
        candidates.begin());
    for (; k < candidates.size(); ++k) {
      const section_header &s = sections[candidates[k]];
      if (extent_of(s.offset, s.size).end > contents_end) break;
      if (++holders[k] > MAX_HOLDING_SEGMENTS) {
        print_error("Error: section %u lies in more than %u loadable segments in input file %s\n",
                    candidates[k], MAX_HOLDING_SEGMENTS, in.path);
        return false;
      }
      if (load_address[candidates[k]] == NO_ADDRESS && s.addr >= p.vaddr &&
          extent_of(s.addr, s.size).end <= addresses_end)
        load_address[candidates[k]] = std::uint64_t{p.paddr} + (s.offset - p.offset);
    }
  }
  return true;
}

// Finds the sections of program memory: allocated, with contents, placed
// by a loadable segment below PROGRAM_MEMORY_END (a section that reaches
// past it counts up to there). Checks that no two of them share an
// address and that every executable section is placed by a segment.
bool find_program_memory(const reader &in, const std::vector<section_header> &sections,
                         const std::vector<program_header> &programs,
                         std::vector<memory_section> &memory) {
  std::vector<unsigned> candidates;
  for (unsigned k = 1; k < sections.size(); ++k) {
    const section_header &s = sections[k];
    if (s.type == SHT_PROGBITS && (s.flags & SHF_ALLOC) != 0 && s.size != 0)
      candidates.push_back(k);
  }
  std::vector<std::uint64_t> load_address(sections.size(), NO_ADDRESS);
  if (!find_load_addresses(in, sections, programs, candidates, load_address)) return false;
  for (const unsigned k : candidates) {
    const section_header &s = sections[k];
    const bool code = (s.flags & SHF_EXECINSTR) != 0;
    const std::uint64_t address = load_address[k];
    if (address == NO_ADDRESS) {
      if (!code) continue;
      print_error("Error: executable section %u lies in no loadable segment in input file %s\n",
                  k, in.path);
      return false;
    }
    if (address >= PROGRAM_MEMORY_END) continue;
    const extent addresses = {address, std::min<std::uint64_t>(address + s.size,
                                                               PROGRAM_MEMORY_END)};
    memory.push_back({k, addresses, code});
  }
  std::sort(memory.begin(), memory.end(), [](const memory_section &a, const memory_section &b) {
    return a.addresses.begin < b.addresses.begin;
  });
  // As for the contents in the file, any overlap shows between neighbours.
  for (std::size_t k = 1; k < memory.size(); ++k) {
    if (memory[k].addresses.begin < memory[k - 1].addresses.end) {
      print_error("Error: sections %u and %u overlap in program memory in input file %s\n",
                  std::min(memory[k - 1].index, memory[k].index),
                  std::max(memory[k - 1].index, memory[k].index), in.path);
      return false;
    }
  }
  return true;
}

// The most bytes of code or symbols read at once.
constexpr std::uint32_t READ_PIECE = 1 << 16;

// Lays the code sections out in stretches of slots, one for each run of
// sections without a gap between them, and reads their bytes into them.
bool read_code(const reader &in, const std::vector<section_header> &sections,
               const std::vector<memory_section> &memory, elf_program &program) {
  for (const memory_section &m : memory) {
    if (!m.code) continue;
    code_section code;
    code.index = m.index;
    code.offset = sections[m.index].offset;
    code.address = static_cast<std::uint32_t>(m.addresses.begin);
    code.size = static_cast<std::uint32_t>(m.addresses.end - m.addresses.begin);
    const bool follows =
        !program.sections.empty() &&
        program.sections.back().address + program.sections.back().size == code.address;
    if (!follows) {
      program.stretches.emplace_back();
      program.stretches.back().first = code.address;
    }
    code.stretch = program.stretches.size() - 1;
    code.position = program.stretches.back().count;
    program.stretches.back().count += code.size;
    program.sections.push_back(code);
  }
  for (code_stretch &stretch : program.stretches) {
    // Not zeroed first: the reads set every slot.
    stretch.slots.reset(new (std::nothrow) std::uint16_t[stretch.count]);
    if (!stretch.slots) {
      print_error("Error: insufficient memory for %u values of input file %s\n",
                  static_cast<unsigned>(stretch.count), in.path);
      return false;
    }
  }
  // Read in pieces, so that the code costs no more memory than its slots;
  // not zeroed first, as the reads set every byte.
  const std::unique_ptr<unsigned char[]> bytes(new unsigned char[READ_PIECE]);
  for (const code_section &code : program.sections) {
    std::uint16_t *slots = program.stretches[code.stretch].slots.get() + code.position;
    for (std::uint32_t done = 0; done < code.size;) {
      const std::size_t n = std::min<std::uint32_t>(code.size - done, READ_PIECE);
      if (!in.read(code.offset + done, bytes.get(), n)) return false;
      std::uint16_t *piece = slots + done;
      for (std::size_t k = 0; k < n; ++k)
        piece[k] = static_cast<std::uint16_t>(SLOT_PRESENT + bytes[k]);
      done += static_cast<std::uint32_t>(n);
    }
  }
  return true;
}

// The name of symbol, up to its NUL or its string table's end.
std::string_view name_of(const elf_program &program, const code_symbol &symbol) {
  const std::vector<char> &table = program.string_tables[symbol.table];
  if (symbol.name >= table.size()) return {};
  const char *name = table.data() + symbol.name;
  return std::string_view(name, strnlen(name, table.size() - symbol.name));
}

// Notes the sections of program memory that the flash gets: those named
// .text or .data, which avr-objcopy -j picks by name. Without a section
// name table no section has a name.
bool find_flash(const reader &in, const elf_header &header,
                const std::vector<section_header> &sections,
                const std::vector<memory_section> &memory, elf_program &program) {
  if (header.shstrndx == 0) return true;
  const section_header &names = sections[header.shstrndx];
  // read_code made a code section of each executable one, in this order.
  std::size_t code = 0;
  for (const memory_section &m : memory) {
    const code_section *code_of = m.code ? &program.sections[code++] : nullptr;
    // check_sections has placed the name in its table, or at 0.
    const std::uint32_t at = sections[m.index].name;
    char name[sizeof ".text"];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof name, names.size - at));
    if (!in.read(std::uint64_t{names.offset} + at, name, n)) return false;
    const std::string_view text(name, strnlen(name, n));
    if (text != ".text" && text != ".data") continue;
    flash_section flash;
    flash.offset = sections[m.index].offset;
    flash.address = static_cast<std::uint32_t>(m.addresses.begin);
    flash.size = static_cast<std::uint32_t>(m.addresses.end - m.addresses.begin);
    flash.code = code_of;
    program.flash.push_back(flash);
  }
  return true;
}

// The string tables read so far: the number each has in
// program.string_tables, by section index, or NOT_READ.
struct string_tables_read {
  static constexpr std::uint32_t NOT_READ = ~std::uint32_t{0};
  std::vector<std::uint32_t> number;
};

// The number in program.string_tables of the string table at section index,
// read once however many symbol tables name from it. NOT_READ after
// reporting a failure.
std::uint32_t string_table(const reader &in, const std::vector<section_header> &sections,
                           unsigned index, string_tables_read &read, elf_program &program) {
  if (read.number[index] != string_tables_read::NOT_READ) return read.number[index];
  const section_header &strings = sections[index];
  std::vector<char> names(strings.size);
  if (!in.read(strings.offset, names.data(), names.size())) return string_tables_read::NOT_READ;
  program.string_tables.push_back(std::move(names));
  return read.number[index] = static_cast<std::uint32_t>(program.string_tables.size() - 1);
}

// Reads one symbol table (section index), in pieces, and notes every symbol
// that lies in the code.
bool read_symbol_table(const reader &in, const std::vector<section_header> &sections,
                       const std::vector<const code_section *> &code_of, unsigned index,
                       string_tables_read &tables, elf_program &program) {
  const section_header &table = sections[index];
  if (table.entsize != SYMBOL_SIZE) {
    print_error("Error: wrong entry size %u of symbol table %u in input file %s\n",
                static_cast<unsigned>(table.entsize), index, in.path);
    return false;
  }
  if (table.size % SYMBOL_SIZE != 0) {
    print_error("Error: symbol table %u ends in a partial entry in input file %s\n", index,
                in.path);
    return false;
  }
  if (!is_string_table(in, sections, table.link)) return false;
  const std::uint32_t names = sections[table.link].size;
  std::uint32_t number = string_tables_read::NOT_READ;

  const std::uint32_t count = table.size / SYMBOL_SIZE;
  // Not zeroed first: each read sets the bytes looked at.
  const std::unique_ptr<unsigned char[]> piece(new unsigned char[std::min(table.size, READ_PIECE)]);
  // Symbol 0 is reserved and stands for none.
  for (std::uint32_t k = 1; k < count; ++k) {
    const std::uint32_t in_piece = k % (READ_PIECE / SYMBOL_SIZE);
    if (k == 1 || in_piece == 0) {
      const std::uint32_t first = k - in_piece;
      const std::uint32_t n = std::min(count - first, READ_PIECE / SYMBOL_SIZE) * SYMBOL_SIZE;
      if (!in.read(table.offset + std::uint64_t{first} * SYMBOL_SIZE, piece.get(), n))
        return false;
    }
    const unsigned char *p = piece.get() + std::size_t{in_piece} * SYMBOL_SIZE;
    const std::uint32_t name = word_at(p);
    const std::uint32_t value = word_at(p + 4);
    const std::uint32_t size = word_at(p + 8);
    const unsigned type = p[12] & 0xF;
    const unsigned in_section = half_at(p + 14);
    if (name != 0 && name >= names) {
      print_error("Error: name of symbol %u outside its string table in input file %s\n",
                  static_cast<unsigned>(k), in.path);
      return false;
    }
    // 0 is no section, and the reserved indices (absolute, common) no
    // section either.
    if (in_section == 0 || in_section >= SHN_LORESERVE) continue;
    if (in_section >= sections.size()) {
      print_error("Error: section index %u of symbol %u out of range in input file %s\n",
                  in_section, static_cast<unsigned>(k), in.path);
      return false;
    }
    const code_section *code = code_of[in_section];
    const section_header &s = sections[in_section];
    if (code == nullptr || value < s.addr || value - s.addr > s.size) continue;
    const std::uint64_t address = std::uint64_t{code->address} + (value - s.addr);
    if (address >= PROGRAM_MEMORY_END) continue;
    if (number == string_tables_read::NOT_READ &&
        (number = string_table(in, sections, table.link, tables, program)) ==
            string_tables_read::NOT_READ)
      return false;
    code_symbol symbol;
    symbol.address = static_cast<std::uint32_t>(address);
    symbol.size = size;
    symbol.name = name;
    symbol.table = static_cast<std::uint16_t>(number);
    if (size != 0 && type == STT_OBJECT) symbol.kinds |= DATA_OBJECT;
    if (size != 0 && (type == STT_OBJECT || type == STT_FUNC || type == STT_NOTYPE))
      symbol.kinds |= ENCLOSING;
    program.symbols.push_back(symbol);
  }
  return true;
}

// Reads every symbol table and notes what the symbols say about the code.
bool read_symbols(const reader &in, const std::vector<section_header> &sections,
                  elf_program &program) {
  std::vector<const code_section *> code_of(sections.size(), nullptr);
  for (const code_section &code : program.sections) code_of[code.index] = &code;
  // Room for every symbol at once: as a rule most lie in the code, and
  // room unused costs no memory that is written.
  std::uint64_t symbols = 0;
  for (const section_header &s : sections)
    if (s.type == SHT_SYMTAB) symbols += s.size / SYMBOL_SIZE;
  program.symbols.reserve(static_cast<std::size_t>(symbols));
  string_tables_read tables{std::vector<std::uint32_t>(sections.size(),
                                                       string_tables_read::NOT_READ)};
  for (unsigned k = 1; k < sections.size(); ++k)
    if (sections[k].type == SHT_SYMTAB &&
        !read_symbol_table(in, sections, code_of, k, tables, program))
      return false;
  // Stable: among symbols of one range, the order of the tables decides.
  std::stable_sort(program.symbols.begin(), program.symbols.end(),
                   [](const code_symbol &a, const code_symbol &b) {
                     return a.address != b.address ? a.address < b.address : a.size > b.size;
                   });
  return true;
}

std::uint64_t end_of(const code_symbol &symbol) {
  return std::uint64_t{symbol.address} + symbol.size;
}

// The innermost symbol of one kind whose range overlaps the addresses
// asked about, which are asked about in ascending order: the symbols are
// taken in by address as the addresses pass them, and those whose ranges
// have ended are dropped for good.
struct symbol_sweep {
  const std::vector<code_symbol> &symbols;
  std::uint8_t kind;
  std::size_t next = 0;                 // the first symbol not taken in
  std::vector<std::uint32_t> taken_in;  // positions in symbols, the last innermost
};

// The innermost symbol of sweep's kind whose range overlaps the addresses
// from address to before end, or nullptr: of those that begin before end,
// the last by address (the narrower among those at one address) that
// reaches past address. address and end are never below those of the call
// before.
const code_symbol *overlapping(symbol_sweep &sweep, std::uint32_t address, std::uint64_t end) {
  const std::vector<code_symbol> &symbols = sweep.symbols;
  for (; sweep.next < symbols.size() && symbols[sweep.next].address < end; ++sweep.next)
    if ((symbols[sweep.next].kinds & sweep.kind) != 0)
      sweep.taken_in.push_back(static_cast<std::uint32_t>(sweep.next));
  while (!sweep.taken_in.empty() && end_of(symbols[sweep.taken_in.back()]) <= address)
    sweep.taken_in.pop_back();
  return sweep.taken_in.empty() ? nullptr : &symbols[sweep.taken_in.back()];
}

// A symbol at address, or nullptr.
const code_symbol *label_at(const std::vector<code_symbol> &symbols, std::uint32_t address) {
  const auto it = std::lower_bound(
      symbols.begin(), symbols.end(), address,
      [](const code_symbol &s, std::uint32_t a) { return s.address < a; });
  return it != symbols.end() && it->address == address ? &*it : nullptr;
}

// What the patch and --check ask of the symbols about the sequences, one
// after the other in ascending order of address.
struct symbol_questions {
  const elf_program &program;
  symbol_sweep objects{program.symbols, DATA_OBJECT, 0, {}};
  symbol_sweep enclosing{program.symbols, ENCLOSING, 0, {}};
};

// Why the patch leaves the match at address alone: a data object it lies
// in, or a symbol at its third or fourth instruction (offset 4 or 6).
struct left_alone {
  const code_symbol *object = nullptr;
  const code_symbol *label = nullptr;
  const char *instruction = nullptr;  // "third" or "fourth"
};

left_alone reason_to_leave(symbol_questions &ask, std::uint32_t address) {
  left_alone why;
  why.object = overlapping(ask.objects, address, std::uint64_t{address} + SEQUENCE_BYTES);
  if (why.object != nullptr) return why;
  const std::vector<code_symbol> &symbols = ask.program.symbols;
  if ((why.label = label_at(symbols, address + 4)) != nullptr) {
    why.instruction = "third";
  } else if ((why.label = label_at(symbols, address + 6)) != nullptr) {
    why.instruction = "fourth";
  }
  return why;
}

bool is_code(symbol_questions &ask, std::uint32_t address) {
  const left_alone why = reason_to_leave(ask, address);
  return why.object == nullptr && why.label == nullptr;
}

// A name as it can be printed: bytes that are no printable ASCII become '?',
// so that a file's names cannot drive the terminal.
std::string printable(const elf_program &program, const code_symbol &symbol) {
  const std::string_view name = name_of(program, symbol);
  std::string text(name.empty() ? "?" : name);
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
  return text;
}

// --check's line for the sequence at address, still to reorder, with the
// symbol it lies in, where there is one.
void report_pending(symbol_questions &ask, std::uint32_t address) {
  if (quiet) return;
  begin_report_line();
  const code_symbol *in = overlapping(ask.enclosing, address, std::uint64_t{address} + 1);
  if (in == nullptr) {
    print_output_format("Sequence to reorder at address 0x%04X\n", static_cast<unsigned>(address));
  } else {
    print_output_format("Sequence to reorder at address 0x%04X in %s+0x%X\n",
                        static_cast<unsigned>(address), printable(ask.program, *in).c_str(),
                        static_cast<unsigned>(address - in->address));
  }
}

// --check's line for a sequence that the patch leaves alone, and why.
void report_left_alone(symbol_questions &ask, std::uint32_t address, const left_alone &why) {
  if (quiet) return;
  begin_report_line();
  const auto at = static_cast<unsigned>(address);
  if (why.object != nullptr) {
    print_output_format("Sequence left alone at address 0x%04X: data of the object %s\n", at,
                        printable(ask.program, *why.object).c_str());
    return;
  }
  const std::string label = printable(ask.program, *why.label);
  const code_symbol *in = overlapping(ask.enclosing, address, std::uint64_t{address} + 1);
  if (in == nullptr) {
    print_output_format("Sequence left alone at address 0x%04X: the symbol %s is at its %s "
                        "instruction\n",
                        at, label.c_str(), why.instruction);
  } else {
    print_output_format("Sequence left alone at address 0x%04X in %s+0x%X: the symbol %s is at "
                        "its %s instruction\n",
                        at, printable(ask.program, *in).c_str(),
                        static_cast<unsigned>(address - in->address), label.c_str(),
                        why.instruction);
  }
}

code_run run_of(const code_stretch &stretch) {
  return {stretch.slots.get(), stretch.count, stretch.first};
}

// Sequences closer than this are written back in one piece, with the
// unchanged bytes between them: a write costs more than a few pages.
constexpr std::uint32_t JOINED_GAP = 4096;

// Bytes of one code section, from first to before end, as its slots hold
// them now.
struct code_span {
  const code_section *code = nullptr;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};

bool write_span(file_replacement &file, const elf_program &program, const code_span &span) {
  if (span.code == nullptr) return true;
  const code_section &code = *span.code;
  const std::uint16_t *slots =
      program.stretches[code.stretch].slots.get() + code.position + (span.first - code.address);
  // Not zeroed first: every byte is set.
  const std::size_t n = span.end - span.first;
  const std::unique_ptr<char[]> bytes(new char[n]);
  for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>(slots[k] & 0xFFu);
  return file.disk.write_at(file, code.offset + (span.first - code.address), bytes.get(), n);
}

// Writes the last two instructions of every exchanged sequence over the
// copy, each byte where its section has it (a sequence may run on from one
// section into the next).
bool write_exchanged(file_replacement &file, const elf_program &program) {
  code_span span;
  for (const std::uint32_t sequence : program.exchanged) {
    std::uint32_t address = sequence + 4;
    while (address < sequence + SEQUENCE_BYTES) {
      const code_section &code = *std::prev(std::upper_bound(
          program.sections.begin(), program.sections.end(), address,
          [](std::uint32_t a, const code_section &c) { return a < c.address; }));
      const std::uint32_t end = std::min(sequence + SEQUENCE_BYTES, code.address + code.size);
      if (span.code == &code && address - span.end <= JOINED_GAP) {
        span.end = end;
      } else {
        if (!write_span(file, program, span)) return false;
        span = {&code, address, end};
      }
      address = end;
    }
  }
  return write_span(file, program, span);
}

// Closes the file that was read, once every read is done, and checks that
// all of them read the file as it was first opened. Returns false after a
// message otherwise. Closed before any rename: Windows does not replace a
// file that is open.
bool close_unchanged(elf_program &program) {
  file_identity now;
  disk_interface &disk = *program.file.disk;
  const bool unchanged = disk.identify(program.file, now) && same_version(now, program.identity);
  disk.close(program.file);
  if (unchanged) return true;
  print_error("Error: input file %s changed while it was read\n", program.path);
  return false;
}

// Calls visit(address, slots, count) for each section of the flash image,
// in ascending order, with its bytes as patched, then closes the file as
// close_unchanged does. Returns false after a message.
template <typename Visit>
bool read_flash_image(elf_program &program, Visit visit) {
  for (const flash_section &flash : program.flash) {
    if (flash.code != nullptr) {
      const code_section &code = *flash.code;
      visit(flash.address, program.stretches[code.stretch].slots.get() + code.position,
            flash.size);
      continue;
    }
    // Not zeroed first: the read sets every byte.
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[flash.size]);
    if (!program.file.disk->read_at(program.file, flash.offset, bytes.get(), flash.size)) {
      print_error("Error: can not read input file %s\n", program.path);
      return false;
    }
    const std::unique_ptr<std::uint16_t[]> slots(new std::uint16_t[flash.size]);
    for (std::size_t k = 0; k < flash.size; ++k)
      slots[k] = static_cast<std::uint16_t>(SLOT_PRESENT + bytes[k]);
    visit(flash.address, slots.get(), flash.size);
  }
  return close_unchanged(program);
}

}  // namespace

bool has_elf_magic(disk_interface &disk, const char *path) {
  unsigned char start[sizeof ELF_MAGIC];
  return disk.read_start(path, start, sizeof start) == sizeof start &&
         std::memcmp(start, ELF_MAGIC, sizeof start) == 0;
}

int read_elf_file(disk_interface &disk, const char *path, elf_program &program) {
  program.path = path;
  if (!disk.open(program.file, path, program.identity)) {
    print_error("Error: can not open input file %s\n", path);
    return 1;
  }
  const reader in{path, &program.file, static_cast<std::uint64_t>(program.identity.size)};
  elf_header header;
  std::vector<program_header> programs;
  std::vector<section_header> sections;
  std::vector<memory_section> memory;
  const bool read = read_elf_header(in, header) &&
                    read_header_tables(in, header, programs, sections) &&
                    check_sections(in, header, sections) && check_segments(in, programs) &&
                    find_program_memory(in, sections, programs, memory) &&
                    read_code(in, sections, memory, program) &&
                    find_flash(in, header, sections, memory, program) &&
                    read_symbols(in, sections, program);
  program.entry = header.entry;
  return read ? 0 : 1;
}

sequence_counts check_elf_file(const elf_program &program, sequence_kinds kinds) {
  sequence_counts counts;
  // The stretches, and the sequences in each, come in ascending order.
  symbol_questions ask{program};
  for (const code_stretch &stretch : program.stretches) {
    find_sp_sequences(run_of(stretch), [&](std::uint32_t address, sequence_form form) {
      const left_alone why = reason_to_leave(ask, address);
      const bool code = why.object == nullptr && why.label == nullptr;
      if (form == sequence_form::in_safe_order) {
        if (code) ++counts.in_safe_order;
      } else if (code) {
        ++counts.to_reorder;
        report_pending(ask, address);
      } else {
        report_left_alone(ask, address, why);
      }
    }, kinds);
  }
  return counts;
}

void patch_elf_file(elf_program &program, sequence_kinds kinds) {
  symbol_questions ask{program};
  for (code_stretch &stretch : program.stretches) {
    code_run run = run_of(stretch);
    patch_sp_sequences(run, [&program, &ask](std::uint32_t address) {
      if (!is_code(ask, address)) return false;
      program.exchanged.push_back(address);
      return true;
    }, kinds);
  }
}

int write_elf_file(disk_interface &disk, elf_program &program, const char *path,
                   const file_identity *input) {
  file_replacement file(disk);
  if (!disk.begin(file, path, input)) {
    print_error("Error: can not open output file %s\n", path);
    return 1;
  }
  bool written =
      disk.copy(file, program.file, static_cast<std::uint64_t>(program.identity.size));
  // The copy is a second reading of the file: it must have read what the
  // first one did. A copy that ended early may be why it failed.
  if (!close_unchanged(program)) return 1;
  written = written && write_exchanged(file, program);
  if (!written || !disk.commit(file)) {
    if (!report_refused_replacement(disk.last_error(), path, input != nullptr))
      print_error("Error: can not write output file %s\n", path);
    return 1;
  }
  return 0;
}

void note_flash_stretches(const elf_program &program, windowed_image &image) {
  std::vector<image_stretch> &stretches = image.stretches;
  for (const flash_section &flash : program.flash) {
    if (flash.size == 0) continue;
    const std::uint32_t last = flash.address + (flash.size - 1);
    // Sections close together make one stretch, as the records of a HEX
    // file do, so that a run of bytes across them is written as one.
    if (!stretches.empty() &&
        flash.address <= std::uint64_t{stretches.back().last} + STRETCH_GAP + 1)
      stretches.back().last = std::max(stretches.back().last, last);
    else
      stretches.push_back({flash.address, last, nullptr});
    image.claimed = true;
  }
}

int load_flash_image(elf_program &program, windowed_image &image) {
  // The sections come in ascending order, and so do their stretches.
  auto stretch = image.stretches.begin();
  const bool read = read_flash_image(
      program, [&](std::uint32_t address, const std::uint16_t *slots, std::uint32_t count) {
        if (count == 0) return;
        while (stretch->last < address) ++stretch;
        std::copy_n(slots, count, stretch->slots + (address - stretch->first));
      });
  if (!read) return 1;
  const std::uint32_t entry = program.entry;
  if (entry != 0) {
    // avr-objcopy's choice: a segment and offset where they reach (1 MB),
    // else the linear address.
    address_records &records = image.records;
    if (entry <= 0xFFFFF) {
      records.start_type = 3;
      const std::uint8_t start[4] = {static_cast<std::uint8_t>(entry >> 12 & 0xF0), 0,
                                     static_cast<std::uint8_t>(entry >> 8),
                                     static_cast<std::uint8_t>(entry)};
      std::copy_n(start, 4, records.start);
    } else {
      records.start_type = 5;
      const std::uint8_t start[4] = {
          static_cast<std::uint8_t>(entry >> 24), static_cast<std::uint8_t>(entry >> 16),
          static_cast<std::uint8_t>(entry >> 8), static_cast<std::uint8_t>(entry)};
      std::copy_n(start, 4, records.start);
    }
  }
  return 0;
}

int write_flash_binary(disk_interface &disk, elf_program &program, const char *path,
                       const file_identity *input) {
  const std::uint32_t lowest = program.flash.empty() ? 0 : program.flash.front().address;
  std::uint32_t end = lowest;
  for (const flash_section &flash : program.flash) end = std::max(end, flash.address + flash.size);
  // Zero-filled: the gaps between the sections are zeros in the file.
  std::vector<char> bytes(end - lowest);
  const bool read = read_flash_image(
      program, [&](std::uint32_t address, const std::uint16_t *slots, std::uint32_t count) {
        char *to = bytes.data() + (address - lowest);
        for (std::uint32_t k = 0; k < count; ++k) to[k] = static_cast<char>(slots[k] & 0xFFu);
      });
  if (!read) return 1;
  file_replacement file(disk);
  if (!disk.begin(file, path, input)) {
    print_error("Error: can not open output file %s\n", path);
    return 1;
  }
  if (!disk.write(file, bytes.data(), bytes.size()) || !disk.commit(file)) {
    if (!report_refused_replacement(disk.last_error(), path, input != nullptr))
      print_error("Error: can not write output file %s\n", path);
    return 1;
  }
  return 0;
}
