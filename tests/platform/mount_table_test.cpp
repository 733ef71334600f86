// The mount table as the volume checks read it: the longest containing mount point wins, names
// are unescaped and the type and source come from after the separator.
#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "platform/MountTable.h"

namespace velmora_test {
namespace {

TEST(MountTableTest, LongestContainingMountGivesTypeSourceAndDevice) {
  TempDir dir("mount-table");
  const std::string table = dir.path() + "/mountinfo";
  WriteFile(table,
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "30 22 0:40 / /mnt/share\\040one rw - cifs //server/share rw\n"
            "31 22 0:41 / /mnt/sh rw shared:7 master:2 - fuse.sshfs bob@host:/ rw\n"
            "32 22 7:0 / /mnt/disk rw - vfat /dev/loop0 rw\n"
            "garbage\n");
  struct Case {
    std::string path, point, type, source;
    unsigned int major, minor;
  };
  const Case cases[] = {
      {"/home/bob", "/", "ext4", "/dev/sda1", 8, 1},
      {"/mnt/share one/x", "/mnt/share one", "cifs", "//server/share", 0, 40},
      {"/mnt/sh", "/mnt/sh", "fuse.sshfs", "bob@host:/", 0, 41},
      {"/mnt/shx", "/", "ext4", "/dev/sda1", 8, 1},
      {"/mnt/disk/a", "/mnt/disk", "vfat", "/dev/loop0", 7, 0},
  };
  for (const Case& c : cases) {
    platform::MountEntry entry;
    ASSERT_TRUE(platform::FindMountEntry(table, c.path, &entry)) << c.path;
    EXPECT_EQ(c.point, entry.point) << c.path;
    EXPECT_EQ(c.type, entry.type) << c.path;
    EXPECT_EQ(c.source, entry.source) << c.path;
    EXPECT_EQ(c.major, entry.major) << c.path;
    EXPECT_EQ(c.minor, entry.minor) << c.path;
  }
  platform::MountEntry entry;
  EXPECT_FALSE(platform::FindMountEntry(dir.path() + "/none", "/", &entry));
}

}  // namespace
}  // namespace velmora_test
