/*
 * Keeps requests by id, starts their runs and tracks the futures of those runs until they end.
 * ExecuteRequest stores a new run in the request and hands the replaced one to its caller;
 * RunQueuedRequests uses it for requests that never ran, and Clear collects the runs still held
 * and waits for them. requestMapMutex covers the request map and each request's workflow list,
 * workflowMapMutex the map from instance id to request id. Run futures are guarded by
 * controllerMutex instead, which callers of the starting methods hold and Clear locks itself.
 */
#include "TolvControllerMapHandler.h"

#include <algorithm>
#include <utility>

#include "ControllerState.h"
#include "RequestRunScope.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::LibraryLog;

TolvControllerMapHandler::TolvControllerMapHandler() {
  workflowRequests.max_load_factor(1.0f);
  requests.max_load_factor(1.0f);
}

TolvControllerMapHandler::~TolvControllerMapHandler() = default;

// Ids start at 1, which leaves 0 free as the "not found" answer of GetWorkflowRequest.
unsigned long TolvControllerMapHandler::NextRequestId() {
  std::lock_guard<std::mutex> lock(requestMapMutex);
  return static_cast<unsigned long>(nextRequestId.fetch_add(1));
}

std::future<void> TolvControllerMapHandler::ExecuteRequest(std::shared_ptr<Request>& request) {
  if (!request || !request->task) return std::future<void>();
  LibraryLog(kTag, tolv::internal::kLogDebug, "",
             "%s: Request id: %lu api: %d count: %d spinner?: %s", "ExecuteRequest",
             request->requestId, static_cast<int>(request->api),
             static_cast<int>(request->executionCount), request->spinner ? "yes" : "no");
  // Raised before the task is called, so RunQueuedRequests does not start this request a second
  // time.
  ++request->executionCount;
  std::future<void> run = request->task();
  std::future<void> previous = std::move(request->lastRun);
  request->lastRun = std::move(run);
  // A future from std::async waits in its destructor, so a run that released its own future would
  // wait for itself. Clear picks up the ones parked here.
  if (previous.valid() && RequestRunScope::IsInside(request.get())) {
    request->earlierRuns.push_back(std::move(previous));
    return std::future<void>();
  }
  return previous;
}

std::shared_ptr<Request> TolvControllerMapHandler::GetRequest(unsigned long id) {
  std::lock_guard<std::mutex> lock(requestMapMutex);
  auto found = requests.find(id);
  return found == requests.end() ? std::shared_ptr<Request>() : found->second;
}

std::string TolvControllerMapHandler::GetWorkflow(unsigned long id) {
  // GetRequest locks requestMapMutex itself, and std::mutex is not recursive, so the lock below
  // may be taken only afterwards.
  std::shared_ptr<Request> request = GetRequest(id);
  if (!request) return std::string();
  std::lock_guard<std::mutex> lock(requestMapMutex);
  return request->workflows.empty() ? std::string() : request->workflows.back();
}

void TolvControllerMapHandler::AddWorkflow(unsigned long id, const std::string& document) {
  std::shared_ptr<Request> request = GetRequest(id);
  if (!request) return;
  std::lock_guard<std::mutex> lock(requestMapMutex);
  request->workflows.push_back(document);
}

void TolvControllerMapHandler::AddWorkflowRequest(const std::string& instanceId,
                                                  unsigned long requestId) {
  if (instanceId.empty()) return;
  std::lock_guard<std::mutex> lock(workflowMapMutex);
  // A repeated instance id then points to the newer request.
  workflowRequests[instanceId] = requestId;
}

unsigned long TolvControllerMapHandler::GetWorkflowRequest(const std::string& instanceId) {
  std::lock_guard<std::mutex> lock(workflowMapMutex);
  auto found = workflowRequests.find(instanceId);
  return found == workflowRequests.end() ? 0 : found->second;
}

std::vector<std::future<void>> TolvControllerMapHandler::RunQueuedRequests() {
  std::vector<std::shared_ptr<Request>> snapshot;
  {
    // Copied so that the lock is free when the tasks start, as a task may call back into this
    // class.
    std::lock_guard<std::mutex> lock(requestMapMutex);
    snapshot.reserve(requests.size());
    for (const auto& entry : requests) snapshot.push_back(entry.second);
  }
  // The unordered map gives no useful order; sorting starts ids 3, 1, 2 as 1, 2, 3.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const std::shared_ptr<Request>& a, const std::shared_ptr<Request>& b) {
              return a->requestId < b->requestId;
            });
  std::vector<std::future<void>> replaced;
  for (std::shared_ptr<Request>& request : snapshot) {
    if (request->executionCount != 0) continue;
    std::future<void> previous = ExecuteRequest(request);
    if (previous.valid()) replaced.push_back(std::move(previous));
  }
  return replaced;
}

void TolvControllerMapHandler::Clear() {
  std::vector<std::shared_ptr<Request>> snapshot;
  {
    std::lock_guard<std::mutex> lock(requestMapMutex);
    for (const auto& entry : requests) snapshot.push_back(entry.second);
  }
  // Runs are taken out under controllerMutex (their writers hold it) and waited for after it is
  // released: a run may be waiting for that mutex itself.
  std::vector<std::future<void>> runs;
  {
    std::lock_guard<std::mutex> lock(controllerMutex);
    for (const std::shared_ptr<Request>& request : snapshot) {
      if (request->lastRun.valid()) runs.push_back(std::move(request->lastRun));
      for (std::future<void>& earlier : request->earlierRuns) runs.push_back(std::move(earlier));
      request->earlierRuns.clear();
    }
  }
  // wait does not rethrow, so a run that ended with an exception does not stop the waiting for the
  // others.
  for (std::future<void>& run : runs) run.wait();
}

}  // namespace tolvcontroller
}  // namespace zorvo
