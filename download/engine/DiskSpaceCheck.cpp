/*
 * Decides whether a given number of bytes fits at a path. hasEnoughDiskSpace asks
 * util_GetQuotaSize first and, unless the quota already rules the write out or cannot be read,
 * goes on to the free space of the volume, so both limits must hold.
 */
#include "DiskSpaceCheck.h"

#include <string.h>
#include <unistd.h>

#include "EngineLog.h"
#include "platform/DiskSpace.h"

namespace dle {
namespace {
const char kTag[] = "EngineFileUtils";
}  // namespace

int util_GetQuotaSize(const std::string& path, uint64_t& available) {
  const platform::DiskSpace& disk = platform::GetDiskSpace();
  // An exempt user returns before available is written, so callers should read it only when the
  // result is 1.
  if (disk.IsExemptFromQuotas()) return 0;
  available = 0;
  platform::QuotaRecord quota;
  int error = 0;
  const platform::QuotaResult result = disk.UserQuota(path, &quota, &error);
  if (result == platform::QuotaResult::Error) {
    EngineLog(50, kTag,
              "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno "
              "(%d). error msg -- %s",
              -1, error, strerror(error));
    return -1;
  }
  EngineLog(10, kTag, "isQutoaEnabled %d userID %d ", result == platform::QuotaResult::Applies,
            static_cast<int>(geteuid()));
  if (result == platform::QuotaResult::None) return 0;
  EngineLog(10, kTag, "dqb_bsoftlimit (%llu) ?",
            static_cast<unsigned long long>(quota.softLimitBytes));
  EngineLog(10, kTag, "dqb_bhardlimit (%llu) ?",
            static_cast<unsigned long long>(quota.hardLimitBytes));
  EngineLog(10, kTag, "dqb_curbytes (%llu) ?", static_cast<unsigned long long>(quota.usedBytes));
  // The soft limit wins when both are set: soft 100, hard 120 and 70 used leave 30.
  const uint64_t limit = quota.softLimitBytes != 0 ? quota.softLimitBytes : quota.hardLimitBytes;
  if (limit == 0) {
    EngineLog(10, kTag,
              "Note there is Quota on system and not configured or zero quotaLimit specified for "
              "this user. Treating as quota not enabled.");
    return 0;
  }
  // At or over the limit, available stays 0 and the result is still 1; the test keeps the unsigned
  // subtraction from wrapping.
  if (quota.usedBytes < limit) available = limit - quota.usedBytes;
  EngineLog(10, kTag, "outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
  return 1;
}

bool hasEnoughDiskSpace(const std::string& path, uint64_t size) {
  uint64_t quotaLeft = 0;
  const int quota = util_GetQuotaSize(path, quotaLeft);
  if (quota == 1) {
    EngineLog(10, kTag, "availableQuotaSize ... %llu", static_cast<unsigned long long>(quotaLeft));
    // An exact fit is refused, here and on the volume: 100 bytes left do not admit a size of 100.
    if (quotaLeft <= size) return false;
  } else if (quota == -1) {
    EngineLog(50, kTag, "Error util_GetQuotaSize got error.");
    return false;
  }
  uint64_t freeBytes = 0;
  int error = 0;
  // Free space that cannot be read counts as too little, like an unreadable quota.
  if (!platform::GetDiskSpace().FreeBytes(path, &freeBytes, &error)) {
    EngineLog(50, kTag, "Unable to read the free space at %s: %s", path.c_str(), strerror(error));
    return false;
  }
  EngineLog(10, kTag, "freeDiskSpace ... %llu", static_cast<unsigned long long>(freeBytes));
  return size < freeBytes;
}

}  // namespace dle
