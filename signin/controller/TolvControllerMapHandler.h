#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Request.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvStatusCode.h"

namespace zorvo {
namespace tolvcontroller {

// The controller's registry of requests, their results and the web workflows they posted.
// Request entries stay until the handler itself is destroyed.
//
// No lock is held here while a request's task is called or a run is waited for: the operations
// that start runs hand the replaced run back to the caller, who releases it once it holds no
// lock (a run may itself be waiting for controllerMutex).
class TolvControllerMapHandler {
 public:
  TolvControllerMapHandler();
  ~TolvControllerMapHandler();
  TolvControllerMapHandler(const TolvControllerMapHandler&) = delete;
  TolvControllerMapHandler& operator=(const TolvControllerMapHandler&) = delete;

  unsigned long NextRequestId();

  template <typename T, typename R = TypedRequest<T>>
  std::shared_ptr<Request> AddRequest(unsigned long id, Notifier dataNotifier,
                                      Notifier workflowNotifier, RequestDataAPI api,
                                      std::function<std::future<void>()> task);

  // Starts one run of the request; call with controllerMutex held. Returns the run it replaced,
  // to be released after controllerMutex is unlocked. When the calling thread is itself that
  // run, the run is kept in the request instead and an empty future comes back.
  [[nodiscard]] std::future<void> ExecuteRequest(std::shared_ptr<Request>& request);

  template <typename T>
  std::shared_ptr<Request> AddResult(unsigned long id, std::shared_ptr<T> result);

  // The newest result, the pending sentinel when there is none yet, the bad-id sentinel for an
  // unregistered id. Throws std::runtime_error when the request holds another result type.
  template <typename T, typename P>
  std::shared_ptr<T> GetResult(unsigned long id);

  std::shared_ptr<Request> GetRequest(unsigned long id);
  std::string GetWorkflow(unsigned long id);
  void AddWorkflow(unsigned long id, const std::string& document);
  void AddWorkflowRequest(const std::string& instanceId, unsigned long requestId);
  unsigned long GetWorkflowRequest(const std::string& instanceId);

  // Starts, in id order, every request that never ran; call with controllerMutex held. Returns
  // the runs to release after unlocking, as ExecuteRequest does.
  [[nodiscard]] std::vector<std::future<void>> RunQueuedRequests();

  // Waits until every run of every request has ended; call after the run state became
  // "shutting down" and without holding controllerMutex.
  void Clear();

 private:
  static constexpr const char* kTag = "TolvControllerMapHander";

  std::mutex workflowMapMutex;
  std::unordered_map<std::string, unsigned long> workflowRequests;
  std::atomic<uint64_t> nextRequestId{1};
  std::mutex requestMapMutex;
  std::unordered_map<unsigned long, std::shared_ptr<Request>> requests;
};

template <typename T, typename R>
std::shared_ptr<Request> TolvControllerMapHandler::AddRequest(
    unsigned long id, Notifier dataNotifier, Notifier workflowNotifier, RequestDataAPI api,
    std::function<std::future<void>()> task) {
  static_assert(std::is_base_of<Request, R>::value, "requests derive from Request");
  std::shared_ptr<Request> request = std::make_shared<R>(
      id, std::move(dataNotifier), std::move(workflowNotifier), api, std::move(task));
  std::lock_guard<std::mutex> lock(requestMapMutex);
  // Ids are never handed out twice; should one come back, the first entry stays.
  requests.emplace(id, request);
  return request;
}

template <typename T>
std::shared_ptr<Request> TolvControllerMapHandler::AddResult(unsigned long id,
                                                             std::shared_ptr<T> result) {
  std::shared_ptr<Request> request = GetRequest(id);
  if (request && request->resultType == ResultTypeOf<T>::value) {
    std::lock_guard<std::mutex> lock(requestMapMutex);
    static_cast<TypedRequest<T>&>(*request).results.push_back(std::move(result));
    return request;
  }
  tolv::internal::LibraryLog(kTag, tolv::internal::kLogError, "",
                             "%s: Fatal Error - No map entry or bad result type for request %d",
                             "AddResult", static_cast<int>(id));
  throw std::runtime_error(
      "Trying to insert result but no map entry or trying to insert invalid ResultType");
}

template <typename T, typename P>
std::shared_ptr<T> TolvControllerMapHandler::GetResult(unsigned long id) {
  static_assert(std::is_same<T, APIStatusResult<P>>::value, "T is the status result of P");
  // Shared by every caller of this instance: a fetched result is never modified.
  static const std::shared_ptr<T> lPendingResult = std::make_shared<T>(
      tolv::make_error_code(tolv::TolvStatusCode::ProfileResultPending), std::shared_ptr<P>());
  static const std::shared_ptr<T> lBadIdResult = std::make_shared<T>(
      tolv::make_error_code(tolv::TolvStatusCode::InvalidNotificationId), std::shared_ptr<P>());

  std::shared_ptr<Request> request = GetRequest(id);
  if (!request) return lBadIdResult;
  if (request->resultType != ResultTypeOf<T>::value) {
    tolv::internal::LibraryLog(
        kTag, tolv::internal::kLogError, "",
        "%s: Fatal Error - Trying to retrieve Request of invalid ResultType %d", "GetResult",
        static_cast<int>(request->resultType));
    throw std::runtime_error("Trying to retrieve Request of invalid ResultType");
  }
  std::lock_guard<std::mutex> lock(requestMapMutex);
  const auto& results = static_cast<TypedRequest<T>&>(*request).results;
  return results.empty() ? lPendingResult : results.back();
}

}  // namespace tolvcontroller
}  // namespace zorvo
