// sp-reorder: reorders the stack-pointer writes of AVR firmware held in
// Intel HEX files, and rewrites each file in normal form; or held in ELF
// files, whose other bytes stay as they are.
//
// usage: sp-reorder [--quiet] [--extended] [--sei] [--spl-first] [--all-forms]
//                   [--output=FILE | --check] [--]
//                   [filename.hex]... filename.hex [-quiet]
//        sp-reorder -h | --help | --version
//
// The long options may stand before, between and after the file names, up
// to "--". "-quiet" after the last file name is the quiet flag of old, so a
// run with one file reads as it always did.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "driver.h"
#include "elf_file.h"
#include "sp_reorder.h"
#include "text_stream.h"

#ifndef SP_REORDER_VERSION
#error "the build defines SP_REORDER_VERSION as the project's version"
#endif

std::uint16_t *image = nullptr;
int quiet = 0;

namespace {

constexpr char HELP[] =
    "sp-reorder reorders the stack-pointer writes of AVR firmware in an Intel HEX\n"
    "or ELF file.\n"
    "\n"
    "Usage: sp-reorder [OPTION]... [--] [filename.hex]... filename.hex [-quiet]\n"
    "\n"
    "Wherever the code runs CLI; OUT SPH; OUT SREG; OUT SPL, the last two writes are\n"
    "exchanged; an Intel HEX file is then written back in one normal form. An ELF\n"
    "file, as avr-gcc links it, keeps every other byte, and its symbols keep data\n"
    "in program memory from the patch. Several files are handled one after the\n"
    "other, each on its own; each line printed for a sequence then begins with the\n"
    "file's name and \": \".\n"
    "\n"
    "Options, before, between or after the file names, up to \"--\":\n"
    "  --output=FILE, --output FILE\n"
    "              write the result to FILE and only read the input, of which\n"
    "              there is then one; from an ELF file, a FILE named .hex,\n"
    "              .ihex or .ihx gets the flash image in Intel HEX, one named\n"
    "              .bin the raw flash image (.text and .data, as avr-objcopy\n"
    "              -j .text -j .data writes them)\n"
    "  --check     write nothing; list the sequences still to reorder and count\n"
    "              them and those already in the safe order\n"
    "  --extended  read and write extended and start address records, for\n"
    "              firmware above 64 KB in Intel HEX (an ELF file needs none)\n"
    "  --sei       also reorder CLI; OUT SPH; SEI; OUT SPL, the prologue of an\n"
    "              interrupt handler that runs with interrupts enabled\n"
    "              (ISR_NOBLOCK), to CLI; OUT SPH; OUT SPL; SEI\n"
    "  --spl-first also reorder CLI; OUT SPL; OUT SREG; OUT SPH, as task switches\n"
    "              write it, to CLI; OUT SPL; OUT SPH; OUT SREG (with --sei also\n"
    "              CLI; OUT SPL; SEI; OUT SPH)\n"
    "  --all-forms every form the tool knows: --sei and --spl-first, for engines\n"
    "              and cores not known to delay an interrupt after the flag is set\n"
    "  --quiet     print no line per sequence (the same as -quiet after the last\n"
    "              file name)\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "  --          end the options, for file names that begin with \"--\"\n"
    "\n"
    "Exit status:\n"
    "  0  success; with --check, nothing is left to reorder\n"
    "  1  any failure, with any of the files (a file that fails is left as it was)\n"
    "  2  with --check, some sequence is still to reorder\n";

// What the command line asks for.
struct run_options {
  std::span<char *> inputs;      // the file names, in the order given
  const char *output = nullptr;  // --output, or nullptr to rewrite the input
  bool check = false;
  bool extended = false;
  sequence_kinds kinds;  // --sei, --spl-first, --all-forms
  bool help = false;
  bool version = false;
};

struct free_block {
  void operator()(void *block) const { std::free(block); }
};

void print_usage(const char *program) {
  print_error("Usage: %s  filename.hex [-quiet]\n", program);
  print_error("Try '%s --help' for more information.\n", program);
}

// Reads the option at argv[i], moving i past its value where it takes one.
// Returns false after reporting a usage error.
bool read_option(int argc, char **argv, int &i, const char *program, run_options &run) {
  const std::string_view arg = argv[i];
  constexpr std::string_view OUTPUT_EQUALS = "--output=";
  if (arg == "--help") {
    run.help = true;
  } else if (arg == "--version") {
    run.version = true;
  } else if (arg == "--quiet") {
    quiet = 1;
  } else if (arg == "--check") {
    run.check = true;
  } else if (arg == "--extended") {
    run.extended = true;
  } else if (arg == "--sei") {
    run.kinds.sei = true;
  } else if (arg == "--spl-first") {
    run.kinds.spl_first = true;
  } else if (arg == "--all-forms") {
    run.kinds = ALL_SEQUENCE_KINDS;
  } else if (arg == "--output" || arg.starts_with(OUTPUT_EQUALS)) {
    const char *file = arg == "--output" ? (i + 1 < argc ? argv[++i] : nullptr)
                                         : argv[i] + OUTPUT_EQUALS.size();
    if (file == nullptr || file[0] == '\0') {
      print_error("Error: option --output needs a file name\n");
      print_usage(program);
      return false;
    }
    run.output = file;
  } else {
    print_error("Error: unknown option %s\n", argv[i]);
    print_usage(program);
    return false;
  }
  return true;
}

// Reads the options wherever they stand up to "--", and gathers the file
// names at the front of argv, in their order, as getopt does. --help and
// --version end the reading where they stand. Returns false after reporting
// a usage error.
bool read_command_line(int argc, char **argv, const char *program, run_options &run) {
  int files = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    if (!options_ended && std::strcmp(argv[i], "-h") == 0) {
      run.help = true;
      return true;
    }
    if (options_ended || std::strncmp(argv[i], "--", 2) != 0) {
      // Never past i, so no argument still to be read is overwritten.
      argv[1 + files++] = argv[i];
    } else if (argv[i][2] == '\0') {
      options_ended = true;
    } else {
      if (!read_option(argc, argv, i, program, run)) return false;
      if (run.help || run.version) return true;
    }
  }
  // "-quiet" after the last file name is the flag; alone, it is a name.
  if (files >= 2 && std::strcmp(argv[files], "-quiet") == 0) {
    quiet = 1;
    --files;
  }
  if (run.check && run.output != nullptr) {
    print_error("Error: --check and --output can not be combined\n");
    print_usage(program);
    return false;
  }
  if (files == 0) {
    print_usage(program);
    return false;
  }
  if (run.output != nullptr && files > 1) {
    print_error("Error: --output takes one input file\n");
    print_usage(program);
    return false;
  }
  run.inputs = std::span<char *>(argv + 1, static_cast<std::size_t>(files));
  return true;
}

