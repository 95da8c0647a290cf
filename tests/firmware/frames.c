/* Recursion through large stack frames while a timer interrupt keeps
 * firing: every call and return moves the stack pointer by more than a few
 * pushes can, so each function's prologue and epilogue writes it whole. */
#include <stdint.h>
#include <stdio.h>

#include "support.h"

/* Each level keeps a 40-byte table on the stack that must survive the
 * deeper calls and any interrupt taken meanwhile. */
static uint32_t __attribute__((noinline)) walk(uint8_t depth, uint8_t seed) {
  uint8_t table[40];
  uint32_t sum = 0;
  for (uint8_t k = 0; k < sizeof table; ++k) table[k] = (uint8_t)(seed * 7 + k * depth);
  if (depth > 0) sum = walk(depth - 1, (uint8_t)(seed + table[depth % sizeof table]));
  for (uint8_t k = 0; k < sizeof table; ++k) sum = sum * 31 + table[k];
  return sum;
}

/* Sorts a local array of 32 words, as firmware sorting sensor samples
 * might. */
static uint16_t __attribute__((noinline)) sorted_median(uint16_t seed) {
  uint16_t samples[32];
  for (uint8_t k = 0; k < 32; ++k) {
    seed = (uint16_t)(seed * 25173u + 13849u);
    samples[k] = seed >> 4;
  }
  for (uint8_t k = 1; k < 32; ++k) {
    uint16_t value = samples[k];
    int8_t j = (int8_t)(k - 1);
    while (j >= 0 && samples[j] > value) {
      samples[j + 1] = samples[j];
      --j;
    }
    samples[j + 1] = value;
  }
  return samples[16];
}

/* Plain recursion with small frames, for the call depth alone. */
static uint16_t __attribute__((noinline)) fibonacci(uint8_t n) {
  return n < 2 ? n : (uint16_t)(fibonacci(n - 1) + fibonacci(n - 2));
}

int main(void) {
  start_support();
  printf("frames\n");

  for (uint8_t round = 0; round < 4; ++round) {
    uint32_t result = walk(12, round);
    printf("walk(12, %u) = %lu\n", round, (unsigned long)result);
  }
  report_timer("walk");

  for (uint16_t seed = 1; seed <= 4; ++seed) printf("median(%u) = %u\n", seed, sorted_median(seed));
  report_timer("median");

  printf("fibonacci(18) = %u\n", fibonacci(18));
  report_timer("fibonacci");

  finish();
}
