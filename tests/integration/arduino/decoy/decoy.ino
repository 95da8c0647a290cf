// A sketch whose code has the stack-pointer sequence (a function with a
// large local array) and whose program memory holds the same bytes as data
// (a PROGMEM table), which must be left as they are. On the Mega, tables of
// 90 KB push the code above 64 KB.
#include <avr/pgmspace.h>
#include <avr/sleep.h>

// CLI; OUT SPH,r29; OUT SREG,r0; OUT SPL,r28, as data.
const unsigned char pattern[] PROGMEM = {0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, 0xBF};

#if defined(__AVR_ATmega2560__)
const unsigned char filler1[30000] PROGMEM = {1};
const unsigned char filler2[30000] PROGMEM = {2};
const unsigned char filler3[30000] PROGMEM = {3};
#define READ(table, k) pgm_read_byte_far(pgm_get_far_address(table) + (k))
#else
#define READ(table, k) pgm_read_byte(&(table)[k])
#endif

// The sum of seed + 0 ... seed + 199 in a frame of 200 bytes on the stack,
// moved while the UART and timer interrupts keep coming.
unsigned __attribute__((noinline)) frame(unsigned char seed) {
  volatile unsigned char work[200];
  for (unsigned k = 0; k < sizeof work; ++k) work[k] = seed + k;
  unsigned sum = 0;
  for (unsigned k = 0; k < sizeof work; ++k) sum += work[k];
  return sum;
}

void setup() {
  Serial.begin(115200);
  unsigned long table = 0;
  for (unsigned k = 0; k < sizeof pattern; ++k) table = table * 257 + READ(pattern, k);
  Serial.print("table ");
  Serial.println(table, HEX);
#if defined(__AVR_ATmega2560__)
  Serial.print("filler ");
  Serial.println(READ(filler1, 0) + READ(filler2, 0) + READ(filler3, 0));
#endif
  for (unsigned char seed = 0; seed < 5; ++seed) {
    Serial.print("frame ");
    Serial.println(frame(seed));
  }
  Serial.flush();
  cli();
  sleep_enable();
  sleep_cpu();
}

void loop() {}