// Says that something written to standard output was lost. Returns 1, the
// exit status.
int report_output_lost() {
  print_error("Error: can not write to standard output\n");
  return 1;
}

// Prints text, the whole result of the run, and returns the exit status.
int print_result(const char *text) {
  print_output(text);
  return flush_output() ? 0 : report_output_lost();
}

// --check's last line and exit status: 0 when nothing is left to reorder,
// 2 when something is.
int report_counts(const char *path, const sequence_counts &counts) {
  print_output_format("%s: %u to reorder, %u already in the safe order\n", path,
                      counts.to_reorder, counts.in_safe_order);
  return counts.to_reorder == 0 ? 0 : 2;
}

// A file that holds no data (only an end-of-file record, as avr-objcopy
// writes for a section name that matches nothing) fails with a word.
int report_no_data(const char *path) {
  print_error("Error: no data in input file %s\n", path);
  return 1;
}

// Where the result for the input at path goes: path itself, replaced only
// while it is still the file that was read, unless --output names another
// directory entry (a hard link to the input is another one, and is replaced
// as a file of its own). Sets identity to what write_hex_file,
// write_extended_hex_file and write_elf_file take for it.
const char *output_path(disk_interface &disk, const run_options &run, const char *path,
                        const file_identity &input, const file_identity *&identity) {
  if (run.output != nullptr && !disk.same_entry(run.output, path)) {
    identity = nullptr;
    return run.output;
  }
  identity = &input;
  return path;
}

