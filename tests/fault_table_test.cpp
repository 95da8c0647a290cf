// The whole run of the tool on a disk in memory, with each of its file
// steps failing in turn, and with the input changed by another program at
// each of them: over Intel HEX, --extended and ELF input (and the flash
// image of an ELF file), written in place, to a new file and over an
// existing one. Every such run fails with status 1, one "Error: " line,
// the file it was to replace as it was and nothing left beside it; the
// few that rightly succeed, or rightly read the changed input as a whole,
// are named below with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver.h"
#include "memory_disk.h"

namespace {

// CLI; OUT SPH, r29; OUT SREG, r0; OUT SPL, r28.
const std::string SEQUENCE = "\xF8\x94\xDE\xBF\x0F\xBE\xCD\xBF";

// Code bytes of variant (each gives other bytes), n of them, with the
// sequence at every 1000th address and no other CLI.
std::string code_bytes(int variant, std::size_t n) {
  std::mt19937 random(static_cast<unsigned>(variant) + 11);
  std::string bytes(n, '\0');
  for (char &b : bytes) b = static_cast<char>(random() % 0xF8);
  for (std::size_t at = 100; at + SEQUENCE.size() <= n; at += 1000)
    bytes.replace(at, SEQUENCE.size(), SEQUENCE);
  return bytes;
}

// Records of 16 bytes from address 0 on, as avr-objcopy writes them but
// with LF line ends, so that the normal form differs from them.
std::string data_records(const std::string &bytes) {
  std::string text;
  char line[64];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t count = std::min<std::size_t>(16, bytes.size() - at);
    unsigned sum = static_cast<unsigned>(count + (at >> 8) + (at & 0xFF));
    int n = std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(count),
                          static_cast<unsigned>(at));
    for (std::size_t k = 0; k < count; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[at + k]);
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X", byte);
      sum += byte;
    }
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X\n",
                  (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  return text;
}

constexpr char EOF_RECORD[] = ":00000001FF\n";

// A program whose text takes the reader two blocks of the file in each
// pass.
std::string hex_program(int variant) {
  return data_records(code_bytes(variant, 13440)) + EOF_RECORD;
}

// The same program with a second part at 0x10000, after an extended
// segment address record.
std::string extended_program(int variant) {
  return data_records(code_bytes(variant, 12000)) + ":020000021000EC\n" +
         data_records(code_bytes(variant + 100, 2000)) + EOF_RECORD;
}

void put_le(std::string &bytes, std::size_t at, std::uint32_t value, int size) {
  for (int k = 0; k < size; ++k)
    bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
}

// An AVR executable as avr-gcc links one: the ELF header, two loadable
// segments, .text and .data (which the flash image gets after the code),
// the section names, and the section header table at the end.
std::string elf_program(int variant) {
  const std::string text = code_bytes(variant, 4000);
  const std::string data = code_bytes(variant + 100, 200);
  const std::string names = std::string("\0.text\0.data\0.shstrtab\0", 24);
  const std::uint32_t text_at = 52 + 2 * 32;
  const auto data_at = static_cast<std::uint32_t>(text_at + text.size());
  const auto names_at = static_cast<std::uint32_t>(data_at + data.size());
  const auto table_at = static_cast<std::uint32_t>(names_at + names.size());
  std::string file(table_at + 4 * 40, '\0');
  file.replace(0, 7, std::string("\x7F" "ELF\x01\x01\x01", 7));
  // offset, value, size
  const std::uint32_t header[][3] = {{16, 2, 2},        {18, 83, 2}, {20, 1, 4},  {28, 52, 4},
                                     {32, table_at, 4}, {40, 52, 2}, {42, 32, 2}, {44, 2, 2},
                                     {46, 40, 2},       {48, 4, 2},  {50, 3, 2}};
  for (const auto &field : header) put_le(file, field[0], field[1], static_cast<int>(field[2]));
  const auto text_size = static_cast<std::uint32_t>(text.size());
  const auto data_size = static_cast<std::uint32_t>(data.size());
  // type, offset, vaddr, paddr, filesz, memsz, flags, align
  const std::uint32_t segments[][8] = {
      {1, text_at, 0, 0, text_size, text_size, 5, 2},
      {1, data_at, 0x800100, text_size, data_size, data_size, 6, 1}};
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t k = 0; k < 8; ++k) put_le(file, 52 + 32 * s + 4 * k, segments[s][k], 4);
  // name, type, flags, addr, offset, size
  const std::uint32_t sections[][6] = {
      {0, 0, 0, 0, 0, 0},
      {1, 1, 6, 0, text_at, text_size},
      {7, 1, 3, 0x800100, data_at, data_size},
      {13, 3, 0, 0, names_at, static_cast<std::uint32_t>(names.size())}};
  for (std::size_t s = 0; s < 4; ++s)
    for (std::size_t k = 0; k < 6; ++k) put_le(file, table_at + 40 * s + 4 * k, sections[s][k], 4);
  file.replace(text_at, text.size(), text);
  file.replace(data_at, data.size(), data);
  file.replace(names_at, names.size(), names);
  return file;
}

