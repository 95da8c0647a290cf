/* Bytes that look like the stack-pointer sequence but are data, and
 * sequences with a label inside, beside functions whose prologues really
 * hold the sequence. The program prints what it reads of the data and what
 * a jump to the label finds, so a patch that touches any of them changes
 * its output.
 *
 * - a table in program memory (an object in .text) holding the sequence's
 *   eight bytes twice;
 * - initial values of .data holding them (stored after .text in the flash);
 * - an assembler routine with a label at the fourth instruction of its
 *   sequence, entered there by a branch;
 * - another with a label at the third instruction.
 *
 * Built with -DABOVE_64K for the ATmega2560, 72 KB of tables before the
 * code push every function above 64 KB, and the table is read with the far
 * accessors. */
#include <avr/pgmspace.h>
#include <stdint.h>
#include <stdio.h>

#include "support.h"

/* CLI; OUT SPH,r29; OUT SREG,r0; OUT SPL,r28 */
#define PATTERN 0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, 0xBF

static const uint8_t table[16] PROGMEM = {PATTERN, PATTERN};
static uint8_t initial[8] = {PATTERN};

#ifdef ABOVE_64K
/* Kept, though only their first bytes are read: they fill the first 64 KB
 * of the flash. A single object is limited to 32 KB, so there are three. */
#define FILLER_SIZE 24576u
__attribute__((used)) static const uint8_t filler0[FILLER_SIZE] PROGMEM = {1};
__attribute__((used)) static const uint8_t filler1[FILLER_SIZE] PROGMEM = {2};
__attribute__((used)) static const uint8_t filler2[FILLER_SIZE] PROGMEM = {3};

static uint8_t table_byte(uint8_t k) { return pgm_read_byte_far(pgm_get_far_address(table) + k); }
#else
static uint8_t table_byte(uint8_t k) { return pgm_read_byte(&table[k]); }
#endif

/* uint8_t enter_late(uint8_t late): the sequence writes the stack
 * pointer with the value it has, so it stays as it is. With late != 0 a
 * branch enters the sequence at its fourth instruction, OUT SPL: were the
 * last two instructions exchanged, it would run OUT SREG instead, with r0
 * holding SREG and the T flag set, and the routine would return 1. */
uint8_t enter_late(uint8_t late);
__asm__(
    "  .pushsection .text.enter_late,\"ax\",@progbits\n"
    "  .global enter_late\n"
    "  .type enter_late, @function\n"
    "enter_late:\n"
    "  push r28\n"
    "  push r29\n"
    "  in r28, 0x3d\n"
    "  in r29, 0x3e\n"
    "  clt\n"
    "  in r0, 0x3f\n"
    "  tst r24\n"
    "  ldi r24, 0\n"
    "  breq 1f\n"
    "  set\n"
    "  in r0, 0x3f\n"
    "  clt\n"
    "  rjmp late_entry\n"
    "1:\n"
    "  cli\n"
    "  out 0x3e, r29\n"
    "  out 0x3f, r0\n"
    "late_entry:\n"
    "  out 0x3d, r28\n"
    "  brtc 2f\n"
    "  ldi r24, 1\n"
    "2:\n"
    "  pop r29\n"
    "  pop r28\n"
    "  ret\n"
    "  .size enter_late, .-enter_late\n"
    "  .popsection\n");

/* void write_sp_again(void): the same sequence with a label at its third
 * instruction, run straight through. */
void write_sp_again(void);
__asm__(
    "  .pushsection .text.write_sp_again,\"ax\",@progbits\n"
    "  .global write_sp_again\n"
    "  .type write_sp_again, @function\n"
    "write_sp_again:\n"
    "  push r28\n"
    "  push r29\n"
    "  in r28, 0x3d\n"
    "  in r29, 0x3e\n"
    "  in r0, 0x3f\n"
    "  cli\n"
    "  out 0x3e, r29\n"
    "third_instruction:\n"
    "  out 0x3f, r0\n"
    "  out 0x3d, r28\n"
    "  pop r29\n"
    "  pop r28\n"
    "  ret\n"
    "  .size write_sp_again, .-write_sp_again\n"
    "  .popsection\n");

/* A function with a frame on the stack, whose prologue and epilogue are
 * the sequences to reorder. */
static uint16_t __attribute__((noinline)) mix(uint8_t depth, uint8_t seed) {
  volatile uint8_t buffer[24];
  uint16_t sum = 0;
  for (uint8_t k = 0; k < sizeof buffer; ++k) buffer[k] = (uint8_t)(seed + k * 3);
  if (depth > 0) sum = mix(depth - 1, buffer[depth]);
  for (uint8_t k = 0; k < sizeof buffer; ++k) sum = (uint16_t)(sum * 7 + buffer[k]);
  return sum;
}

int main(void) {
  start_support();
  printf("decoys\n");

  printf("table:");
  for (uint8_t k = 0; k < sizeof table; ++k) printf(" %02x", table_byte(k));
  printf("\ninitial:");
  for (uint8_t k = 0; k < sizeof initial; ++k) printf(" %02x", initial[k]);
  printf("\n");

  write_sp_again();
  printf("entered in full: %u, entered late: %u\n", enter_late(0), enter_late(1));
  for (uint8_t seed = 1; seed <= 3; ++seed) printf("mix(6, %u) = %u\n", seed, mix(6, seed));
  report_timer("decoys");

  finish();
}
