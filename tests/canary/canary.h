/* What the canary programs share: output over UART0, a timer interrupt that
 * keeps firing while a program exercises one way of writing the stack
 * pointer, and pattern-filled zones of memory that show what an interrupt
 * taken between the two halves of that write has overwritten.
 *
 * An interrupt taken after OUT SPH and before OUT SPL pushes its return
 * address and saved registers at a stack pointer made of the new high byte
 * and the old low byte. Where a frame is released, that pointer can lie up
 * to 255 bytes above the new one, in the caller's live frame; where a frame
 * is allocated, up to 255 bytes below it, in memory the program's stack was
 * never meant to reach. */
#ifndef CANARY_H
#define CANARY_H

#include <avr/io.h>
#include <stdint.h>

/* Sends stdout to UART0 and prints the program's name. Every text the
 * functions here take lies in program memory (PSTR). */
void canary_begin(const char *name);

/* Starts timer 1, whose compare A interrupt then lands every so many
 * cycles, fewer than period (see canary_ticks), and enables interrupts. */
void canary_start_timer(uint16_t period);

/* The number of compare A interrupts since the timer was started. Each
 * interrupt stops timer 1, and this starts it again, so a program that
 * calls it once for each step it repeats takes at most one interrupt per
 * step, however slowly the engine runs it. A program works until the count
 * reaches a number, not for a number of its own steps: qemu runs its timer
 * by the host's clock, and the program then takes as many interrupts there
 * as anywhere else, and ends after as many, however busy the host is.
 * Called with interrupts enabled, as the timer runs, and leaves them so. */
uint16_t canary_ticks(void);

/* Stops the timer. Code that allocates or releases a frame while the
 * timer is stopped cannot be hit, so each program starts the timer only
 * around the code it exercises. */
void canary_stop_timer(void);

/* Fills size bytes at zone with the pattern, and counts those that no
 * longer hold it. */
void canary_fill(volatile uint8_t *zone, uint16_t size);
uint16_t canary_damage(const volatile uint8_t *zone, uint16_t size);

/* Calls round(size) for CANARY_ROUNDS sizes from first on, CANARY_STEP
 * apart, and returns the sum of what the rounds return. Each round has its
 * zone on the stack, so each runs the code it exercises at another stack
 * alignment: the fault shows only where the low byte of the stack pointer
 * borrows from the high byte. */
#define CANARY_ROUNDS 37
#define CANARY_STEP 7
uint32_t canary_sweep(uint16_t (*round)(uint16_t size), uint16_t first);

/* The interrupts to take in a round that releases stack from the stack
 * pointer from up to to: ticks where the low byte borrows from the high
 * byte on the way, which the fault needs to show, and CANARY_FEW_TICKS
 * elsewhere, which only exercise the code. On qemu, where each interrupt
 * waits for the host, the rounds that can show nothing then take little
 * of its time. */
#define CANARY_FEW_TICKS 10
static inline uint16_t canary_round_ticks(uint16_t from, uint16_t to, uint16_t ticks) {
  return (uint8_t)to < (uint8_t)from ? ticks : CANARY_FEW_TICKS;
}

/* The frame canary_use_frame last wrote to: a call with the timer stopped
 * tells where a function's frame lies in a round. */
extern volatile uint8_t *volatile canary_frame;

/* Writes to both ends of a frame of size bytes, taking a time that
 * depends on seed, so that the interrupt lands on ever different
 * instructions around it; returns what it read back. Inline, so that an
 * interrupt handler that uses it calls nothing and saves few registers. */
static inline __attribute__((always_inline)) uint8_t canary_use_frame(volatile uint8_t *frame,
                                                                      uint16_t size,
                                                                      uint8_t seed) {
  const uint8_t steps = seed & 7;
  canary_frame = frame;
  frame[0] = seed;
  frame[size - 1] = (uint8_t)(seed ^ 0x5A);
  for (uint8_t k = steps; k != 0; --k) frame[size - 1 - k] = k;
  return (uint8_t)(frame[0] + frame[size - 1 - steps]);
}

/* Counts a wrong result where canary_use_frame(frame, size, seed) did not
 * return result; canary_end prints the count. */
extern volatile uint16_t canary_wrong_results;

static inline __attribute__((always_inline)) void canary_check_frame(uint8_t result,
                                                                     uint8_t seed) {
  const uint8_t steps = seed & 7;
  if (result != (uint8_t)(seed + (steps != 0 ? steps : seed ^ 0x5A))) ++canary_wrong_results;
}

/* Prints "damaged <where> <count>", the line the test reads; everything
 * else a program prints must come out the same with and without the fault. */
void canary_report(const char *where, uint32_t count);

/* Prints the count of wrong results, whether the timer interrupt ran at
 * all, then "done" once the UART has sent everything, and sleeps with
 * interrupts disabled, which ends the run. Never returns. */
void canary_end(void) __attribute__((noreturn));

#endif