// Another program with a wrong checksum in its last data record, which
// only a reader of that file would see.
std::string wrong_checksum(std::string program) {
  const std::size_t end = program.rfind('\n', program.size() - sizeof EOF_RECORD);
  program[end - 1] = program[end - 1] == '0' ? '1' : '0';
  return program;
}

// Another ELF file, of a machine the tool does not take.
std::string wrong_machine(std::string program) {
  program[18] = 3;
  return program;
}

// How an input is read: its program and another one, put in its place,
// that fails where it is read; and the start of the message of a failed
// read, {input} standing for the input's name.
struct input_reader {
  std::string (*program)(int variant);
  std::string (*other)();
  const char *read_failure;
};

const input_reader HEX_READER = {
    hex_program, [] { return wrong_checksum(hex_program(1)); }, "Error: can not read line "};
const input_reader EXTENDED_READER = {extended_program,
                                      [] { return wrong_checksum(extended_program(1)); },
                                      "Error: can not read line "};
const input_reader ELF_READER = {elf_program, [] { return wrong_machine(elf_program(1)); },
                                 "Error: can not read input file {input}"};

// The start of the message of a failed write: Intel HEX counts its lines,
// the others name the target.
constexpr char LINES_FAILED[] = "Error: can not write line ";
constexpr char FILE_FAILED[] = "Error: can not write output file {target}";

// An input kind and how its result is written.
struct input_kind {
  const char *name;    // for the names of the tests
  const char *input;   // the input's name
  const char *output;  // the name --output gives
  const char *option;  // the option the kind takes, or nullptr
  bool in_place;       // also rewritten in place, without --output
  const input_reader &reader;
  const char *write_failure;
};

const input_kind KINDS[] = {
    {"Hex", "fw.hex", "out.hex", nullptr, true, HEX_READER, LINES_FAILED},
    {"Extended", "fw.hex", "out.hex", "--extended", true, EXTENDED_READER, LINES_FAILED},
    {"Elf", "fw.elf", "out.elf", nullptr, true, ELF_READER, FILE_FAILED},
    {"ElfFlashToHex", "fw.elf", "out.hex", nullptr, false, ELF_READER, LINES_FAILED},
    {"ElfFlashToBinary", "fw.elf", "out.bin", nullptr, false, ELF_READER, FILE_FAILED},
};

enum class target_kind { in_place, new_output, existing_output };

const std::string OLD_OUTPUT = "the output's old bytes\n";

// A failure of each step, and the start of the one message it must give.
// nullptr where the step's failure rightly lets the run go on.
struct step_failure {
  disk_step step;
  const char *message;
};

const step_failure STEP_FAILURES[] = {
    // The first bytes unread, the file is taken for Intel HEX: a HEX file
    // then runs as ever, and an ELF file fails as what is no HEX file.
    {disk_step::read_start, nullptr},
    {disk_step::open, "Error: can not open input file {input}"},
    {disk_step::read, "{read}"},
    {disk_step::read_at, "{read}"},
    {disk_step::identify, "Error: input file {input} changed while it was read"},
    // A look that fails finds no entry of the input's: --output then
    // names another file, which it does.
    {disk_step::same_entry, nullptr},
    {disk_step::begin, "Error: can not open output file {target}"},
    {disk_step::write, "{write}"},
    {disk_step::write_at, "{write}"},
    {disk_step::copy, "{write}"},
    {disk_step::commit, "{write}"},
};

