// The tool's one interface to the operating system: the arguments as typed,
// the signals, opening a file to read, and the safe replacement of a file.
// Each system has its own implementation (platform_posix.cpp,
// platform_windows.cpp); nothing else in the tool makes a system call.
#ifndef SP_REORDER_PLATFORM_H
#define SP_REORDER_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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
// another size, modification time or status-change time (on Windows the
// last-write and change times) means it has been written or replaced in
// place since. The status-change time cannot be set back, so a rewrite
// that restores the size and the modification time still shows there.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the system's own unit
  std::int64_t changed = 0;   // the status-change time, in the same unit
};

inline bool same_file(const file_identity &a, const file_identity &b) {
  return a.device == b.device && a.inode == b.inode;
}

// True when a and b are the same file in the same state.
inline bool same_version(const file_identity &a, const file_identity &b) {
  return same_file(a, b) && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

// Opens path for reading in binary mode, unbuffered: the caller buffers and
// translates line ends itself. Returns nullptr when it cannot be opened or
// is no regular file once symbolic links are followed (a FIFO or a device
// is refused without waiting for it). Fills identity from the open file.
std::FILE *open_for_reading(const char *path, file_identity &identity);

// Fills identity from a file open_for_reading opened. Returns false when
// the system cannot tell.
bool identify_open_file(std::FILE *file, file_identity &identity);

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

// True when path, its symbolic links followed, leads to the same directory
// entry as other does: the same name in the same directory, not merely
// another hard link to the same file.
bool same_directory_entry(const char *path, const char *other);

// Reads the first bytes of the file at path, at most n, into buffer, for a
// look at what kind of file it is. Returns the number of bytes read: 0 when
// it cannot be opened, is no regular file or is empty.
std::size_t read_file_start(const char *path, void *buffer, std::size_t n);

// Reads n bytes at offset of a file from open_for_reading, whatever its
// position. Returns false when fewer than n bytes are there or a read fails.
bool read_file_at(std::FILE *file, std::uint64_t offset, void *buffer, std::size_t n);

// A file being replaced: the new bytes go to a temporary file beside the
// target, which is renamed over the target only once all of them are written
// and synced. Until then the target keeps its old bytes; if the replacement
// is abandoned, the temporary file is removed.
struct file_replacement {
  std::string target;  // the file to replace: the path, or a link's target
  std::string temp;    // the temporary file, empty when there is none
  int fd = -1;         // the temporary file, open for writing
  int directory = -1;  // the target's directory where the system syncs one
  unsigned mode = 0;   // the permission bits the new file is given
  bool new_file = false;  // the target did not exist: nothing is replaced
  file_identity original;  // the target as it was first seen, or as read
  bool changed = false;    // the commit found the target changed and refused
  bool refused = false;    // the directory refused the replacement
  bool committed = false;

  file_replacement() = default;
  file_replacement(const file_replacement &) = delete;
  file_replacement &operator=(const file_replacement &) = delete;
  ~file_replacement();
};

// Checks that path can be opened for writing (without truncating it) and
// creates the temporary file beside the file it names. The temporary file
// of an existing file gets its owner and group where the user may give
// them, and its access control list and extended attributes (on Windows
// its security descriptor); what cannot be kept takes away what it would
// grant to others (see commit_file_replacement). A path that names
// nothing yet, not even a dangling symbolic link, becomes a new file that
// gets what any new file there gets: 0666 less the umask, or the
// directory's default ACL. Refused, with nothing left behind, when any of
// that fails, when the file is the one the process's standard output or
// standard error goes to, or when the directory would let the temporary
// file be created but not removed again (append-only, on Linux).
//
// original, when given, is the identity the file had when it was first
// read; otherwise it is taken here. The commit replaces the file only
// while it is still that file, in that state.
bool begin_file_replacement(file_replacement &out, const char *path,
                            const file_identity *original);

// Appends n bytes to the new file. Returns false on a write error.
bool write_replacement(file_replacement &out, const char *bytes, std::size_t n);

// Copies the first size bytes of a file from open_for_reading into the new
// file, which is still empty: where the system can, without the bytes
// passing through the tool (on Linux copy_file_range, which shares the
// blocks on file systems with reflinks), otherwise by reading and writing.
// Returns false when the file ends early or a read or write fails.
bool copy_into_replacement(file_replacement &out, std::FILE *from, std::uint64_t size);

// Writes n bytes over the new file's bytes at offset. Returns false on a
// write error.
bool write_replacement_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                          std::size_t n);

// The copy every system can make: the bytes of from from offset done to
// before size, read and written a block at a time. Returns false as
// copy_into_replacement does.
inline bool copy_in_blocks(file_replacement &out, std::FILE *from, std::uint64_t done,
                           std::uint64_t size) {
  constexpr std::size_t BLOCK = std::size_t{1} << 16;
  std::unique_ptr<char[]> block;
  while (done < size) {
    if (!block) block.reset(new char[BLOCK]);
    const std::size_t n = size - done < BLOCK ? static_cast<std::size_t>(size - done) : BLOCK;
    if (!read_file_at(from, done, block.get(), n) ||
        !write_replacement_at(out, done, block.get(), n))
      return false;
    done += n;
  }
  return true;
}

// Syncs the new file, gives an existing target's permission bits to it
// (without the set-user-ID bit where the owner could not be kept, and
// without the set-group-ID bit and the owning group's permissions where
// the group could not), closes it and renames it over the target; a new
// file never replaces one that has appeared at its path meanwhile. Returns
// false on any failure, in which case the target is untouched and the
// temporary file is removed; then out.changed is set when the reason is
// that the target is no longer the original, or has appeared, and
// out.refused when the directory does not let the file be replaced.
bool commit_file_replacement(file_replacement &out);

#endif
