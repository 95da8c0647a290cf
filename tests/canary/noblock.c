/* An interrupt handler declared ISR_NOBLOCK, which enables interrupts
 * first, with a frame: avr-gcc allocates it with CLI; OUT SPH; SEI;
 * OUT SPL, and releases it with the usual IN r0,SREG; CLI; OUT SPH;
 * OUT SREG,r0; OUT SPL. The program calls the handler again and again,
 * while timer 1's interrupt keeps landing between the writes of each half
 * of the stack pointer. Its vector is never enabled: called, the handler
 * runs the same code, and as often as the program asks on every engine,
 * where a second timer would run it by the host's clock on qemu (and not
 * at all on the ATmega328P, whose 8-bit timers qemu 7.2 lacks).
 *
 * Allocating FRAME bytes (below 256) borrows from the high byte whenever
 * the old low byte is below FRAME; the half-written pointer then lies 256
 * bytes below the old one, 256 - FRAME bytes below the new frame, in memory
 * the program's stack never reaches otherwise: the zone below. Releasing
 * them leaves it 256 - FRAME bytes above, in the calling function's
 * frame: the zone above, which is larger than that. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

#include "canary.h"

#ifndef FRAME
#define FRAME 160
#endif
/* Longer than the handler takes, so that the interrupt lands everywhere in
 * it. */
#ifndef PERIOD
#define PERIOD 193
#endif
#ifndef TICKS
#define TICKS 650
#endif
#define BELOW 160
/* The zone below starts this far below the stack pointer of the calling
 * function: below the handler's saved registers, its frame, and what timer
 * 1's interrupt pushes while the handler runs, and above where the
 * half-written pointer lies. */
#define BELOW_GAP (FRAME + 80)

#ifdef TIMSK3
#define HANDLER TIMER3_COMPA_vect
#else
#define HANDLER TIMER2_COMPA_vect
#endif

static volatile uint8_t runs;
static uint16_t below_damage;

ISR(HANDLER, ISR_NOBLOCK) {
  volatile uint8_t frame[FRAME];
  const uint8_t seed = runs;
  canary_check_frame(canary_use_frame(frame, FRAME, seed), seed);
  runs = (uint8_t)(seed + 1);
}

static uint16_t __attribute__((noinline, noclone)) run_round(uint16_t size) {
  volatile uint8_t zone[size];
  volatile uint8_t *const below = (volatile uint8_t *)(SP - BELOW_GAP - BELOW);
  canary_fill(zone, size);
  canary_fill(below, BELOW);
  canary_start_timer(PERIOD);
  while (canary_ticks() < TICKS) HANDLER();
  canary_stop_timer();
  below_damage += canary_damage(below, BELOW);
  return canary_damage(zone, size);
}

int main(void) {
  canary_begin(PSTR("noblock"));
  canary_report(PSTR("above"), canary_sweep(run_round, 256 - FRAME + 64));
  canary_report(PSTR("below"), below_damage);
  canary_end();
}