// A change of the input by another program.
struct input_change {
  const char *name;
  void (*apply)(memory_disk &disk, const input_kind &kind);
  bool moves_the_name;  // another file at the name: the open input stays as it was
  bool may_cut_a_read;  // a reader may fail on what is left before any check of the identity
};

const input_change CHANGES[] = {
    {"rewritten in place with its own bytes",
     [](memory_disk &disk, const input_kind &kind) {
       disk.rewrite(kind.input, disk.bytes(kind.input));
     },
     false, false},
    {"replaced by another program",
     [](memory_disk &disk, const input_kind &kind) {
       disk.replace(kind.input, kind.reader.other());
     },
     true, false},
    {"grown", [](memory_disk &disk, const input_kind &kind) { disk.append(kind.input, "\n\n"); },
     false, false},
    {"cut short",
     [](memory_disk &disk, const input_kind &kind) {
       disk.truncate(kind.input, disk.bytes(kind.input).size() - 16);
     },
     false, true},
};

// Steps that look at the input's bytes or its identity.
bool looks_at_input(disk_step step) {
  return step == disk_step::read_start || step == disk_step::open || step == disk_step::read ||
         step == disk_step::read_at || step == disk_step::identify || step == disk_step::copy;
}

struct run_result {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> names;  // the directory after the run
  std::vector<std::string> files;  // their bytes
  std::vector<disk_step> calls;
  disk_error error;
  std::size_t open_handles = 0;
};

run_result run(memory_disk &disk, std::vector<std::string> args) {
  args.insert(args.begin(), "sp-reorder");
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_result result;
  result.status = run_tool(static_cast<int>(args.size()), argv.data(), disk);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  result.names = disk.names();
  for (const std::string &name : result.names) result.files.push_back(disk.bytes(name));
  result.calls = disk.calls();
  result.error = disk.last_error();
  result.open_handles = disk.open_handles();
  return result;
}

std::string replaced(std::string text, const std::string &key, const std::string &value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;)
    text.replace(at, key.size(), value);
  return text;
}

// One combination of the table: an input kind written to one target.
struct table_case {
  const input_kind &kind;
  target_kind target;

  std::string target_name() const {
    return target == target_kind::in_place ? kind.input : kind.output;
  }
  std::vector<std::string> args() const {
    std::vector<std::string> args;
    if (kind.option != nullptr) args.push_back(kind.option);
    if (target != target_kind::in_place) args.insert(args.end(), {"--output", kind.output});
    args.push_back(kind.input);
    return args;
  }
  // A disk with the input, and the existing output.
  void prepare(memory_disk &disk, const std::string &input) const {
    disk.put(kind.input, input);
    if (target == target_kind::existing_output) disk.put(kind.output, OLD_OUTPUT);
  }
  // What the target holds before the run, with input as the input; none
  // for a new file.
  const std::string *old_target(const std::string &input) const {
    if (target == target_kind::in_place) return &input;
    return target == target_kind::existing_output ? &OLD_OUTPUT : nullptr;
  }
  std::string message(const char *pattern) const {
    std::string text = replaced(pattern, "{read}", kind.reader.read_failure);
    text = replaced(text, "{write}", kind.write_failure);
    text = replaced(text, "{input}", kind.input);
    return replaced(text, "{target}", target_name());
  }
};

// Accepts a message that begins with start.
auto starts_with(const std::string &start) {
  return [start](const std::string &message) { return message.rfind(start, 0) == 0; };
}

// Accepts any message about the input file name: those of a reader that
// met a file cut short are many.
auto is_about(const std::string &name) {
  return [name](const std::string &message) {
    return message.find("input file " + name) != std::string::npos;
  };
}

std::string reason_name(disk_reason reason) {
  static const char *const NAMES[] = {"an error", "the target changed", "refused"};
  return NAMES[static_cast<int>(reason)];
}

std::string step_name(disk_step step) {
  static const char *const NAMES[] = {"none",    "read_start", "open",       "read",
                                      "read_at", "identify",   "same_entry", "begin",
                                      "write",   "write_at",   "copy",       "commit"};
  return NAMES[static_cast<int>(step)];
}

