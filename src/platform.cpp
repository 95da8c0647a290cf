// The tool's one contact with the operating system: reading text files,
// replacing a file safely, and the error stream.
#if defined(_WIN32)
#define _CRT_RAND_S  // for rand_s, before any standard header
#endif

#include "platform.h"

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "sse2.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>

#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// Paths are UTF-8 inside the tool and UTF-16 at the system, so a file name
// reaches the file system as it was typed, whatever the code page. Invalid
// UTF-8 gives an empty name, which no call accepts.
std::wstring widen(const char *text) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), n);
  wide.resize(static_cast<std::size_t>(n - 1));
  return wide;
}

// The reverse of widen. Returns false for text that is no valid UTF-16.
bool narrow(const wchar_t *text, std::string &utf8) {
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return false;
  utf8.assign(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8.data(), n,
                      nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(n - 1));
  return true;
}

int sys_write(int fd, const char *p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}
int sys_close(int fd) { return _close(fd); }
int sys_unlink(const char *path) { return _wunlink(widen(path).c_str()); }
std::FILE *open_for_reading(const char *path) {
  return _wfopen(widen(path).c_str(), L"rb");
}
#else
ssize_t sys_write(int fd, const char *p, std::size_t n) {
  return write(fd, p, n);
}
int sys_close(int fd) { return close(fd); }
int sys_unlink(const char *path) { return unlink(path); }
std::FILE *open_for_reading(const char *path) { return std::fopen(path, "rb"); }
#endif

// Fetches the next block of the file. Returns false at its end or on an
// error; either way the file gives nothing more.
bool fill_buffer(text_input &in) {
  if (in.exhausted) return false;
  in.pos = 0;
  in.len = std::fread(in.buffer, 1, sizeof in.buffer, in.file);
  if (in.len > 0) return true;
  if (std::ferror(in.file)) in.failed = true;
  in.exhausted = true;
  return false;
}

