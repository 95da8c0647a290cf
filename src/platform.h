// The tool's one interface to the operating system: the arguments as typed,
// the signals, and the system's disk. Each system has its own
// implementation (platform_posix.cpp, platform_windows.cpp); nothing else
// in the tool makes a system call.
#ifndef SP_REORDER_PLATFORM_H
#define SP_REORDER_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "disk.h"

// The command-line arguments in the form the other calls here take paths.
// On Windows that is UTF-8 taken from the wide command line, so names
// outside the ANSI code page arrive intact (argc is set to match); elsewhere
// file names are plain bytes and argv is returned as it is.
char **utf8_arguments(int &argc, char **argv);

// Sets up the signals for a run. A closed pipe on standard output and a file
// size limit make writes fail (and the run report it) instead of ending the
// process. Every other signal that would end the process and can be caught
// (on Windows Ctrl+C, Ctrl+Break and closing the console) first removes the
// temporary file of a replacement under way, then ends the process as it
// would have, with a core dump where the signal makes one. A signal ignored
// when the process starts stays ignored.
void handle_signals();

// The system's disk: the operating system's calls behind disk_interface.
// A replacement under way is the one whose temporary file the signals
// above remove; the tool begins one at a time.
class system_disk final : public disk_interface {
 public:
  std::size_t read_start(const char *path, void *buffer, std::size_t n) override;
  bool open(input_file &in, const char *path, file_identity &identity) override;
  bool read(input_file &in, void *buffer, std::size_t n, std::size_t &got) override;
  bool read_at(input_file &in, std::uint64_t offset, void *buffer, std::size_t n) override;
  bool identify(input_file &in, file_identity &identity) override;
  void close(input_file &in) noexcept override;
  bool same_entry(const char *path, const char *other) override;
  bool begin(file_replacement &out, const char *path, const file_identity *original) override;
  bool write(file_replacement &out, const char *bytes, std::size_t n) override;
  bool write_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                std::size_t n) override;
  bool copy(file_replacement &out, input_file &from, std::uint64_t size) override;
  bool commit(file_replacement &out) override;
  void abandon(file_replacement &out) noexcept override;
};

// Why a commit failed, from what it found: the target changed, or the
// directory refused the replacement; otherwise an error.
inline disk_reason commit_failure(bool changed, bool refused) {
  return changed ? disk_reason::changed : refused ? disk_reason::refused : disk_reason::error;
}

// The copy every system can make: the bytes from done to before size, read
// with read_at(offset, buffer, n) and written with write_at(offset, buffer,
// n) a block at a time. Returns false when either does.
template <typename ReadAt, typename WriteAt>
bool copy_in_blocks(std::uint64_t done, std::uint64_t size, ReadAt read_at, WriteAt write_at) {
  constexpr std::size_t BLOCK = std::size_t{1} << 16;
  std::unique_ptr<char[]> block;
  while (done < size) {
    if (!block) block.reset(new char[BLOCK]);
    const std::size_t n = size - done < BLOCK ? static_cast<std::size_t>(size - done) : BLOCK;
    if (!read_at(done, block.get(), n) || !write_at(done, block.get(), n)) return false;
    done += n;
  }
  return true;
}

#endif
