/* What every test program shares: printf over UART0, a timer interrupt that
 * keeps firing while the program works, and a clean end that the simulator
 * recognises. */
#ifndef FIRMWARE_SUPPORT_H
#define FIRMWARE_SUPPORT_H

#include <stdint.h>

/* Sends stdout to UART0 and starts timer 1, whose compare interrupt then
 * fires every few hundred cycles until finish(). */
void start_support(void);

/* Prints whether the timer interrupt ran since the previous call and
 * whether its own stack work always came out right. The number of ticks
 * itself is not printed: it depends on the exact cycle at which each
 * interrupt is taken, and the output has to be the same for firmware whose
 * instructions differ only in order. */
void report_timer(const char *phase);

/* Stops the timer, prints the closing line and sleeps with interrupts
 * disabled, which ends the simulation. Never returns. */
void finish(void) __attribute__((noreturn));

#endif