// Writes out everything the buffer holds.
bool flush_buffer(file_replacement &out) {
  const char *p = out.buffer;
  std::size_t left = out.used;
  while (left > 0) {
    auto n = sys_write(out.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  out.used = 0;
  return true;
}

void discard_replacement(file_replacement &out) {
  if (out.fd >= 0) sys_close(out.fd);
  out.fd = -1;
  if (!out.temp.empty()) sys_unlink(out.temp.c_str());
  out.temp.clear();
}

}  // namespace

text_input::~text_input() {
  if (file != nullptr) std::fclose(file);
}

bool open_text_input(text_input &in, const char *path) {
  // Binary mode: the line-end translation is done here, the same way on
  // every platform.
  in.file = open_for_reading(path);
  if (in.file == nullptr) return false;
  std::setvbuf(in.file, nullptr, _IONBF, 0);
  return true;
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

file_replacement::~file_replacement() {
  if (!committed) discard_replacement(*this);
}

#if defined(_WIN32)

char **utf8_arguments(int &argc, char **argv) {
  // The C runtime's argv holds the arguments in the ANSI code page, where a
  // character the code page lacks becomes '?' or, worse, a look-alike ("best
  // fit"), which can name another existing file. The wide command line holds
  // them as typed.
  static std::vector<std::string> text;
  static std::vector<char *> pointers;
  int count = 0;
  LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return argv;
  text.assign(static_cast<std::size_t>(count), std::string());
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = narrow(wide[i], text[i]);
  LocalFree(wide);
  if (!ok) return argv;
  pointers.clear();
  for (auto &arg : text) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  argc = count;
  return pointers.data();
}

bool begin_file_replacement(file_replacement &out, const char *path) {
  out.target = path;
  const std::wstring target = widen(path);
  if (target.empty()) return false;
  // A file with the read-only attribute stays as it is. The attribute is
  // tested on its own because opening for writing does not always refuse
  // it (Wine run as root lets the open through), and the rename at the end
  // would fail only after all the work.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return false;
  // Opening it for writing also finds a file that the access rights protect
  // or that another program holds open without sharing it.
  int fd = _wopen(target.c_str(), _O_WRONLY | _O_BINARY);
  if (fd < 0) return false;
  _close(fd);

  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned r1 = 0, r2 = 0;
    if (rand_s(&r1) != 0 || rand_s(&r2) != 0) return false;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".sp-reorder-%08x%08x", r1, r2);
    std::string name = out.target + suffix;
    fd = _wopen(widen(name.c_str()).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      out.fd = fd;
      out.temp = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool commit_file_replacement(file_replacement &out) {
  bool ok = flush_buffer(out) && _commit(out.fd) == 0;
  int fd = out.fd;
  out.fd = -1;
  ok = (_close(fd) == 0) && ok;
  // Plain rename refuses an existing target on Windows; MoveFileExW replaces
  // it, and with MOVEFILE_WRITE_THROUGH returns only once the move is on
  // disk.
  ok = ok && MoveFileExW(widen(out.temp.c_str()).c_str(), widen(out.target.c_str()).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    discard_replacement(out);
    return false;
  }
  out.committed = true;
  return true;
}

#else

char **utf8_arguments(int &, char **argv) { return argv; }

bool begin_file_replacement(file_replacement &out, const char *path) {
  // Replace the file a symbolic link points to, not the link.
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  out.target = resolved;
  std::free(resolved);

  struct stat st;
  if (stat(out.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.mode = st.st_mode & 07777;
  out.owner = static_cast<long>(st.st_uid);
  out.group = static_cast<long>(st.st_gid);

  // A file the user may not write stays as it is, even where the directory
  // would allow replacing it.
  int fd = open(out.target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);

  std::string name = out.target + ".sp-reorder-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  out.fd = fd;
  out.temp = name;
  return true;
}

bool commit_file_replacement(file_replacement &out) {
  bool ok = flush_buffer(out);
  if (ok) {
    struct stat st;
    // Keep the owner where that is allowed; a user who may not give the
    // file away gets it as their own, as with any editor.
    if (fstat(out.fd, &st) == 0 &&
        (static_cast<long>(st.st_uid) != out.owner ||
         static_cast<long>(st.st_gid) != out.group)) {
      (void)!fchown(out.fd, static_cast<uid_t>(out.owner),
                    static_cast<gid_t>(out.group));
    }
    ok = fchmod(out.fd, static_cast<mode_t>(out.mode)) == 0 &&
         fsync(out.fd) == 0;
  }
  int fd = out.fd;
  out.fd = -1;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(out.temp.c_str(), out.target.c_str()) == 0;
  if (!ok) {
    discard_replacement(out);
    return false;
  }
  out.committed = true;

  // Make the rename itself durable. The file is already replaced whatever
  // this gives, so its result changes nothing.
  std::string dir = out.target.substr(0, out.target.find_last_of('/') + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return true;
}

#endif

bool write_line(file_replacement &out, const char *text, std::size_t n) {
  // The buffer is flushed once it has less room than twice the line, so a
  // failing write is met at the same line whatever the line lengths.
  if (sizeof out.buffer - out.used < 2 * (n + 1) && !flush_buffer(out)) return false;
  // Only a line longer than the buffer goes out in pieces.
  while (n > sizeof out.buffer - out.used) {
    const std::size_t take = sizeof out.buffer - out.used;
    std::memcpy(out.buffer + out.used, text, take);
    out.used += take;
    text += take;
    n -= take;
    if (!flush_buffer(out)) return false;
  }
  std::memcpy(out.buffer + out.used, text, n);
  out.used += n;
  if (sizeof out.buffer - out.used < 2 && !flush_buffer(out)) return false;
  out.buffer[out.used++] = '\r';
  out.buffer[out.used++] = '\n';
  return true;
}

void print_error(const char *format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
