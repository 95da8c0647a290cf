/* Fuse settings, as many firmware projects declare them. avr-gcc puts them
 * in the .fuse section, far above the flash in the ELF file's address
 * space, so a HEX conversion that keeps that section needs an extended
 * address record, which sp-reorder reads with --extended and writes back
 * unchanged. The recipes convert only .text and .data. */
#include <avr/io.h>

FUSES = {
    .low = LFUSE_DEFAULT,
    .high = HFUSE_DEFAULT,
    .extended = EFUSE_DEFAULT,
};
