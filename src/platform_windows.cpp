// The operating system, Windows side. Paths are UTF-8 inside the tool and
// UTF-16 at the system, so a file name reaches the file system as it was
// typed, whatever the console's code page.
#define _CRT_RAND_S  // for rand_s, before any standard header

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

// A replacement under way, which its handle points to.
struct replacement_state {
  std::string target;  // the file to replace: the path, or a link's target
  std::string temp;    // the temporary file, empty when there is none
  int fd = -1;         // the temporary file, open for writing
  bool new_file = false;  // the target did not exist: nothing is replaced
  file_identity original;  // the target as it was first seen, or as read
  bool changed = false;    // the commit found the target changed and refused
  bool refused = false;    // the directory refused the replacement
};

// The tool's own refusal, where the system reported no error: code 0 for
// the disk's last error. Returns false.
bool refuse() {
  SetLastError(ERROR_SUCCESS);
  return false;
}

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
bool close_temp_descriptor(replacement_state &out) {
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

void discard_replacement(replacement_state &out) {
  if (out.fd >= 0) close_temp_descriptor(out);
  if (!out.temp.empty()) {
    const temp_locked locked;
    DeleteFileW(widen(out.temp.c_str()).c_str());
    temp_exists = false;
  }
  out.temp.clear();
}

// Fills identity from an open file, and attributes, when given, with the
// file's attributes. Returns false, with GetLastError telling why, when
// that cannot be read.
bool identify_handle(HANDLE file, file_identity &identity, DWORD *attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return false;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                            info.nFileSizeLow);
  identity.modified = basic.LastWriteTime.QuadPart;
  identity.changed = basic.ChangeTime.QuadPart;
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return true;
}

// Closes a handle at the end of a scope.
struct handle_closer {
  HANDLE handle;
  ~handle_closer() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Opens the file at path, links followed, only to look at it.
HANDLE open_to_look_at(const std::wstring &path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The path of the file an open handle leads to, its links followed, as
// Windows gives it (\\?\C:\...). Returns false where the file system
// cannot tell.
bool final_path(HANDLE file, std::wstring &path) {
  constexpr DWORD FLAGS = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, FLAGS);
  if (size == 0) return false;
  path.assign(size, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, path.data(), size, FLAGS);
  if (length == 0 || length >= size) return false;
  path.resize(length);
  return true;
}

// True when file is the one that standard output or standard error goes
// to: replacing it would throw away what was written there before, such as
// the rest of a build log. The volume and file ID are read as the handles
// of those streams allow (they may grant the right to write alone), and
// one that tells no volume (Wine's) is compared by its file ID: refusing
// too much is the safe side.
bool is_standard_stream(HANDLE file) {
  FILE_ID_INFO target;
  if (!GetFileInformationByHandleEx(file, FileIdInfo, &target, sizeof target)) return false;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE stream = GetStdHandle(which);
    FILE_ID_INFO id;
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE ||
        GetFileType(stream) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(stream, FileIdInfo, &id, sizeof id))
      continue;
    if (std::memcmp(&id.FileId, &target.FileId, sizeof id.FileId) == 0 &&
        (id.VolumeSerialNumber == 0 || id.VolumeSerialNumber == target.VolumeSerialNumber))
      return true;
  }
  return false;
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
bool create_temp_file(replacement_state &out, const std::wstring &target) {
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

// True when out.target is still the original file, in the state it was in
// when first seen. Sets out.changed when it is not; a failure to look
// gives false alone.
bool target_is_original(replacement_state &out) {
  const HANDLE file = open_to_look_at(widen(out.target.c_str()));
  const handle_closer closer{file};
  file_identity now;
  if (file == INVALID_HANDLE_VALUE || !identify_handle(file, now)) {
    const DWORD error = GetLastError();
    out.changed = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return false;
  }
  out.changed = !same_version(now, out.original);
  return !out.changed || refuse();
}

// Puts the new file in place: over the original, or where a new file
// never replaces one that has appeared at its path meanwhile.
bool put_in_place(replacement_state &out) {
  // Checked as late as can be: whatever changes the file after this check
  // is lost to the move, as with any editor.
  if (!out.new_file && !target_is_original(out)) return false;
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (out.new_file ? 0 : MOVEFILE_REPLACE_EXISTING);
  if (MoveFileExW(widen(out.temp.c_str()).c_str(), widen(out.target.c_str()).c_str(), flags))
    return true;
  const DWORD error = GetLastError();
  out.changed = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  out.refused = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  return false;
}

// Everything begin does but the clean-up of a failure.
bool prepare_replacement(replacement_state &out, const char *path,
                         const file_identity *original) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return refuse();
  // A file that does not exist yet, not even as a dangling link, is
  // created by the move.
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    out.target = path;
    out.new_file = true;
    return create_temp_file(out, std::wstring());
  }
  std::wstring target;
  {
    // Opening it for writing finds a file that the access rights protect
    // or that another program holds open without sharing it.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const handle_closer closer{file};
    // A file with the read-only attribute stays as it is. The attribute is
    // tested on its own because opening for writing does not always refuse
    // it (Wine run as root lets the open through), and the move at the end
    // would fail only after all the work.
    file_identity seen;
    DWORD attributes = 0;
    if (!identify_handle(file, seen, &attributes) ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        is_standard_stream(file))
      return refuse();
    // A symbolic link stays, and the file it leads to is replaced.
    if (!final_path(file, target) || !narrow(target.c_str(), out.target)) {
      target = wide;
      out.target = path;
    }
    out.original = original != nullptr ? *original : seen;
  }
  // The file is closed again before its security descriptor is read.
  return create_temp_file(out, target);
}

