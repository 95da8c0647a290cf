// The stack-pointer sequence patch.
//
// avr-gcc changes the stack pointer with interrupts disabled:
//
//   CLI; OUT SPH,Rx; OUT SREG,Ry; OUT SPL,Rz
//
// Restoring SREG may re-enable interrupts before OUT SPL has run: only the
// core's hold-off of one instruction after the I flag is set keeps an
// interrupt from pushing onto a half-written stack pointer, and not every
// core or simulator gives it for OUT SREG. Exchanging the last two
// instructions writes SPL first and restores SREG last, leaving no gap.
//
// In the prologue of an interrupt handler that runs with interrupts
// enabled, avr-gcc knows the I flag is set and writes SEI in place of
// OUT SREG: CLI; OUT SPH,Rx; SEI; OUT SPL,Rz. With --sei that kind is
// exchanged the same way, to CLI; OUT SPH,Rx; OUT SPL,Rz; SEI: the same
// size, cycles and state afterwards.
//
// Code that switches task stacks may write the halves the other way round,
// CLI; OUT SPL,Rx; OUT SREG,Ry; OUT SPH,Rz, and its hazard is the mirror
// image: an interrupt after OUT SREG runs on the new low half and the old
// high half. With --spl-first that order is exchanged too, to CLI;
// OUT SPL,Rx; OUT SPH,Rz; OUT SREG,Ry, and with --sei as well its SEI
// kind, CLI; OUT SPL,Rx; SEI; OUT SPH,Rz.
#include <algorithm>
#include <array>
#include <utility>

#include "sp_reorder.h"
#include "text_stream.h"

const char *report_file = nullptr;

void begin_report_line() {
  if (report_file == nullptr) return;
  print_output(report_file);
  print_output(": ");
}

