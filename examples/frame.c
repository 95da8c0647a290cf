/* The bundled example: reads lines from the UART and sends each one back
 * reversed, while a timer interrupt counts milliseconds.
 *
 * The line buffer lives on the stack, so echo_reversed's prologue and
 * epilogue move the stack pointer by 64 bytes. avr-gcc does that with
 * interrupts disabled and restores the status register between the two
 * halves of the stack pointer; sp-reorder moves that restore to the end.
 *
 * Built with (see docs/formats.md):
 *   avr-gcc -mmcu=atmega328p -Os -o frame.elf examples/frame.c
 *   avr-objcopy -O ihex -j .text -j .data frame.elf examples/frame.hex
 */
#define F_CPU 16000000UL

#include <avr/interrupt.h>
#include <avr/io.h>
#include <stdint.h>

static volatile uint32_t milliseconds;

ISR(TIMER0_COMPA_vect) { ++milliseconds; }

static uint8_t receive(void) {
  while (!(UCSR0A & (1 << RXC0))) {
  }
  return UDR0;
}

static void send(uint8_t c) {
  while (!(UCSR0A & (1 << UDRE0))) {
  }
  UDR0 = c;
}

static void __attribute__((noinline)) echo_reversed(void) {
  uint8_t line[64];
  uint8_t length = 0;
  for (;;) {
    uint8_t c = receive();
    if (c == '\r' || c == '\n' || length == sizeof line) break;
    line[length++] = c;
  }
  while (length > 0) send(line[--length]);
  send('\r');
  send('\n');
}

int main(void) {
  UBRR0 = F_CPU / 16 / 9600 - 1;
  UCSR0B = (1 << RXEN0) | (1 << TXEN0);
  UCSR0C = 3 << UCSZ00;
  /* 1 ms: 16 MHz / 64 / 250. */
  TCCR0A = 1 << WGM01;
  TCCR0B = (1 << CS01) | (1 << CS00);
  OCR0A = 249;
  TIMSK0 = 1 << OCIE0A;
  sei();
  for (;;) echo_reversed();
}
