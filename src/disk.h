// What the tool does with files, behind one interface: look at a file's
// first bytes, open the input and read it, tell which file it is, compare
// directory entries, and replace a file safely. The system's disk
// (platform.h) does it with the operating system's calls; the tests give
// the tool a disk in memory, where any step can fail or the input change.
#ifndef SP_REORDER_DISK_H
#define SP_REORDER_DISK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What tells a file and the state of its content apart: the same device
// and inode (on Windows the volume and file ID) are the same file, and
// another size, modification time or status-change time (on Windows the
// last-write and change times) means it has been written or replaced in
// place since. The status-change time cannot be set back, so a rewrite
// that restores the size and the modification time still shows there.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the system's own unit
  std::int64_t changed = 0;   // the status-change time, in the same unit
};

inline bool same_file(const file_identity &a, const file_identity &b) {
  return a.device == b.device && a.inode == b.inode;
}

// True when a and b are the same file in the same state.
inline bool same_version(const file_identity &a, const file_identity &b) {
  return same_file(a, b) && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

// The start of the temporary file's name beside a file named name: the name
// and ".sp-reorder-", to which each disk adds six random characters. A
// long name first gives up as many characters as that adds, so that the
// temporary name is no longer than the file's own, in bytes and in UTF-16
// units alike, and fits wherever the file's name fits; a name of up to 64
// bytes is kept whole, which makes a temporary name of at most 82 bytes.
inline std::string temporary_name_stem(std::string_view name) {
  constexpr std::string_view suffix = ".sp-reorder-";
  constexpr std::size_t added = suffix.size() + 6;
  std::size_t keep = name.size();
  if (keep > 64) {
    // One character at a time: a UTF-8 lead byte and its continuation bytes.
    for (std::size_t dropped = 0; dropped < added && keep > 0; ++dropped) {
      do --keep;
      while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80);
    }
  }
  return std::string(name.substr(0, keep)).append(suffix);
}

// The steps of disk_interface that can fail, each named for its function.
enum class disk_step : unsigned char {
  none,
  read_start,
  open,
  read,
  read_at,
  identify,
  same_entry,
  begin,
  write,
  write_at,
  copy,
  commit,
};

// Why a step failed. Only a commit fails for a reason of the file's own.
enum class disk_reason : unsigned char {
  error,    // the system reported an error
  changed,  // the file to replace is no longer the one first seen, or a
            // file has appeared at the path a new file was to take
  refused,  // the directory does not let the file be replaced
};

// The last failure of a disk: the step, the system's error code (errno; on
// Windows GetLastError) or 0 where the system reported none, and why.
struct disk_error {
  disk_step step = disk_step::none;
  int code = 0;
  disk_reason reason = disk_reason::error;
};

class disk_interface;

// A file open for reading, closed when it goes. handle is the disk's own
// number for it; 0 for none.
struct input_file {
  disk_interface *disk = nullptr;
  std::intptr_t handle = 0;

  input_file() = default;
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;
  ~input_file();
};

// A file being replaced: the new bytes go to a temporary file beside the
// target, which is renamed over the target only once all of them are
// written and synced. Until then the target keeps its old bytes; a
// replacement that goes without a commit is abandoned, and its temporary
// file removed. handle is the disk's own number for it; 0 for none.
struct file_replacement {
  explicit file_replacement(disk_interface &on) : disk(on) {}
  file_replacement(const file_replacement &) = delete;
  file_replacement &operator=(const file_replacement &) = delete;
  ~file_replacement();

  disk_interface &disk;
  std::intptr_t handle = 0;
};

// Every function that fails records its step and the reason as the
// disk's last_error(), and returns false (read_start: 0).
class disk_interface {
 public:
  virtual ~disk_interface() = default;

  // Reads the first bytes of the file at path, at most n, into buffer, for
  // a look at what kind of file it is. Returns the number of bytes read: 0
  // when it cannot be opened, is no regular file or is empty.
  virtual std::size_t read_start(const char *path, void *buffer, std::size_t n) = 0;

