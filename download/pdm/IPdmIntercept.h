#pragma once

#include <cstdint>

namespace zorvo {
namespace PackageDownloadManager {

// The client's receiver of a workflow's notifications: kind 0 passes the PdmProgress, kind 1 the
// PdmStatus. The pointers are valid during the call only; the result is ignored. Called on the
// workflow thread with no lock held, so it may read the manager's progress and status.
class IPdmIntercept {
 public:
  virtual int32_t notify(int32_t* kind, void* data, uint64_t size) = 0;

 protected:
  ~IPdmIntercept() = default;
};

}  // namespace PackageDownloadManager
}  // namespace zorvo
