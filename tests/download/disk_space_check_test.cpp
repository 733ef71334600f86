/*
 * Feeds made-up disk and quota figures to the space checks in dle, so the results don't depend on
 * the real volume. A test fills in the fields of a FakeDiskSpace and then calls util_GetQuotaSize
 * or hasEnoughDiskSpace, which find the fake without being handed it.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "DiskSpaceCheck.h"
#include "FakeDiskSpace.h"

namespace {

using platform::QuotaResult;
constexpr uint64_t kMiB = 1024 * 1024;

struct QuotaCase {
  const char* name;
  QuotaResult result;
  uint64_t soft;
  uint64_t hard;
  uint64_t used;
  int expected;
  uint64_t available;
};

TEST(DiskSpaceCheckTest, QuotaLeft) {
  // Where both limits are set the soft one counts: 8 - 4 leaves 4 MiB, not the hard limit's 6. Use
  // of 12 MiB against a limit of 10 gives 0, not a wrapped unsigned difference.
  const std::vector<QuotaCase> cases = {
      {"hard limit only", QuotaResult::Applies, 0, 10 * kMiB, 4 * kMiB, 1, 6 * kMiB},
      {"soft limit first", QuotaResult::Applies, 8 * kMiB, 10 * kMiB, 4 * kMiB, 1, 4 * kMiB},
      {"over the limit", QuotaResult::Applies, 0, 10 * kMiB, 12 * kMiB, 1, 0},
      {"no limits set", QuotaResult::Applies, 0, 0, 4 * kMiB, 0, 0},
      {"no quotas", QuotaResult::None, 0, 0, 0, 0, 0},
      {"query failed", QuotaResult::Error, 0, 0, 0, -1, 0},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::FakeDiskSpace disk;
    disk.quotaResult = c.result;
    disk.quota = {c.soft, c.hard, c.used};
    disk.quotaError = EIO;
    // A start value no case expects: the rows that return 0 or -1 must still have available set to
    // 0.
    uint64_t available = 12345;
    EXPECT_EQ(dle::util_GetQuotaSize("/v/file", available), c.expected);
    EXPECT_EQ(available, c.available);
  }
}

TEST(DiskSpaceCheckTest, TheSuperuserIsNotAsked) {
  velmora_test::FakeDiskSpace disk;
  disk.exempt = true;
  disk.quotaResult = QuotaResult::Applies;
  // If asked, this quota would leave 1 MiB and return 1.
  disk.quota = {0, kMiB, 0};
  uint64_t available = 0;
  EXPECT_EQ(dle::util_GetQuotaSize("/v/file", available), 0);
  EXPECT_EQ(disk.quotaQueries.load(), 0);
}

TEST(DiskSpaceCheckTest, EnoughSpaceNeedsMoreThanTheSize) {
  velmora_test::FakeDiskSpace disk;
  disk.quotaResult = QuotaResult::Applies;
  disk.quota = {0, 10 * kMiB, 4 * kMiB};
  disk.freeBytes = 100 * kMiB;
  EXPECT_FALSE(dle::hasEnoughDiskSpace("/v/file", 6 * kMiB));     // exactly what the quota leaves
  EXPECT_TRUE(dle::hasEnoughDiskSpace("/v/file", 6 * kMiB - 1));
  disk.freeBytes = 6 * kMiB - 1;                                   // then the volume decides
  EXPECT_FALSE(dle::hasEnoughDiskSpace("/v/file", 6 * kMiB - 1));
  disk.quotaResult = QuotaResult::Error;                           // unknown counts as full
  disk.freeBytes = 100 * kMiB;
  EXPECT_FALSE(dle::hasEnoughDiskSpace("/v/file", 1));
  disk.quotaResult = QuotaResult::None;
  EXPECT_TRUE(dle::hasEnoughDiskSpace("/v/file", 1));
}

}  // namespace
