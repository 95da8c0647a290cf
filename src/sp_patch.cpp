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

// OUT A,Rr is 1011 1AAr rrrr AAAA, stored low byte first.
constexpr std::array<slot_test, 8> SP_SEQUENCE = {{
    {0xFFFF, 0x1F8},  // CLI (0x94F8)
    {0xFFFF, 0x194},
    {0xFF0F, 0x10E},  // OUT 0x3E (SPH), Rx
    {0xFFFE, 0x1BE},
    {0xFF0F, 0x10F},  // OUT 0x3F (SREG), Ry
    {0xFFFE, 0x1BE},
    {0xFF0F, 0x10D},  // OUT 0x3D (SPL), Rz
    {0xFFFE, 0x1BE},
}};

bool matches_sp_sequence(const std::uint16_t *window) {
  for (std::size_t k = 0; k < SP_SEQUENCE.size(); ++k)
    if ((window[k] & SP_SEQUENCE[k].mask) != SP_SEQUENCE[k].value) return false;
  return true;
}

// Prints "Folge ersetzt ab Adresse 0x%04X\n" for address, which is below
// 0x10000, formatted here because printf costs more than the rest of the
// patch for a file with many sequences.
void report_replacement(unsigned address) {
  if (quiet) return;
  static constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
  char message[] = "Folge ersetzt ab Adresse 0x0000\n";
  char *digits = message + sizeof message - 6;
  for (int k = 3; k >= 0; --k, address >>= 4) digits[k] = UPPER_DIGITS[address & 0xF];
  print_output(message);
}

// Exchanges OUT SREG,Ry and OUT SPL,Rz when window holds a sequence; each
// instruction keeps its register.
void patch_window(std::uint16_t *window, unsigned address) {
  if (!matches_sp_sequence(window)) return;
  std::swap(window[4], window[6]);
  std::swap(window[5], window[7]);
  report_replacement(address);
}

}  // namespace

int patch_sp_sequence(std::uint16_t image_end) {
  const unsigned n = image_end;
  if (n <= 6) return 0;
  // The last window, at n - 7, ends on the always-empty slot n. No byte at
  // offsets 1-7 of a window, before or after the exchange, can be CLI's
  // first byte 0xF8, so matches never overlap and the order of the scan
  // does not change the result.
  std::uint16_t *const windows_end = image + (n - 6);
  for (std::uint16_t *p = image; (p = std::find(p, windows_end, SP_SEQUENCE[0].value)) != windows_end; ++p)
    patch_window(p, static_cast<unsigned>(p - image));
  return 0;
}
