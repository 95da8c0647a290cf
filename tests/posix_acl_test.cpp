// The ACL edit for a file that goes to another group: only the owning
// group's entry loses its permissions, and the mask tells what the group
// bits of the mode stand for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "posix_acl.h"

namespace {

// Builds ACLs as raw bytes, has take_access_from_owning_group edit them in place, and compares the
// whole buffer with one built from the expected entries, so a stray change to another entry fails
// too. The returned bool is checked apart from the bytes, since it is false both after an edit
// without a mask and for a buffer left alone.
struct acl_entry {
  unsigned tag;
  unsigned perm;
  std::uint32_t id;
};

constexpr unsigned USER_OBJ = 0x01, USER = 0x02, GROUP = 0x08, OTHER = 0x20;
// Carried by the entries that name no particular user or group.
constexpr std::uint32_t NO_ID = 0xFFFFFFFF;

// The bytes Linux keeps in system.posix_acl_access for these entries.
std::vector<char> acl_bytes(const std::vector<acl_entry> &entries) {
  std::vector<char> bytes = {2, 0, 0, 0};  // the version
  for (const acl_entry &e : entries) {
    // Low byte first whatever the host's order: {USER, 6, 1003} becomes 02 00 06 00 EB 03 00 00.
    const unsigned char entry[8] = {
        static_cast<unsigned char>(e.tag),      static_cast<unsigned char>(e.tag >> 8),
        static_cast<unsigned char>(e.perm),     static_cast<unsigned char>(e.perm >> 8),
        static_cast<unsigned char>(e.id),       static_cast<unsigned char>(e.id >> 8),
        static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
    bytes.insert(bytes.end(), entry, entry + 8);
  }
  return bytes;
}

TEST(PosixAcl, TheOwningGroupLosesItsPermissionsAndTheNamedEntriesKeepTheirs) {
  std::vector<char> acl = acl_bytes({{USER_OBJ, 6, NO_ID},
                                     {USER, 6, 1003},
                                     {ACL_TAG_GROUP_OBJ, 6, NO_ID},
                                     {GROUP, 4, 1020},
                                     {ACL_TAG_MASK, 6, NO_ID},
                                     {OTHER, 0, NO_ID}});
  EXPECT_TRUE(take_access_from_owning_group(acl));
  EXPECT_EQ(acl, acl_bytes({{USER_OBJ, 6, NO_ID},
                            {USER, 6, 1003},
                            {ACL_TAG_GROUP_OBJ, 0, NO_ID},
                            {GROUP, 4, 1020},
                            {ACL_TAG_MASK, 6, NO_ID},
                            {OTHER, 0, NO_ID}}));
}

TEST(PosixAcl, WithoutAMaskTheGroupBitsAreTheOwningGroupsToo) {
  std::vector<char> acl =
      acl_bytes({{USER_OBJ, 6, NO_ID}, {ACL_TAG_GROUP_OBJ, 4, NO_ID}, {OTHER, 4, NO_ID}});
  // False although the entry goes from 4 to 0: the result tells of the mask, not of a change.
  EXPECT_FALSE(take_access_from_owning_group(acl));
  EXPECT_EQ(acl, acl_bytes({{USER_OBJ, 6, NO_ID}, {ACL_TAG_GROUP_OBJ, 0, NO_ID},
                            {OTHER, 4, NO_ID}}));
}

TEST(PosixAcl, ATruncatedEntryIsLeftAlone) {
  std::vector<char> acl = acl_bytes({{ACL_TAG_GROUP_OBJ, 6, NO_ID}});
  // Version and entry make 4 + 8 = 12 bytes; at 11 the tag and permissions are still whole and
  // only the id is cut.
  acl.resize(acl.size() - 1);
  const std::vector<char> before = acl;
  EXPECT_FALSE(take_access_from_owning_group(acl));
  EXPECT_EQ(acl, before);
}

}  // namespace
