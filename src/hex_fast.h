// Fast paths for the usual record line: a record whose fields are all plain
// hexadecimal digits within the line, with data for addresses that hold
// nothing yet, is decoded and stored 16 bytes at a time, and records are
// encoded 16 bytes at a time. Each call gives exactly what the general rules
// in hex_file.cpp give for such a line, or declines and leaves everything as
// it was, so that the general rules read the line and report on it.
#ifndef SP_REORDER_HEX_FAST_H
#define SP_REORDER_HEX_FAST_H

#include <cstddef>
#include <cstdint>

#include "hex_digits.h"

// Decodes the byte count, address and record type of a line whose first
// nine characters are ':' (or anything) and eight digits, and sums them into
// the header's checksum. line is a whole 256-byte line buffer holding length
// characters. Returns false, changing nothing, for any other line.
bool read_plain_header(const char *line, std::size_t length, record_header &header);

// Stores the data bytes of a record whose header read_plain_header decoded
// into slots (the image from the record's address on) and adds them and the
// checksum byte to the header's checksum, when all of them are digits within
// the line and none of the slots holds a byte yet. Returns false, with the
// slots as they were, otherwise.
bool store_plain_data(const char *line, std::size_t length, record_header &header,
                      std::uint16_t *slots);

// Writes the low bytes of 16 slots as 32 upper-case digits at text. Returns
// the sum of the bytes.
unsigned encode_hex_block(const std::uint16_t *slots, char *text);

// Stores SLOT_PRESENT + byte in 16 slots for the 32 digits at text, when
// all of them are digits and none of the slots holds a byte yet. Returns the
// sum of the bytes, or -1, with the slots as they were, otherwise.
int store_hex_block(const char *text, std::uint16_t *slots);

// The same two, one byte at a time: the code that runs where the target has
// no SSE2 or the build has SP_REORDER_SIMD off.
int store_hex_block_portable(const char *text, std::uint16_t *slots);
unsigned encode_hex_block_portable(const std::uint16_t *slots, char *text);

#endif
