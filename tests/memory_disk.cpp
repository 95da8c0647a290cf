/*
 * Keeps files in memory as a map from names to shared nodes, with faults and actions that can be
 * set for the nth call of a step. The operations that can fail pass through enter() first, which
 * records the call, runs the actions and then applies the faults. Open inputs hold the node
 * itself, so they keep reading the old bytes after the name is given to another node. A
 * replacement is built under a temporary name between begin() and commit(), and commit() moves it
 * to the target only if the target is still what begin() noted.
 */
#include "memory_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint64_t DEVICE = 1;

}  // namespace

void memory_disk::put(const std::string &name, const std::string &bytes) {
  entries_[name] = new_node(bytes);
}

bool memory_disk::exists(const std::string &name) const { return find(name) != nullptr; }

std::string memory_disk::bytes(const std::string &name) const {
  const std::shared_ptr<node> file = find(name);
  return file ? file->bytes : std::string();
}

std::vector<std::string> memory_disk::names() const {
  std::vector<std::string> names;
  for (const auto &entry : entries_) names.push_back(entry.first);
  return names;
}

// Changes the node in place: the inode stays, and inputs already open see the new bytes. The name
// must exist, as for append() and truncate().
void memory_disk::rewrite(const std::string &name, const std::string &bytes) {
  node &file = *find(name);
  file.bytes = bytes;
  touch(file);
}

// Gives the name a new node, so the inode differs even when the bytes are the same, and open
// inputs keep the old contents.
void memory_disk::replace(const std::string &name, const std::string &bytes) { put(name, bytes); }

void memory_disk::append(const std::string &name, const std::string &bytes) {
  node &file = *find(name);
  file.bytes += bytes;
  touch(file);
}

void memory_disk::truncate(const std::string &name, std::size_t size) {
  node &file = *find(name);
  file.bytes.resize(size);
  touch(file);
}

void memory_disk::fail_at(disk_step step, int nth, int code, disk_reason reason) {
  faults_.push_back({step, nth, code, reason});
}

void memory_disk::at(disk_step step, int nth, std::function<void()> action) {
  hooks_.push_back({step, nth, std::move(action)});
}

bool memory_disk::enter(disk_step step) {
  calls_.push_back(step);
  // The current call is already in the list, so nth counts from 1, separately for each step.
  const auto nth = static_cast<int>(std::count(calls_.begin(), calls_.end(), step));
  // Actions come before faults, so a file can be changed by the very call that then fails.
  for (const hook &h : hooks_)
    if (h.step == step && h.nth == nth) h.action();
  for (const fault &f : faults_)
    if (f.step == step && f.nth == nth) return fail(step, f.code, f.reason);
  return true;
}

std::shared_ptr<memory_disk::node> memory_disk::find(const std::string &name) const {
  const auto entry = entries_.find(name);
  return entry == entries_.end() ? nullptr : entry->second;
}

std::shared_ptr<memory_disk::node> memory_disk::new_node(const std::string &bytes) {
  auto file = std::make_shared<node>();
  file->bytes = bytes;
  file->inode = next_inode_++;
  touch(*file);
  return file;
}

// A counter serves as the time: two changes never share a stamp, so even a rewrite with the same
// size alters the identity.
void memory_disk::touch(node &file) { file.modified = file.changed = ++clock_; }

file_identity memory_disk::identity_of(const node &file) const {
  file_identity id;
  id.device = DEVICE;
  id.inode = file.inode;
  id.size = static_cast<std::int64_t>(file.bytes.size());
  id.modified = file.modified;
  id.changed = file.changed;
  return id;
}

std::size_t memory_disk::read_start(const char *path, void *buffer, std::size_t n) {
  if (!enter(disk_step::read_start)) return 0;
  const std::shared_ptr<node> file = find(path);
  if (!file) {
    fail(disk_step::read_start, ENOENT);
    return 0;
  }
  const std::size_t got = std::min(n, file->bytes.size());
  std::memcpy(buffer, file->bytes.data(), got);
  return got;
}

bool memory_disk::open(input_file &in, const char *path, file_identity &identity) {
  if (!enter(disk_step::open)) return false;
  std::shared_ptr<node> file = find(path);
  if (!file) return fail(disk_step::open, ENOENT);
  // Must come before the move below, which leaves file empty.
  identity = identity_of(*file);
  inputs_[next_handle_] = {std::move(file), 0};
  return opened(in, next_handle_++);
}

bool memory_disk::read(input_file &in, void *buffer, std::size_t n, std::size_t &got) {
  got = 0;
  if (!enter(disk_step::read)) return false;
  reading &r = inputs_.at(in.handle);
  const std::string &bytes = r.file->bytes;
  // The file may have been truncated since the last read, leaving position past its end; the
  // comparison keeps the unsigned subtraction from wrapping. At the end of the file, got is 0 and
  // the read still succeeds.
  got = r.position < bytes.size() ? std::min(n, bytes.size() - r.position) : 0;
  std::memcpy(buffer, bytes.data() + r.position, got);
  r.position += got;
  return true;
}

