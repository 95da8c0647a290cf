// The operating system, POSIX side: Linux, macOS and the BSDs.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include "posix_acl.h"
#endif

namespace {

// The temporary file's path where the signal handler can read it without
// allocating, and whether that file exists. Both change only while the
// signals that remove it are blocked.
char temp_path_for_signals[PATH_MAX + 1];
volatile std::sig_atomic_t temp_exists = 0;

// A replacement under way, which its handle points to.
struct replacement_state {
  std::string target;  // the file to replace: the path, or a link's target
  std::string temp;    // the temporary file, empty when there is none
  int fd = -1;         // the temporary file, open for writing
  int directory = -1;  // the target's directory, for syncing the rename
  unsigned mode = 0;   // the permission bits the new file is given
  bool new_file = false;  // the target did not exist: nothing is replaced
  file_identity original;  // the target as it was first seen, or as read
  bool changed = false;    // the commit found the target changed and refused
  bool refused = false;    // the directory refused the replacement
};

// The tool's own refusal, where the system reported no error: errno 0 for
// the disk's last error. Returns false.
bool refuse() {
  errno = 0;
  return false;
}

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

void discard_replacement(replacement_state &out) {
  if (out.fd >= 0) close(out.fd);
  out.fd = -1;
  if (!out.temp.empty()) {
    const cleanup_signals_blocked blocked;
    unlink(out.temp.c_str());
    temp_exists = 0;
  }
  out.temp.clear();
  if (out.directory >= 0) close(out.directory);
  out.directory = -1;
}

file_identity identity_of(const struct stat &st) {
  file_identity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
  const struct timespec &modified = st.st_mtimespec;
  const struct timespec &changed = st.st_ctimespec;
#else
  const struct timespec &modified = st.st_mtim;
  const struct timespec &changed = st.st_ctim;
#endif
  id.modified = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
  id.changed = static_cast<std::int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
  return id;
}

// Fills bytes with the system's random numbers.
void fill_random(unsigned char *bytes, std::size_t n) {
#if defined(__linux__)
  if (getrandom(bytes, n, GRND_NONBLOCK) == static_cast<ssize_t>(n)) return;
  // Before Linux 3.17, or before the pool is ready at boot: the name is
  // still created exclusively, only less hard to guess.
  static std::uint64_t counter = 0;
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                    static_cast<std::uint64_t>(getpid()) << 12 ^ ++counter;
  for (std::size_t k = 0; k < n; ++k) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    bytes[k] = static_cast<unsigned char>(x >> 56);
  }
#else
  arc4random_buf(bytes, n);
#endif
}

// Opens the directory the temporary file goes in, so that the rename can
// be synced there. Returns false where the directory is append-only: the
// temporary file could be created there, but neither renamed nor removed
// again. A directory that cannot be opened cannot be looked at or synced;
// that alone is no reason to refuse.
bool open_directory(replacement_state &out) {
  const std::size_t slash = out.target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : out.target.substr(0, slash + 1);
  out.directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.directory < 0) return true;
#if defined(__linux__)
  int flags = 0;
  if (ioctl(out.directory, FS_IOC_GETFLAGS, &flags) == 0)
    return (flags & FS_APPEND_FL) == 0 || refuse();
  // A file system without these flags has no append-only directories.
  return errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL ||
         errno == ENOSYS;
#else
  return true;
#endif
}

// True when st is the file that standard output or standard error goes
// to: replacing it would throw away what was written there before, such as
// the rest of a build log.
bool is_standard_stream(const struct stat &st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// Creates the temporary file beside out.target, exclusively, with an
// unpredictable name and the permission bits mode, less what the umask or
// the directory's default ACL take away.
bool create_temp_file(replacement_state &out, mode_t mode) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t slash = out.target.find_last_of('/') + 1;
  std::string name = out.target.substr(0, slash) +
                     temporary_name_stem(std::string_view(out.target).substr(slash)) + "XXXXXX";
  if (name.size() >= sizeof temp_path_for_signals) return refuse();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    fill_random(random, sizeof random);
    for (std::size_t k = 0; k < sizeof random; ++k)
      name[name.size() - sizeof random + k] = ALPHABET[random[k] % (sizeof ALPHABET - 1)];
    const cleanup_signals_blocked blocked;
    std::memcpy(temp_path_for_signals, name.c_str(), name.size() + 1);
    const int fd = open(temp_path_for_signals, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    temp_exists = 1;
    out.fd = fd;
    out.temp = name;
    return true;
  }
  return false;
}

