#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A user's quota on one volume, in bytes.
struct QuotaRecord {
  uint64_t softLimitBytes = 0;
  uint64_t hardLimitBytes = 0;
  uint64_t usedBytes = 0;
};

enum class QuotaResult {
  Applies,  // the record was read
  None,     // the volume keeps no quotas for the user (or the process is exempt)
  Error,    // the query failed; the error number says why
};

// Free space and the effective user's quota of the volume that holds a path. The engine asks it
// to tell a full disk from other file errors; tests install a fake to steer both.
class DiskSpace {
 public:
  virtual ~DiskSpace() = default;

  // True when quotas never limit this process (the superuser, as real or effective user).
  virtual bool IsExemptFromQuotas() const = 0;

  // Bytes an unprivileged writer may still use on the file system of path. The path need not
  // exist yet: its nearest existing ancestor stands for it. False with the error number.
  virtual bool FreeBytes(const std::string& path, uint64_t* bytes, int* error) const = 0;

  // The effective user's quota on the volume of path. Volumes without quotas (and file systems
  // that keep none) give None, not Error.
  virtual QuotaResult UserQuota(const std::string& path, QuotaRecord* record, int* error) const = 0;
};

// The one in force: the system's (statvfs and quotactl), unless a test installed its own.
const DiskSpace& GetDiskSpace();

// Installs a replacement (null restores the system's). The caller keeps it alive while installed.
void SetDiskSpaceForTesting(const DiskSpace* replacement);

// True for the error numbers of quotactl that mean "this volume keeps no quotas".
bool IsNoQuotaError(int error);

}  // namespace platform