bool memory_disk::read_at(input_file &in, std::uint64_t offset, void *buffer, std::size_t n) {
  if (!enter(disk_step::read_at)) return false;
  const std::string &bytes = inputs_.at(in.handle).file->bytes;
  // All n bytes or a failure: with 10 bytes, offset 8 and n 4, only 2 remain. Subtracting avoids
  // the overflow that offset + n could have.
  if (offset > bytes.size() || bytes.size() - offset < n) return fail(disk_step::read_at, 0);
  std::memcpy(buffer, bytes.data() + offset, n);
  return true;
}

bool memory_disk::identify(input_file &in, file_identity &identity) {
  if (!enter(disk_step::identify)) return false;
  identity = identity_of(*inputs_.at(in.handle).file);
  return true;
}

void memory_disk::close(input_file &in) noexcept {
  inputs_.erase(in.handle);
  closed(in);
}

// Compares the names as text, so two spellings of one path count as different entries.
bool memory_disk::same_entry(const char *path, const char *other) {
  if (!enter(disk_step::same_entry)) return false;
  return std::strcmp(path, other) == 0 && exists(path);
}

bool memory_disk::begin(file_replacement &out, const char *path, const file_identity *original) {
  if (!enter(disk_step::begin)) return false;
  replacing r;
  r.target = path;
  const std::shared_ptr<node> target = find(path);
  r.new_file = target == nullptr;
  // An identity passed by the caller, taken when it read the file, lets commit() also notice
  // changes made before begin(). Without one, the target's present state is the reference.
  if (target) r.original = original != nullptr ? *original : identity_of(*target);
  // Six characters, as the system's disk adds at random.
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  r.temp = temporary_name_stem(path);
  // Writes the counter in base 62, lowest digit first: 0 gives AAAAAA, 1 gives BAAAAA and 62 gives
  // ABAAAA. Names are thus repeatable from run to run.
  for (unsigned k = 0, n = temp_names_++; k < 6; ++k, n /= 62) r.temp += ALPHABET[n % 62];
  r.file = new_node("");
  entries_[r.temp] = r.file;
  out.handle = next_handle_++;
  replacements_[out.handle] = std::move(r);
  return true;
}

bool memory_disk::write(file_replacement &out, const char *bytes, std::size_t n) {
  if (!enter(disk_step::write)) return false;
  node &file = *replacements_.at(out.handle).file;
  file.bytes.append(bytes, n);
  touch(file);
  return true;
}

bool memory_disk::write_at(file_replacement &out, std::uint64_t offset, const char *bytes,
                           std::size_t n) {
  if (!enter(disk_step::write_at)) return false;
  node &file = *replacements_.at(out.handle).file;
  const auto at = static_cast<std::size_t>(offset);
  // Grows the file first, filling any gap with zeros: 2 bytes at offset 4 of an empty file make it
  // 6 bytes long.
  if (file.bytes.size() < at + n) file.bytes.resize(at + n);
  file.bytes.replace(at, n, bytes, n);
  touch(file);
  return true;
}

bool memory_disk::copy(file_replacement &out, input_file &from, std::uint64_t size) {
  if (!enter(disk_step::copy)) return false;
  const std::string &bytes = inputs_.at(from.handle).file->bytes;
  if (bytes.size() < size) return fail(disk_step::copy, 0);  // the file ended early
  node &file = *replacements_.at(out.handle).file;
  // Replaces whatever was written before, so changes through write_at() must follow the copy.
  file.bytes.assign(bytes, 0, static_cast<std::size_t>(size));
  touch(file);
  return true;
}

bool memory_disk::commit(file_replacement &out) {
  // The result is kept rather than returned at once, because the handle and the temporary entry
  // must go on failure too. An action set for this step runs before the target is looked up, so
  // its change is detected below.
  const bool entered = enter(disk_step::commit);
  const replacing r = replacements_.at(out.handle);
  replacements_.erase(out.handle);
  out.handle = 0;
  const std::shared_ptr<node> target = find(r.target);
  bool ok = entered;
  // A target that was absent must still be absent; one that existed must still exist in the same
  // version.
  if (ok &&
      (r.new_file ? target != nullptr : !target || !same_version(identity_of(*target), r.original)))
    ok = fail(disk_step::commit, 0, disk_reason::changed);
  if (ok) entries_[r.target] = r.file;
  // Removes only the temporary name; after a success the node lives on under the target's name.
  entries_.erase(r.temp);
  return ok;
}

// Leaves the target alone and skips enter(), so no fault can stop the clean-up. The handle must
// still be pending, since commit() already drops it.
void memory_disk::abandon(file_replacement &out) noexcept {
  entries_.erase(replacements_.at(out.handle).temp);
  replacements_.erase(out.handle);
  out.handle = 0;
}
