// sp-reorder: the memory image shared by the stages of one run, and the
// operations the driver calls on it.
#ifndef SP_REORDER_H
#define SP_REORDER_H

#include <cstdint>

// One slot per byte address. A slot is 0 when the file gives no byte for its
// address and SLOT_PRESENT + b when it gives byte b, so the values 0x001-0x0FF
// never occur. The image of a run has image_end + 1 slots, where image_end is
// one past the highest address any record claims; the last slot never holds
// a byte.
inline constexpr std::uint16_t SLOT_PRESENT = 0x100;

// The image, allocated zero-filled by the driver between the two reading
// passes and freed by it before the run ends.
extern std::uint16_t *image;

// Set by the driver when "-quiet" or "--quiet" is given; the patcher then
// prints nothing.
extern int quiet;

// Which file a path named when it was read, and the state of its content
// then (platform.h).
struct file_identity;

// Reads the Intel HEX file at path. With load false this is the scan pass:
// it returns 1 on failure, otherwise the negated image_end (0 when no record
// claims any address), and sets input to the identity of the file it read.
// With load true this is the load pass: it fills the zero-filled image of
// image_end + 1 slots and returns 0, or 1 on failure, also when path no
// longer names the file of input. Every failure has written its message to
// standard error.
int read_hex_file(const char *path, bool load, std::uint16_t image_end, file_identity &input);

// The two values of read_hex_file's load, named for the calls.
inline constexpr bool SCAN_PASS = false;
inline constexpr bool LOAD_PASS = true;

// Replaces the file at path with the image written in normal form. Returns 0
// on success, 1 on failure (message written, file left as it was). input,
// when path is the file that was read, is its identity from the scan pass:
// a file that has been replaced or written since is then left as it is.
int write_hex_file(const char *path, std::uint16_t image_end, const file_identity *input);

// Reorders every CLI; OUT SPH; OUT SREG; OUT SPL sequence in the image so that
// SPL is written before SREG, printing one line per sequence unless quiet.
// Always returns 0.
int patch_sp_sequence(std::uint16_t image_end);

// What count_sp_sequences finds: the sequences patch_sp_sequence would
// reorder, and those already in the safe order CLI; OUT SPH,Rx;
// OUT SPL,Rz; OUT SREG,Ry (any registers).
struct sequence_counts {
  unsigned to_reorder = 0;
  unsigned in_safe_order = 0;
};

// Counts the sequences in the image without changing it, printing one line
// for each one still to reorder unless quiet.
sequence_counts count_sp_sequences(std::uint16_t image_end);

#endif
