/*
 * Forwards a state number from 0 to 10 to the manager's runStateHandler, and logs and drops other
 * numbers.
 */
#include "PDMWorkflowManager.h"

#include "PackageDownloadManager.h"
#include "PdmLoggerHolder.h"

namespace zorvo {
namespace PackageDownloadManager {

void PDMWorkflowManager::runState(int32_t state, pdm::PackageDownloadManager* manager,
                                  uint32_t /*position*/) {
  // Both fields are set before the checks, so they also keep rejected values.
  state_ = state;
  manager_ = manager;
  if (manager_ == nullptr) return;
  if (state < 0 || state > 10) {
    pdm::PdmWarn("PackageDownloadManager", "Unknown state %d received by PDM workflow Manager",
                 state);
    return;
  }
  manager_->runStateHandler(state_);
}

}  // namespace PackageDownloadManager
}  // namespace zorvo