// The state of the replacement out, and the stream of the input in.
replacement_state &state_of(const file_replacement &out) {
  return *reinterpret_cast<replacement_state *>(out.handle);
}

std::FILE *stream_of(const input_file &in) { return reinterpret_cast<std::FILE *>(in.handle); }

HANDLE handle_of(std::FILE *file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Ends the replacement out, its temporary file removed unless committed.
void end_replacement(file_replacement &out) {
  replacement_state *state = &state_of(out);
  discard_replacement(*state);
  delete state;
  out.handle = 0;
}

// Reads n bytes at offset of file. Returns false when fewer than n bytes
// are there or a read fails.
bool read_at_offset(std::FILE *file, std::uint64_t offset, void *buffer, std::size_t n) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return refuse();
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0 &&
         std::fread(buffer, 1, n, file) == n;
}

// Appends n bytes to the file of descriptor fd. Returns false on a write
// error.
bool write_all(int fd, const char *bytes, std::size_t n) {
  // _write takes an unsigned count and returns an int.
  constexpr std::size_t PIECE = std::size_t{1} << 30;
  while (n > 0) {
    const int written = _write(fd, bytes, static_cast<unsigned>(n < PIECE ? n : PIECE));
    if (written <= 0) return written == 0 ? refuse() : false;
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

bool write_at_offset(int fd, std::uint64_t offset, const char *bytes, std::size_t n) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return refuse();
  return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0 && write_all(fd, bytes, n);
}

}  // namespace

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

std::size_t system_disk::read_start(const char *path, void *buffer, std::size_t n) {
  const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fail(disk_step::read_start, static_cast<int>(GetLastError()));
    return 0;
  }
  const handle_closer closer{file};
  DWORD got = 0;
  // Only a file on disk, as open takes it.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    fail(disk_step::read_start, 0);
    return 0;
  }
  if (!ReadFile(file, buffer, static_cast<DWORD>(n), &got, nullptr)) {
    fail(disk_step::read_start, static_cast<int>(GetLastError()));
    return 0;
  }
  return got;
}

