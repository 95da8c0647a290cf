// sp-reorder: the memory image shared by the stages of one run, and the
// operations the driver calls on it.
#ifndef SP_REORDER_H
#define SP_REORDER_H

#include <cstdint>
#include <functional>
#include <vector>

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

// The file named at the start of every line the patcher prints, followed by
// ": ", or nullptr for none. Set by the driver when a run names several
// files, so that their lines can be told apart, as grep does.
extern const char *report_file;

// Begins a line about one sequence: prints report_file and ": " where it
// is set.
void begin_report_line();

// Which file a path named when it was read, and the state of its content
// then, and the files the tool reads and writes (disk.h).
struct file_identity;
class disk_interface;

// Reads the Intel HEX file at path on disk. With load false this is the scan pass:
// it returns 1 on failure, otherwise the negated image_end (0 when no record
// claims any address), and sets input to the identity of the file it read.
// With load true this is the load pass: it fills the zero-filled image of
// image_end + 1 slots and returns 0, or 1 on failure, also when path no
// longer names the file of input. Every failure has written its message to
// standard error.
int read_hex_file(disk_interface &disk, const char *path, bool load, std::uint16_t image_end,
                  file_identity &input);

// The two values of read_hex_file's load, named for the calls.
inline constexpr bool SCAN_PASS = false;
inline constexpr bool LOAD_PASS = true;

// Replaces the file at path on disk with the image written in normal form. Returns 0
// on success, 1 on failure (message written, file left as it was). input,
// when path is the file that was read, is its identity from the scan pass:
// a file that has been replaced or written since is then left as it is.
int write_hex_file(disk_interface &disk, const char *path, std::uint16_t image_end,
                   const file_identity *input);

// The kinds of sequence that the patch and the count take besides
// CLI; OUT SPH,Rx; OUT SREG,Ry; OUT SPL,Rz, which they always take. With
// sei (--sei) also CLI; OUT SPH,Rx; SEI; OUT SPL,Rz, the prologue of an
// interrupt handler that runs with interrupts enabled (ISR_NOBLOCK), which
// the patch makes CLI; OUT SPH,Rx; OUT SPL,Rz; SEI. With spl_first
// (--spl-first) also the mirrored order CLI; OUT SPL,Rx; OUT SREG,Ry;
// OUT SPH,Rz, made CLI; OUT SPL,Rx; OUT SPH,Rz; OUT SREG,Ry, and with both
// CLI; OUT SPL,Rx; SEI; OUT SPH,Rz, made CLI; OUT SPL,Rx; OUT SPH,Rz; SEI.
struct sequence_kinds {
  bool sei = false;
  bool spl_first = false;
};

// --all-forms: every kind the tool knows.
inline constexpr sequence_kinds ALL_SEQUENCE_KINDS = {true, true};

// Reorders every CLI; OUT SPH; OUT SREG; OUT SPL sequence in the image so that
// SPL is written before SREG, and every sequence of the other kinds in kinds
// so that both halves are written before interrupts are enabled, printing
// one line per sequence unless quiet. Always returns 0.
int patch_sp_sequence(std::uint16_t image_end, sequence_kinds kinds = {});

// What count_sp_sequences finds: the sequences patch_sp_sequence would
// reorder, and those already in the safe order CLI; OUT SPH,Rx;
// OUT SPL,Rz; OUT SREG,Ry (any registers), with --sei also CLI; OUT SPH,Rx;
// OUT SPL,Rz; SEI, with --spl-first also CLI; OUT SPL,Rx; OUT SPH,Rz;
// OUT SREG,Ry, and with both also CLI; OUT SPL,Rx; OUT SPH,Rz; SEI.
struct sequence_counts {
  unsigned to_reorder = 0;
  unsigned in_safe_order = 0;
};

// Counts the sequences in the image without changing it, printing one line
// for each one still to reorder unless quiet.
sequence_counts count_sp_sequences(std::uint16_t image_end, sequence_kinds kinds = {});

