/*
 * Answers disk-space and quota queries from public fields that a test may change between calls.
 * The constructor installs the object and the destructor installs null, not an earlier object, so
 * two of them should not overlap.
 */
#include "FakeDiskSpace.h"

namespace velmora_test {

FakeDiskSpace::FakeDiskSpace() { platform::SetDiskSpaceForTesting(this); }

FakeDiskSpace::~FakeDiskSpace() { platform::SetDiskSpaceForTesting(nullptr); }

bool FakeDiskSpace::IsExemptFromQuotas() const { return exempt; }

bool FakeDiskSpace::FreeBytes(const std::string&, uint64_t* bytes, int* error) const {
  if (freeError != 0) {
    *error = freeError;
    return false;
  }
  *bytes = freeBytes;
  return true;
}

platform::QuotaResult FakeDiskSpace::UserQuota(const std::string&, platform::QuotaRecord* record,
                                               int* error) const {
  // Counted before the outcome is looked at, so a query that fails counts as well.
  ++quotaQueries;
  if (quotaResult == platform::QuotaResult::Applies) *record = quota;
  if (quotaResult == platform::QuotaResult::Error) *error = quotaError;
  return quotaResult;
}

}  // namespace velmora_test
