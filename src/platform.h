// The tool's one interface to the operating system: the arguments as typed,
// the signals, opening a file to read, and the safe replacement of a file.
// Each system has its own implementation (platform_posix.cpp,
// platform_windows.cpp); nothing else in the tool makes a system call.
#ifndef SP_REORDER_PLATFORM_H
#define SP_REORDER_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// What tells a file and the state of its content apart: the same device
// and inode (on Windows the volume and file ID) are the same file, and
// another size or modification time means it has been written.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the system's own unit
};

inline bool same_file(const file_identity &a, const file_identity &b) {
  return a.device == b.device && a.inode == b.inode;
}

// Opens path for reading in binary mode, unbuffered: the caller buffers and
// translates line ends itself. Returns nullptr when it cannot be opened or
// is no regular file once symbolic links are followed (a FIFO or a device
// is refused without waiting for it). Fills identity from the open file.
std::FILE *open_for_reading(const char *path, file_identity &identity);

// The start of the temporary file's name beside a file named name: the name
// and ".sp-reorder-", to which each system adds six random characters. A
// long name first gives up as many characters as that adds, so that the
// temporary name is no longer than the file's own, in bytes and in UTF-16
// units alike, and fits wherever the file's name fits; a name of up to 64
// bytes is kept whole, which makes a temporary name of at most 82 bytes.
inline std::string temporary_name_stem(std::string_view name) {
  constexpr std::string_view suffix = ".sp-reorder-";
  constexpr std::size_t added = suffix.size() + 6;
  std::size_t keep = name.size();
  if (keep > 64) {
    // One character at a time: a UTF-8 lead byte and its continuation bytes.
    for (std::size_t dropped = 0; dropped < added && keep > 0; ++dropped) {
      do --keep;
      while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80);
    }
  }
  return std::string(name.substr(0, keep)).append(suffix);
}

// Fills identity for the file at path, symbolic links followed. Returns
// false when there is no such file or it cannot be looked at.
bool identify_file(const char *path, file_identity &identity);

// A file being replaced: the new bytes go to a temporary file beside the
// target, which is renamed over the target only once all of them are written
// and synced. Until then the target keeps its old bytes; if the replacement
// is abandoned, the temporary file is removed.
struct file_replacement {
  std::string target;  // the file to replace: the path, or a link's target
  std::string temp;    // the temporary file, empty when there is none
  int fd = -1;         // the temporary file, open for writing
  unsigned mode = 0;   // the target's permission bits, or a new file's
  long owner = -1;     // the target's owner and group, where there are such
                       // (-1 for a target that does not exist yet)
  long group = -1;
  bool check_original = false;  // replace the target only while it is original
  file_identity original;
  bool changed = false;  // the commit found the target changed and refused
  bool committed = false;

  file_replacement() = default;
  file_replacement(const file_replacement &) = delete;
  file_replacement &operator=(const file_replacement &) = delete;
  ~file_replacement();
};

// Checks that path can be opened for writing (without truncating it) and
// creates the temporary file beside the file it names, with the target's
// access control list and extended attributes (on Windows its security
// descriptor). A path that names nothing yet, not even a dangling symbolic
// link, becomes a new file with the permission bits a new file gets (0666
// less the umask). Returns false, with nothing left behind, when any of that
// fails. original, when given, is the identity the file had when it was
// first read: the commit then replaces it only while it is still that file,
// unwritten since.
bool begin_file_replacement(file_replacement &out, const char *path,
                            const file_identity *original);

// Appends n bytes to the new file. Returns false on a write error.
bool write_replacement(file_replacement &out, const char *bytes, std::size_t n);

// Syncs the new file, gives it the target's permission bits, closes it and
// renames it over the target. Returns false on any failure, in which case
// the target is untouched and the temporary file is removed; out.changed is
// then set when the reason is that the target is no longer the original.
bool commit_file_replacement(file_replacement &out);

#endif
