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
// instructions writes SPL first and restores SREG last, leaving no window.
#include <algorithm>
#include <array>
#include <utility>

#include "sp_reorder.h"
#include "text_stream.h"

namespace {

// Each slot of a window is tested with its presence flag, so a window that
// touches an address the file does not give never matches.
struct slot_test {
  std::uint16_t mask;
  std::uint16_t value;
};

using sequence_pattern = std::array<slot_test, 8>;

// OUT A,Rr is 1011 1AAr rrrr AAAA, stored low byte first.
constexpr sequence_pattern SP_SEQUENCE = {{
    {0xFFFF, 0x1F8},  // CLI (0x94F8)
    {0xFFFF, 0x194},
    {0xFF0F, 0x10E},  // OUT 0x3E (SPH), Rx
    {0xFFFE, 0x1BE},
    {0xFF0F, 0x10F},  // OUT 0x3F (SREG), Ry
    {0xFFFE, 0x1BE},
    {0xFF0F, 0x10D},  // OUT 0x3D (SPL), Rz
    {0xFFFE, 0x1BE},
}};

// The same sequence with the last two instructions exchanged, as the patch
// leaves it and as code written with the safe order has it.
constexpr sequence_pattern SAFE_SEQUENCE = {{
    {0xFFFF, 0x1F8},  // CLI (0x94F8)
    {0xFFFF, 0x194},
    {0xFF0F, 0x10E},  // OUT 0x3E (SPH), Rx
    {0xFFFE, 0x1BE},
    {0xFF0F, 0x10D},  // OUT 0x3D (SPL), Rz
    {0xFFFE, 0x1BE},
    {0xFF0F, 0x10F},  // OUT 0x3F (SREG), Ry
    {0xFFFE, 0x1BE},
}};

bool matches(const std::uint16_t *window, const sequence_pattern &pattern) {
  for (std::size_t k = 0; k < pattern.size(); ++k)
    if ((window[k] & pattern[k].mask) != pattern[k].value) return false;
  return true;
}

// Writes text to standard output with its last four characters before the
// line feed replaced by address, which is below 0x10000, in upper-case
// hexadecimal. Formatted here because printf costs more than the rest of
// the patch for a file with many sequences.
template <std::size_t N>
void print_with_address(const char (&text)[N], unsigned address) {
  static constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
  char message[N];
  std::copy(text, text + N, message);
  char *digits = message + N - 6;
  for (int k = 3; k >= 0; --k, address >>= 4) digits[k] = UPPER_DIGITS[address & 0xF];
  print_output(message);
}

// Prints "Folge ersetzt ab Adresse 0x%04X\n" for address.
void report_replacement(unsigned address) {
  if (!quiet) print_with_address("Folge ersetzt ab Adresse 0x0000\n", address);
}

// Prints "Sequence to reorder at address 0x%04X\n" for address.
void report_pending(unsigned address) {
  if (!quiet) print_with_address("Sequence to reorder at address 0x0000\n", address);
}

// Exchanges OUT SREG,Ry and OUT SPL,Rz when window holds a sequence; each
// instruction keeps its register.
void patch_window(std::uint16_t *window, unsigned address) {
  if (!matches(window, SP_SEQUENCE)) return;
  std::swap(window[4], window[6]);
  std::swap(window[5], window[7]);
  report_replacement(address);
}

// Calls visit(window, address) for every window of the image of image_end
// + 1 slots that starts with CLI, in ascending order. The last window, at
// image_end - 7, ends on the always-empty slot image_end. No byte at
// offsets 1-7 of a window, in either order, can be CLI's first byte 0xF8,
// so sequences never overlap and the order of the scan does not change
// the result.
template <typename Visit>
void for_each_cli_window(std::uint16_t image_end, Visit visit) {
  const unsigned n = image_end;
  if (n <= 6) return;
  std::uint16_t *const windows_end = image + (n - 6);
  for (std::uint16_t *p = image; (p = std::find(p, windows_end, SP_SEQUENCE[0].value)) != windows_end; ++p)
    visit(p, static_cast<unsigned>(p - image));
}

}  // namespace

int patch_sp_sequence(std::uint16_t image_end) {
  for_each_cli_window(image_end, [](std::uint16_t *window, unsigned address) {
    patch_window(window, address);
  });
  return 0;
}

sequence_counts count_sp_sequences(std::uint16_t image_end) {
  sequence_counts counts;
  for_each_cli_window(image_end, [&counts](const std::uint16_t *window, unsigned address) {
    if (matches(window, SP_SEQUENCE)) {
      ++counts.to_reorder;
      report_pending(address);
    } else if (matches(window, SAFE_SEQUENCE)) {
      ++counts.in_safe_order;
    }
  });
  return counts;
}
