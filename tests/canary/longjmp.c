/* avr-libc's longjmp, which restores the stack pointer saved by setjmp as
 * CLI; OUT SPH; OUT SREG; OUT SPL, called again and again while the timer
 * interrupt keeps firing.
 *
 * The jump releases the frames of the functions it leaves. Where the new
 * low byte has borrowed, the half-written pointer lies 256 minus the
 * released size (mod 256) above the new one, inside the frame of the
 * function that called setjmp, whose bottom is a pattern-filled zone. */
#include <avr/pgmspace.h>
#include <setjmp.h>
#include <stdint.h>

#include "canary.h"

#ifndef FRAME
#define FRAME 200
#endif
/* Longer than the way from the start of the timer to the jump, so that
 * the interrupt lands everywhere on it. */
#ifndef PERIOD
#define PERIOD 193
#endif
#ifndef TICKS
#define TICKS 650
#endif

#ifdef __AVR_3_BYTE_PC__
#define PC_BYTES 3
#else
#define PC_BYTES 2
#endif

static jmp_buf back;
static volatile uint8_t result;

static void __attribute__((noinline, noclone, noreturn)) jumper(uint8_t seed) {
  volatile uint8_t frame[FRAME];
  result = canary_use_frame(frame, FRAME, seed);
  longjmp(back, 1);
}

/* The zone, a variable-length array, lies at the bottom of the frame,
 * right above the stack pointer that setjmp saves. */
static uint16_t __attribute__((noinline, noclone)) run_round(uint16_t size) {
  volatile uint8_t zone[size];
  volatile uint8_t seed = 0;
  canary_fill(zone, size);
  /* The jump restores the stack pointer of here, which setjmp saves, from
   * that of longjmp, called just below the jumper's frame. */
  const uint16_t top = SP;
  if (setjmp(back) == 0) jumper(0);
  const uint16_t ticks =
      canary_round_ticks((uint16_t)canary_frame - 1 - PC_BYTES, top, TICKS);
  canary_start_timer(PERIOD);
  while (canary_ticks() < ticks) {
    if (setjmp(back) == 0) jumper(seed);
    canary_check_frame(result, seed);
    ++seed;
  }
  canary_stop_timer();
  return canary_damage(zone, size);
}

int main(void) {
  canary_begin(PSTR("longjmp"));
  canary_report(PSTR("caller"), canary_sweep(run_round, 64));
  canary_end();
}
