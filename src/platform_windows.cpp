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
#include <aclapi.h>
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

// The temporary file's path where the console handler can read it, whether
// that file exists, and its handle while it is open (the one behind the C
// runtime's descriptor). The handler runs on a thread of its own, so they
// change only under the lock.
wchar_t temp_path_for_handler[32768];
bool temp_exists = false;
HANDLE temp_handle = INVALID_HANDLE_VALUE;
SRWLOCK temp_lock = SRWLOCK_INIT;

struct temp_locked {
  temp_locked() { AcquireSRWLockExclusive(&temp_lock); }
  ~temp_locked() { ReleaseSRWLockExclusive(&temp_lock); }
  temp_locked(const temp_locked &) = delete;
  temp_locked &operator=(const temp_locked &) = delete;
};

// Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down: the
// temporary file goes, and the process ends at once with the status of an
// interrupted console program (the default handler would run the exit
// handlers, which can wait forever for a lock the main thread holds). The
// lock keeps the main thread from creating, closing or renaming the file
// meanwhile. The handle is closed here, not left to the end of the process:
// Wine removes a file marked for deletion only when its last handle is
// closed, and one that the ending process still holds stays behind.
BOOL WINAPI remove_temp_on_console_event(DWORD) {
  AcquireSRWLockExclusive(&temp_lock);
  if (temp_exists) DeleteFileW(temp_path_for_handler);
  if (temp_handle != INVALID_HANDLE_VALUE) CloseHandle(temp_handle);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// Closes the temporary file's descriptor. Returns false when that fails.
bool close_temp_descriptor(file_replacement &out) {
  const temp_locked locked;
  const bool closed = _close(out.fd) == 0;
  out.fd = -1;
  temp_handle = INVALID_HANDLE_VALUE;
  return closed;
}

// Closes the temporary file's handle, before a descriptor owns it.
void close_temp_handle() {
  const temp_locked locked;
  CloseHandle(temp_handle);
  temp_handle = INVALID_HANDLE_VALUE;
}

void discard_replacement(file_replacement &out) {
  if (out.fd >= 0) close_temp_descriptor(out);
  if (!out.temp.empty()) {
    const temp_locked locked;
    DeleteFileW(widen(out.temp.c_str()).c_str());
    temp_exists = false;
  }
  out.temp.clear();
}

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION &info) {
  file_identity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  id.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                      info.nFileSizeLow);
  id.modified = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
      info.ftLastWriteTime.dwLowDateTime);
  return id;
}

// Gives the new file the discretionary access control list of the
// original, exactly, so that it grants no more and no less.
bool copy_security(const std::wstring &from, HANDLE to) {
  // A volume without access control lists (FAT) has none to keep.
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(to, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return false;
  if ((flags & FILE_PERSISTENT_ACLS) == 0) return true;
  DWORD needed = 0;
  GetFileSecurityW(from.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<unsigned char> descriptor(needed);
  if (!GetFileSecurityW(from.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                        &needed))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorControl(descriptor.data(), &control, &revision))
    return false;
  // Inherited entries stay inherited, and a protected list stays protected.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, present ? dacl : nullptr,
                         nullptr) == ERROR_SUCCESS;
}

// Six characters from the system's random numbers.
bool random_suffix(std::string &text) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  text.clear();
  for (int k = 0; k < 6; ++k) {
    unsigned r = 0;
    if (rand_s(&r) != 0) return false;
    text += ALPHABET[r % (sizeof ALPHABET - 1)];
  }
  return true;
}

// Creates the temporary file beside out.target, exclusively and with an
// unpredictable name, given the original's access control list (none for a
// target that does not exist yet). Others may
// delete it while it is open, so that the console handler can.
bool create_temp_file(file_replacement &out, const std::wstring &target) {
  const std::size_t slash = out.target.find_last_of("/\\:") + 1;
  const std::string stem = out.target.substr(0, slash) +
                           temporary_name_stem(std::string_view(out.target).substr(slash));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    if (!random_suffix(suffix)) return false;
    const std::string name = stem + suffix;
    const std::wstring wide = widen(name.c_str());
    if (wide.empty() || wide.size() >= std::size(temp_path_for_handler)) return false;
    HANDLE file = INVALID_HANDLE_VALUE;
    {
      const temp_locked locked;
      file = CreateFileW(wide.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        wcscpy(temp_path_for_handler, wide.c_str());
        temp_exists = true;
        temp_handle = file;
      }
    }
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return false;
    }
    out.temp = name;
    // A new file takes the access control list the directory gives it.
    if (target.empty() || copy_security(target, file))
      out.fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (out.fd < 0) close_temp_handle();
    return out.fd >= 0;
  }
  return false;
}

