#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace pdm {
class PackageDownloadManager;
}

namespace zorvo {
namespace PackageDownloadManager {

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // True when the manager is not null.
  virtual bool generate(pdm::PackageDownloadManager* manager) { return manager != nullptr; }
  const std::vector<int32_t>& sequence() const { return sequence_; }

 protected:
  std::vector<int32_t> sequence_;
};

// The state sequence of each workflow kind; a kind without one gets an empty sequence.
class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  bool generate(pdm::PackageDownloadManager* manager) override;

 private:
  std::map<int32_t, std::vector<int32_t>> sequences_;
};

}  // namespace PackageDownloadManager
}  // namespace zorvo
