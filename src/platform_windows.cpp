// The operating system, Windows side. Paths are UTF-8 inside the tool and
// UTF-16 at the system, so a file name reaches the file system as it was
// typed, whatever the console's code page.
#define _CRT_RAND_S  // for rand_s, before any standard header

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>

namespace {

// Invalid UTF-8 gives an empty name, which no call accepts.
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

void discard_replacement(file_replacement &out) {
  if (out.fd >= 0) _close(out.fd);
  out.fd = -1;
  if (!out.temp.empty()) _wunlink(widen(out.temp.c_str()).c_str());
  out.temp.clear();
}

// The volume and file ID of the file at path; false when it cannot be
// opened.
bool file_identity(const char *path, BY_HANDLE_FILE_INFORMATION &info) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return false;
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return ok;
}

// Creates the temporary file beside out.target, with a random name.
bool create_temporary(file_replacement &out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned r1 = 0, r2 = 0;
    if (rand_s(&r1) != 0 || rand_s(&r2) != 0) return false;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".sp-reorder-%08x%08x", r1, r2);
    std::string name = out.target + suffix;
    const int fd = _wopen(widen(name.c_str()).c_str(),
                          _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      out.fd = fd;
      out.temp = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

bool same_file(const char *a, const char *b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return file_identity(a, ia) && file_identity(b, ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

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

std::FILE *open_for_reading(const char *path) {
  std::FILE *file = _wfopen(widen(path).c_str(), L"rb");
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

file_replacement::~file_replacement() {
  if (!committed) discard_replacement(*this);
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
  // A file that does not exist yet is created by the rename.
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_FILE_NOT_FOUND && create_temporary(out);
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
  // Opening it for writing also finds a file that the access rights protect
  // or that another program holds open without sharing it.
  int fd = _wopen(target.c_str(), _O_WRONLY | _O_BINARY);
  if (fd < 0) return false;
  _close(fd);
  return create_temporary(out);
}

bool write_replacement(file_replacement &out, const char *bytes, std::size_t n) {
  while (n > 0) {
    const int written = _write(out.fd, bytes, static_cast<unsigned>(n));
    if (written <= 0) return false;
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

bool commit_file_replacement(file_replacement &out) {
  bool ok = _commit(out.fd) == 0;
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

