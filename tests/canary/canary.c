#include "canary.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <stdio.h>

static uint16_t period_a;
/* Where timer 1's count starts when canary_ticks starts it again, and the
 * step it moves by each time, which has no divisor in common with the
 * period. */
static uint16_t restart_count;
#define RESTART_STEP 13
static volatile uint8_t stopped;
static volatile uint16_t ticks;
static uint8_t timer_ran;
volatile uint16_t canary_wrong_results;
volatile uint8_t *volatile canary_frame;

static int uart_put(char c, FILE *stream) {
  (void)stream;
  while (!(UCSR0A & (1 << UDRE0))) {
  }
  UDR0 = c;
  return 0;
}

/* Set up at run time: the program keeps no initialised data, which the
 * start-up code would copy from the end of the code. Above 64 KB that copy
 * reads with ELPM, which qemu 7.2 does not read from there. */
static FILE uart_stream;

/* The interrupt that lands between the two halves of a stack-pointer write:
 * its return address and saved registers are what overwrite the zones. It
 * stops its timer, which canary_ticks starts again: qemu runs the timer by
 * the host's clock, and a handler that took longer than a period there (the
 * host busy with other work) would otherwise be entered again right after
 * each return, and the program would never get on. */
ISR(TIMER1_COMPA_vect) {
  TCCR1B = 0;
  stopped = 1;
  ++ticks;
}

void canary_begin(const char *name) {
  UBRR0 = 0;
  UCSR0B = 1 << TXEN0;
  UCSR0C = 3 << UCSZ00;
  fdev_setup_stream(&uart_stream, uart_put, NULL, _FDEV_SETUP_WRITE);
  stdout = &uart_stream;
  printf_P(PSTR("%S\n"), name);
}

void canary_start_timer(uint16_t period) {
  /* Clear on compare match A, no prescaler. */
  TCCR1B = 0;
  TCNT1 = 0;
  OCR1A = period - 1;
  TIFR1 = 1 << OCF1A;
  TIMSK1 = 1 << OCIE1A;
  ticks = 0;
  period_a = period;
  restart_count = 0;
  stopped = 0;
  TCCR1A = 0;
  TCCR1B = (1 << WGM12) | (1 << CS10);
  sei();
}

uint16_t canary_ticks(void) {
  uint16_t now;
  cli();
  now = ticks;
  if (stopped) {
    /* Each start waits another number of cycles for the interrupt, going
     * through all of them up to the period: on the engines that count
     * cycles it then lands on every instruction within that many cycles
     * of here in turn. */
    restart_count += RESTART_STEP;
    if (restart_count >= period_a) restart_count -= period_a;
    stopped = 0;
    TCNT1 = restart_count;
    TIFR1 = 1 << OCF1A;
    TCCR1B = (1 << WGM12) | (1 << CS10);
  }
  /* SEI rather than the old SREG: qemu takes an interrupt that came while
   * they were disabled right after SEI, and after OUT SREG only later. */
  sei();
  return now;
}

void canary_stop_timer(void) {
  TIMSK1 = 0;
  /* qemu takes an interrupt its timer raised even when masked since:
   * stopping the clock raises none after this. */
  TCCR1B = 0;
  if (ticks != 0) timer_ran = 1;
}

/* A pattern no return address or saved register is likely to repeat. */
static uint8_t pattern(uint16_t k) { return (uint8_t)(0xA5 ^ (k * 37u)); }

void canary_fill(volatile uint8_t *zone, uint16_t size) {
  for (uint16_t k = 0; k < size; ++k) zone[k] = pattern(k);
}

uint16_t canary_damage(const volatile uint8_t *zone, uint16_t size) {
  uint16_t damaged = 0;
  for (uint16_t k = 0; k < size; ++k)
    if (zone[k] != pattern(k)) ++damaged;
  return damaged;
}

uint32_t canary_sweep(uint16_t (*round)(uint16_t size), uint16_t first) {
  uint32_t sum = 0;
  for (uint8_t r = 0; r < CANARY_ROUNDS; ++r) sum += round(first + CANARY_STEP * r);
  return sum;
}

void canary_report(const char *where, uint32_t count) {
  printf_P(PSTR("damaged %S %lu\n"), where, (unsigned long)count);
}

void canary_end(void) {
  canary_stop_timer();
  printf_P(PSTR("wrong results %u\n"), canary_wrong_results);
  printf_P(timer_ran ? PSTR("timer running\ndone\n") : PSTR("timer STOPPED\ndone\n"));
  while (!(UCSR0A & (1 << TXC0))) {
  }
  cli();
  set_sleep_mode(SLEEP_MODE_PWR_DOWN);
  sleep_enable();
  sleep_cpu();
  for (;;) {
  }
}
