// The operating system, POSIX side: Linux, macOS and the BSDs.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

namespace {

// The temporary file's path where the signal handler can read it without
// allocating, and whether that file exists. Both change only while the
// signals that remove it are blocked.
char temp_path_for_signals[PATH_MAX + 1];
volatile std::sig_atomic_t temp_exists = 0;

// The signals whose default action ends the process and that can be
// caught, apart from the real-time ones (below). SIGPIPE and SIGXFSZ are
// ignored instead.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM,   SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPOLL)  // SIGIO, where it ends the process (on the BSDs it is ignored)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
#if defined(SIGLOST)
    SIGLOST,
#endif
};

// Calls take(sig) for every signal that removes the temporary file.
template <typename Take>
void for_each_cleanup_signal(Take take) {
  for (int sig : ENDING_SIGNALS) take(sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
#endif
}

const sigset_t &cleanup_signal_set() {
  static const sigset_t set = [] {
    sigset_t signals;
    sigemptyset(&signals);
    for_each_cleanup_signal([&signals](int sig) { sigaddset(&signals, sig); });
    return signals;
  }();
  return set;
}

// Holds back the signals that remove the temporary file while it is
// created, renamed or removed, so that the handler never meets such a step
// half done.
struct cleanup_signals_blocked {
  sigset_t previous;
  cleanup_signals_blocked() { sigprocmask(SIG_BLOCK, &cleanup_signal_set(), &previous); }
  ~cleanup_signals_blocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  cleanup_signals_blocked(const cleanup_signals_blocked &) = delete;
  cleanup_signals_blocked &operator=(const cleanup_signals_blocked &) = delete;
};

// Only async-signal-safe calls. The signal raised again stays blocked until
// the handler returns, and then ends the process as it would have, with a
// core dump where it makes one; a fault that raised it, met again, does
// the same.
void remove_temp_and_end(int sig) {
  if (temp_exists) unlink(temp_path_for_signals);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void discard_replacement(file_replacement &out) {
  if (out.fd >= 0) close(out.fd);
  out.fd = -1;
  if (!out.temp.empty()) {
    const cleanup_signals_blocked blocked;
    unlink(out.temp.c_str());
    temp_exists = 0;
  }
  out.temp.clear();
}

// Makes a rename in the directory of path durable. The file is already
// replaced whatever this gives, so its result changes nothing.
void sync_directory_of(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

file_identity identity_of(const struct stat &st) {
  file_identity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
  const struct timespec &modified = st.st_mtimespec;
#else
  const struct timespec &modified = st.st_mtim;
#endif
  id.modified = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
  return id;
}

// Creates the temporary file beside out.target, exclusively and with an
// unpredictable name.
bool create_temp_file(file_replacement &out) {
  const std::size_t slash = out.target.find_last_of('/') + 1;
  const std::string name = out.target.substr(0, slash) +
                           temporary_name_stem(std::string_view(out.target).substr(slash)) +
                           "XXXXXX";
  if (name.size() >= sizeof temp_path_for_signals) return false;
  const cleanup_signals_blocked blocked;
  std::memcpy(temp_path_for_signals, name.c_str(), name.size() + 1);
  const int fd = mkostemp(temp_path_for_signals, O_CLOEXEC);
  if (fd < 0) return false;
  temp_exists = 1;
  out.fd = fd;
  out.temp = temp_path_for_signals;
  return true;
}

#if defined(__linux__)
// Linux keeps a file's access control list in this extended attribute.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// Reads a list of attribute names or an attribute's value into bytes, with
// get(buffer, size) as flistxattr or fgetxattr. Returns false when it can
// not be read.
template <typename Get>
bool read_attribute_bytes(Get get, std::vector<char> &bytes) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return false;
    bytes.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = get(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // it grew meanwhile: ask again
  }
}

// Gives the new file the extended attributes of the original, names the
// file system or the user's privileges refuse (security.* without
// privilege, for one) excepted, and exactly the original's access control
// list: the new file must grant no more than the old one, so an ACL that
// cannot be set fails the copy, and one taken over from the directory's
// default ACL is removed where the original has none.
bool copy_attributes(int from, int to) {
  std::vector<char> names;
  const bool listed =
      read_attribute_bytes([from](char *b, std::size_t n) { return flistxattr(from, b, n); },
                           names);
  if (!listed && errno != ENOTSUP) return false;  // ENOTSUP: the file system has none
  std::vector<char> value;
  const auto read_value = [from, &value](const char *name) {
    return read_attribute_bytes(
        [from, name](char *b, std::size_t n) { return fgetxattr(from, name, b, n); }, value);
  };
  bool has_acl = false;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char *name = names.data() + at;
    // The ACL comes last: it can take the write permission away that
    // setting the others needs.
    if (std::strcmp(name, ACCESS_ACL) == 0) {
      has_acl = true;
      continue;
    }
    if (!read_value(name)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return false;
    }
    if (fsetxattr(to, name, value.data(), value.size(), 0) != 0 && errno != EPERM &&
        errno != EACCES && errno != ENOTSUP)
      return false;
  }
  if (has_acl)
    return read_value(ACCESS_ACL) && fsetxattr(to, ACCESS_ACL, value.data(), value.size(), 0) == 0;
  return fremovexattr(to, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
}
#else
// Elsewhere ACLs and extended attributes have interfaces of their own,
// which the tool does not use yet.
bool copy_attributes(int, int) { return true; }
#endif

// True when out.target is still the original file, unwritten since it was
// first read. Sets out.changed when it is not; a failure to look gives
// false alone.
bool target_is_original(file_replacement &out) {
  if (!out.check_original) return true;
  struct stat st;
  // lstat: a symbolic link put in the file's place is not the file.
  if (lstat(out.target.c_str(), &st) != 0) {
    out.changed = errno == ENOENT;
    return false;
  }
  const file_identity now = identity_of(st);
  out.changed = !same_file(now, out.original) || now.size != out.original.size ||
                now.modified != out.original.modified;
  return !out.changed;
}

// Prepares the replacement of a path that names nothing yet.
bool begin_new_file(file_replacement &out, const char *path) {
  out.target = path;
  const mode_t mask = umask(0);
  umask(mask);
  out.mode = 0666 & ~mask;
  return create_temp_file(out);
}

// Makes the file a symbolic link points to the one to replace, so that the
// link stays, and fills st for it. False for a dangling link, which is
// refused rather than written through, as cp does.
bool follow_link(file_replacement &out, const char *path, struct stat &st) {
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  out.target = resolved;
  std::free(resolved);
  return stat(out.target.c_str(), &st) == 0;
}

}  // namespace

bool identify_file(const char *path, file_identity &identity) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  identity = identity_of(st);
  return true;
}