// The identity of the file at path, symbolic links followed. Returns
// false, with GetLastError telling why, when it cannot be looked at.
bool look_up_identity(const char *path, file_identity &identity) {
  HANDLE file = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool looked = GetFileInformationByHandle(file, &info) != 0;
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!looked) {
    SetLastError(error);
    return false;
  }
  identity = identity_of(info);
  return true;
}

// True when out.target is still the original file, unwritten since it was
// first read. Sets out.changed when it is not; a failure to look gives
// false alone.
bool target_is_original(file_replacement &out) {
  if (!out.check_original) return true;
  file_identity now;
  if (!look_up_identity(out.target.c_str(), now)) {
    const DWORD error = GetLastError();
    out.changed = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return false;
  }
  out.changed = !same_file(now, out.original) || now.size != out.original.size ||
                now.modified != out.original.modified;
  return !out.changed;
}

}  // namespace

bool identify_file(const char *path, file_identity &identity) {
  return look_up_identity(path, identity);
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

void handle_signals() { SetConsoleCtrlHandler(remove_temp_on_console_event, TRUE); }

std::FILE *open_for_reading(const char *path, file_identity &identity) {
  std::FILE *file = _wfopen(widen(path).c_str(), L"rb");
  if (file == nullptr) return nullptr;
  // Only a file on disk: not the console, a pipe or a device such as NUL.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::fclose(file);
    return nullptr;
  }
  identity = identity_of(info);
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

file_replacement::~file_replacement() {
  if (!committed) discard_replacement(*this);
}

bool begin_file_replacement(file_replacement &out, const char *path,
                            const file_identity *original) {
  out.target = path;
  const std::wstring target = widen(path);
  if (target.empty()) return false;
  if (original != nullptr) {
    out.check_original = true;
    out.original = *original;
  }
  // A file with the read-only attribute stays as it is. The attribute is
  // tested on its own because opening for writing does not always refuse
  // it (Wine run as root lets the open through), and the rename at the end
  // would fail only after all the work.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // A file that does not exist yet is created by the rename.
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_FILE_NOT_FOUND && create_temp_file(out, std::wstring());
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
  // Opening it for writing also finds a file that the access rights protect
  // or that another program holds open without sharing it.
  const int fd = _wopen(target.c_str(), _O_WRONLY | _O_BINARY);
  if (fd < 0) return false;
  _close(fd);
  if (create_temp_file(out, target)) return true;
  discard_replacement(out);
  return false;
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
  ok = close_temp_descriptor(out) && ok;
  // Plain rename refuses an existing target on Windows; MoveFileExW replaces
  // it, and with MOVEFILE_WRITE_THROUGH returns only once the move is on
  // disk.
  {
    // Checked as late as can be: whatever changes the file after this
    // check is lost to the rename, as with any editor.
    const temp_locked locked;
    ok = ok && target_is_original(out) &&
         MoveFileExW(widen(out.temp.c_str()).c_str(), widen(out.target.c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (ok) temp_exists = false;
  }
  if (!ok) {
    discard_replacement(out);
    return false;
  }
  out.committed = true;
  return true;
}


std::size_t read_file_start(const char *path, void *buffer, std::size_t n) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  // Only a file on disk, as open_for_reading takes it.
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !ReadFile(file, buffer, static_cast<DWORD>(n), &got, nullptr))
    got = 0;
  CloseHandle(file);
  return got;
}

bool read_file_at(std::FILE *file, std::uint64_t offset, void *buffer, std::size_t n) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0 &&
         std::fread(buffer, 1, n, file) == n;
}

bool file_unchanged(std::FILE *file, const file_identity &identity) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  const file_identity now = identity_of(info);
  return now.size == identity.size && now.modified == identity.modified;
}

bool copy_into_replacement(file_replacement &out, std::FILE *from, std::uint64_t size) {
  return copy_in_blocks(out, from, 0, size);
}

bool write_replacement_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                          std::size_t n) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      _lseeki64(out.fd, static_cast<__int64>(offset), SEEK_SET) < 0)
    return false;
  return write_replacement(out, bytes, n);
}
