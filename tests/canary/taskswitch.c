/* A task switch that writes the low half of the stack pointer first, as a
 * Go compiler for microcontrollers writes its stack switches:
 * IN r0,SREG; CLI; OUT SPL; OUT SREG,r0; OUT SPH, which relies on the
 * classic core taking no interrupt right after OUT SREG. main and a second
 * task switch back and forth while the timer interrupt keeps firing.
 *
 * An interrupt taken after OUT SREG pushes at a stack pointer made of the
 * new task's low byte and the switched-out task's high byte: inside the
 * switched-out task's own stack page, where its live data may lie. Each
 * round gives the second task a stack pointer whose low byte points into
 * the pattern-filled zone at the bottom of main's frame, right above what
 * the switch saves, at another place in each round; the high bytes differ,
 * so only that interrupt writes there. Switching back, the half-written
 * pointer lies in the second task's page below its stack pointer, in
 * memory of its own that nothing uses. */
#include <avr/pgmspace.h>
#include <stdint.h>

#include "canary.h"

#ifndef PERIOD
#define PERIOD 97
#endif
#ifndef TICKS
#define TICKS 650
#endif
/* Every round aims at its zone, so half the interrupts the other programs
 * take in a round that can show the fault still show it in most rounds;
 * on qemu, where each interrupt waits for the host, that halves a busy
 * host's run. */
#define ROUND_TICKS (TICKS / 2)

/* The bytes a call pushes, and those the switch saves: the registers a
 * called function must keep, r2-r17 and r28-r29. */
#ifdef __AVR_3_BYTE_PC__
#define RETURN_BYTES 3
#else
#define RETURN_BYTES 2
#endif
#define SAVED_REGISTERS 18

/* The second task's stack: large enough to hold one whole 256-byte page,
 * which its stack pointer's high byte names, with room above that page for
 * what the task keeps on its stack. */
#define STACK_SIZE 640
static uint8_t stack[STACK_SIZE];

/* The stack pointers of the task not running, and the second task's runs. */
static volatile uint16_t main_sp;
static volatile uint16_t task_sp;
static volatile uint16_t switches;

/* Saves the running task's registers and stack pointer at *save (r25:r24),
 * and continues the task whose stack pointer is to (r23:r22). */
void task_switch(volatile uint16_t *save, uint16_t to) __attribute__((naked, noinline));
void task_switch(volatile uint16_t *save, uint16_t to) {
  (void)save;
  (void)to;
  __asm__ volatile(
      "push r2\n\tpush r3\n\tpush r4\n\tpush r5\n\tpush r6\n\tpush r7\n\t"
      "push r8\n\tpush r9\n\tpush r10\n\tpush r11\n\tpush r12\n\tpush r13\n\t"
      "push r14\n\tpush r15\n\tpush r16\n\tpush r17\n\tpush r28\n\tpush r29\n\t"
      "movw r30, r24\n\t"
      "in r26, __SP_L__\n\t"
      "in r27, __SP_H__\n\t"
      "st Z, r26\n\t"
      "std Z+1, r27\n\t"
      "in r0, __SREG__\n\t"
      "cli\n\t"
      "out __SP_L__, r22\n\t"
      "out __SREG__, r0\n\t"
      "out __SP_H__, r23\n\t"
      "pop r29\n\tpop r28\n\tpop r17\n\tpop r16\n\tpop r15\n\tpop r14\n\t"
      "pop r13\n\tpop r12\n\tpop r11\n\tpop r10\n\tpop r9\n\tpop r8\n\t"
      "pop r7\n\tpop r6\n\tpop r5\n\tpop r4\n\tpop r3\n\tpop r2\n\t"
      "ret\n\t");
}

static void __attribute__((noinline, noclone, noreturn)) task(void) {
  for (;;) {
    ++switches;
    task_switch(&task_sp, main_sp);
  }
}

/* A stack pointer for task, whose low byte is low: the saved registers and
 * the return address into task's start, as a switch would have left them,
 * lie above it. */
static uint16_t new_task(uint8_t low) {
  const uint16_t page = ((uint16_t)stack + 255) & 0xFF00;
  const uint16_t sp = page | low;
  uint8_t *top = (uint8_t *)(sp + SAVED_REGISTERS + RETURN_BYTES);
  const uint32_t start = (uint16_t)task;
  /* A call stores the return address low byte first, downwards. */
  for (uint8_t k = 0; k < RETURN_BYTES; ++k) top[-k] = (uint8_t)(start >> (8 * k));
  for (uint8_t k = 1; k <= SAVED_REGISTERS; ++k) *(uint8_t *)(sp + k) = 0;
  return sp;
}

/* The zone, a variable-length array, lies at the bottom of the frame,
 * right above the return address and registers the switch saves. */
static uint16_t __attribute__((noinline, noclone)) run_round(uint16_t size) {
  volatile uint8_t zone[size];
  canary_fill(zone, size);
  /* Where the interrupt's return address and saved registers go, below
   * this byte: well inside the zone, at another place in each round. */
  task_sp = new_task((uint8_t)(uint16_t)&zone[size / 2]);
  canary_start_timer(PERIOD);
  for (uint16_t runs = switches; canary_ticks() < ROUND_TICKS; ++runs) {
    task_switch(&main_sp, task_sp);
    /* The second task ran once, and main's registers came back. */
    if (switches != (uint16_t)(runs + 1)) ++canary_wrong_results;
  }
  canary_stop_timer();
  return canary_damage(zone, size);
}

int main(void) {
  canary_begin(PSTR("taskswitch"));
  canary_report(PSTR("switched-out"), canary_sweep(run_round, 32));
  canary_end();
}
