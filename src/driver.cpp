// sp-reorder: reorders the stack-pointer writes of AVR firmware held in an
// Intel HEX file, and rewrites the file in normal form.
//
// usage: sp-reorder filename.hex [-quiet]
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform.h"
#include "sp_reorder.h"
#include "text_stream.h"

std::uint16_t *image = nullptr;
int quiet = 0;

namespace {

struct free_block {
  void operator()(void *block) const { std::free(block); }
};

}  // namespace

int main(int argc, char **argv) {
  argv = utf8_arguments(argc, argv);
  // Started without an argument vector, the program has no name of its own
  // (Linux then passes one empty string).
  const char *program =
      (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') ? argv[0] : "sp-reorder";
  if (argc < 2) {
    print_error("Usage: %s  filename.hex [-quiet]\n", program);
    return 1;
  }
  // The option counts only as the one argument after the file name.
  if (argc == 3) quiet = std::strcmp(argv[2], "-quiet") == 0;
  const char *path = argv[1];

  handle_signals();
  file_identity input;
  const int scanned = read_hex_file(path, SCAN_PASS, 0, input);
  if (-scanned <= 0) return 1;  // reported, or no record claims any address
  const auto image_end = static_cast<std::uint16_t>(-scanned);

  // calloc, not new[]: a block this large comes straight from the
  // operating system already zeroed, so nothing has to clear it again.
  const unsigned slots = image_end + 1u;
  std::unique_ptr<std::uint16_t[], free_block> owner(
      static_cast<std::uint16_t *>(std::calloc(slots, sizeof(std::uint16_t))));
  if (!owner) {
    print_error("Error: insufficient memory for %u values\n", slots);
    return 1;
  }
  image = owner.get();

  int status = read_hex_file(path, LOAD_PASS, image_end, input);
  if (status == 0) {
    patch_sp_sequence(image_end);
    status = write_hex_file(path, image_end, &input);
  }
  image = nullptr;
  return status;
}