// Gives the temporary file the owner and group of the target, where the
// user may, as cp -p does: both, or else the group alone. What is not kept
// loses its set-ID bit in out.mode, so that the new file runs as nobody it
// did not run as before. Returns whether the group was kept.
bool keep_owner(replacement_state &out, const struct stat &target) {
  struct stat st;
  const bool known = fstat(out.fd, &st) == 0;
  bool owner_kept = known && st.st_uid == target.st_uid;
  bool group_kept = known && st.st_gid == target.st_gid;
  if (!owner_kept || !group_kept) {
    if (fchown(out.fd, target.st_uid, target.st_gid) == 0)
      owner_kept = group_kept = true;
    else if (!group_kept && fchown(out.fd, static_cast<uid_t>(-1), target.st_gid) == 0)
      group_kept = true;
  }
  if (!owner_kept) out.mode &= ~static_cast<unsigned>(S_ISUID);
  if (!group_kept) out.mode &= ~static_cast<unsigned>(S_ISGID);
  return group_kept;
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
// default ACL is removed where the original has none. For a new file of
// another group than the original (group_kept false), the ACL's entry for
// the owning group grants nothing, and group_bits_are_mask is set when the ACL
// has a mask entry, for which the group bits of the mode stand.
bool copy_attributes(int from, int to, bool group_kept, bool &group_bits_are_mask) {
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
  if (has_acl) {
    if (!read_value(ACCESS_ACL)) return false;
    if (!group_kept) group_bits_are_mask = take_access_from_owning_group(value);
    return fsetxattr(to, ACCESS_ACL, value.data(), value.size(), 0) == 0;
  }
  return fremovexattr(to, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
}
#else
// Elsewhere ACLs and extended attributes have interfaces of their own,
// which the tool does not use yet.
bool copy_attributes(int, int, bool, bool &) { return true; }
#endif

// True when out.target is still the original file, in the state it was in
// when first seen. Sets out.changed when it is not; a failure to look
// gives false alone.
bool target_is_original(replacement_state &out) {
  struct stat st;
  // lstat: a symbolic link put in the file's place is not the file.
  if (lstat(out.target.c_str(), &st) != 0) {
    out.changed = errno == ENOENT;
    return false;
  }
  out.changed = !same_version(identity_of(st), out.original);
  return !out.changed || refuse();
}

// Notes in out why the rename, or the link, that was to put the new file
// in place failed. Returns false.
bool note_failed_rename(replacement_state &out) {
  out.changed = errno == EEXIST;  // a file has appeared at the path
  out.refused = errno == EPERM || errno == EACCES;
  return false;
}

// Puts a new file in place without replacing a file that has appeared at
// its path since the start.
bool put_new_file_in_place(replacement_state &out) {
  const char *temp = out.temp.c_str();
  const char *target = out.target.c_str();
#if defined(__linux__) && defined(SYS_renameat2)
  if (syscall(SYS_renameat2, AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return note_failed_rename(out);
#endif
  // Elsewhere, and on file systems without such a rename: a second name,
  // which no existing file can take, then the temporary one removed.
  if (link(temp, target) == 0) {
    (void)unlink(temp);
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return note_failed_rename(out);
  // A file system without hard links: looked at as late as can be.
  struct stat st;
  if (lstat(target, &st) == 0) {
    out.changed = true;
    return refuse();
  }
  return errno == ENOENT && (rename(temp, target) == 0 || note_failed_rename(out));
}

bool put_in_place(replacement_state &out) {
  if (out.new_file) return put_new_file_in_place(out);
  // Checked as late as can be: whatever changes the file after this check
  // is lost to the rename, as with any editor.
  if (!target_is_original(out)) return false;
  return rename(out.temp.c_str(), out.target.c_str()) == 0 || note_failed_rename(out);
}

// Prepares the replacement of a path that names nothing yet: its
// temporary file becomes the new file as it is.
bool begin_new_file(replacement_state &out, const char *path) {
  out.target = path;
  out.new_file = true;
  return open_directory(out) && create_temp_file(out, 0666);
}

// Makes the file a symbolic link points to the one to replace, so that the
// link stays, and fills st for it. False for a dangling link, which is
// refused rather than written through, as cp does.
bool follow_link(replacement_state &out, const char *path, struct stat &st) {
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  out.target = resolved;
  std::free(resolved);
  return stat(out.target.c_str(), &st) == 0;
}

bool prepare_replacement(replacement_state &out, const char *path,
                         const file_identity *original) {
  // Only a symbolic link needs its path resolved: the usual run pays one
  // lstat for finding the file and reading its mode and owner.
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT && begin_new_file(out, path);
  if (!S_ISLNK(st.st_mode))
    out.target = path;
  else if (!follow_link(out, path, st))
    return false;
  if (!S_ISREG(st.st_mode) || is_standard_stream(st)) return refuse();
  out.original = original != nullptr ? *original : identity_of(st);
  out.mode = st.st_mode & 07777;

  // A file the user may not write stays as it is, even where the directory
  // would allow replacing it. O_NOFOLLOW: a link put in the file's place
  // since the lstat is not the file.
  const int fd = open(out.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = open_directory(out) && create_temp_file(out, S_IRUSR | S_IWUSR);
  if (ok) {
    // The owner before the attributes: handing a file over clears some.
    const bool group_kept = keep_owner(out, st);
    bool group_bits_are_mask = false;
    ok = copy_attributes(fd, out.fd, group_kept, group_bits_are_mask);
    if (!group_kept && !group_bits_are_mask) out.mode &= ~static_cast<unsigned>(S_IRWXG);
  }
  close(fd);
  return ok;
}

// The directory and the name path leads to, its symbolic links followed.
bool locate_entry(const char *path, struct stat &directory, std::string &name) {
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  const std::string full = resolved;
  std::free(resolved);
  const std::size_t slash = full.find_last_of('/');
  name = full.substr(slash + 1);
  return stat(slash == 0 ? "/" : full.substr(0, slash).c_str(), &directory) == 0;
}

// The state of the replacement out, and the stream of the input in.
replacement_state &state_of(const file_replacement &out) {
  return *reinterpret_cast<replacement_state *>(out.handle);
}

std::FILE *stream_of(const input_file &in) { return reinterpret_cast<std::FILE *>(in.handle); }

// Ends the replacement out, its temporary file removed unless committed.
void end_replacement(file_replacement &out) {
  replacement_state *state = &state_of(out);
  discard_replacement(*state);
  delete state;
  out.handle = 0;
}

// The system's error of a call that returned result, or 0 for a result of
// 0: a read or write that stopped at nothing.
int error_of(ssize_t result) { return result < 0 ? errno : 0; }

// Reads n bytes at offset of fd. Returns false, with errno set, when fewer
// than n bytes are there or a read fails.
bool read_at_offset(int fd, std::uint64_t offset, void *buffer, std::size_t n) {
  auto *p = static_cast<char *>(buffer);
  while (n > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return refuse();
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? refuse() : false;
    p += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Writes n bytes at offset of fd. Returns false, with errno set, on a write
// error.
bool write_at_offset(int fd, std::uint64_t offset, const char *bytes, std::size_t n) {
  while (n > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return refuse();
    const ssize_t written = pwrite(fd, bytes, n, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written == 0 ? refuse() : false;
    bytes += written;
    offset += static_cast<std::uint64_t>(written);
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies the first size bytes of in into out, which is still empty.
// Returns false, with errno set, when in ends early or a read or write
// fails.
bool copy_file(int in, int out, std::uint64_t size) {
  std::uint64_t done = 0;
#if defined(__linux__)
  // The kernel copies, or shares the blocks where the file system has
  // reflinks (Btrfs, XFS). A kernel or file system that cannot leaves the
  // rest to the plain copy below.
  while (done < size) {
    off_t in_at = static_cast<off_t>(done);
    off_t out_at = static_cast<off_t>(done);
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1 << 30));
    const ssize_t n = copy_file_range(in, &in_at, out, &out_at, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP))
      break;
    if (n <= 0) return n == 0 ? refuse() : false;  // a failure, or the file ended early
    done += static_cast<std::uint64_t>(n);
  }
#endif
  return copy_in_blocks(
      done, size,
      [in](std::uint64_t at, char *block, std::size_t n) {
        return read_at_offset(in, at, block, n);
      },
      [out](std::uint64_t at, const char *block, std::size_t n) {
        return write_at_offset(out, at, block, n);
      });
}

}  // namespace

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

std::size_t system_disk::read_start(const char *path, void *buffer, std::size_t n) {
  // As open: nothing waits for a FIFO, only a regular file is read.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail(disk_step::read_start, errno);
    return 0;
  }
  struct stat st;
  ssize_t got = -1;
  errno = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do got = ::read(fd, buffer, n);
    while (got < 0 && errno == EINTR);
  }
  const int code = errno;
  ::close(fd);
  if (got >= 0) return static_cast<std::size_t>(got);
  fail(disk_step::read_start, code);
  return 0;
}

bool system_disk::open(input_file &in, const char *path, file_identity &identity) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(disk_step::open, errno);
  struct stat st;
  errno = 0;
  // Blocking reads again, for file systems that would honour the flag.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(disk_step::open, code);
  }
  identity = identity_of(st);
  // Binary and unbuffered: the caller buffers and translates line ends
  // itself.
  std::FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int code = errno;
    ::close(fd);
    return fail(disk_step::open, code);
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return opened(in, reinterpret_cast<std::intptr_t>(file));
}

bool system_disk::read(input_file &in, void *buffer, std::size_t n, std::size_t &got) {
  std::FILE *file = stream_of(in);
  got = std::fread(buffer, 1, n, file);
  return got > 0 || !std::ferror(file) || fail(disk_step::read, errno);
}

bool system_disk::read_at(input_file &in, std::uint64_t offset, void *buffer, std::size_t n) {
  return read_at_offset(fileno(stream_of(in)), offset, buffer, n) ||
         fail(disk_step::read_at, errno);
}

bool system_disk::identify(input_file &in, file_identity &identity) {
  struct stat st;
  if (fstat(fileno(stream_of(in)), &st) != 0) return fail(disk_step::identify, errno);
  identity = identity_of(st);
  return true;
}

void system_disk::close(input_file &in) noexcept {
  std::fclose(stream_of(in));
  closed(in);
}

bool system_disk::same_entry(const char *path, const char *other) {
  struct stat a, b;
  if (stat(path, &a) != 0 || stat(other, &b) != 0)
    // A path that names nothing is no entry of the other's.
    return errno == ENOENT ? false : fail(disk_step::same_entry, errno);
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  // A file with one name has no other entry.
  if (a.st_nlink == 1) return true;
  struct stat dir_a, dir_b;
  std::string name_a, name_b;
  if (!locate_entry(path, dir_a, name_a) || !locate_entry(other, dir_b, name_b))
    return fail(disk_step::same_entry, errno);
  return name_a == name_b && dir_a.st_dev == dir_b.st_dev && dir_a.st_ino == dir_b.st_ino;
}

bool system_disk::begin(file_replacement &out, const char *path, const file_identity *original) {
  auto *state = new replacement_state;
  out.handle = reinterpret_cast<std::intptr_t>(state);
  if (prepare_replacement(*state, path, original)) return true;
  const int code = errno;  // before the clean-up's calls
  end_replacement(out);
  return fail(disk_step::begin, code);
}

bool system_disk::write(file_replacement &out, const char *bytes, std::size_t n) {
  const int fd = state_of(out).fd;
  while (n > 0) {
    const ssize_t written = ::write(fd, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(disk_step::write, error_of(written));
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

bool system_disk::write_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                           std::size_t n) {
  return write_at_offset(state_of(out).fd, offset, bytes, n) ||
         fail(disk_step::write_at, errno);
}

bool system_disk::copy(file_replacement &out, input_file &from, std::uint64_t size) {
  return copy_file(fileno(stream_of(from)), state_of(out).fd, size) ||
         fail(disk_step::copy, errno);
}

bool system_disk::commit(file_replacement &out) {
  replacement_state &state = state_of(out);
  errno = 0;
  // A new file keeps the permission bits it was created with.
  bool ok = (state.new_file || fchmod(state.fd, static_cast<mode_t>(state.mode)) == 0) &&
            fsync(state.fd) == 0;
  const int fd = state.fd;
  state.fd = -1;
  ok = ::close(fd) == 0 && ok;
  {
    const cleanup_signals_blocked blocked;
    ok = ok && put_in_place(state);
    if (ok) temp_exists = 0;
  }
  if (!ok) {
    const int code = errno;
    const disk_reason reason = commit_failure(state.changed, state.refused);
    end_replacement(out);
    return fail(disk_step::commit, code, reason);
  }
  state.temp.clear();
  // Makes the rename durable. The file is already replaced whatever this
  // gives, so its result changes nothing.
  if (state.directory >= 0) (void)fsync(state.directory);
  end_replacement(out);
  return true;
}

void system_disk::abandon(file_replacement &out) noexcept { end_replacement(out); }
