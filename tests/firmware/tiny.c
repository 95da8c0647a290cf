/* An AVRtiny part (ATtiny10: r16-r31 only, 32 bytes of RAM), where the
 * compiler's temporary register is r16, not r0: functions whose locals
 * live on the stack, so that their prologues and epilogues write the stack
 * pointer with OUT SREG,r16. Nothing runs it: no simulator here knows the
 * part; the build is checked against the disassembly alone. */
#include <avr/io.h>
#include <stdint.h>

static uint8_t __attribute__((noinline)) sum(const volatile uint8_t *buffer, uint8_t size) {
  uint8_t total = 0;
  for (uint8_t k = 0; k < size; ++k) total = (uint8_t)(total + buffer[k]);
  return total;
}

static uint8_t __attribute__((noinline)) frame(uint8_t seed) {
  volatile uint8_t buffer[8];
  for (uint8_t k = 0; k < sizeof buffer; ++k) buffer[k] = (uint8_t)(seed + k);
  return sum(buffer, sizeof buffer);
}

int main(void) {
  for (;;) PORTB = frame(PINB);
}
