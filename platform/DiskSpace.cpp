/*
 * Answers how much room a path's volume has left and what quota binds the effective user there.
 * Both queries first resolve the path to its nearest existing ancestor, since the file may not
 * have been written yet; the quota query then looks up the mount to learn which device to ask
 * quotactl about. GetDiskSpace hands out the system's implementation unless a replacement is set
 * in the atomic pointer.
 */
#include "platform/DiskSpace.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/quota.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>

#include "platform/MountTable.h"

namespace platform {
namespace {

// The nearest ancestor of path (itself included) that exists, resolved.
bool ResolveExisting(const std::string& path, std::string* resolved, int* error) {
  std::string candidate = path.empty() ? std::string(".") : path;
  for (;;) {
    char buffer[PATH_MAX];
    if (realpath(candidate.c_str(), buffer) != nullptr) {
      *resolved = buffer;
      return true;
    }
    // Only a missing entry or a non-folder in the path is worth a step up; a refusal such as
    // EACCES is reported.
    if (errno != ENOENT && errno != ENOTDIR) {
      *error = errno;
      return false;
    }
    // Cuts one part per round: "/a/b/c" becomes "/a/b", "/a", then "/". A relative "x" goes on to
    // ".".
    const size_t slash = candidate.find_last_of('/');
    if (slash == std::string::npos) {
      candidate = ".";
    } else if (slash == 0) {
      if (candidate == "/") {
        *error = ENOENT;
        return false;
      }
      candidate = "/";
    } else {
      candidate.erase(slash);
    }
  }
}

class SystemDiskSpace : public DiskSpace {
 public:
  bool IsExemptFromQuotas() const override { return geteuid() == 0 || getuid() == 0; }

  bool FreeBytes(const std::string& path, uint64_t* bytes, int* error) const override {
    std::string resolved;
    if (!ResolveExisting(path, &resolved, error)) return false;
    // f_bavail leaves out the blocks kept for root and is counted in units of f_frsize.
    struct statvfs info;
    if (statvfs(resolved.c_str(), &info) != 0) {
      *error = errno;
      return false;
    }
    *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
  }

  QuotaResult UserQuota(const std::string& path, QuotaRecord* record, int* error) const override {
    if (IsExemptFromQuotas()) return QuotaResult::None;
    std::string resolved;
    if (!ResolveExisting(path, &resolved, error)) return QuotaResult::Error;
    MountEntry entry;
    if (!FindMountEntry("/proc/self/mountinfo", resolved, &entry)) {
      *error = ENOENT;
      return QuotaResult::Error;
    }
    // Pseudo file systems (tmpfs, overlay) name no device file; they keep no disk quotas.
    if (entry.source.empty() || entry.source[0] != '/') return QuotaResult::None;
    struct dqblk quota {};
    // quotactl wants the device, not a path on it.
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), entry.source.c_str(), static_cast<int>(geteuid()),
                 reinterpret_cast<caddr_t>(&quota)) != 0) {
      const int failure = errno;
      if (IsNoQuotaError(failure)) return QuotaResult::None;
      *error = failure;
      return QuotaResult::Error;
    }
    // Block limits come in 1 KiB units; the space in use in bytes.
    record->softLimitBytes = static_cast<uint64_t>(quota.dqb_bsoftlimit) * 1024u;
    // A hard limit of 2048 units is 2097152 bytes.
    record->hardLimitBytes = static_cast<uint64_t>(quota.dqb_bhardlimit) * 1024u;
    record->usedBytes = static_cast<uint64_t>(quota.dqb_curspace);
    return QuotaResult::Applies;
  }
};

const SystemDiskSpace kSystemDiskSpace;
std::atomic<const DiskSpace*> gReplacement{nullptr};

}  // namespace

const DiskSpace& GetDiskSpace() {
  const DiskSpace* replacement = gReplacement.load();
  return replacement != nullptr ? *replacement : kSystemDiskSpace;
}

void SetDiskSpaceForTesting(const DiskSpace* replacement) { gReplacement.store(replacement); }

bool IsNoQuotaError(int error) {
  // ESRCH is quotactl's answer when quotas are not turned on, ENOTBLK when the source is no block
  // device.
  return error == ESRCH || error == ENOSYS || error == EOPNOTSUPP ||
         error == ENOTBLK || error == ENODEV;
}

}  // namespace platform
