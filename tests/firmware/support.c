#include "support.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdio.h>

/* Fuse settings, as many firmware sources declare them. They live in their
 * own section far above the flash, which is what makes a whole-ELF
 * conversion write an extended address record. */
#include <avr/fuse.h>
FUSES = {.low = 0xFF, .high = 0xD9, .extended = 0xFF};

/* A prime period, so the interrupt lands on ever different instructions. */
#define TIMER_PERIOD 601

static volatile uint16_t ticks;
static volatile uint16_t ticks_at_last_report;
static volatile uint8_t interrupt_faults;

static int uart_put(char c, FILE *stream) {
  (void)stream;
  while (!(UCSR0A & (1 << UDRE0))) {
  }
  UDR0 = c;
  return 0;
}

static FILE uart_stream = FDEV_SETUP_STREAM(uart_put, NULL, _FDEV_SETUP_WRITE);

/* Works on a buffer on the stack, so that the interrupt itself moves the
 * stack pointer while the interrupted code may be in the middle of doing the
 * same. A wrong sum means the interrupt's frame was overwritten. */
static uint16_t __attribute__((noinline)) interrupt_stack_work(uint8_t seed) {
  volatile uint8_t buffer[12];
  uint16_t sum = 0;
  for (uint8_t k = 0; k < sizeof buffer; ++k) buffer[k] = (uint8_t)(seed + k);
  for (uint8_t k = 0; k < sizeof buffer; ++k) sum += buffer[k];
  return sum;
}

ISR(TIMER1_COMPA_vect) {
  uint8_t seed = (uint8_t)ticks;
  /* The sum of seed + 0 .. seed + 11, each taken modulo 256. */
  uint16_t expected = 0;
  for (uint8_t k = 0; k < 12; ++k) expected += (uint8_t)(seed + k);
  if (interrupt_stack_work(seed) != expected) ++interrupt_faults;
  ++ticks;
}

void start_support(void) {
  UBRR0 = 0;
  UCSR0B = 1 << TXEN0;
  UCSR0C = 3 << UCSZ00;
  stdout = &uart_stream;

  /* Clear on compare match, no prescaler. */
  TCCR1B = (1 << WGM12) | (1 << CS10);
  OCR1A = TIMER_PERIOD;
  TIMSK1 = 1 << OCIE1A;
  sei();
}

void report_timer(const char *phase) {
  uint16_t now;
  cli();
  now = ticks;
  sei();
  /* In three calls: clang 14's AVR backend fails ("Not supported instr")
   * on a string chosen by a condition among printf's variable arguments. */
  printf("%s: timer ", phase);
  fputs(now != ticks_at_last_report ? "running" : "STOPPED", stdout);
  printf(", interrupt faults %u\n", interrupt_faults);
  ticks_at_last_report = now;
}

void finish(void) {
  TIMSK1 = 0;
  printf("done\n");
  /* Wait until the UART has shifted out the last character. */
  while (!(UCSR0A & (1 << TXC0))) {
  }
  cli();
  set_sleep_mode(SLEEP_MODE_PWR_DOWN);
  sleep_enable();
  sleep_cpu();
  for (;;) {
  }
}
