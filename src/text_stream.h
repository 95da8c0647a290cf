// Text streams as a Windows text-mode stream reads and writes them, the same
// on every platform: input lines with CR LF read as LF, output lines ended
// with CR LF, and the console.
#ifndef SP_REORDER_TEXT_STREAM_H
#define SP_REORDER_TEXT_STREAM_H

#include <cstddef>

#include "disk.h"

// A file read line by line. Every carriage return that comes right before a
// line feed is dropped, so files with CR LF and with LF line ends read the
// same.
struct text_input {
  std::size_t pos = 0;     // next unread byte in buffer
  std::size_t len = 0;     // bytes held in buffer
  bool eof = false;        // the stream's end-of-file indicator
  bool failed = false;     // a read reported an error
  bool exhausted = false;  // the file has no more bytes to give
  char buffer[1 << 15];
  input_file file;

  text_input() = default;
  text_input(const text_input &) = delete;
  text_input &operator=(const text_input &) = delete;
};

// Opens path on disk for reading and fills identity from the open file.
// Returns false when it cannot be opened or is no regular file.
bool open_text_input(disk_interface &disk, text_input &in, const char *path,
                     file_identity &identity);

// Reads one line as fgets(line, size, stream) does: at most size - 1
// characters, stopping after a line feed, followed by a terminating NUL.
// Returns the number of characters stored; 0 means the read yielded nothing
// (end of file or a read error). Sets the end-of-file indicator when the read
// met the end of the file.
std::size_t read_text_line(text_input &in, char *line, std::size_t size);

// True when another character follows, without consuming it or setting the
// end-of-file indicator.
bool text_input_has_more(text_input &in);

// Lines on their way into a file being replaced. The whole text is held
// and goes to the file in one write: written in pieces, the new file costs
// its fsync more time on ext4.
struct text_output {
  explicit text_output(file_replacement &file) : file(file) {}
  text_output(const text_output &) = delete;
  text_output &operator=(const text_output &) = delete;
  ~text_output();

  file_replacement &file;
  char *text = nullptr;      // the lines so far, from malloc
  std::size_t used = 0;      // bytes held in text
  std::size_t capacity = 0;  // bytes text has room for
};

// Appends one line: the n characters of text, which hold no line feed, and
// the line end CR LF. Returns false when there is no memory for it.
bool write_line(text_output &out, const char *text, std::size_t n);

// Writes out whatever has been appended, and frees the memory that held
// it. Returns false on a write error.
bool flush_text_output(text_output &out);

// Writes text to standard output. Errors are ignored: the messages there are
// a report, and losing them must not stop the file from being replaced.
void print_output(const char *text);

// Writes a formatted message to standard output, errors ignored as above.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_output_format(const char *format, ...);

// Writes out what standard output holds. Returns false when anything
// written to it since the start was lost, for the runs whose output is
// their whole result.
bool flush_output();

// Reports a replacement whose commit (or one of the writes before it)
// failed with error, when the reason lies with the file rather than a
// write: the file replaced changed meanwhile (in_place: it is the input,
// which then changed while it was read), or the directory refused to let it
// be replaced. Returns false, printing nothing, when the failure is a
// write's, for the caller's own message.
bool report_refused_replacement(const disk_error &error, const char *path, bool in_place);

// Writes an error message to standard error, after whatever standard output
// holds, so the two streams interleave in the order the tool wrote them.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char *format, ...);

#endif
