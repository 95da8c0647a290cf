// What the operating system provides: text input streams, the safe
// replacement of a file, and the error stream. Nothing else in the tool makes
// a system call, so the rest builds unchanged for Windows and POSIX.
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

// A file read the way a text-mode stream reads it on Windows: every carriage
// return that comes right before a line feed is dropped, on every platform,
// so files with CR LF and with LF line ends read the same.
struct text_input {
  std::FILE *file = nullptr;
  std::size_t pos = 0;     // next unread byte in buffer
  std::size_t len = 0;     // bytes held in buffer
  bool eof = false;        // the stream's end-of-file indicator
  bool failed = false;     // a read reported an error
  bool exhausted = false;  // the file has no more bytes to give
  char buffer[1 << 15];

  text_input() = default;
  text_input(const text_input &) = delete;
  text_input &operator=(const text_input &) = delete;
  ~text_input();
};

// Opens path for reading. Returns false when it cannot be opened.
bool open_text_input(text_input &in, const char *path);

// Reads one line as fgets(line, size, stream) does: at most size - 1
// characters, stopping after a line feed, followed by a terminating NUL.
// Returns the number of characters stored; 0 means the read yielded nothing
// (end of file or a read error). Sets the end-of-file indicator when the read
// met the end of the file.
std::size_t read_text_line(text_input &in, char *line, std::size_t size);

// True when another character follows, without consuming it or setting the
// end-of-file indicator.
bool text_input_has_more(text_input &in);

// A file being replaced: the new text goes to a temporary file beside the
// target, which is renamed over the target only once all of it is written
// and synced. Until then the target keeps its old bytes; if the replacement
// is abandoned, the temporary file is removed.
struct file_replacement {
  std::string target;  // the file to replace, symbolic links resolved
  std::string temp;    // the temporary file, empty when there is none
  int fd = -1;         // the temporary file, open for writing
  unsigned mode = 0;   // the target's permission bits
  long owner = -1;     // the target's owner and group, where there are such
  long group = -1;
  bool committed = false;
  std::size_t used = 0;  // bytes waiting in buffer
  char buffer[1 << 15];

  file_replacement() = default;
  file_replacement(const file_replacement &) = delete;
  file_replacement &operator=(const file_replacement &) = delete;
  ~file_replacement();
};

// Checks that path can be opened for writing (without truncating it) and
// creates the temporary file beside the file it names. Returns false, with
// nothing left behind, when either fails.
bool begin_file_replacement(file_replacement &out, const char *path);

// Appends one line to the new file: the n characters of text, which hold no
// line feed, and the line end CR LF, the same on every platform. Returns
// false on a write error.
bool write_line(file_replacement &out, const char *text, std::size_t n);

// Flushes and syncs the new file, gives it the target's permission bits,
// closes it and renames it over the target. Returns false on any failure, in
// which case the target is untouched and the temporary file is removed.
bool commit_file_replacement(file_replacement &out);

// Writes an error message to standard error, after whatever standard output
// holds, so the two streams interleave in the order the tool wrote them.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char *format, ...);

#endif
