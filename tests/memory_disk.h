// A disk in memory, for running the tool in the tests without the file
// system: one directory of files, each with the identity a file system
// gives it (a device, an inode, the size, and modification and change
// times that advance with every write), replaced as the system's disk
// replaces them (a temporary file beside the target, renamed over it by
// the commit once the target is checked to be the file first seen).
//
// Any step can be made to fail on its nth call, with an error code, and an
// action can run just before the nth call of a step does its work: a
// change of a file there, as another program would make it.
#ifndef SP_REORDER_TESTS_MEMORY_DISK_H
#define SP_REORDER_TESTS_MEMORY_DISK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk.h"

class memory_disk final : public disk_interface {
 public:
  // The files, by name.
  void put(const std::string &name, const std::string &bytes);  // a new file
  bool exists(const std::string &name) const;
  std::string bytes(const std::string &name) const;  // "" for none
  std::vector<std::string> names() const;            // in order

  // What another program may do to a file meanwhile.
  void rewrite(const std::string &name, const std::string &bytes);  // in place
  void replace(const std::string &name, const std::string &bytes);  // by another file
  void append(const std::string &name, const std::string &bytes);
  void truncate(const std::string &name, std::size_t size);

  // Makes the nth call (from 1) of step fail with code and reason.
  void fail_at(disk_step step, int nth, int code, disk_reason reason = disk_reason::error);
  // Runs action just before the nth call of step does its work.
  void at(disk_step step, int nth, std::function<void()> action);

  // Every call made so far, in order.
  const std::vector<disk_step> &calls() const { return calls_; }
  // Files open for reading and replacements under way.
  std::size_t open_handles() const { return inputs_.size() + replacements_.size(); }

  std::size_t read_start(const char *path, void *buffer, std::size_t n) override;
  bool open(input_file &in, const char *path, file_identity &identity) override;
  bool read(input_file &in, void *buffer, std::size_t n, std::size_t &got) override;
  bool read_at(input_file &in, std::uint64_t offset, void *buffer, std::size_t n) override;
  bool identify(input_file &in, file_identity &identity) override;
  void close(input_file &in) noexcept override;
  bool same_entry(const char *path, const char *other) override;
  bool begin(file_replacement &out, const char *path, const file_identity *original) override;
  bool write(file_replacement &out, const char *bytes, std::size_t n) override;
  bool write_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                std::size_t n) override;
  bool copy(file_replacement &out, input_file &from, std::uint64_t size) override;
  bool commit(file_replacement &out) override;
  void abandon(file_replacement &out) noexcept override;

 private:
  struct node {
    std::string bytes;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
  };
  struct reading {
    std::shared_ptr<node> file;
    std::size_t position = 0;
  };
  struct replacing {
    std::string target;
    std::string temp;
    bool new_file = false;
    file_identity original;
    std::shared_ptr<node> file;
  };
  struct fault {
    disk_step step;
    int nth;
    int code;
    disk_reason reason;
  };
  struct hook {
    disk_step step;
    int nth;
    std::function<void()> action;
  };

  // Counts a call of step and runs what is set for it. False, with the
  // failure recorded, when the call is to fail.
  bool enter(disk_step step);
  std::shared_ptr<node> find(const std::string &name) const;
  std::shared_ptr<node> new_node(const std::string &bytes);
  void touch(node &file);  // a write: the times advance
  file_identity identity_of(const node &file) const;

  std::map<std::string, std::shared_ptr<node>> entries_;
  std::map<std::intptr_t, reading> inputs_;
  std::map<std::intptr_t, replacing> replacements_;
  std::vector<fault> faults_;
  std::vector<hook> hooks_;
  std::vector<disk_step> calls_;
  std::intptr_t next_handle_ = 1;
  std::uint64_t next_inode_ = 1;
  std::int64_t clock_ = 0;
  unsigned temp_names_ = 0;
};

#endif
