#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "Request.h"

namespace zorvo {
namespace tolvcontroller {

class TolvController;

enum class ContinuationAction : uint32_t {
  Retry = 0,
  Resume = 1,
  NotifyOnly = 2,
};

// How a request goes on after its web workflow: run again as the same run, run again with the
// page's result, or only notify.
class RequestContinuation {
 public:
  RequestContinuation(ContinuationAction actionIn, std::shared_ptr<Request> requestIn,
                      const WorkflowResult& workflowResultIn, TolvController* controllerIn,
                      std::vector<Notifier> notifiersIn);

  // Takes controllerMutex itself and does nothing once the controller is shutting down; the run
  // that a new one replaces is waited for after the mutex is released.
  void Run();
  // For callers that already hold controllerMutex: returns the replaced run, which the caller
  // releases after unlocking.
  [[nodiscard]] std::future<void> RunLocked();

  ContinuationAction action;
  std::shared_ptr<Request> request;
  WorkflowResult workflowResult;
  TolvController* controller;
  std::vector<Notifier> notifiers;
};

}  // namespace tolvcontroller
}  // namespace zorvo
