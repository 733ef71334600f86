/*
 * Looks up the state at the cursor's position in the generator's sequence and has the workflow
 * manager run it.
 */
#include "WorkflowCursor.h"

#include "PDMWorkflowGenerator.h"
#include "PDMWorkflowManager.h"

namespace zorvo {
namespace PackageDownloadManager {

int32_t WorkflowCursor::current(int32_t& state) const {
  const auto& sequence = generator_->sequence();
  if (position_ >= sequence.size()) return 1;
  state = sequence[position_];
  return 0;
}

int32_t WorkflowCursor::step(WorkflowManagerBase* workflowManager,
                             pdm::PackageDownloadManager* manager) {
  int32_t state = 0;
  if (current(state) != 0) return 1;
  // The position stays put here, so the same state runs again until advance() is called.
  workflowManager->runState(state, manager, position_);
  return 0;
}

}  // namespace PackageDownloadManager
}  // namespace zorvo