// The run ended as a failure must: status 1, one "Error: " line that
// message accepts, the target with target_bytes (none: absent), the input
// with input_bytes, nothing else in the directory and nothing left open.
template <typename Accepts>
void expect_failure(const table_case &c, const run_result &r, Accepts message,
                    const std::string &input_bytes, const std::string *target_bytes) {
  EXPECT_EQ(r.status, 1);
  const bool one_line = std::count(r.err.begin(), r.err.end(), '\n') == 1 && r.err.back() == '\n';
  EXPECT_TRUE(one_line && r.err.rfind("Error: ", 0) == 0) << r.err;
  EXPECT_TRUE(message(r.err)) << r.err;
  std::vector<std::string> names = {c.kind.input};
  if (target_bytes != nullptr && c.target != target_kind::in_place) names.push_back(c.kind.output);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(r.names, names);
  for (std::size_t k = 0; k < r.names.size() && k < names.size(); ++k) {
    const std::string &expected = r.names[k] == c.kind.input ? input_bytes : *target_bytes;
    EXPECT_TRUE(r.files[k] == expected) << r.names[k] << " holds other bytes";
  }
  EXPECT_EQ(r.open_handles, 0u);
}

// The run ended as expected did, in every output and every file.
void expect_same(const run_result &r, const run_result &expected) {
  EXPECT_EQ(r.status, expected.status);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err);
  EXPECT_EQ(r.names, expected.names);
  EXPECT_TRUE(r.files == expected.files) << "the files differ";
  EXPECT_EQ(r.open_handles, 0u);
}

// A combination of the table by number, for the tests' parameters.
struct combination {
  std::size_t kind;  // in KINDS
  target_kind target;
};

const char *const TARGET_NAMES[] = {"InPlace", "ToNewOutput", "OverExistingOutput"};

std::string name_of(const combination &c) {
  return std::string(KINDS[c.kind].name) + TARGET_NAMES[static_cast<int>(c.target)];
}

// How GoogleTest prints a parameter.
void PrintTo(const combination &c, std::ostream *out) { *out << name_of(c); }

class FaultTable : public testing::TestWithParam<combination> {
 protected:
  table_case table() const { return {KINDS[GetParam().kind], GetParam().target}; }
};

// The reference: a run without faults, which writes the complete new
// text, and its calls.
run_result clean_run(const table_case &c, const std::string &input) {
  memory_disk disk;
  c.prepare(disk, input);
  return run(disk, c.args());
}

// Every call of every step fails in turn, with EIO, or with the two
// reasons of the file's own that only a commit meets.
TEST_P(FaultTable, EachStepFails) {
  const table_case c = table();
  const std::string input = c.kind.reader.program(0);
  const run_result clean = clean_run(c, input);
  ASSERT_EQ(clean.status, 0) << clean.err;
  for (const step_failure &failure : STEP_FAILURES) {
    const auto calls =
        static_cast<int>(std::count(clean.calls.begin(), clean.calls.end(), failure.step));
    for (int nth = 1; nth <= calls; ++nth) {
      struct reason_case {
        disk_reason reason;
        const char *message;
      };
      std::vector<reason_case> reasons = {{disk_reason::error, failure.message}};
      if (failure.step == disk_step::commit) {
        reasons.push_back({disk_reason::refused, "Error: can not open output file {target}"});
        reasons.push_back({disk_reason::changed,
                           c.target == target_kind::in_place
                               ? "Error: input file {input} changed while it was read"
                               : "Error: output file {target} changed while it was written"});
      }
      for (const reason_case &reason : reasons) {
        SCOPED_TRACE(step_name(failure.step) + " #" + std::to_string(nth) + " fails: " +
                     reason_name(reason.reason));
        memory_disk disk;
        c.prepare(disk, input);
        disk.fail_at(failure.step, nth, EIO, reason.reason);
        const run_result r = run(disk, c.args());
        if (reason.message != nullptr) {
          expect_failure(c, r, starts_with(c.message(reason.message)), input, c.old_target(input));
          // The tool stops at the failure: it is the disk's last one.
          EXPECT_EQ(r.error.step, failure.step);
          EXPECT_EQ(r.error.code, EIO);
        } else if (failure.step == disk_step::read_start && &c.kind.reader == &ELF_READER) {
          expect_failure(c, r, is_about(c.kind.input), input, c.old_target(input));
        } else {
          expect_same(r, clean);
        }
      }
    }
  }
}

