// The tool's one contact with the operating system: reading text files,
// replacing a file safely, and the error stream.
#if defined(_WIN32)
#define _CRT_RAND_S  // for rand_s, before any standard header
#endif

#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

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

std::size_t read_text_line(text_input &in, char *line, std::size_t size) {
  std::size_t count = 0;
  const std::size_t limit = size - 1;
  if (in.failed) return 0;
  while (count < limit) {
    if (in.pos == in.len && !fill_buffer(in)) {
      if (in.failed) return 0;
      in.eof = true;
      break;
    }
    // Copy the longest stretch that needs no translation: up to and
    // including a line feed, or up to a carriage return.
    const char *src = in.buffer + in.pos;
    std::size_t n = in.len - in.pos;
    if (n > limit - count) n = limit - count;
    if (const void *lf = std::memchr(src, '\n', n))
      n = static_cast<std::size_t>(static_cast<const char *>(lf) - src) + 1;
    const void *cr = std::memchr(src, '\r', n);
    if (cr != nullptr) n = static_cast<std::size_t>(static_cast<const char *>(cr) - src);
    std::memcpy(line + count, src, n);
    count += n;
    in.pos += n;
    if (cr == nullptr) {
      if (count > 0 && line[count - 1] == '\n') break;
      continue;
    }
    // A carriage return: it disappears when a line feed follows.
    in.pos += 1;
    if ((in.pos < in.len || fill_buffer(in)) && in.buffer[in.pos] == '\n') {
      in.pos += 1;
      line[count++] = '\n';
      break;
    }
    if (in.failed) return 0;
    line[count++] = '\r';
  }
  line[count] = '\0';
  return in.failed ? 0 : count;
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

bool write_text(file_replacement &out, const char *text, std::size_t n) {
  while (n > 0) {
    // Each byte takes at most two in the buffer, a line feed being CR LF.
    std::size_t take = n < sizeof out.buffer / 2 ? n : sizeof out.buffer / 2;
    if (sizeof out.buffer - out.used < 2 * take && !flush_buffer(out))
      return false;
    char *dst = out.buffer + out.used;
    for (std::size_t i = 0; i < take; ++i) {
      if (text[i] == '\n') *dst++ = '\r';
      *dst++ = text[i];
    }
    out.used = static_cast<std::size_t>(dst - out.buffer);
    text += take;
    n -= take;
  }
  return true;
}

void print_error(const char *format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
