// The patcher: which byte windows are stack-pointer sequences, what they
// become, and what it prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sp_reorder.h"

namespace {

// Builds small images of AVR machine code in memory, runs the patcher or the counter over them,
// and compares the resulting bytes, the printed lines and the counts with what is expected. Three
// harnesses cover the three ways in: plain images handed over through the globals image and quiet,
// extended images made of stretches, and runs of code scanned through callbacks. Fixed byte
// sequences, each with its exchanged twin, feed them all, and generated cases add register choices
// and random code. The plain harnesses set the globals before a call and reset them afterwards, so
// that no test inherits another's image.
constexpr int GAP = -1;  // an address the file gives no byte for

// Runs the patcher over bytes placed at address 0 (image_end is one past the
// last of them) and returns the bytes afterwards and what it printed.
struct patch_result {
  // Byte values, or GAP, at the same indices as the input, so a result can be compared with the
  // input directly or fed into another run.
  std::vector<int> bytes;
  std::string printed;
};

// The end address is passed as 16 bits, so bytes must hold fewer than 0x10000 entries. The default
// kinds take only the usual form, the one with OUT SREG in third place.
patch_result run_patch(const std::vector<int> &bytes, bool be_quiet = false,
                       sequence_kinds kinds = {}) {
  // The extra slot lies at image_end and starts empty, so a write one past the end shows in the
  // check after the run. It also keeps the array from having no elements when bytes is empty.
  std::vector<std::uint16_t> slots(bytes.size() + 1, 0);
  // A GAP leaves its slot at 0, while a present byte has SLOT_PRESENT added, which keeps a present
  // 0x00 apart from an empty slot.
  for (std::size_t a = 0; a < bytes.size(); ++a)
    if (bytes[a] != GAP) slots[a] = static_cast<std::uint16_t>(SLOT_PRESENT + bytes[a]);
  image = slots.data();
  quiet = be_quiet;
  testing::internal::CaptureStdout();
  patch_sp_sequence(static_cast<std::uint16_t>(bytes.size()), kinds);
  // What is still in the stdio buffer has to reach the capture before the capture is read.
  std::fflush(stdout);
  patch_result result{{}, testing::internal::GetCapturedStdout()};
  // slots ends with this function, so the global must not go on pointing into it.
  image = nullptr;
  quiet = 0;
  for (std::size_t a = 0; a < bytes.size(); ++a) {
    if (bytes[a] == GAP) {
      EXPECT_EQ(slots[a], 0) << "an empty slot was filled at " << a;
      result.bytes.push_back(GAP);
    } else {
      EXPECT_GE(slots[a], SLOT_PRESENT) << "a byte was lost at " << a;
      // Dropping the high byte takes SLOT_PRESENT off again and leaves the byte put in.
      result.bytes.push_back(slots[a] & 0xFF);
    }
  }
  EXPECT_EQ(slots.back(), 0) << "the last slot must stay empty";
  return result;
}

// Joins the parts in the order given. A sequence's address is thus the sum of the lengths before
// it: in {one byte, USUAL} the sequence starts at 1.
std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Read as low-byte-first words: 0x94F8 CLI, 0xBFDE OUT SPH,r29, 0xBE0F OUT SREG,r0, 0xBFCD OUT
// SPL,r28. The list of all sequences further down copies these vectors at start-up, so they must
// stay defined above it: within one source file such objects are initialised in the order of their
// definitions.
const std::vector<int> USUAL = {0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, 0xBF};
const std::vector<int> USUAL_PATCHED = {0xF8, 0x94, 0xDE, 0xBF, 0xCD, 0xBF, 0x0F, 0xBE};
// The prologue of an ISR_NOBLOCK handler, CLI; OUT SPH,r29; SEI; OUT SPL,r28,
// and what --sei makes of it.
const std::vector<int> HANDLER = {0xF8, 0x94, 0xDE, 0xBF, 0x78, 0x94, 0xCD, 0xBF};
// Both halves of the stack pointer are now written before SEI, and the four instructions are the
// same ones, only the last two exchanged.
const std::vector<int> HANDLER_PATCHED = {0xF8, 0x94, 0xDE, 0xBF, 0xCD, 0xBF, 0x78, 0x94};
constexpr sequence_kinds SEI = {true};
// A task switch that writes the low half first, CLI; OUT SPL,r24;
// OUT SREG,r0; OUT SPH,r25, its SEI kind, and what --spl-first makes of
// them.
const std::vector<int> SWITCH = {0xF8, 0x94, 0x8D, 0xBF, 0x0F, 0xBE, 0x9E, 0xBF};
// The low half is still written first. The patch does not sort SPL and SPH, it only moves the
// second of the two ahead of the third instruction.
const std::vector<int> SWITCH_PATCHED = {0xF8, 0x94, 0x8D, 0xBF, 0x9E, 0xBF, 0x0F, 0xBE};
const std::vector<int> SWITCH_SEI = {0xF8, 0x94, 0x8D, 0xBF, 0x78, 0x94, 0x9E, 0xBF};
const std::vector<int> SWITCH_SEI_PATCHED = {0xF8, 0x94, 0x8D, 0xBF, 0x9E, 0xBF, 0x78, 0x94};
// The first member is sei and the second spl_first, so this leaves SEI in third place
// unrecognised. Only ALL takes the form that has both traits.
constexpr sequence_kinds SPL_FIRST = {false, true};
constexpr sequence_kinds ALL = ALL_SEQUENCE_KINDS;

// OUT A,Rr = 1011 1AAr rrrr AAAA, low byte first.
std::vector<int> out(int port, int reg) {
  // The port's upper two bits go to bits 9 and 10, its lower four to bits 0 to 3, and the
  // register's five bits to bits 4 to 8. For out(0x3E, 29): 0xB800 | 0x600 | 0x1D0 | 0x0E =
  // 0xBFDE, returned as {0xDE, 0xBF}. A port above 0x3F or a register above 31 does not fit the
  // fields.
  const int word = 0xB800 | ((port & 0x30) << 5) | (reg << 4) | (port & 0x0F);
  return {word & 0xFF, word >> 8};
}

// One row of a table test. An empty after stands for "same as before", so a row cannot expect an
// empty result from a non-empty input.
struct Case {
  const char *name;
  std::vector<int> before;
  std::vector<int> after;  // empty: unchanged
  std::string printed;
};

// Apart from the rows that are rewritten, each row spoils one condition of the match: a gap, a
// wrong opcode, a wrong port, a wrong order or too few bytes. In the "several" row the sequences
// start at 0, 8 + 2 = 0x0A and 0x0A + 8 + 1 = 0x13.
TEST(PatchSpSequence, Cases) {
  const std::vector<Case> cases = {
      {"usual form at 0", USUAL, USUAL_PATCHED, "Folge ersetzt ab Adresse 0x0000\n"},
      {"registers are kept (r3, r1, r2)",
       {0xF8, 0x94, 0x3E, 0xBE, 0x1F, 0xBE, 0x2D, 0xBE},
       {0xF8, 0x94, 0x3E, 0xBE, 0x2D, 0xBE, 0x1F, 0xBE},
       "Folge ersetzt ab Adresse 0x0000\n"},
      {"high registers (r31, r16, r17)",
       {0xF8, 0x94, 0xFE, 0xBF, 0x0F, 0xBF, 0x1D, 0xBF},
       {0xF8, 0x94, 0xFE, 0xBF, 0x1D, 0xBF, 0x0F, 0xBF},
       "Folge ersetzt ab Adresse 0x0000\n"},
      {"odd address", concat({{0x00}, USUAL, {0x00}}), concat({{0x00}, USUAL_PATCHED, {0x00}}),
       "Folge ersetzt ab Adresse 0x0001\n"},
      {"several, reported in ascending order",
       concat({USUAL, {0x11, 0x22}, USUAL, {0x33}, USUAL}),
       concat({USUAL_PATCHED, {0x11, 0x22}, USUAL_PATCHED, {0x33}, USUAL_PATCHED}),
       "Folge ersetzt ab Adresse 0x0000\nFolge ersetzt ab Adresse 0x000A\n"
       "Folge ersetzt ab Adresse 0x0013\n"},
      {"back to back", concat({USUAL, USUAL}), concat({USUAL_PATCHED, USUAL_PATCHED}),
       "Folge ersetzt ab Adresse 0x0000\nFolge ersetzt ab Adresse 0x0008\n"},
      {"already patched", USUAL_PATCHED, {}, ""},
      {"last byte missing", {0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, GAP, 0xBF}, {}, ""},
      {"middle byte missing", {0xF8, 0x94, 0xDE, 0xBF, GAP, 0x0F, 0xBE, 0xCD, 0xBF}, {}, ""},
      {"SEI instead of CLI", {0x78, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, 0xBF}, {}, ""},
      {"SPL before SREG", {0xF8, 0x94, 0xDE, 0xBF, 0xCD, 0xBF, 0x0F, 0xBE}, {}, ""},
      {"IN instead of OUT", {0xF8, 0x94, 0xDE, 0xB7, 0x0F, 0xBE, 0xCD, 0xBF}, {}, ""},
      {"other I/O port (0x2E)", {0xF8, 0x94, 0xDE, 0xBD, 0x0F, 0xBE, 0xCD, 0xBF}, {}, ""},
      {"seven bytes only", {0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD}, {}, ""},
  };
  for (const auto &c : cases) {
    // Names the row in a failure message, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    const auto result = run_patch(c.before);
    EXPECT_EQ(result.bytes, c.after.empty() ? c.before : c.after);
    EXPECT_EQ(result.printed, c.printed);
  }
}

// quiet may silence the report but must not turn the patch into a dry run.
TEST(PatchSpSequence, QuietRewritesTheSameButPrintsNothing) {
  const auto result = run_patch(concat({USUAL, USUAL}), true);
  EXPECT_EQ(result.bytes, concat({USUAL_PATCHED, USUAL_PATCHED}));
  EXPECT_EQ(result.printed, "");
}

// The stray CLI in front of the second sequence gives a start that matches only its first
// instruction. The scan has to go on and find the real start two bytes later.
TEST(PatchSpSequence, SecondRunFindsNothing) {
  const auto once = run_patch(concat({{0x01}, USUAL, {0xF8, 0x94}, USUAL}));
  const auto twice = run_patch(once.bytes);
  EXPECT_EQ(twice.bytes, once.bytes);
  EXPECT_EQ(twice.printed, "");
}

TEST(PatchSpSequence, EveryRegisterChoiceIsFoundAndKept) {
  // rx and ry take all 32 registers and rz the five values 0, 7, 14, 21 and 28, which makes 5120
  // images. Each register must travel with its own OUT when the last two change places.
  for (int rx = 0; rx < 32; ++rx)
    for (int ry = 0; ry < 32; ++ry)
      for (int rz = 0; rz < 32; rz += 7) {
        const auto before = concat({{0xF8, 0x94}, out(0x3E, rx), out(0x3F, ry), out(0x3D, rz)});
        const auto after = concat({{0xF8, 0x94}, out(0x3E, rx), out(0x3D, rz), out(0x3F, ry)});
        const auto result = run_patch(before, true);
        ASSERT_EQ(result.bytes, after) << rx << ' ' << ry << ' ' << rz;
      }
}

TEST(PatchSpSequence, ShortImagesAreLeftAlone) {
  // Stops one byte short of a whole sequence. With n = 0 the end address is 0, so an end minus 8
  // computed without a sign would wrap to a huge value and show here.
  for (std::size_t n = 0; n <= 7; ++n) {
    const std::vector<int> bytes(USUAL.begin(), USUAL.begin() + static_cast<long>(n));
    const auto result = run_patch(bytes);
    EXPECT_EQ(result.bytes, bytes);
    EXPECT_EQ(result.printed, "");
  }
}

// --sei: the prologue of a handler that runs with interrupts enabled.
TEST(PatchSeiSequence, Cases) {
  const std::vector<Case> cases = {
      {"handler prologue", HANDLER, HANDLER_PATCHED, "Folge ersetzt ab Adresse 0x0000\n"},
      {"registers are kept (r3, r2)",
       {0xF8, 0x94, 0x3E, 0xBE, 0x78, 0x94, 0x2D, 0xBE},
       {0xF8, 0x94, 0x3E, 0xBE, 0x2D, 0xBE, 0x78, 0x94},
       "Folge ersetzt ab Adresse 0x0000\n"},
      {"both kinds, at odd addresses, in ascending order",
       concat({{0x00}, HANDLER, {0x11}, USUAL, HANDLER}),
       concat({{0x00}, HANDLER_PATCHED, {0x11}, USUAL_PATCHED, HANDLER_PATCHED}),
       "Folge ersetzt ab Adresse 0x0001\nFolge ersetzt ab Adresse 0x000A\n"
       "Folge ersetzt ab Adresse 0x0012\n"},
      {"already in the safe order", HANDLER_PATCHED, {}, ""},
      {"a byte missing", {0xF8, 0x94, 0xDE, 0xBF, 0x78, GAP, 0x94, 0xCD, 0xBF}, {}, ""},
      {"CLI in place of SEI", {0xF8, 0x94, 0xDE, 0xBF, 0xF8, 0x94, 0xCD, 0xBF}, {}, ""},
      {"SEI first", {0x78, 0x94, 0xDE, 0xBF, 0x78, 0x94, 0xCD, 0xBF}, {}, ""},
      {"SPL before SPH", {0xF8, 0x94, 0xCD, 0xBF, 0x78, 0x94, 0xDE, 0xBF}, {}, ""},
      {"another instruction of the same group (SEH, 0x9458)",
       {0xF8, 0x94, 0xDE, 0xBF, 0x58, 0x94, 0xCD, 0xBF}, {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_patch(c.before, false, SEI);
    EXPECT_EQ(result.bytes, c.after.empty() ? c.before : c.after);
    EXPECT_EQ(result.printed, c.printed);
  }
}

// The option is left out, so of the three only USUAL, which starts at 8, may change or be
// reported.
TEST(PatchSeiSequence, WithoutTheOptionTheHandlerPrologueStaysAsItIs) {
  const auto bytes = concat({HANDLER, USUAL, HANDLER_PATCHED});
  const auto result = run_patch(bytes);
  EXPECT_EQ(result.bytes, concat({HANDLER, USUAL_PATCHED, HANDLER_PATCHED}));
  EXPECT_EQ(result.printed, "Folge ersetzt ab Adresse 0x0008\n");
}

TEST(PatchSeiSequence, EveryRegisterChoiceIsFoundAndKept) {
  for (int rx = 0; rx < 32; ++rx)
    for (int rz = 0; rz < 32; ++rz) {
      const auto before = concat({{0xF8, 0x94}, out(0x3E, rx), {0x78, 0x94}, out(0x3D, rz)});
      const auto after = concat({{0xF8, 0x94}, out(0x3E, rx), out(0x3D, rz), {0x78, 0x94}});
      // Three properties for each pair of registers: the option exchanges the two, without it the
      // bytes stay, and the exchanged form is left as it is by another run.
      ASSERT_EQ(run_patch(before, true, SEI).bytes, after) << rx << ' ' << rz;
      ASSERT_EQ(run_patch(before, true).bytes, before) << rx << ' ' << rz;
      ASSERT_EQ(run_patch(after, true, SEI).bytes, after) << rx << ' ' << rz;
    }
}

// --spl-first: the low half written first, as task switches do.
struct KindCase {
  const char *name;
  // Kept in each row, unlike in Case, because this table checks which combinations of options take
  // which form.
  sequence_kinds kinds;
  std::vector<int> before;
  std::vector<int> after;  // empty: unchanged
  std::string printed;
};

// The form with SPL first and SEI third needs both options, so it is tried with each one alone as
// well. In the long row the sequences start at 1, 9, 0x12, 0x1A and 0x22, after one filler byte at
// 0 and one at 0x11.
TEST(PatchSplFirstSequence, Cases) {
  const std::vector<KindCase> cases = {
      {"task switch", SPL_FIRST, SWITCH, SWITCH_PATCHED, "Folge ersetzt ab Adresse 0x0000\n"},
      {"registers are kept (r3, r1, r2)", SPL_FIRST,
       {0xF8, 0x94, 0x3D, 0xBE, 0x1F, 0xBE, 0x2E, 0xBE},
       {0xF8, 0x94, 0x3D, 0xBE, 0x2E, 0xBE, 0x1F, 0xBE},
       "Folge ersetzt ab Adresse 0x0000\n"},
      {"without the option", {}, SWITCH, {}, ""},
      {"with --sei alone", SEI, SWITCH, {}, ""},
      {"already in the safe order", SPL_FIRST, SWITCH_PATCHED, {}, ""},
      {"SEI kind", ALL, SWITCH_SEI, SWITCH_SEI_PATCHED, "Folge ersetzt ab Adresse 0x0000\n"},
      {"SEI kind needs --sei too", SPL_FIRST, SWITCH_SEI, {}, ""},
      {"SEI kind needs --spl-first too", SEI, SWITCH_SEI, {}, ""},
      {"SEI kind already in the safe order", ALL, SWITCH_SEI_PATCHED, {}, ""},
      {"every form, at odd addresses and back to back, in ascending order", ALL,
       concat({{0x00}, SWITCH, SWITCH_SEI, {0x11}, USUAL, HANDLER, SWITCH}),
       concat({{0x00}, SWITCH_PATCHED, SWITCH_SEI_PATCHED, {0x11}, USUAL_PATCHED,
               HANDLER_PATCHED, SWITCH_PATCHED}),
       "Folge ersetzt ab Adresse 0x0001\nFolge ersetzt ab Adresse 0x0009\n"
       "Folge ersetzt ab Adresse 0x0012\nFolge ersetzt ab Adresse 0x001A\n"
       "Folge ersetzt ab Adresse 0x0022\n"},
      {"IN instead of OUT SPL", ALL, {0xF8, 0x94, 0x8D, 0xB7, 0x0F, 0xBE, 0x9E, 0xBF}, {}, ""},
      {"IN instead of OUT SPH", ALL, {0xF8, 0x94, 0x8D, 0xBF, 0x0F, 0xBE, 0x9E, 0xB7}, {}, ""},
      {"other I/O port (0x2D)", ALL, {0xF8, 0x94, 0x8D, 0xBD, 0x0F, 0xBE, 0x9E, 0xBF}, {}, ""},
      {"other I/O port for SPH (0x1E)", ALL, {0xF8, 0x94, 0x8D, 0xBF, 0x0F, 0xBE, 0x9E, 0xBB},
       {}, ""},
      {"no CLI", ALL, {0x00, 0x00, 0x8D, 0xBF, 0x0F, 0xBE, 0x9E, 0xBF}, {}, ""},
      {"SPL written twice", ALL, {0xF8, 0x94, 0x8D, 0xBF, 0x0F, 0xBE, 0x8D, 0xBF}, {}, ""},
      {"a byte missing", ALL, {0xF8, 0x94, 0x8D, 0xBF, 0x0F, GAP, 0xBE, 0x9E, 0xBF}, {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_patch(c.before, false, c.kinds);
    EXPECT_EQ(result.bytes, c.after.empty() ? c.before : c.after);
    EXPECT_EQ(result.printed, c.printed);
  }
}

TEST(PatchSplFirstSequence, EveryRegisterChoiceIsFoundAndKept) {
  for (int rx = 0; rx < 32; ++rx)
    for (int rz = 0; rz < 32; ++rz)
      for (int ry = rx % 5; ry < 32; ry += 5) {
        const auto before = concat({{0xF8, 0x94}, out(0x3D, rx), out(0x3F, ry), out(0x3E, rz)});
        const auto after = concat({{0xF8, 0x94}, out(0x3D, rx), out(0x3E, rz), out(0x3F, ry)});
        ASSERT_EQ(run_patch(before, true, SPL_FIRST).bytes, after) << rx << ' ' << ry << ' ' << rz;
        // The option for the other form must not take this one, although both begin with CLI.
        ASSERT_EQ(run_patch(before, true, SEI).bytes, before) << rx << ' ' << ry << ' ' << rz;
        ASSERT_EQ(run_patch(after, true, ALL).bytes, after) << rx << ' ' << ry << ' ' << rz;
      }
  // The same with SEI in third place, which carries no register, so all 1024 pairs are tried. Here
  // SPL_FIRST alone has to leave the bytes unchanged.
  for (int rx = 0; rx < 32; ++rx)
    for (int rz = 0; rz < 32; ++rz) {
      const auto before = concat({{0xF8, 0x94}, out(0x3D, rx), {0x78, 0x94}, out(0x3E, rz)});
      const auto after = concat({{0xF8, 0x94}, out(0x3D, rx), out(0x3E, rz), {0x78, 0x94}});
      ASSERT_EQ(run_patch(before, true, ALL).bytes, after) << rx << ' ' << rz;
      ASSERT_EQ(run_patch(before, true, SPL_FIRST).bytes, before) << rx << ' ' << rz;
      ASSERT_EQ(run_patch(after, true, ALL).bytes, after) << rx << ' ' << rz;
    }
}

// Every sequence of every kind, in either order.
const std::vector<std::vector<int>> EVERY_SEQUENCE = {
    USUAL,  USUAL_PATCHED,  HANDLER,    HANDLER_PATCHED,
    SWITCH, SWITCH_PATCHED, SWITCH_SEI, SWITCH_SEI_PATCHED};

// Runs all 64 ordered pairs, a sequence next to itself included. The two halves patched apart and
// then joined must equal the joined pair patched at once, so nothing may be matched or exchanged
// across the seam.
TEST(PatchAllForms, SequencesBackToBackArePatchedEachOnItsOwn) {
  for (const auto &first : EVERY_SEQUENCE)
    for (const auto &second : EVERY_SEQUENCE) {
      const auto bytes = concat({first, second});
      const auto once = run_patch(bytes, true, ALL).bytes;
      const auto alone = concat({run_patch(first, true, ALL).bytes,
                                 run_patch(second, true, ALL).bytes});
      ASSERT_EQ(once, alone);
      ASSERT_EQ(run_patch(once, true, ALL).bytes, once);
    }
}

// What the patch does, told from the instructions: at every address where
// CLI; OUT SPH; OUT SREG; OUT SPL, with sei also CLI; OUT SPH; SEI; OUT SPL,
// and with spl_first the same with SPL and SPH exchanged, starts in the
// bytes as they were, the last two instructions change places, and nothing
// else changes.
std::vector<int> reordered_by_instructions(const std::vector<int> &bytes, sequence_kinds kinds) {
  // Reads a word low byte first, so 0xDE, 0xBF gives 0xBFDE, or gives -1 if either byte is a gap.
  // It does not check the range: a + 1 must lie inside bytes, which the loop bound below ensures.
  auto word = [&bytes](std::size_t a) {
    return bytes[a] == GAP || bytes[a + 1] == GAP ? -1 : bytes[a] | bytes[a + 1] << 8;
  };
  // The inverse of the packing in out(): 0xBFDE has the OUT opcode under the mask 0xF800, and 0x30
  // from its bits 9 and 10 with 0x0E from its low four bits gives port 0x3E. The register bits are
  // ignored, so any register matches. A word of -1 is refused.
  auto is_out = [](int w, int port) {
    return w >= 0 && (w & 0xF800) == 0xB800 && (((w >> 5) & 0x30) | (w & 0x0F)) == port;
  };
  std::vector<int> after = bytes;
  // Adding 8 on the left keeps the unsigned arithmetic from wrapping when bytes is shorter than a
  // sequence, and a + 7 stays the highest index read.
  for (std::size_t a = 0; a + 8 <= bytes.size(); ++a) {
    // The write to SREG counts under all options, the word 0x9478, SEI, only with sei. This choice
    // is independent of which half of the stack pointer comes first, so the two options combine
    // freely.
    const bool third = is_out(word(a + 4), 0x3F) || (kinds.sei && word(a + 4) == 0x9478);
    const bool sph_first = is_out(word(a + 2), 0x3E) && is_out(word(a + 6), 0x3D);
    const bool spl_first =
        kinds.spl_first && is_out(word(a + 2), 0x3D) && is_out(word(a + 6), 0x3E);
    if (word(a) == 0x94F8 && third && (sph_first || spl_first)) {
      // Matches are judged on bytes and the results go to after, so one exchange cannot influence
      // whether a later address matches.
      after[a + 4] = bytes[a + 6];
      after[a + 5] = bytes[a + 7];
      after[a + 6] = bytes[a + 4];
      after[a + 7] = bytes[a + 5];
    }
  }
  return after;
}

// Compares the patcher with the model above on 5000 random images under four sets of options. The
// model works on whole instruction words, without slots, so the two reach their answer by
// different ways.
TEST(PatchAllForms, AgreesWithTheInstructionsOnDenseRandomCode) {
  // Bytes drawn mostly from those of the sequences, so that they meet,
  // overlap and touch gaps far more often than in real code.
  const std::vector<int> alphabet = {0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, 0x78,
                                     0x3E, 0x1F, 0x2D, 0x00, 0x58, 0x8D, 0x9E, GAP};
  // The seed is fixed and the numbers are cut down with %, not with a library distribution, whose
  // results may differ between implementations. A failing round therefore comes back on the next
  // run.
  std::mt19937 random(18);
  for (int round = 0; round < 5000; ++round) {
    // Gives 8 to 47 bytes, so a whole sequence always fits.
    std::vector<int> bytes(8 + random() % 40);
    for (int &b : bytes) b = alphabet[random() % alphabet.size()];
    // Pastes in zero to two whole sequences, since independent draws seldom form one. The second
    // may land on part of the first and leave a damaged one behind.
    for (int k = static_cast<int>(random() % 3); k > 0; --k) {
      const auto &sequence = EVERY_SEQUENCE[random() % EVERY_SEQUENCE.size()];
      // There are size - 7 possible starts. With 8 bytes the divisor is 1 and the only start is 0,
      // and with 47 bytes the last start is 39.
      const std::size_t at = random() % (bytes.size() - 7);
      std::copy(sequence.begin(), sequence.end(), bytes.begin() + static_cast<long>(at));
    }
    for (const sequence_kinds kinds : {sequence_kinds{}, SEI, SPL_FIRST, ALL}) {
      const auto result = run_patch(bytes, true, kinds);
      ASSERT_EQ(result.bytes, reordered_by_instructions(bytes, kinds))
          << round << ' ' << kinds.sei << kinds.spl_first;
      // The result must be stable under the same options, even where sequences touch or were cut
      // by a paste.
      ASSERT_EQ(run_patch(result.bytes, true, kinds).bytes, result.bytes) << round;
    }
  }
}

// Runs the count over bytes placed at address 0, as run_patch does, and
// checks that it changes no slot.
struct count_result {
  sequence_counts counts;
  std::string printed;
};

// Lays out the slots and sets the globals as run_patch does, but hands back counts in place of
// bytes, because the image is required to come out unchanged.
count_result run_count(const std::vector<int> &bytes, bool be_quiet = false,
                       sequence_kinds kinds = {}) {
  std::vector<std::uint16_t> slots(bytes.size() + 1, 0);
  for (std::size_t a = 0; a < bytes.size(); ++a)
    if (bytes[a] != GAP) slots[a] = static_cast<std::uint16_t>(SLOT_PRESENT + bytes[a]);
  // A full copy, the empty last slot included, so that the comparison afterwards catches any write
  // at all, a filled gap as well as a changed byte.
  const auto before = slots;
  image = slots.data();
  quiet = be_quiet;
  testing::internal::CaptureStdout();
  const sequence_counts counts =
      count_sp_sequences(static_cast<std::uint16_t>(bytes.size()), kinds);
  std::fflush(stdout);
  count_result result{counts, testing::internal::GetCapturedStdout()};
  image = nullptr;
  quiet = 0;
  EXPECT_EQ(slots, before) << "the count changed the image";
  return result;
}

struct CountCase {
  const char *name;
  std::vector<int> bytes;
  // Expected for the usual form only, as the table test runs without options.
  unsigned to_reorder;
  unsigned in_safe_order;
  std::string printed;
};

// Rows expecting 0 and 0 hold eight bytes or more that resemble a sequence without being one in
// either order, or too few bytes. Only sequences still to be reordered are printed; those in the
// safe order are counted silently.
TEST(CountSpSequences, Cases) {
  const std::vector<CountCase> cases = {
      {"usual form", USUAL, 1, 0, "Sequence to reorder at address 0x0000\n"},
      {"safe order", USUAL_PATCHED, 0, 1, ""},
      {"safe order with other registers (r3, r2, r1)",
       {0xF8, 0x94, 0x3E, 0xBE, 0x2D, 0xBE, 0x1F, 0xBE}, 0, 1, ""},
      {"both, at odd addresses, in ascending order",
       concat({{0x00}, USUAL, {0x11, 0x22}, USUAL_PATCHED, {0x33}, USUAL}), 2, 1,
       "Sequence to reorder at address 0x0001\nSequence to reorder at address 0x0014\n"},
      {"safe order with a byte missing", {0xF8, 0x94, 0xDE, 0xBF, 0xCD, GAP, 0xBF, 0x0F, 0xBE},
       0, 0, ""},
      {"SREG written twice is neither", {0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0x0F, 0xBE}, 0, 0,
       ""},
      {"SPH last is neither", {0xF8, 0x94, 0xCD, 0xBF, 0x0F, 0xBE, 0xDE, 0xBF}, 0, 0, ""},
      {"seven bytes only", {0xF8, 0x94, 0xDE, 0xBF, 0xCD, 0xBF, 0x0F}, 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_count(c.bytes);
    EXPECT_EQ(result.counts.to_reorder, c.to_reorder);
    EXPECT_EQ(result.counts.in_safe_order, c.in_safe_order);
    EXPECT_EQ(result.printed, c.printed);
  }
}

// The starts are 0 for HANDLER, 9 for its patched twin, 0x11 for USUAL and 0x19 for USUAL_PATCHED.
// Without the option the first two vanish from both counts, rather than moving from one count to
// the other.
TEST(CountSpSequences, HandlerProloguesCountOnlyWithTheOption) {
  const auto bytes = concat({HANDLER, {0x00}, HANDLER_PATCHED, USUAL, USUAL_PATCHED});
  const auto with = run_count(bytes, false, SEI);
  EXPECT_EQ(with.counts.to_reorder, 2u);
  EXPECT_EQ(with.counts.in_safe_order, 2u);
  EXPECT_EQ(with.printed,
            "Sequence to reorder at address 0x0000\nSequence to reorder at address 0x0011\n");
  const auto without = run_count(bytes);
  EXPECT_EQ(without.counts.to_reorder, 1u);
  EXPECT_EQ(without.counts.in_safe_order, 1u);
  EXPECT_EQ(without.printed, "Sequence to reorder at address 0x0011\n");
  // The exchange turns each sequence to reorder into one in the safe order, so 2 + 2 become 0 + 4.
  const auto after = run_count(run_patch(bytes, true, SEI).bytes, true, SEI);
  EXPECT_EQ(after.counts.to_reorder, 0u);
  EXPECT_EQ(after.counts.in_safe_order, 4u);
}

// No byte after the first of a sequence of any kind, in either order, can
// be CLI's first byte, where a sequence would have to start: so no
// sequence overlaps another, and an exchange neither makes nor unmakes a
// sequence. Each byte of each sequence is tried with all 256 values, with
// every kind taken.
TEST(PatchAllForms, NoSequenceHoldsTheStartOfAnotherAfterItsFirstByte) {
  // Eight sequences, seven offsets and 256 values make 14336 images. Each is eight bytes long and
  // so has a single possible start, at 0.
  for (const auto &sequence : EVERY_SEQUENCE) {
    // Each unaltered sequence has to be recognised as exactly one, or the variants below would
    // prove nothing.
    const sequence_counts whole = run_count(sequence, true, ALL).counts;
    ASSERT_EQ(whole.to_reorder + whole.in_safe_order, 1u);
    for (std::size_t k = 1; k < sequence.size(); ++k)
      for (int b = 0; b < 256; ++b) {
        auto bytes = sequence;
        bytes[k] = b;
        // A change in the bytes tells whether an exchange took place. It cannot go unseen, as the
        // two instructions exchanged in a match always differ.
        const bool reordered = run_patch(bytes, true, ALL).bytes != bytes;
        const sequence_counts counts = run_count(bytes, true, ALL).counts;
        // The patcher and the counter must agree on each variant: what one rewrites, the other
        // counts as to be reordered, and nothing else.
        ASSERT_EQ(reordered, counts.to_reorder == 1) << "offset " << k << ", byte " << b;
        // Many variants are still sequences, for example with another register in an OUT. In
        // those, the byte put in must not be 0xF8, the byte a further sequence would have to start
        // with.
        if (counts.to_reorder + counts.in_safe_order != 0) {
          ASSERT_NE(b, 0xF8) << "offset " << k;
        }
      }
  }
}

// The starts in order are 0, 9, 0x11, 0x19, 0x21, 0x29, 0x31 and 0x39, the single filler byte
// sitting at 8. Each form is present in both orders, so the two counts are equal in every row: 1
// with no option, 2 with one and 4 with both.
TEST(CountSpSequences, EachFormCountsWithItsOptionsOnly) {
  const auto bytes = concat({SWITCH, {0x00}, SWITCH_PATCHED, SWITCH_SEI, SWITCH_SEI_PATCHED,
                             HANDLER, HANDLER_PATCHED, USUAL, USUAL_PATCHED});
  struct {
    sequence_kinds kinds;
    unsigned to_reorder;
    unsigned in_safe_order;
    std::string printed;
  } const cases[] = {
      {{}, 1, 1, "Sequence to reorder at address 0x0031\n"},
      {SEI, 2, 2, "Sequence to reorder at address 0x0021\nSequence to reorder at address 0x0031\n"},
      {SPL_FIRST, 2, 2,
       "Sequence to reorder at address 0x0000\nSequence to reorder at address 0x0031\n"},
      {ALL, 4, 4,
       "Sequence to reorder at address 0x0000\nSequence to reorder at address 0x0011\n"
       "Sequence to reorder at address 0x0021\nSequence to reorder at address 0x0031\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.kinds.sei) + std::to_string(c.kinds.spl_first));
    const auto result = run_count(bytes, false, c.kinds);
    EXPECT_EQ(result.counts.to_reorder, c.to_reorder);
    EXPECT_EQ(result.counts.in_safe_order, c.in_safe_order);
    EXPECT_EQ(result.printed, c.printed);
    // Patching and counting with the same options must leave none to reorder and lose none: with
    // ALL, 4 + 4 become 0 + 8.
    const auto after = run_count(run_patch(bytes, true, c.kinds).bytes, true, c.kinds);
    EXPECT_EQ(after.counts.to_reorder, 0u);
    EXPECT_EQ(after.counts.in_safe_order, c.to_reorder + c.in_safe_order);
  }
}

TEST(CountSpSequences, QuietCountsTheSameButPrintsNothing) {
  const auto result = run_count(concat({USUAL, USUAL_PATCHED, USUAL}), true);
  EXPECT_EQ(result.counts.to_reorder, 2u);
  EXPECT_EQ(result.counts.in_safe_order, 1u);
  EXPECT_EQ(result.printed, "");
}

// Three sequences to reorder and one already in the safe order become four in the safe order. The
// stray CLI before the third sequence must not be counted as a start.
TEST(CountSpSequences, AfterThePatchEverySequenceIsInTheSafeOrder) {
  const auto bytes = concat({USUAL, {0x01}, USUAL_PATCHED, {0xF8, 0x94}, USUAL, USUAL});
  const auto before = run_count(bytes, true);
  const auto after = run_count(run_patch(bytes, true).bytes, true);
  EXPECT_EQ(before.counts.to_reorder, 3u);
  EXPECT_EQ(after.counts.to_reorder, 0u);
  EXPECT_EQ(after.counts.in_safe_order, before.counts.to_reorder + before.counts.in_safe_order);
}

// --extended: a sequence at every start around the boundary of two 64 KB
// windows and around the end of program memory, and sequences that run
// into an address the file does not give. The bytes put are laid out in
// stretches as the scan pass lays them out, gaps of up to STRETCH_GAP
// empty slots within a stretch.
struct windowed_patch {
  // Its stretches point into blocks, and both are rebuilt from given by laid_out(). Inside this
  // struct the name hides the global image that the plain harnesses set.
  windowed_image image;
  // The one lasting record of the contents: put() fills it, laid_out() reads it and patch() writes
  // the outcome back, so a second patch starts from the result of the first. An address not in it
  // is a gap.
  std::map<std::uint32_t, std::uint16_t> given;  // address -> slot
  // Owns the slots, one vector for each stretch.
  std::vector<std::vector<std::uint16_t>> blocks;

  // Only records the bytes, and a later put to the same address wins. A gap is made by not putting
  // an address; GAP itself must not be passed, as it would be stored as if it were a byte.
  void put(std::uint32_t address, const std::vector<int> &bytes) {
    for (std::size_t k = 0; k < bytes.size(); ++k)
      given[address + static_cast<std::uint32_t>(k)] =
          static_cast<std::uint16_t>(SLOT_PRESENT + bytes[k]);
  }
  // The image of the bytes put.
  windowed_image &laid_out() {
    // Everything is rebuilt on each call, so bytes put since the last layout are taken in and
    // stale pointers into the old blocks are dropped.
    image.stretches.clear();
    // The map yields the addresses in ascending order, so comparing with the last stretch is
    // enough and the stretches come out sorted.
    for (const auto &[address, slot] : given) {
      // With n empty slots in between, the next address is last + n + 1, so n = STRETCH_GAP still
      // joins the stretch. The sum is made in 64 bits so that it cannot wrap near the top of the
      // address range.
      if (!image.stretches.empty() &&
          address <= std::uint64_t{image.stretches.back().last} + STRETCH_GAP + 1)
        image.stretches.back().last = address;
      else
        image.stretches.push_back({address, address, nullptr});
    }
    blocks.clear();
    blocks.reserve(image.stretches.size());
    for (image_stretch &stretch : image.stretches) {
      // All slots start as 0, empty. The loop below fills in only those that have an address in
      // given, which leaves the gaps inside the stretch empty.
      blocks.emplace_back(slot_count(stretch), 0);
      stretch.slots = blocks.back().data();
      for (auto it = given.lower_bound(stretch.first);
           it != given.end() && it->first <= stretch.last; ++it)
        stretch.slots[it->first - stretch.first] = it->second;
    }
    return image;
  }
  // Reads eight addresses, the length of one sequence, from given and not from the slots. It
  // therefore shows a patch only once patch() has copied the outcome back.
  std::vector<int> bytes(std::uint32_t address) {
    std::vector<int> found;
    for (std::uint32_t a = address; a < address + 8; ++a) {
      const auto it = given.find(a);
      found.push_back(it == given.end() ? GAP : it->second & 0xFF);
    }
    return found;
  }
  // Lays the image out afresh, patches it, copies the slots back into given and returns what was
  // printed. The copy is what makes bytes() and a further patch() see the result.
  std::string patch(sequence_kinds kinds = {}) {
    testing::internal::CaptureStdout();
    patch_extended_sp_sequences(laid_out(), kinds);
    std::fflush(stdout);
    // What the patch left, slot by slot: an empty slot must stay empty.
    for (const image_stretch &stretch : image.stretches) {
      // Walks all slots of the stretch, not only the given addresses, because a slot wrongly
      // filled would have no entry in given and would otherwise go unnoticed.
      for (std::uint32_t k = 0; k < slot_count(stretch); ++k) {
        const auto it = given.find(stretch.first + k);
        if (it == given.end())
          EXPECT_EQ(stretch.slots[k], 0) << "an empty slot was filled";
        else
          it->second = stretch.slots[k];
      }
    }
    return testing::internal::GetCapturedStdout();
  }
};

std::string replacement_line(std::uint32_t address) {
  char line[64];
  // At least four hexadecimal digits, more when needed: 0x100 prints as 0x0100 and 0x2FFF0 as
  // 0x2FFF0.
  std::snprintf(line, sizeof line, "Folge ersetzt ab Adresse 0x%04X\n", address);
  return line;
}

TEST(ExtendedPatch, SequencesAcrossAWindowBoundary) {
  // The boundary is at 0x30000. Starts up to 0x2FFF8 end at or before 0x2FFFF, the seven from
  // 0x2FFF9 to 0x2FFFF straddle it, and 0x30000 lies wholly behind it.
  for (std::uint32_t start = 0x2FFF0; start <= 0x30000; ++start) {
    SCOPED_TRACE(start);
    windowed_patch run;
    run.put(start, USUAL);
    EXPECT_EQ(run.patch(), replacement_line(start));
    EXPECT_EQ(run.bytes(start), USUAL_PATCHED);
    EXPECT_EQ(run.patch(), "") << "a second patch";
  }
}

TEST(ExtendedPatch, OtherFormsAcrossAWindowBoundary) {
  // The references are to the constants at the top, which outlive the test.
  struct {
    const std::vector<int> &before;
    const std::vector<int> &after;
    sequence_kinds kinds;
    sequence_kinds short_of_them;  // a run that leaves the sequence alone
  } const forms[] = {
      {HANDLER, HANDLER_PATCHED, SEI, SPL_FIRST},
      {SWITCH, SWITCH_PATCHED, SPL_FIRST, SEI},
      {SWITCH_SEI, SWITCH_SEI_PATCHED, ALL, SPL_FIRST},
  };
  for (const auto &form : forms)
    for (std::uint32_t start = 0x2FFF8; start <= 0x30000; ++start) {
      SCOPED_TRACE(start);
      windowed_patch run;
      run.put(start, form.before);
      // The order of the three runs matters: the two that must find nothing come first, because
      // the one with the right options changes the bytes for good.
      EXPECT_EQ(run.patch(), "") << "without an option";
      EXPECT_EQ(run.patch(form.short_of_them), "");
      EXPECT_EQ(run.patch(form.kinds), replacement_line(start));
      EXPECT_EQ(run.bytes(start), form.after);
      EXPECT_EQ(run.patch(form.kinds), "") << "a second patch";
    }
}

// A sequence cut short at the end of a stretch, and one with an empty slot
// inside its stretch.
TEST(ExtendedPatch, NoSequenceOverAnAddressTheFileDoesNotGive) {
  // Two stretches come out of this: 0x2FFF0 to 0x2FFFF with four empty slots at 0x2FFF8, and
  // 0x40000 to 0x40007 with one at 0x40005. The 0x10000 empty addresses between them are too many
  // to bridge.
  windowed_patch run;
  run.put(0x2FFF0, USUAL);
  // CLI and OUT SPH fill the last four slots of the stretch, so the rest of the sequence would lie
  // past its end. The scan must neither read on there nor continue into the next stretch.
  run.put(0x2FFFC, {0xF8, 0x94, 0xDE, 0xBF});
  run.put(0x40000, {0xF8, 0x94, 0xDE, 0xBF, 0x0F});
  run.put(0x40006, {0xCD, 0xBF});
  EXPECT_EQ(run.laid_out().stretches.size(), 2u);
  EXPECT_EQ(run.patch(), replacement_line(0x2FFF0));
  EXPECT_EQ(run.bytes(0x2FFF0), USUAL_PATCHED);
  // Shows the gap in front of the cut sequence and its four bytes, all unchanged. In the next
  // check the gap at 0x40005 is likewise still a gap.
  EXPECT_EQ(run.bytes(0x2FFF8), (std::vector<int>{GAP, GAP, GAP, GAP, 0xF8, 0x94, 0xDE, 0xBF}));
  EXPECT_EQ(run.bytes(0x40000), (std::vector<int>{0xF8, 0x94, 0xDE, 0xBF, 0x0F, GAP, 0xCD, 0xBF}));
}

TEST(ExtendedPatch, NothingAtOrAboveTheEndOfProgramMemory) {
  const std::uint32_t end = PROGRAM_MEMORY_END;
  // The edge falls between end - 8, whose last byte is at end - 1, and end - 7, whose last byte is
  // at end itself. The last value lies a full 64 KB above.
  for (const std::uint32_t start : {end - 9, end - 8, end - 7, end - 1, end, end + 0x10000}) {
    SCOPED_TRACE(start);
    windowed_patch run;
    run.put(start, USUAL);
    // The whole sequence has to lie below the end; a start below it is not enough.
    const bool below = start + 8 <= end;
    EXPECT_EQ(run.patch(), below ? replacement_line(start) : "");
    EXPECT_EQ(run.bytes(start), below ? USUAL_PATCHED : USUAL);
  }
}

TEST(ExtendedPatch, CountsAcrossWindowsAndBelowProgramMemoryOnly) {
  // The sequence at 0xFFFD crosses into the second window and the SWITCH at 0x1FFFC into the
  // third. The one at 0x7FFFFC runs up to 0x800003, and those from 0x800010 on lie higher still:
  // none of these may be counted under any options.
  windowed_patch run;
  run.put(0xFFFD, USUAL);
  run.put(0x7FFFF0, USUAL_PATCHED);
  run.put(0x7FFFFC, USUAL);
  run.put(0x800010, USUAL);
  run.put(0x10020, HANDLER);
  run.put(0x10030, HANDLER_PATCHED);
  run.put(0x800030, HANDLER);
  run.put(0x1FFFC, SWITCH);
  run.put(0x10040, SWITCH_SEI_PATCHED);
  run.put(0x800040, SWITCH);
  for (const bool sei : {false, true})
    for (const bool spl_first : {false, true}) {
      SCOPED_TRACE(std::to_string(sei) + std::to_string(spl_first));
      testing::internal::CaptureStdout();
      const sequence_counts counts = count_extended_sp_sequences(run.laid_out(), {sei, spl_first});
      std::fflush(stdout);
      // The lines must come in ascending order of address, across windows and forms alike.
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string("Sequence to reorder at address 0xFFFD\n") +
                    (sei ? "Sequence to reorder at address 0x10020\n" : "") +
                    (spl_first ? "Sequence to reorder at address 0x1FFFC\n" : ""));
      EXPECT_EQ(counts.to_reorder, 1u + sei + spl_first);
      // SWITCH_SEI_PATCHED counts only with both options, the sequence at 0x7FFFF0 always and
      // HANDLER_PATCHED with sei. With both options set this makes 1 + 1 + 1 = 3.
      EXPECT_EQ(counts.in_safe_order, 1u + sei + (sei && spl_first));
    }
}

// A run of code, as an ELF file hands it to the patch: every slot holds a
// byte, and the first one is at first.
struct code_patch {
  // run points into this vector, so it must not grow after construction, and a copy of the object
  // would still have its run on the slots of the first.
  std::vector<std::uint16_t> slots;
  code_run run;

  code_patch(const std::vector<int> &bytes, std::uint32_t first) {
    for (const int b : bytes) slots.push_back(static_cast<std::uint16_t>(SLOT_PRESENT + b));
    // Set only once all slots are in, since push_back may move them. The members are the slots,
    // their number and the address of the first one.
    run = {slots.data(), static_cast<std::uint32_t>(slots.size()), first};
  }
  std::vector<int> bytes() const {
    std::vector<int> found;
    for (const std::uint16_t slot : slots) found.push_back(slot & 0xFF);
    return found;
  }
};

TEST(CodeRun, FindReportsBothOrdersAtTheirAddressesAndChangesNothing) {
  const auto bytes = concat({{0x00}, USUAL, {0x11}, USUAL_PATCHED, USUAL});
  // The run begins at 0x1FFF0, so the sequences are at 0x1FFF1, 0x1FFFA and 0x20002, reported as
  // addresses and not as offsets into the run. The middle one crosses 0x20000.
  code_patch code(bytes, 0x1FFF0);
  std::vector<std::pair<std::uint32_t, sequence_form>> found;
  find_sp_sequences(code.run, [&found](std::uint32_t address, sequence_form form) {
    found.emplace_back(address, form);
  });
  const std::vector<std::pair<std::uint32_t, sequence_form>> expected = {
      {0x1FFF1, sequence_form::to_reorder},
      {0x1FFFA, sequence_form::in_safe_order},
      {0x20002, sequence_form::to_reorder}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(code.bytes(), bytes);
}

TEST(CodeRun, PatchAsksAboutEachSequenceToReorderAndExchangesThoseAdmitted) {
  const auto bytes = concat({USUAL, USUAL_PATCHED, {0x22}, USUAL, USUAL});
  code_patch code(bytes, 0x100);
  std::vector<std::uint32_t> asked;
  testing::internal::CaptureStdout();
  // The callback decides for each sequence. The one at 0x108 is in the safe order already and must
  // not be asked about, and refusing 0x111 must not end the scan, as 0x119 still has its turn.
  patch_sp_sequences(code.run, [&asked](std::uint32_t address) {
    asked.push_back(address);
    return address != 0x111;
  });
  std::fflush(stdout);
  // A refused sequence is not reported as replaced, and its bytes stay as they were.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            replacement_line(0x100) + replacement_line(0x119));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0x100, 0x111, 0x119}));
  EXPECT_EQ(code.bytes(), concat({USUAL_PATCHED, USUAL_PATCHED, {0x22}, USUAL, USUAL_PATCHED}));
}

TEST(CodeRun, OtherFormsWithTheirOptionsOnly) {
  // The starts are 0x100, 0x108, 0x110, 0x118 and 0x120. Those of the handler need sei, those of
  // the switch spl_first, and the one at 0x110 none.
  const auto bytes = concat({HANDLER, HANDLER_PATCHED, USUAL, SWITCH, SWITCH_PATCHED});
  for (const sequence_kinds kinds : {sequence_kinds{}, SEI, SPL_FIRST, ALL}) {
    SCOPED_TRACE(std::to_string(kinds.sei) + std::to_string(kinds.spl_first));
    code_patch code(bytes, 0x100);
    std::vector<std::pair<std::uint32_t, sequence_form>> found;
    // Has to run before the patch, which exchanges the very sequences listed here as to be
    // reordered.
    find_sp_sequences(code.run, [&found](std::uint32_t address, sequence_form form) {
      found.emplace_back(address, form);
    }, kinds);
    // Built in ascending order of address, since the vectors are compared element by element.
    std::vector<std::pair<std::uint32_t, sequence_form>> expected;
    if (kinds.sei)
      expected.insert(expected.end(), {{0x100, sequence_form::to_reorder},
                                       {0x108, sequence_form::in_safe_order}});
    expected.push_back({0x110, sequence_form::to_reorder});
    if (kinds.spl_first)
      expected.insert(expected.end(), {{0x118, sequence_form::to_reorder},
                                       {0x120, sequence_form::in_safe_order}});
    EXPECT_EQ(found, expected);
    std::vector<std::uint32_t> asked;
    testing::internal::CaptureStdout();
    patch_sp_sequences(code.run, [&asked](std::uint32_t address) {
      asked.push_back(address);
      return true;
    }, kinds);
    std::fflush(stdout);
    // The text is dropped, but the capture still has to be ended before the next round starts
    // another.
    testing::internal::GetCapturedStdout();
    std::vector<std::uint32_t> expected_asked;
    // The patch asks only about sequences to reorder, so the expected questions are the found list
    // without those in the safe order.
    for (const auto &[address, form] : expected)
      if (form == sequence_form::to_reorder) expected_asked.push_back(address);
    EXPECT_EQ(asked, expected_asked);
    const auto expected_bytes =
        concat({kinds.sei ? HANDLER_PATCHED : HANDLER, HANDLER_PATCHED, USUAL_PATCHED,
                kinds.spl_first ? SWITCH_PATCHED : SWITCH, SWITCH_PATCHED});
    EXPECT_EQ(code.bytes(), expected_bytes);
  }
}

TEST(CodeRun, RunsShorterThanASequenceAreLeftAlone) {
  for (std::size_t n = 0; n <= 7; ++n) {
    code_patch code(std::vector<int>(USUAL.begin(), USUAL.begin() + static_cast<long>(n)), 0);
    bool called = false;
    find_sp_sequences(code.run, [&called](std::uint32_t, sequence_form) { called = true; });
    // The assignment also yields true, so a sequence wrongly found would be both noticed and
    // admitted. With n = 0 the run has no slots at all, and neither function may call back.
    patch_sp_sequences(code.run, [&called](std::uint32_t) { return called = true; });
    EXPECT_FALSE(called) << n;
  }
}

}  // namespace