char **utf8_arguments(int &, char **argv) { return argv; }

void handle_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = remove_temp_and_end;
  action.sa_mask = cleanup_signal_set();
  // Held back meanwhile, so that a signal ignored from the start (nohup, a
  // background job) is never caught on its way back to being ignored.
  const cleanup_signals_blocked blocked;
  for_each_cleanup_signal([&action](int sig) {
    struct sigaction previous;
    if (sigaction(sig, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
      sigaction(sig, &previous, nullptr);
  });
}

std::FILE *open_for_reading(const char *path, file_identity &identity) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // Blocking reads again, for file systems that would honour the flag.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  identity = identity_of(st);
  std::FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

file_replacement::~file_replacement() {
  if (!committed) discard_replacement(*this);
}

bool begin_file_replacement(file_replacement &out, const char *path,
                            const file_identity *original) {
  // Only a symbolic link needs its path resolved: the usual run pays one
  // lstat for finding the file and reading its mode and owner.
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT && begin_new_file(out, path);
  if (!S_ISLNK(st.st_mode))
    out.target = path;
  else if (!follow_link(out, path, st))
    return false;
  if (original != nullptr) {
    out.check_original = true;
    out.original = *original;
  }
  if (!S_ISREG(st.st_mode)) return false;
  out.mode = st.st_mode & 07777;
  out.owner = static_cast<long>(st.st_uid);
  out.group = static_cast<long>(st.st_gid);

  // A file the user may not write stays as it is, even where the directory
  // would allow replacing it. O_NOFOLLOW: a link put in the file's place
  // since the lstat is not the file.
  const int fd = open(out.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = create_temp_file(out) && copy_attributes(fd, out.fd);
  close(fd);
  if (!ok) discard_replacement(out);
  return ok;
}

bool write_replacement(file_replacement &out, const char *bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t written = write(out.fd, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

bool commit_file_replacement(file_replacement &out) {
  struct stat st;
  // Keep the owner where that is allowed; a user who may not give the file
  // away gets it as their own, as with any editor.
  if (out.owner >= 0 && fstat(out.fd, &st) == 0 &&
      (static_cast<long>(st.st_uid) != out.owner || static_cast<long>(st.st_gid) != out.group))
    (void)!fchown(out.fd, static_cast<uid_t>(out.owner), static_cast<gid_t>(out.group));
  bool ok = fchmod(out.fd, static_cast<mode_t>(out.mode)) == 0 && fsync(out.fd) == 0;
  const int fd = out.fd;
  out.fd = -1;
  ok = close(fd) == 0 && ok;
  {
    // Checked as late as can be: whatever changes the file after this
    // check is lost to the rename, as with any editor.
    const cleanup_signals_blocked blocked;
    ok = ok && target_is_original(out) && rename(out.temp.c_str(), out.target.c_str()) == 0;
    if (ok) temp_exists = 0;
  }
  if (!ok) {
    discard_replacement(out);
    return false;
  }
  out.committed = true;
  sync_directory_of(out.target);
  return true;
}
