/* An interrupt handler that enables interrupts first (ISR_NOBLOCK) and
 * keeps a buffer on the stack, so that its own prologue and epilogue move
 * the stack pointer while timer 1's other interrupt may come: avr-gcc
 * allocates the frame with CLI; OUT SPH; SEI; OUT SPL, clang with the
 * usual CLI; OUT SPH; OUT SREG; OUT SPL. The handler checks its own work;
 * main works on frames of its own meanwhile. (Timer 2 at clock / 8 as
 * simavr runs it right.) */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <stdint.h>
#include <stdio.h>

#include "support.h"

/* The handler's runs until the program ends. */
#define RUNS 300

static volatile uint16_t runs;
static volatile uint8_t faults;

static uint16_t __attribute__((noinline)) checksum(const volatile uint8_t *buffer, uint8_t size) {
  uint16_t sum = 0;
  for (uint8_t k = 0; k < size; ++k) sum = (uint16_t)(sum * 3 + buffer[k]);
  return sum;
}

/* Timer 2's compare A. It disables itself first, and main enables it
 * again: a compare match that came meanwhile would otherwise enter it
 * again right after its SEI. */
ISR(TIMER2_COMPA_vect, ISR_NOBLOCK) {
  volatile uint8_t buffer[24];
  TIMSK2 = 0;
  const uint8_t seed = (uint8_t)runs;
  uint16_t expected = 0;
  for (uint8_t k = 0; k < sizeof buffer; ++k) {
    buffer[k] = (uint8_t)(seed + k);
    expected = (uint16_t)(expected * 3 + (uint8_t)(seed + k));
  }
  if (checksum(buffer, sizeof buffer) != expected) ++faults;
  ++runs;
}

/* Work of main's own with a frame, for the interrupts to land in. */
static uint32_t __attribute__((noinline)) mix(uint8_t seed) {
  uint8_t table[32];
  uint32_t sum = 0;
  for (uint8_t k = 0; k < sizeof table; ++k) table[k] = (uint8_t)(seed ^ (k * 37));
  for (uint8_t k = 0; k < sizeof table; ++k) sum = sum * 33 + table[k];
  return sum;
}

int main(void) {
  start_support();
  printf("handler\n");
  /* Clear on compare match, clock / 8: every 1,000 cycles, which timer 1's
   * period does not divide. */
  TCCR2B = 0;
  TCNT2 = 0;
  OCR2A = 124;
  TCCR2A = 1 << WGM21;
  TCCR2B = 1 << CS21;
  volatile uint32_t total = 0;
  for (uint8_t round = 0;; ++round) {
    cli();
    const uint16_t done = runs;
    sei();
    if (done >= RUNS) break;
    if (TIMSK2 == 0) {
      TIFR2 = 1 << OCF2A;
      TIMSK2 = 1 << OCIE2A;
    }
    total += mix(round);
  }
  TIMSK2 = 0;
  printf("handler ran %u times, faults %u\n", RUNS, faults);
  report_timer("handler");
  finish();
}
