/* A function whose frame is released in its epilogue, called again and
 * again while the timer interrupt keeps firing. avr-gcc writes the stack
 * pointer there as IN r0,SREG; CLI; OUT SPH; OUT SREG,r0; OUT SPL, inline
 * or, with -mcall-prologues, in libgcc's shared __epilogue_restores__.
 *
 * Releasing FRAME bytes borrows from the high byte whenever the old low
 * byte is at least 256 - FRAME mod 256; the half-written pointer then lies
 * 256 - FRAME mod 256 bytes above the new one, inside the caller's frame,
 * whose bottom is a pattern-filled zone.
 *
 * Built with -DABOVE_64K for the ATmega2560, it lies above 64 KB. */
#include <avr/pgmspace.h>
#include <stdint.h>

#include "canary.h"

#ifndef FRAME
#define FRAME 300
#endif
#ifndef PERIOD
#define PERIOD 97
#endif
#ifndef TICKS
#define TICKS 650
#endif

#ifdef ABOVE_64K
/* No-operations at the start of this file's code put its functions above
 * 0x10000. */
__asm__(".pushsection .text\n\t.skip 70000\n\t.popsection");
#endif

static uint8_t __attribute__((noinline, noclone)) callee(uint8_t seed) {
  volatile uint8_t frame[FRAME];
  return canary_use_frame(frame, FRAME, seed);
}

/* The zone, a variable-length array, lies at the bottom of the frame,
 * right above the callee's return address. */
static uint16_t __attribute__((noinline, noclone)) run_round(uint16_t size) {
  volatile uint8_t zone[size];
  canary_fill(zone, size);
  canary_check_frame(callee(0), 0);
  /* The callee's stack pointer is just below its frame. */
  const uint16_t sp = (uint16_t)canary_frame - 1;
  const uint16_t ticks = canary_round_ticks(sp, sp + FRAME, TICKS);
  canary_start_timer(PERIOD);
  for (uint8_t seed = 0; canary_ticks() < ticks; ++seed) canary_check_frame(callee(seed), seed);
  canary_stop_timer();
  return canary_damage(zone, size);
}

int main(void) {
  canary_begin(PSTR("epilogue"));
  canary_report(PSTR("caller"), canary_sweep(run_round, 256));
  canary_end();
}