  // Opens path for reading, in binary mode, and fills identity from the
  // open file. Fails when it cannot be opened or is no regular file once
  // symbolic links are followed (a FIFO or a device is refused without
  // waiting for it).
  virtual bool open(input_file &in, const char *path, file_identity &identity) = 0;

  // Reads the next bytes, at most n, into buffer, and sets got to their
  // number: fewer only at the end of the file, 0 there. Fails on an error
  // before any byte was read.
  virtual bool read(input_file &in, void *buffer, std::size_t n, std::size_t &got) = 0;

  // Reads n bytes at offset, whatever the position of read. Fails when
  // fewer than n bytes are there or a read fails.
  virtual bool read_at(input_file &in, std::uint64_t offset, void *buffer, std::size_t n) = 0;

  // Fills identity from the open file.
  virtual bool identify(input_file &in, file_identity &identity) = 0;

  virtual void close(input_file &in) noexcept = 0;

  // True when path, its symbolic links followed, leads to the same
  // directory entry as other does: the same name in the same directory,
  // not merely another hard link to the same file. False, without a
  // failure, for two entries.
  virtual bool same_entry(const char *path, const char *other) = 0;

  // Checks that path can be opened for writing (without truncating it) and
  // creates the temporary file beside the file it names. The temporary file
  // of an existing file gets its owner and group where the user may give
  // them, and its access control list and extended attributes (on Windows
  // its security descriptor); what cannot be kept takes away what it would
  // grant to others (see commit). A path that names nothing yet, not even
  // a dangling symbolic link, becomes a new file that gets what any new
  // file there gets: 0666 less the umask, or the directory's default ACL.
  // Refused, with nothing left behind, when any of that fails, when the
  // file is the one the process's standard output or standard error goes
  // to, or when the directory would let the temporary file be created but
  // not removed again (append-only, on Linux).
  //
  // original, when given, is the identity the file had when it was first
  // read; otherwise it is taken here. The commit replaces the file only
  // while it is still that file, in that state.
  virtual bool begin(file_replacement &out, const char *path, const file_identity *original) = 0;

  // Appends n bytes to the new file.
  virtual bool write(file_replacement &out, const char *bytes, std::size_t n) = 0;

  // Writes n bytes over the new file's bytes at offset.
  virtual bool write_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                        std::size_t n) = 0;

  // Copies the first size bytes of from into the new file, which is still
  // empty: where the system can, without the bytes passing through the
  // tool (on Linux copy_file_range, which shares the blocks on file
  // systems with reflinks), otherwise by reading and writing. Fails when
  // the file ends early or a read or write fails.
  virtual bool copy(file_replacement &out, input_file &from, std::uint64_t size) = 0;

  // Syncs the new file, gives an existing target's permission bits to it
  // (without the set-user-ID bit where the owner could not be kept, and
  // without the set-group-ID bit and the owning group's permissions where
  // the group could not), closes it and renames it over the target; a new
  // file never replaces one that has appeared at its path meanwhile. The
  // replacement is over either way: on a failure the target is untouched
  // and the temporary file removed.
  virtual bool commit(file_replacement &out) = 0;

  // Removes the temporary file of a replacement that is not to be
  // committed.
  virtual void abandon(file_replacement &out) noexcept = 0;

  const disk_error &last_error() const { return error_; }

 protected:
  // Gives in the disk's handle of a file opened to read. Returns true.
  bool opened(input_file &in, std::intptr_t handle) {
    in.disk = this;
    in.handle = handle;
    return true;
  }
  // Makes in a file no longer open.
  static void closed(input_file &in) {
    in.disk = nullptr;
    in.handle = 0;
  }

  // Records a failure of step. Returns false. Out of line and cold: a
  // failure is rare, and inlined into the flattened loop of the HEX
  // reader its stores cost every line a register.
#if defined(__GNUC__)
  __attribute__((noinline, cold))
#endif
  bool fail(disk_step step, int code, disk_reason reason = disk_reason::error) {
    error_ = {step, code, reason};
    return false;
  }

 private:
  disk_error error_;
};

inline input_file::~input_file() {
  if (disk != nullptr) disk->close(*this);
}

inline file_replacement::~file_replacement() {
  if (handle != 0) disk.abandon(*this);
}

#endif
