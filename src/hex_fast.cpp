// Fast paths for the usual record line, 16 bytes at a time: with SSE2 where
// the target has it and the build allows it, and with plain code elsewhere.
// Both give the same results; the tests run both.
#include "hex_fast.h"

#include <cstring>

#include "sp_reorder.h"
#include "sse2.h"

namespace {

#if SP_REORDER_SSE2
// The digit values (0-15) of 16 characters; valid gets 0xFF for each
// character that is a digit and 0 for every other. The unsigned range tests
// are signed compares after moving the range's start to -128.
__m128i digit_values(__m128i chars, __m128i &valid) {
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(chars, _mm_set1_epi8(0x80 - '0')), _mm_set1_epi8(-128 + 10));
  // Setting bit 5 maps 'A'-'F' onto 'a'-'f', and nothing else onto them.
  const __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(0x80 - 'a')), _mm_set1_epi8(-128 + 6));
  valid = _mm_or_si128(digit, letter);
  // A digit's value is its low four bits, a letter's its low four bits + 9.
  return _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                      _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// The bytes of 8 digit pairs, one per 16-bit lane: the first digit of a
// pair, the high nibble, lies in the low byte of its lane.
__m128i pair_bytes(__m128i values) {
  const __m128i high_nibbles = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00FF)), 4);
  return _mm_or_si128(high_nibbles, _mm_srli_epi16(values, 8));
}

// The upper-case digits of the bytes in the low halves of 8 lanes.
__m128i upper_digits(__m128i lanes) {
  const __m128i bytes = _mm_and_si128(lanes, _mm_set1_epi16(0x00FF));
  const __m128i low_nibbles = _mm_and_si128(bytes, _mm_set1_epi16(0x0F));
  const __m128i nibbles = _mm_or_si128(_mm_srli_epi16(bytes, 4), _mm_slli_epi16(low_nibbles, 8));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)),
                                        _mm_set1_epi8('A' - '9' - 1));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// The sum of the 16 bytes of each of two vectors.
unsigned sum_of_bytes(__m128i first, __m128i second) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i sums = _mm_add_epi64(_mm_sad_epu8(first, zero), _mm_sad_epu8(second, zero));
  return static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
         static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

// True when any of the count slots holds a byte. Slots are 0 or at least
// SLOT_PRESENT, so four of them are tested at once as one 64-bit word.
bool any_slot_held(const std::uint16_t *slots, unsigned count) {
  std::uint64_t held = 0;
  unsigned k = 0;
  for (; k + 4 <= count; k += 4) {
    std::uint64_t word;
    std::memcpy(&word, slots + k, sizeof word);
    held |= word;
  }
  for (; k < count; ++k) held |= slots[k];
  return held != 0;
}

}  // namespace

// The bytes go to a local copy first, so that the slots stay as they were
// when a character is no digit.
int store_hex_block_portable(const char *text, std::uint16_t *slots) {
  if (any_slot_held(slots, 16)) return -1;
  std::uint16_t block[16];
  int not_digits = 0;
  int sum = 0;
  for (int k = 0; k < 16; ++k, text += 2) {
    const int byte = digit_pair_value(text);
    not_digits |= byte;
    sum += byte;
    block[k] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  if (not_digits < 0) return -1;
  std::memcpy(slots, block, sizeof block);
  return sum;
}

unsigned encode_hex_block_portable(const std::uint16_t *slots, char *text) {
  unsigned sum = 0;
  for (int k = 0; k < 16; ++k) {
    const unsigned byte = slots[k] & 0xFFu;
    text = put_hex_byte(text, byte);
    sum += byte;
  }
  return sum;
}

#if SP_REORDER_SSE2

int store_hex_block(const char *text, std::uint16_t *slots) {
  __m128i valid_first, valid_second;
  const __m128i first =
      digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text)), valid_first);
  const __m128i second =
      digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + 16)), valid_second);
  const __m128i held = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(slots)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + 8)));
  const __m128i empty = _mm_cmpeq_epi16(held, _mm_setzero_si128());
  const __m128i usable = _mm_and_si128(_mm_and_si128(valid_first, valid_second), empty);
  if (_mm_movemask_epi8(usable) != 0xFFFF) return -1;
  const __m128i bytes_first = pair_bytes(first);
  const __m128i bytes_second = pair_bytes(second);
  const __m128i present = _mm_set1_epi16(SLOT_PRESENT);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(slots), _mm_add_epi16(bytes_first, present));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(slots + 8), _mm_add_epi16(bytes_second, present));
  return static_cast<int>(sum_of_bytes(bytes_first, bytes_second));
}

