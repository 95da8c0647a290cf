// The access control list as Linux keeps it in the extended attribute
// system.posix_acl_access: a version word, then one entry of eight bytes
// per grant (a tag, the permission bits and the user or group ID, each
// little-endian). Only platform_posix.cpp uses it; it lives here so that
// the unit tests can reach it.
#ifndef SP_REORDER_POSIX_ACL_H
#define SP_REORDER_POSIX_ACL_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t ACL_HEADER_SIZE = 4;
inline constexpr std::size_t ACL_ENTRY_SIZE = 8;
inline constexpr unsigned ACL_TAG_GROUP_OBJ = 0x04;  // the owning group
inline constexpr unsigned ACL_TAG_MASK = 0x10;       // the most any group or named user gets

// Takes every permission away from the owning group's entry, for a file
// that is to belong to another group than the original did. The named
// users and groups keep theirs. Returns whether the list has a mask
// entry: with one, the group bits of the file's mode stand for the mask,
// and must stay as they are for the named entries to keep their grants;
// without one, they stand for the owning group, and go as well.
inline bool take_access_from_owning_group(std::vector<char> &acl) {
  bool has_mask = false;
  for (std::size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= acl.size();
       at += ACL_ENTRY_SIZE) {
    const unsigned tag = static_cast<unsigned char>(acl[at]) |
                         static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
    if (tag == ACL_TAG_GROUP_OBJ) {
      acl[at + 2] = 0;
      acl[at + 3] = 0;
    }
    has_mask = has_mask || tag == ACL_TAG_MASK;
  }
  return has_mask;
}

#endif
