/* Built with -mcall-prologues: functions that save many registers and keep
 * locals on the stack share the library's prologue and epilogue routines,
 * which move the stack pointer for all of them. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "support.h"

#define QUEENS 7

/* Counts the placements of QUEENS queens, copying the board into each
 * level's own frame. */
static uint16_t __attribute__((noinline)) place_queens(const uint8_t *board, uint8_t row) {
  uint8_t own[QUEENS];
  uint16_t solutions = 0;
  if (row == QUEENS) return 1;
  memcpy(own, board, sizeof own);
  for (uint8_t column = 0; column < QUEENS; ++column) {
    uint8_t free = 1;
    for (uint8_t earlier = 0; earlier < row; ++earlier) {
      int8_t distance = (int8_t)(own[earlier] - column);
      if (distance == 0 || distance == (int8_t)(row - earlier) || distance == -(int8_t)(row - earlier))
        free = 0;
    }
    if (free) {
      own[row] = column;
      solutions += place_queens(own, row + 1);
    }
  }
  return solutions;
}

/* Multiplies two 4x4 matrices of longs held on the stack and returns the
 * trace, keeping many values live across the loops. */
static int32_t __attribute__((noinline)) matrix_trace(int8_t seed) {
  int32_t a[4][4], b[4][4], product[4][4];
  int32_t trace = 0;
  for (uint8_t i = 0; i < 4; ++i)
    for (uint8_t j = 0; j < 4; ++j) {
      a[i][j] = (int32_t)(seed + i * 4 + j) * 1001;
      b[i][j] = (int32_t)(seed - i + j * 3) * 77;
    }
  for (uint8_t i = 0; i < 4; ++i)
    for (uint8_t j = 0; j < 4; ++j) {
      int32_t sum = 0;
      for (uint8_t k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      product[i][j] = sum;
    }
  for (uint8_t i = 0; i < 4; ++i) trace += product[i][i];
  return trace;
}

int main(void) {
  uint8_t empty[QUEENS] = {0};
  start_support();
  printf("prologues\n");

  printf("queens(%u) = %u\n", QUEENS, place_queens(empty, 0));
  report_timer("queens");

  for (int8_t seed = -2; seed <= 2; ++seed) printf("trace(%d) = %ld\n", seed, (long)matrix_trace(seed));
  report_timer("matrix");

  finish();
}
