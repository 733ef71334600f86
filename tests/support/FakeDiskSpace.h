#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/DiskSpace.h"

namespace velmora_test {

// Free space and quota as a test sets them; installed while it lives.
class FakeDiskSpace : public platform::DiskSpace {
 public:
  FakeDiskSpace();
  ~FakeDiskSpace() override;
  FakeDiskSpace(const FakeDiskSpace&) = delete;
  FakeDiskSpace& operator=(const FakeDiskSpace&) = delete;

  bool IsExemptFromQuotas() const override;
  bool FreeBytes(const std::string& path, uint64_t* bytes, int* error) const override;
  platform::QuotaResult UserQuota(const std::string& path, platform::QuotaRecord* record,
                                  int* error) const override;

  bool exempt = false;
  uint64_t freeBytes = UINT64_C(1) << 40;
  int freeError = 0;  // non-zero: FreeBytes fails with it
  platform::QuotaResult quotaResult = platform::QuotaResult::None;
  platform::QuotaRecord quota;
  int quotaError = 0;
  mutable std::atomic<int> quotaQueries{0};
};

}  // namespace velmora_test
