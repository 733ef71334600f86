#pragma once

#include <cstdint>

namespace pdm {
class PackageDownloadManager;
}

namespace zorvo {
namespace PackageDownloadManager {

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void runState(int32_t /*state*/, pdm::PackageDownloadManager* /*manager*/,
                        uint32_t /*position*/) {}
};

// Runs one step of a state's handler on the manager.
class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  void runState(int32_t state, pdm::PackageDownloadManager* manager, uint32_t position) override;

 private:
  int32_t state_ = -1;
  pdm::PackageDownloadManager* manager_ = nullptr;
};

}  // namespace PackageDownloadManager
}  // namespace zorvo
