// Text streams read and written the way a Windows text-mode stream does, on
// every platform, so one input gives the same result everywhere.
#include "text_stream.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sse2.h"

namespace {

// Fetches the next block of the file. Returns false at its end or on an
// error; either way the file gives nothing more.
bool fill_buffer(text_input &in) {
  if (in.exhausted) return false;
  in.pos = 0;
  if (!in.file.disk->read(in.file, in.buffer, sizeof in.buffer, in.len)) {
    in.len = 0;
    in.failed = true;
  }
  if (in.len > 0) return true;
  in.exhausted = true;
  return false;
}

}  // namespace

bool open_text_input(disk_interface &disk, text_input &in, const char *path,
                     file_identity &identity) {
  // Binary mode: the line-end translation is done here, the same way on
  // every platform.
  return disk.open(in.file, path, identity);
}

namespace {

// Ends the line at the line feed that follows the end characters already
// in line; a carriage return right before it disappears. Returns the
// length of the line. The character before the line feed is always the
// byte the file has there: a carriage return only ever goes into the line
// without translation, or as one that no line feed follows.
std::size_t end_line_at_line_feed(char *line, std::size_t end) {
  if (end > 0 && line[end - 1] == '\r') {
    line[end - 1] = '\n';
    return end;
  }
  line[end] = '\n';
  return end + 1;
}

// Reads on into line, which holds count characters of the line already,
// one stretch of the buffer at a time. Kept out of read_text_line, so that
// the usual line costs no more than its own few instructions.
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
std::size_t read_rest_of_line(text_input &in, char *line, std::size_t count,
                              std::size_t limit) {
  while (count < limit) {
    if (in.pos == in.len && !fill_buffer(in)) {
      if (in.failed) return 0;
      in.eof = true;
      break;
    }
    // Up to the first line feed, the bytes read are the characters of the
    // line. One more byte than the line has room for is looked at, so that
    // a CR LF that ends a full line still counts as its line feed.
    const char *src = in.buffer + in.pos;
    const std::size_t room = limit - count;
    const std::size_t held = in.len - in.pos;
    const std::size_t n = held < room + 1 ? held : room + 1;
    if (const void *lf = std::memchr(src, '\n', n)) {
      const auto at = static_cast<std::size_t>(static_cast<const char *>(lf) - src);
      std::memcpy(line + count, src, at);
      const std::size_t end = count + at;
      if (at < room || line[end - 1] == '\r') {
        count = end_line_at_line_feed(line, end);
        in.pos += at + 1;
      } else {
        // The line is full just before the line feed.
        count = end;
        in.pos += at;
      }
      break;
    }
    if (n > room) {
      // The line is full; the byte after it is no line feed.
      std::memcpy(line + count, src, room);
      count += room;
      in.pos += room;
      break;
    }
    // The buffer ends within the line. A carriage return at its very end
    // disappears only when the next block begins with a line feed.
    if (src[n - 1] != '\r') {
      std::memcpy(line + count, src, n);
      count += n;
      in.pos += n;
      continue;
    }
    std::memcpy(line + count, src, n - 1);
    count += n - 1;
    in.pos += n;
    if (fill_buffer(in) && in.buffer[0] == '\n') {
      in.pos = 1;
      line[count++] = '\n';
      break;
    }
    if (in.failed) return 0;
    line[count++] = '\r';
  }
  line[count] = '\0';
  return in.failed ? 0 : count;
}

}  // namespace

std::size_t read_text_line(text_input &in, char *line, std::size_t size) {
  const std::size_t limit = size - 1;
  if (in.failed) return 0;
  std::size_t count = 0;
#if SP_REORDER_SSE2
  // The usual line lies in the buffer and is short: it is copied and
  // searched 16 bytes at a time, while the buffer holds the bytes and the
  // line has room for them; four such steps are checked for at once. The
  // position is kept in a local: the stores into line could otherwise be
  // taken to change it.
  std::size_t pos = in.pos;
  const std::size_t len = in.len;
  const auto copy_chunk = [&](std::size_t offset) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in.buffer + pos + offset));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(line + count + offset), chunk);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))));
  };
  const auto end_at = [&](std::size_t at) {
    in.pos = pos + at + 1;
    const std::size_t length = end_line_at_line_feed(line, count + at);
    line[length] = '\0';
    return length;
  };
  while (count + 64 <= limit && len - pos >= 64) {
    for (std::size_t offset = 0; offset < 64; offset += 16)
      if (const unsigned line_feeds = copy_chunk(offset))
        return end_at(offset + static_cast<std::size_t>(std::countr_zero(line_feeds)));
    count += 64;
    pos += 64;
  }
  while (count + 16 <= limit && len - pos >= 16) {
    if (const unsigned line_feeds = copy_chunk(0))
      return end_at(static_cast<std::size_t>(std::countr_zero(line_feeds)));
    count += 16;
    pos += 16;
  }
  in.pos = pos;
#endif
  return read_rest_of_line(in, line, count, limit);
}

bool text_input_has_more(text_input &in) {
  return in.pos < in.len || fill_buffer(in);
}

text_output::~text_output() { std::free(text); }

namespace {

// Makes room for at least n more bytes. The first block holds the longest
// text of a 64 KB image (one-byte records between gaps, 491,533 bytes), so
// it is the only one as a rule. malloc takes a block this large straight
// from the system, whose pages cost nothing until they are written: a
// smaller first block, doubled as needed, made the full image's run slower
// by copies and page faults.
bool reserve_text(text_output &out, std::size_t n) {
  if (out.capacity - out.used >= n) return true;
  std::size_t capacity = out.capacity == 0 ? std::size_t{1} << 19 : out.capacity;
  while (capacity - out.used < n) capacity *= 2;
  char *grown = static_cast<char *>(std::realloc(out.text, capacity));
  if (grown == nullptr) return false;
  out.text = grown;
  out.capacity = capacity;
  return true;
}

}  // namespace

bool write_line(text_output &out, const char *text, std::size_t n) {
  if (!reserve_text(out, n + 2)) return false;
  char *end = out.text + out.used;
  std::memcpy(end, text, n);
  end[n] = '\r';
  end[n + 1] = '\n';
  out.used += n + 2;
  return true;
}

bool flush_text_output(text_output &out) {
  if (out.used == 0) return true;
  if (!out.file.disk.write(out.file, out.text, out.used)) return false;
  // Written, the text is not needed again: its block goes before the
  // commit, during which a signal may end the run.
  std::free(out.text);
  out.text = nullptr;
  out.used = out.capacity = 0;
  return true;
}

void print_output(const char *text) { std::fputs(text, stdout); }

void print_output_format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

bool flush_output() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

bool report_refused_replacement(const disk_error &error, const char *path, bool in_place) {
  const bool changed = error.reason == disk_reason::changed;
  if (changed && in_place)
    print_error("Error: input file %s changed while it was read\n", path);
  else if (changed)
    print_error("Error: output file %s changed while it was written\n", path);
  else if (error.reason == disk_reason::refused)
    print_error("Error: can not open output file %s\n", path);
  else
    return false;
  return true;
}

void print_error(const char *format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