namespace {

// A candidate is 8 consecutive slots. Each of them is tested with its
// presence flag, so a candidate that touches an address the file does not
// give never matches.
struct slot_test {
  std::uint16_t mask;
  std::uint16_t value;
};

using sequence_pattern = std::array<slot_test, 8>;

// The two slots of one instruction word, stored low byte first. OUT A,Rr is
// 1011 1AAr rrrr AAAA.
using instruction_test = std::array<slot_test, 2>;

constexpr instruction_test CLI = {{{0xFFFF, 0x1F8}, {0xFFFF, 0x194}}};  // 0x94F8
constexpr instruction_test SEI = {{{0xFFFF, 0x178}, {0xFFFF, 0x194}}};  // 0x9478
constexpr instruction_test OUT_SPH = {{{0xFF0F, 0x10E}, {0xFFFE, 0x1BE}}};   // OUT 0x3E, Rr
constexpr instruction_test OUT_SREG = {{{0xFF0F, 0x10F}, {0xFFFE, 0x1BE}}};  // OUT 0x3F, Rr
constexpr instruction_test OUT_SPL = {{{0xFF0F, 0x10D}, {0xFFFE, 0x1BE}}};   // OUT 0x3D, Rr

constexpr sequence_pattern sequence_of(const instruction_test &first,
                                       const instruction_test &second,
                                       const instruction_test &third,
                                       const instruction_test &fourth) {
  return {{first[0], first[1], second[0], second[1], third[0], third[1], fourth[0], fourth[1]}};
}

// CLI; OUT SPH,Rx; OUT SREG,Ry; OUT SPL,Rz, and the same with the last two
// instructions exchanged, as the patch leaves it and as code written with
// the safe order has it.
constexpr sequence_pattern SP_SEQUENCE = sequence_of(CLI, OUT_SPH, OUT_SREG, OUT_SPL);
constexpr sequence_pattern SAFE_SEQUENCE = sequence_of(CLI, OUT_SPH, OUT_SPL, OUT_SREG);

// The prologue of a handler that runs with interrupts enabled, and the
// same exchanged.
constexpr sequence_pattern SEI_SEQUENCE = sequence_of(CLI, OUT_SPH, SEI, OUT_SPL);
constexpr sequence_pattern SAFE_SEI_SEQUENCE = sequence_of(CLI, OUT_SPH, OUT_SPL, SEI);

// The low half written first, with OUT SREG and with SEI, and the same
// exchanged.
constexpr sequence_pattern SPL_FIRST_SEQUENCE = sequence_of(CLI, OUT_SPL, OUT_SREG, OUT_SPH);
constexpr sequence_pattern SAFE_SPL_FIRST_SEQUENCE = sequence_of(CLI, OUT_SPL, OUT_SPH, OUT_SREG);
constexpr sequence_pattern SPL_FIRST_SEI_SEQUENCE = sequence_of(CLI, OUT_SPL, SEI, OUT_SPH);
constexpr sequence_pattern SAFE_SPL_FIRST_SEI_SEQUENCE = sequence_of(CLI, OUT_SPL, OUT_SPH, SEI);

bool matches(const std::uint16_t *candidate, const sequence_pattern &pattern) {
  for (std::size_t k = 0; k < pattern.size(); ++k)
    if ((candidate[k] & pattern[k].mask) != pattern[k].value) return false;
  return true;
}

// Writes text and address to standard output as printf(text "%04X\n",
// address) would, after report_file and ": " where it is set. Formatted
// here because printf costs more than the rest of the patch for a file with
// many sequences.
template <std::size_t N>
void print_with_address(const char (&text)[N], std::uint32_t address) {
  static constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
  char message[N + 9];
  std::copy(text, text + N - 1, message);
  int digits = 4;
  while (digits < 8 && (address >> (4 * digits)) != 0) ++digits;
  char *p = message + N - 1;
  for (int k = digits - 1; k >= 0; --k, address >>= 4) p[k] = UPPER_DIGITS[address & 0xF];
  p[digits] = '\n';
  p[digits + 1] = '\0';
  begin_report_line();
  print_output(message);
}

// Prints "Folge ersetzt ab Adresse 0x%04X\n" for address.
void report_replacement(std::uint32_t address) {
  if (!quiet) print_with_address("Folge ersetzt ab Adresse 0x", address);
}

// Prints "Sequence to reorder at address 0x%04X\n" for address.
void report_pending(std::uint32_t address) {
  if (!quiet) print_with_address("Sequence to reorder at address 0x", address);
}

// Exchanges the last two instructions of the sequence in candidate,
// OUT SREG,Ry or SEI and the OUT to the half written second; each keeps
// its register.
void exchange(std::uint16_t *candidate, std::uint32_t address) {
  std::swap(candidate[4], candidate[6]);
  std::swap(candidate[5], candidate[7]);
  report_replacement(address);
}

// True when candidate holds a sequence of kinds still to reorder, or one
// in the safe order. At most one of the eight patterns matches a
// candidate: its byte at offset 2 is xE for OUT SPH and xD for OUT SPL; at
// offset 4 xF for OUT SREG, xD for OUT SPL, xE for OUT SPH and 0x78 for
// SEI; and at offset 6 xF for OUT SREG and 0x78 for SEI.
//
// The main form is tested first and alone, and the other kinds out of
// line, so that the search, which tests every candidate, inlines only the
// test of the main form (docs/performance.md).
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
bool other_kind_to_reorder(const std::uint16_t *candidate, sequence_kinds kinds) {
  return (kinds.sei && matches(candidate, SEI_SEQUENCE)) ||
         (kinds.spl_first && (matches(candidate, SPL_FIRST_SEQUENCE) ||
                              (kinds.sei && matches(candidate, SPL_FIRST_SEI_SEQUENCE))));
}

bool to_reorder(const std::uint16_t *candidate, sequence_kinds kinds) {
  return matches(candidate, SP_SEQUENCE) ||
         ((kinds.sei || kinds.spl_first) && other_kind_to_reorder(candidate, kinds));
}

bool in_safe_order(const std::uint16_t *candidate, sequence_kinds kinds) {
  return matches(candidate, SAFE_SEQUENCE) ||
         (kinds.sei && matches(candidate, SAFE_SEI_SEQUENCE)) ||
         (kinds.spl_first && (matches(candidate, SAFE_SPL_FIRST_SEQUENCE) ||
                              (kinds.sei && matches(candidate, SAFE_SPL_FIRST_SEI_SEQUENCE))));
}

// Exchanges them when candidate holds a sequence.
void patch_candidate(std::uint16_t *candidate, std::uint32_t address, sequence_kinds kinds) {
  if (to_reorder(candidate, kinds)) exchange(candidate, address);
}

// Calls visit(candidate, first + offset) for every candidate that starts
// with CLI at one of the starts slots from slots on, in ascending order. No
// byte at offsets 1-7 of a sequence of any kind, in either order, can be
// CLI's first byte 0xF8 (an OUT to SPL, SPH or SREG is xD-xF, then 0xBE or
// 0xBF; SEI is 0x78, 0x94), so sequences never overlap, the
// exchange in one never makes or unmakes another, and the order of the
// search does not change the result.
template <typename Slot, typename Visit>
void for_each_cli_candidate_in(Slot *slots, unsigned starts, std::uint32_t first, Visit visit) {
  Slot *const starts_end = slots + starts;
  for (Slot *p = slots; (p = std::find(p, starts_end, SP_SEQUENCE[0].value)) != starts_end; ++p)
    visit(p, first + static_cast<std::uint32_t>(p - slots));
}

// The same for the image of image_end + 1 slots. The last candidate, at
// image_end - 7, ends on the always-empty slot image_end.
template <typename Visit>
void for_each_cli_candidate(std::uint16_t image_end, Visit visit) {
  const unsigned n = image_end;
  if (n <= 6) return;
  for_each_cli_candidate_in(image, n - 6, 0, visit);
}

// The same for the stretches of an extended image below
// PROGRAM_MEMORY_END. A sequence that crosses a window boundary lies in one
// stretch, and none spans two: empty addresses lie between them.
template <typename Visit>
void for_each_cli_candidate(const windowed_image &image, Visit visit) {
  constexpr unsigned TAIL = SP_SEQUENCE.size() - 1;
  for (const image_stretch &stretch : image.stretches) {
    if (stretch.first >= PROGRAM_MEMORY_END) return;
    const auto n = static_cast<unsigned>(
        std::min<std::uint64_t>(std::uint64_t{stretch.last} + 1, PROGRAM_MEMORY_END) -
        stretch.first);
    if (n > TAIL) for_each_cli_candidate_in(stretch.slots, n - TAIL, stretch.first, visit);
  }
}

// The summary of --check for one candidate.
void count_candidate(const std::uint16_t *candidate, std::uint32_t address,
                     sequence_counts &counts, sequence_kinds kinds) {
  if (to_reorder(candidate, kinds)) {
    ++counts.to_reorder;
    report_pending(address);
  } else if (in_safe_order(candidate, kinds)) {
    ++counts.in_safe_order;
  }
}

}  // namespace

