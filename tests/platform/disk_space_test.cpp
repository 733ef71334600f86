/*
 * Checks the free-space query against statvfs, the quota answers for root, and which errno values
 * count as "no quota here" rather than as a failure.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "TestHelpers.h"
#include "platform/DiskSpace.h"

namespace {

TEST(DiskSpaceTest, FreeBytesOfAPathNotYetThereAreItsFolders) {
  velmora_test::TempDir dir("disk-space");
  struct statvfs info;
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast makes
  // the product 64-bit.
  const uint64_t expected = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  uint64_t bytes = 0;
  int error = 0;
  // Neither "new" nor the file exists, so the answer has to come from the nearest folder that
  // does.
  ASSERT_TRUE(platform::GetDiskSpace().FreeBytes(dir.path() + "/new/file.zip", &bytes, &error));
  // Other writers on the machine may move the figure a little between the two reads.
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
  EXPECT_GT(bytes, 0u);
}

TEST(DiskSpaceTest, TheSuperuserHasNoQuota) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  velmora_test::TempDir dir("disk-space-root");
  EXPECT_TRUE(platform::GetDiskSpace().IsExemptFromQuotas());
  platform::QuotaRecord record;
  int error = 0;
  EXPECT_EQ(platform::GetDiskSpace().UserQuota(dir.path(), &record, &error),
            platform::QuotaResult::None);
}

TEST(DiskSpaceTest, ErrorsThatMeanNoQuotas) {
  for (int error : {ESRCH, ENOSYS, EOPNOTSUPP, ENOTBLK, ENODEV}) {
    EXPECT_TRUE(platform::IsNoQuotaError(error)) << error;
  }
  // These mean that the query itself failed, so they must not pass for an absent quota.
  for (int error : {EACCES, EPERM, EIO, ENOENT, EFAULT, EINVAL}) {
    EXPECT_FALSE(platform::IsNoQuotaError(error)) << error;
  }
}

}  // namespace