// The input changes just before each call of each step. Every change
// fails the run, but for two kinds of run that rightly go on:
// - A change before the input is first opened is no change to the run,
//   which reads the changed file as a whole.
// - A run that writes another file has no file to check for a change
//   after its last look at the input, and another file put at the input's
//   name after its last opening leaves the open file as it was: the
//   output then holds the complete new text of what was read, as with any
//   program that reads one file and writes another.
TEST_P(FaultTable, TheInputChangesAtEachStep) {
  const table_case c = table();
  const std::string input = c.kind.reader.program(0);
  const run_result clean = clean_run(c, input);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<disk_step> &calls = clean.calls;
  const auto first_open = std::find(calls.begin(), calls.end(), disk_step::open) - calls.begin();
  const auto last_open =
      calls.rend() - std::find(calls.rbegin(), calls.rend(), disk_step::open) - 1;
  const auto last_look =
      calls.rend() - std::find_if(calls.rbegin(), calls.rend(), looks_at_input) - 1;
  for (const input_change &change : CHANGES) {
    std::vector<int> nth(static_cast<std::size_t>(disk_step::commit) + 1, 0);
    for (std::size_t p = 0; p < calls.size(); ++p) {
      const disk_step step = calls[p];
      const int n = ++nth[static_cast<std::size_t>(step)];
      SCOPED_TRACE(std::string(change.name) + " at " + step_name(step) + " #" + std::to_string(n));
      memory_disk disk;
      c.prepare(disk, input);
      std::string changed;
      bool made = false;
      disk.at(step, n, [&] {
        change.apply(disk, c.kind);
        changed = disk.bytes(c.kind.input);
        made = true;
      });
      const run_result r = run(disk, c.args());
      ASSERT_TRUE(made);
      const auto at = static_cast<std::ptrdiff_t>(p);
      const bool lost =
          c.target != target_kind::in_place && at > (change.moves_the_name ? last_open : last_look);
      if (at <= first_open) {
        memory_disk fresh;
        c.prepare(fresh, changed);
        expect_same(r, run(fresh, c.args()));
      } else if (lost) {
        run_result expected = clean;
        expected.files[std::find(expected.names.begin(), expected.names.end(), c.kind.input) -
                       expected.names.begin()] = changed;
        expect_same(r, expected);
      } else {
        const std::string *old_target = c.old_target(changed);
        if (change.may_cut_a_read)
          expect_failure(c, r, is_about(c.kind.input), changed, old_target);
        else
          expect_failure(
              c, r, starts_with(c.message("Error: input file {input} changed while it was read")),
              changed, old_target);
      }
    }
  }
}

// A run takes nothing over from the run before it in the process: a
// quiet one, of several files, leaves the next one to print its lines,
// without a file's name before them.
TEST(RunTool, EachRunStartsAfresh) {
  memory_disk disk;
  for (const char *name : {"a.hex", "b.hex", "c.hex"}) disk.put(name, hex_program(0));
  ASSERT_EQ(run(disk, {"--quiet", "a.hex", "b.hex"}).status, 0);
  const run_result next = run(disk, {"c.hex"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out.rfind("Folge ersetzt ab Adresse 0x0064\n", 0), 0u) << next.out;
}

// Every kind written to a new file and over an existing one, and those
// that can be, in place.
std::vector<combination> combinations() {
  std::vector<combination> all;
  for (std::size_t k = 0; k < std::size(KINDS); ++k) {
    if (KINDS[k].in_place) all.push_back({k, target_kind::in_place});
    all.push_back({k, target_kind::new_output});
    all.push_back({k, target_kind::existing_output});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultTable, testing::ValuesIn(combinations()),
                         [](const testing::TestParamInfo<combination> &test) {
                           return name_of(test.param);
                         });

}  // namespace
