/*
 * Takes a request on after its web workflow, either by starting its task again through the
 * controller's map handler or by only calling notifiers. Run locks, checks for shutdown and leaves
 * the work to RunLocked, which passes back the future of a replaced run so that it can be
 * destroyed after unlocking.
 */
#include "RequestContinuation.h"

#include <mutex>
#include <utility>

#include "ControllerState.h"
#include "TolvController.h"
#include "TolvControllerMapHandler.h"

namespace zorvo {
namespace tolvcontroller {

RequestContinuation::RequestContinuation(ContinuationAction actionIn,
                                         std::shared_ptr<Request> requestIn,
                                         const WorkflowResult& workflowResultIn,
                                         TolvController* controllerIn,
                                         std::vector<Notifier> notifiersIn)
    : action(actionIn),
      request(std::move(requestIn)),
      workflowResult(workflowResultIn),
      controller(controllerIn),
      notifiers(std::move(notifiersIn)) {}

void RequestContinuation::Run() {
  std::future<void> replaced;
  {
    std::lock_guard<std::mutex> lock(controllerMutex);
    if (runState.load() == kShuttingDown) return;
    replaced = RunLocked();
  }
  // Released here, unlocked: the replaced run may be waiting for controllerMutex.
}

std::future<void> RequestContinuation::RunLocked() {
  if (!request || controller == nullptr) return std::future<void>();
  switch (action) {
    case ContinuationAction::Retry:
      // The new run stands in for the one that posted the workflow.
      if (!request->task) return std::future<void>();
      // Resume leaves the count alone: with a count of 3, Retry enters ExecuteRequest with 2.
      --request->executionCount;
      return controller->GetMapHandler().ExecuteRequest(request);
    case ContinuationAction::Resume:
      // Set before ExecuteRequest so that the new run can find it; reset frees a result still
      // pending.
      request->pendingWorkflowResult.reset(new WorkflowResult(workflowResult));
      return controller->GetMapHandler().ExecuteRequest(request);
    case ContinuationAction::NotifyOnly:
      for (const Notifier& notifier : notifiers) controller->NotifyData(request, notifier);
      return std::future<void>();
  }
  return std::future<void>();
}

}  // namespace tolvcontroller
}  // namespace zorvo