// --extended: the 32-bit address space of extended address records. A
// base record reaches one 64 KB window (window w holds the addresses
// w * 0x10000 on): a data record lies in its base's window, and the writer
// gives every window above the first its own base record.
inline constexpr unsigned WINDOW_SLOTS = 0x10000;

// avr-gcc places program memory below this address and EEPROM, fuses, lock
// bits and the signature at 0x810000 and above: no byte at or above it is
// patched or counted.
inline constexpr std::uint32_t PROGRAM_MEMORY_END = 0x800000;

// A stretch of the extended image: the slots for the addresses first to
// last, which hold every byte the file gives there. Within a stretch the
// bytes may have gaps of up to STRETCH_GAP empty slots, which cost less
// than a stretch of their own; between two stretches lie more, so no
// sequence spans two of them.
struct image_stretch {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint16_t *slots = nullptr;
};

inline constexpr std::uint32_t STRETCH_GAP = 8;

// The number of slots of stretch: 2^32 for one of the whole address space.
inline std::uint64_t slot_count(const image_stretch &stretch) {
  return std::uint64_t{stretch.last} - stretch.first + 1;
}

// What the records other than data records said, for the writer.
struct address_records {
  bool linear_bases = false;  // a type 04 record was read
  unsigned start_type = 0;    // 3 or 5 when a start address record was read
  std::uint8_t start[4] = {};  // its four data bytes
  long long start_line = 0;   // the line of the first one
};

// The image of a run with --extended. The scan pass finds the stretches,
// in ascending order, and claimed; the driver then gives each stretch its
// zero-filled slots; the load pass fills them and records.
struct windowed_image {
  std::vector<image_stretch> stretches;
  // For the reader: the stretches in the order the file's data records go
  // through them, as the scan pass found it.
  std::vector<std::uint32_t> stretch_order;
  bool claimed = false;  // some record claims an address (see read_hex_file)
  address_records records;
};

// read_hex_file for --extended: every record type 00-05, the bytes placed
// at base + address. The scan pass fills image.stretches,
// image.stretch_order and image.claimed; the load pass fills the slots of
// the stretches and image.records, and fails as for a changed file where a
// record's bytes lie outside the stretch the scan pass found for them.
// Returns 0, or 1 on failure (message written).
int read_extended_hex_file(disk_interface &disk, const char *path, bool load,
                           windowed_image &image, file_identity &input);

// write_hex_file for --extended: the stretches in ascending order, each
// window above the first after an extended address record, then the start
// address record, if any.
int write_extended_hex_file(disk_interface &disk, const char *path, const windowed_image &image,
                            const file_identity *input);

// patch_sp_sequence and count_sp_sequences for --extended: every sequence
// below PROGRAM_MEMORY_END, those across a window boundary included.
int patch_extended_sp_sequences(windowed_image &image, sequence_kinds kinds = {});
sequence_counts count_extended_sp_sequences(const windowed_image &image,
                                            sequence_kinds kinds = {});

// For an input that knows more about its bytes than a HEX file tells (an
// ELF file, whose symbols tell code from data): a stretch of its code, all
// of whose bytes it holds, in count slots for the addresses first on.
struct code_run {
  std::uint16_t *slots = nullptr;
  std::uint32_t count = 0;
  std::uint32_t first = 0;
};

// The two orders of the sequence that the search tells apart.
enum class sequence_form { to_reorder, in_safe_order };

// Calls found(address, form) for every sequence of kinds in run, in
// ascending order, and changes nothing.
void find_sp_sequences(const code_run &run,
                       const std::function<void(std::uint32_t, sequence_form)> &found,
                       sequence_kinds kinds = {});

// Reorders, as patch_sp_sequence does, every sequence of kinds in run for
// which admit(address) is true, and only those.
void patch_sp_sequences(code_run &run, const std::function<bool(std::uint32_t)> &admit,
                        sequence_kinds kinds = {});

#endif