unsigned encode_hex_block(const std::uint16_t *slots, char *text) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(text), upper_digits(first));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(text + 16), upper_digits(second));
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  return sum_of_bytes(_mm_and_si128(first, low_bytes), _mm_and_si128(second, low_bytes));
}

bool read_plain_header(const char *line, std::size_t length, record_header &header) {
  // A NUL at the start would make the line's text empty and every field 0.
  if (length < 9 || line[0] == '\0') return false;
  // The 16 bytes from the line's start lie in its buffer; those past the
  // header are not looked at.
  __m128i valid;
  const __m128i values = digit_values(
      _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(line)), 1), valid);
  if ((_mm_movemask_epi8(valid) & 0xFF) != 0xFF) return false;
  const __m128i fields = pair_bytes(values);  // count, address high, address low, type
  const auto first_two = static_cast<unsigned>(_mm_cvtsi128_si32(fields));
  const auto last_two = static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(fields, 4)));
  const unsigned count = first_two & 0xFF;
  const unsigned address_high = first_two >> 16;
  const unsigned address_low = last_two & 0xFF;
  const unsigned type = last_two >> 16;
  header.count = count;
  header.address = address_high << 8 | address_low;
  header.type = type;
  header.checksum = static_cast<std::uint8_t>(count + address_high + address_low + type);
  return true;
}

#else

int store_hex_block(const char *text, std::uint16_t *slots) {
  return store_hex_block_portable(text, slots);
}

unsigned encode_hex_block(const std::uint16_t *slots, char *text) {
  return encode_hex_block_portable(slots, text);
}

bool read_plain_header(const char *line, std::size_t length, record_header &header) {
  if (length < 9 || line[0] == '\0') return false;
  const int count = digit_pair_value(line + 1);
  const int address_high = digit_pair_value(line + 3);
  const int address_low = digit_pair_value(line + 5);
  const int type = digit_pair_value(line + 7);
  if ((count | address_high | address_low | type) < 0) return false;
  header.count = static_cast<unsigned>(count);
  header.address = static_cast<unsigned>(address_high << 8 | address_low);
  header.type = static_cast<unsigned>(type);
  header.checksum = static_cast<std::uint8_t>(count + address_high + address_low + type);
  return true;
}

#endif

bool store_plain_data(const char *line, std::size_t length, record_header &header,
                      std::uint16_t *slots) {
  const unsigned count = header.count;
  if (length < 11 + 2 * static_cast<std::size_t>(count)) return false;
  const char *field = line + 9;
  unsigned sum = header.checksum;
  unsigned k = 0;
  // Whatever has been stored is taken back when the record turns out not
  // to be plain; its slots were empty before.
  const auto give_up = [slots](unsigned stored) {
    std::memset(slots, 0, stored * sizeof *slots);
    return false;
  };
  for (; k + 16 <= count; k += 16, field += 32) {
    const int block_sum = store_hex_block(field, slots + k);
    if (block_sum < 0) return give_up(k);
    sum += static_cast<unsigned>(block_sum);
  }
  if (any_slot_held(slots + k, count - k)) return give_up(k);
  int not_digits = 0;
  for (; k < count; ++k, field += 2) {
    const int byte = digit_pair_value(field);
    not_digits |= byte;
    sum += static_cast<unsigned>(byte);
    slots[k] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
  }
  const int checksum = digit_pair_value(field);
  if ((not_digits | checksum) < 0) return give_up(count);
  header.checksum = static_cast<std::uint8_t>(sum + static_cast<unsigned>(checksum));
  return true;
}
