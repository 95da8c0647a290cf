// The operating system, POSIX side: Linux, macOS and the BSDs.
#include "platform.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void discard_replacement(file_replacement &out) {
  if (out.fd >= 0) close(out.fd);
  out.fd = -1;
  if (!out.temp.empty()) unlink(out.temp.c_str());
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

// Creates the temporary file beside out.target.
bool create_temporary(file_replacement &out) {
  std::string name = out.target + ".sp-reorder-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  out.fd = fd;
  out.temp = name;
  return true;
}

// Prepares the replacement of a path that names nothing yet. A dangling
// symbolic link is refused rather than written through, as cp does.
bool begin_new_file(file_replacement &out, const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 || errno != ENOENT) return false;
  out.target = path;
  const mode_t mask = umask(0);
  umask(mask);
  out.mode = 0666 & ~mask;
  return create_temporary(out);
}

}  // namespace

bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

char **utf8_arguments(int &, char **argv) { return argv; }

std::FILE *open_for_reading(const char *path) {
  std::FILE *file = std::fopen(path, "rb");
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

file_replacement::~file_replacement() {
  if (!committed) discard_replacement(*this);
}

bool begin_file_replacement(file_replacement &out, const char *path) {
  // Replace the file a symbolic link points to, not the link.
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return errno == ENOENT && begin_new_file(out, path);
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
  return create_temporary(out);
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
  ok = ok && rename(out.temp.c_str(), out.target.c_str()) == 0;
  if (!ok) {
    discard_replacement(out);
    return false;
  }
  out.committed = true;
  sync_directory_of(out.target);
  return true;
}