// The format an output file's name asks for: the suffix of its last
// component, in any case.
enum class output_format { as_input, intel_hex, binary, elf };

output_format format_named(const char *name) {
  if (name == nullptr) return output_format::as_input;
  std::string_view base = name;
  if (const auto slash = base.find_last_of("/\\"); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  static constexpr struct {
    std::string_view suffix;
    output_format format;
  } SUFFIXES[] = {{".hex", output_format::intel_hex}, {".ihex", output_format::intel_hex},
                  {".ihx", output_format::intel_hex}, {".bin", output_format::binary},
                  {".elf", output_format::elf}};
  for (const auto &[suffix, format] : SUFFIXES) {
    // A name that is only the suffix, such as ".hex", names a hidden file
    // and has none.
    if (base.size() <= suffix.size()) continue;
    const std::string_view tail = base.substr(base.size() - suffix.size());
    if (std::equal(tail.begin(), tail.end(), suffix.begin(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
      return format;
  }
  return output_format::as_input;
}

// An ELF file needs the symbols and the layout that a HEX file does not
// have. Returns 1 after saying so where --output asks for one, else 0.
int refuse_elf_output(const run_options &run, const char *path) {
  if (format_named(run.output) != output_format::elf) return 0;
  print_error("Error: can not write ELF file %s from Intel HEX input file %s\n", run.output,
              path);
  return 1;
}

// Scans and loads the HEX file at path into the 16-bit image, then checks or rewrites
// it. Returns the exit status.
int process(disk_interface &disk, const run_options &run, const char *path) {
  file_identity input;
  const int scanned = read_hex_file(disk, path, SCAN_PASS, 0, input);
  if (scanned > 0) return 1;  // reported
  if (scanned == 0) return report_no_data(path);  // no record claims any address
  if (refuse_elf_output(run, path) != 0) return 1;
  const auto image_end = static_cast<std::uint16_t>(-scanned);

  // calloc, not new[]: a block this large comes straight from the
  // operating system already zeroed, so nothing has to clear it again.
  const unsigned slots = image_end + 1u;
  std::unique_ptr<std::uint16_t[], free_block> owner(
      static_cast<std::uint16_t *>(std::calloc(slots, sizeof(std::uint16_t))));
  if (!owner) {
    print_error("Error: insufficient memory for %u values of input file %s\n", slots, path);
    return 1;
  }
  image = owner.get();

  int status = read_hex_file(disk, path, LOAD_PASS, image_end, input);
  if (status == 0 && run.check) {
    status = report_counts(path, count_sp_sequences(image_end, run.kinds));
  } else if (status == 0) {
    patch_sp_sequence(image_end, run.kinds);
    const file_identity *identity = nullptr;
    const char *output = output_path(disk, run, path, input, identity);
    status = write_hex_file(disk, output, image_end, identity);
  }
  image = nullptr;
  return status;
}

// Gives every stretch of the image its zero-filled slots, all of them in
// one block, which block then owns. Returns false after reporting a
// failure.
bool allocate_stretches(windowed_image &image, const char *path,
                        std::unique_ptr<std::uint16_t[], free_block> &block) {
  std::uint64_t slots = 0;
  for (const image_stretch &stretch : image.stretches) slots += slot_count(stretch);
  if (slots <= SIZE_MAX / sizeof(std::uint16_t))
    block.reset(static_cast<std::uint16_t *>(
        std::calloc(static_cast<std::size_t>(slots), sizeof(std::uint16_t))));
  if (!block) {
    print_error("Error: insufficient memory for %llu values of input file %s\n",
                static_cast<unsigned long long>(slots), path);
    return false;
  }
  std::uint16_t *next = block.get();
  for (image_stretch &stretch : image.stretches) {
    stretch.slots = next;
    next += slot_count(stretch);
  }
  return true;
}

// The same as process for --extended, with the image in stretches.
int process_extended(disk_interface &disk, const run_options &run, const char *path) {
  file_identity input;
  windowed_image image;
  if (read_extended_hex_file(disk, path, SCAN_PASS, image, input) != 0) return 1;
  if (!image.claimed) return report_no_data(path);  // no record claims any address
  if (refuse_elf_output(run, path) != 0) return 1;
  std::unique_ptr<std::uint16_t[], free_block> block;
  if (!allocate_stretches(image, path, block)) return 1;

  int status = read_extended_hex_file(disk, path, LOAD_PASS, image, input);
  if (status == 0 && run.check) {
    status = report_counts(path, count_extended_sp_sequences(image, run.kinds));
  } else if (status == 0) {
    patch_extended_sp_sequences(image, run.kinds);
    const file_identity *identity = nullptr;
    const char *output = output_path(disk, run, path, input, identity);
    status = write_extended_hex_file(disk, output, image, identity);
  }
  return status;
}

// The flash image of the patched ELF file as Intel HEX, in the normal form
// of --extended, to output.
int write_flash_hex(disk_interface &disk, elf_program &program, const char *output,
                    const file_identity *identity) {
  windowed_image image;
  note_flash_stretches(program, image);
  std::unique_ptr<std::uint16_t[], free_block> block;
  if (!allocate_stretches(image, program.path, block)) return 1;
  if (load_flash_image(program, image) != 0) return 1;
  return write_extended_hex_file(disk, output, image, identity);
}

// The same for an ELF file, whatever the options say about Intel HEX:
// written back as an ELF file, or as the flash image that --output's name
// asks for.
int process_elf(disk_interface &disk, const run_options &run, const char *path) {
  elf_program program;
  if (read_elf_file(disk, path, program) != 0) return 1;
  if (run.check) return report_counts(path, check_elf_file(program, run.kinds));
  const output_format format = format_named(run.output);
  const bool flash = format == output_format::intel_hex || format == output_format::binary;
  if (flash && program.flash.empty()) return report_no_data(path);
  patch_elf_file(program, run.kinds);
  const file_identity *identity = nullptr;
  const char *output = output_path(disk, run, path, program.identity, identity);
  if (format == output_format::intel_hex) return write_flash_hex(disk, program, output, identity);
  if (format == output_format::binary) return write_flash_binary(disk, program, output, identity);
  return write_elf_file(disk, program, output, identity);
}

// Processes the file at path as its kind and the options say. Returns the
// exit status for it. Memory that runs out where the slots of an image are
// allocated is reported there, with their number; anywhere else, here.
int process_file(disk_interface &disk, const run_options &run, const char *path) {
  try {
    return has_elf_magic(disk, path) ? process_elf(disk, run, path)
           : run.extended            ? process_extended(disk, run, path)
                                     : process(disk, run, path);
  } catch (const std::bad_alloc &) {
    print_error("Error: insufficient memory for input file %s\n", path);
    return 1;
  }
}

// Processes each file in turn, each on its own, the next one also after a
// failure. Returns 1 when any file failed, else 2 when --check found a
// sequence to reorder in any, else 0.
//
// Standard output lost is reported once, and fails the run. The report of
// --check is its whole result, so the files after the one whose report
// was lost are not checked; the lines of a patch run are its log, so every
// file is still patched, and the loss is reported at the end.
int process_files(disk_interface &disk, const run_options &run) {
  int status = 0;
  bool lost = false;
  for (const char *path : run.inputs) {
    // With several files, each line printed for a sequence names its file.
    if (run.inputs.size() > 1) report_file = path;
    const int file_status = process_file(disk, run, path);
    if (status != 1 && file_status != 0) status = file_status;
    if (run.check && (lost = !flush_output())) break;
  }
  report_file = nullptr;
  return lost || !flush_output() ? report_output_lost() : status;
}

}  // namespace

int run_tool(int argc, char **argv, disk_interface &disk) {
  // A run starts from nothing that an earlier run in the process left.
  image = nullptr;
  quiet = 0;
  report_file = nullptr;
  // Started without an argument vector, the program has no name of its own
  // (Linux then passes one empty string).
  const char *program =
      (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') ? argv[0] : "sp-reorder";
  run_options run;
  if (!read_command_line(argc, argv, program, run)) return 1;
  if (run.help) return print_result(HELP);
  if (run.version) return print_result("sp-reorder " SP_REORDER_VERSION "\n");
  return process_files(disk, run);
}
