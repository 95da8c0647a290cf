/* A program larger than 64 KB for the ATmega2560: 80 KB of tables in
 * program memory, which the linker places before the code, push every
 * function above 64 KB. The tables are read with the far accessors; the
 * functions that read them keep buffers on the stack, so their prologues
 * and epilogues write the stack pointer, up there, while a timer interrupt
 * keeps firing.
 *
 * Built with -DWITH_SECTIONS, it also declares EEPROM data, lock bits and
 * the signature, beside the fuses that support.c declares: each a section
 * of its own far above the flash in the ELF file's address space. */
#include <avr/pgmspace.h>
#include <stdint.h>
#include <stdio.h>

#include "support.h"

#ifdef WITH_SECTIONS
#include <avr/eeprom.h>
#include <avr/io.h>
#include <avr/signature.h>

LOCKBITS = LOCKBITS_DEFAULT;
/* Kept, though the program never reads it: simavr runs the flash image
 * alone. */
__attribute__((used)) static const uint8_t calibration[8] EEMEM = {0x10, 0x20, 0x30, 0x40,
                                                                  0x50, 0x60, 0x70, 0x80};
#endif

/* Table t holds ENTRY(t, i) at index i, so the program can check what it
 * reads. A single object is limited to 32 KB, so there are five. */
#define TABLE_SIZE 16384u
#define STRIDE 512u
#define ENTRY(t, i) ((uint8_t)(((uint32_t)(i) * 131u + (t) * 77u + ((uint32_t)(i) >> 7)) & 0xFF))
#define E4(t, i) ENTRY(t, i), ENTRY(t, (i) + 1), ENTRY(t, (i) + 2), ENTRY(t, (i) + 3)
#define E16(t, i) E4(t, i), E4(t, (i) + 4), E4(t, (i) + 8), E4(t, (i) + 12)
#define E64(t, i) E16(t, i), E16(t, (i) + 16), E16(t, (i) + 32), E16(t, (i) + 48)
#define E256(t, i) E64(t, i), E64(t, (i) + 64), E64(t, (i) + 128), E64(t, (i) + 192)
#define E1K(t, i) E256(t, i), E256(t, (i) + 256), E256(t, (i) + 512), E256(t, (i) + 768)
#define E4K(t, i) E1K(t, i), E1K(t, (i) + 1024), E1K(t, (i) + 2048), E1K(t, (i) + 3072)
#define E16K(t) E4K(t, 0), E4K(t, 4096), E4K(t, 8192), E4K(t, 12288)

static const uint8_t table0[TABLE_SIZE] PROGMEM = {E16K(0)};
static const uint8_t table1[TABLE_SIZE] PROGMEM = {E16K(1)};
static const uint8_t table2[TABLE_SIZE] PROGMEM = {E16K(2)};
static const uint8_t table3[TABLE_SIZE] PROGMEM = {E16K(3)};
static const uint8_t table4[TABLE_SIZE] PROGMEM = {E16K(4)};

static uint32_t table_address(uint8_t t) {
  switch (t) {
    case 0: return pgm_get_far_address(table0);
    case 1: return pgm_get_far_address(table1);
    case 2: return pgm_get_far_address(table2);
    case 3: return pgm_get_far_address(table3);
    default: return pgm_get_far_address(table4);
  }
}

/* Copies chunks from across the table into a buffer on the stack, one
 * every STRIDE bytes, and counts the entries that differ from what they
 * should be, summing them all. */
static uint16_t __attribute__((noinline)) check_table(uint8_t t, uint32_t *sum) {
  uint8_t chunk[48];
  uint16_t wrong = 0;
  const uint32_t base = table_address(t);
  for (uint16_t start = 0; start < TABLE_SIZE; start += STRIDE) {
    uint8_t n = TABLE_SIZE - start < sizeof chunk ? (uint8_t)(TABLE_SIZE - start) : sizeof chunk;
    for (uint8_t k = 0; k < n; ++k) chunk[k] = pgm_read_byte_far(base + start + k);
    for (uint8_t k = 0; k < n; ++k) {
      if (chunk[k] != ENTRY(t, (uint32_t)start + k)) ++wrong;
      *sum += chunk[k];
    }
  }
  return wrong;
}

/* Follows a chain through the tables, recursing with a frame that keeps
 * the entries it has seen. */
static uint32_t __attribute__((noinline)) chase(uint8_t depth, uint16_t index) {
  uint8_t seen[24];
  uint32_t result = index;
  for (uint8_t k = 0; k < sizeof seen; ++k) {
    const uint8_t t = (uint8_t)((index + k) % 5);
    seen[k] = pgm_read_byte_far(table_address(t) + ((index + 97u * k) % TABLE_SIZE));
  }
  if (depth > 0) result += chase(depth - 1, (uint16_t)(seen[depth % sizeof seen] * 61u + index));
  for (uint8_t k = 0; k < sizeof seen; ++k) result = result * 33 + seen[k];
  return result;
}

int main(void) {
  start_support();
  printf("far\n");

  for (uint8_t t = 0; t < 5; ++t) {
    uint32_t sum = 0;
    const uint16_t wrong = check_table(t, &sum);
    printf("table %u: sum %lu, %u wrong\n", t, (unsigned long)sum, wrong);
  }
  report_timer("tables");

  for (uint16_t index = 1; index <= 3; ++index)
    printf("chase(10, %u) = %lu\n", index, (unsigned long)chase(10, index));
  report_timer("chase");

  finish();
}