// The patch visits its candidates through a lambda, so the call is inlined
// whatever the optimiser makes of a function pointer.
int patch_sp_sequence(std::uint16_t image_end, sequence_kinds kinds) {
  for_each_cli_candidate(image_end, [kinds](std::uint16_t *candidate, std::uint32_t address) {
    patch_candidate(candidate, address, kinds);
  });
  return 0;
}

sequence_counts count_sp_sequences(std::uint16_t image_end, sequence_kinds kinds) {
  sequence_counts counts;
  for_each_cli_candidate(
      image_end, [&counts, kinds](const std::uint16_t *candidate, std::uint32_t address) {
        count_candidate(candidate, address, counts, kinds);
      });
  return counts;
}

int patch_extended_sp_sequences(windowed_image &image, sequence_kinds kinds) {
  for_each_cli_candidate(image, [kinds](std::uint16_t *candidate, std::uint32_t address) {
    patch_candidate(candidate, address, kinds);
  });
  return 0;
}

sequence_counts count_extended_sp_sequences(const windowed_image &image, sequence_kinds kinds) {
  sequence_counts counts;
  for_each_cli_candidate(
      image, [&counts, kinds](const std::uint16_t *candidate, std::uint32_t address) {
        count_candidate(candidate, address, counts, kinds);
      });
  return counts;
}

void find_sp_sequences(const code_run &run,
                       const std::function<void(std::uint32_t, sequence_form)> &found,
                       sequence_kinds kinds) {
  if (run.count < SP_SEQUENCE.size()) return;
  const std::uint16_t *const slots = run.slots;
  for_each_cli_candidate_in(slots, run.count - (SP_SEQUENCE.size() - 1), run.first,
                            [&found, kinds](const std::uint16_t *candidate, std::uint32_t address) {
                              if (to_reorder(candidate, kinds))
                                found(address, sequence_form::to_reorder);
                              else if (in_safe_order(candidate, kinds))
                                found(address, sequence_form::in_safe_order);
                            });
}

void patch_sp_sequences(code_run &run, const std::function<bool(std::uint32_t)> &admit,
                        sequence_kinds kinds) {
  if (run.count < SP_SEQUENCE.size()) return;
  for_each_cli_candidate_in(run.slots, run.count - (SP_SEQUENCE.size() - 1), run.first,
                            [&admit, kinds](std::uint16_t *candidate, std::uint32_t address) {
                              if (to_reorder(candidate, kinds) && admit(address))
                                exchange(candidate, address);
                            });
}