bool system_disk::open(input_file &in, const char *path, file_identity &identity) {
  std::FILE *file = _wfopen(widen(path).c_str(), L"rb");
  if (file == nullptr) return fail(disk_step::open, static_cast<int>(GetLastError()));
  // Only a file on disk: not the console, a pipe or a device such as NUL.
  const HANDLE handle = handle_of(file);
  DWORD attributes = 0;
  SetLastError(ERROR_SUCCESS);
  if (GetFileType(handle) != FILE_TYPE_DISK || !identify_handle(handle, identity, &attributes) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    const int code = static_cast<int>(GetLastError());
    std::fclose(file);
    return fail(disk_step::open, code);
  }
  // Unbuffered: the caller buffers and translates line ends itself.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return opened(in, reinterpret_cast<std::intptr_t>(file));
}

bool system_disk::read(input_file &in, void *buffer, std::size_t n, std::size_t &got) {
  std::FILE *file = stream_of(in);
  got = std::fread(buffer, 1, n, file);
  return got > 0 || !std::ferror(file) || fail(disk_step::read, static_cast<int>(GetLastError()));
}

bool system_disk::read_at(input_file &in, std::uint64_t offset, void *buffer, std::size_t n) {
  return read_at_offset(stream_of(in), offset, buffer, n) ||
         fail(disk_step::read_at, static_cast<int>(GetLastError()));
}

bool system_disk::identify(input_file &in, file_identity &identity) {
  return identify_handle(handle_of(stream_of(in)), identity) ||
         fail(disk_step::identify, static_cast<int>(GetLastError()));
}

void system_disk::close(input_file &in) noexcept {
  std::fclose(stream_of(in));
  closed(in);
}

bool system_disk::same_entry(const char *path, const char *other) {
  std::wstring first, second;
  const auto locate = [](const char *name, std::wstring &where) {
    const HANDLE file = open_to_look_at(widen(name));
    const handle_closer closer{file};
    return file != INVALID_HANDLE_VALUE && final_path(file, where);
  };
  if (!locate(path, first) || !locate(other, second)) {
    const DWORD error = GetLastError();
    // A path that names nothing is no entry of the other's.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return fail(disk_step::same_entry, static_cast<int>(error));
  }
  return CompareStringOrdinal(first.c_str(), -1, second.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool system_disk::begin(file_replacement &out, const char *path, const file_identity *original) {
  auto *state = new replacement_state;
  out.handle = reinterpret_cast<std::intptr_t>(state);
  if (prepare_replacement(*state, path, original)) return true;
  const int code = static_cast<int>(GetLastError());  // before the clean-up's calls
  end_replacement(out);
  return fail(disk_step::begin, code);
}

bool system_disk::write(file_replacement &out, const char *bytes, std::size_t n) {
  return write_all(state_of(out).fd, bytes, n) ||
         fail(disk_step::write, static_cast<int>(GetLastError()));
}

bool system_disk::write_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                           std::size_t n) {
  return write_at_offset(state_of(out).fd, offset, bytes, n) ||
         fail(disk_step::write_at, static_cast<int>(GetLastError()));
}

bool system_disk::copy(file_replacement &out, input_file &from, std::uint64_t size) {
  const int fd = state_of(out).fd;
  std::FILE *file = stream_of(from);
  return copy_in_blocks(
             0, size,
             [file](std::uint64_t at, char *block, std::size_t n) {
               return read_at_offset(file, at, block, n);
             },
             [fd](std::uint64_t at, const char *block, std::size_t n) {
               return write_at_offset(fd, at, block, n);
             }) ||
         fail(disk_step::copy, static_cast<int>(GetLastError()));
}

bool system_disk::commit(file_replacement &out) {
  replacement_state &state = state_of(out);
  SetLastError(ERROR_SUCCESS);
  bool ok = _commit(state.fd) == 0;
  ok = close_temp_descriptor(state) && ok;
  {
    const temp_locked locked;
    ok = ok && put_in_place(state);
    if (ok) temp_exists = false;
  }
  if (!ok) {
    const int code = static_cast<int>(GetLastError());
    const disk_reason reason = commit_failure(state.changed, state.refused);
    end_replacement(out);
    return fail(disk_step::commit, code, reason);
  }
  state.temp.clear();
  end_replacement(out);
  return true;
}

void system_disk::abandon(file_replacement &out) noexcept { end_replacement(out); }
