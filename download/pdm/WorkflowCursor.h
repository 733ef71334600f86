#pragma once

#include <cstdint>

namespace pdm {
class PackageDownloadManager;
}

namespace zorvo {
namespace PackageDownloadManager {

class WorkflowGeneratorBase;
class WorkflowManagerBase;

// The position in the current state sequence. A handler advances it when its state is done.
class WorkflowCursor {
 public:
  explicit WorkflowCursor(WorkflowGeneratorBase* generator) : generator_(generator) {}

  // 1 at the end of the sequence; else runs the state at the position and gives 0.
  int32_t step(WorkflowManagerBase* workflowManager, pdm::PackageDownloadManager* manager);
  // 1 at the end; else 0 with the state at the position.
  int32_t current(int32_t& state) const;
  void advance() { ++position_; }
  void reset() { position_ = 0; }
  uint32_t position() const { return position_; }

 private:
  uint32_t position_ = 0;
  WorkflowGeneratorBase* generator_;
};

}  // namespace PackageDownloadManager
}  // namespace zorvo
