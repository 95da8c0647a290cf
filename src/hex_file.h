// The pieces of the Intel HEX reader and writer that are worth testing on
// their own.
#ifndef SP_REORDER_HEX_FILE_H
#define SP_REORDER_HEX_FILE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Converts the hexadecimal field of width characters (2 or 4) at the start of
// text, or fewer characters where text ends first, exactly as strtol in base
// 16 converts them: leading white space, a sign and a "0x" prefix are
// accepted, conversion stops at the first character that is no hexadecimal
// digit, and a field without digits reads as 0. Adds the field's byte (for a
// 4-character field its two bytes) to checksum, modulo 256, and returns the
// converted value.
int read_hex_field(std::string_view text, int width, std::uint8_t &checksum);

// True when line begins with the end-of-file record ":00000001FF", its
// digits in either case.
bool is_eof_record(const char *line);

// Builds the data record for count (1-16) bytes at address, taken from the
// low bytes of count consecutive slots, as ":CCAAAA00DD...SS" and a line
// feed, in upper case, NUL-terminated, into buffer (256 bytes). Returns the
// length of the text.
std::size_t format_data_record(char *buffer, unsigned count, unsigned address,
                               const std::uint16_t *slots);

#endif
