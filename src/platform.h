// The tool's one interface to the operating system: the arguments as typed,
// opening a file to read, and the safe replacement of a file. Each system
// has its own implementation (platform_posix.cpp, platform_windows.cpp);
// nothing else in the tool makes a system call.
#ifndef SP_REORDER_PLATFORM_H
#define SP_REORDER_PLATFORM_H

#include <cstddef>
#include <cstdio>
#include <string>

// The command-line arguments in the form the other calls here take paths.
// On Windows that is UTF-8 taken from the wide command line, so names
// outside the ANSI code page arrive intact (argc is set to match); elsewhere
// file names are plain bytes and argv is returned as it is.
char **utf8_arguments(int &argc, char **argv);

// Opens path for reading in binary mode, unbuffered: the caller buffers and
// translates line ends itself. Returns nullptr when it cannot be opened.
std::FILE *open_for_reading(const char *path);

// True when both paths name one existing file (the same device and inode,
// or volume and file ID), whatever their spelling.
bool same_file(const char *a, const char *b);

// A file being replaced: the new bytes go to a temporary file beside the
// target, which is renamed over the target only once all of them are written
// and synced. Until then the target keeps its old bytes; if the replacement
// is abandoned, the temporary file is removed.
struct file_replacement {
  std::string target;  // the file to replace, symbolic links resolved
  std::string temp;    // the temporary file, empty when there is none
  int fd = -1;         // the temporary file, open for writing
  unsigned mode = 0;   // the target's permission bits, or a new file's
  long owner = -1;     // the target's owner and group, where there are such
                       // (-1 for a target that does not exist yet)
  long group = -1;
  bool committed = false;

  file_replacement() = default;
  file_replacement(const file_replacement &) = delete;
  file_replacement &operator=(const file_replacement &) = delete;
  ~file_replacement();
};

// Checks that path can be opened for writing (without truncating it) and
// creates the temporary file beside the file it names. A path that names
// nothing yet, not even a dangling symbolic link, becomes a new file with
// the permission bits a new file gets (0666 less the umask). Returns false,
// with nothing left behind, when either fails.
bool begin_file_replacement(file_replacement &out, const char *path);

// Appends n bytes to the new file. Returns false on a write error.
bool write_replacement(file_replacement &out, const char *bytes, std::size_t n);

// Syncs the new file, gives it the target's permission bits, closes it and
// renames it over the target. Returns false on any failure, in which case
// the target is untouched and the temporary file is removed.
bool commit_file_replacement(file_replacement &out);

#endif
