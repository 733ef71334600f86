#include "TolvController.h"

#include <utility>

#include "RequestRunScope.h"
#include "TolvSSOHandler.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/OSUtils.h"
#include "signin/base/ThreadWrapper.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvStatusCode.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::kLogInfo;
using tolv::internal::LibraryLog;
using tolv::internal::TolvLibFactory;

namespace {

const char kTag[] = "TolvController";
std::error_code StatusOf(tolv::TolvStatusCode code) { return tolv::make_error_code(code); }

}  // namespace

TolvController::TolvController(const tolv::TolvAppLibConfig& config)
    : currentProfileStatus(
          StatusOf(tolv::TolvStatusCode::ProfileResultPending),
          std::make_shared<GetTolvProfileResult>(
              StatusOf(tolv::TolvStatusCode::ProfileResultPending))),
      currentProfile{StatusOf(tolv::TolvStatusCode::ProfileResultPending),
                     std::make_shared<ZMTProfileData>()},
      appLib(new TolvAppLibAccess) {
  const char* reinitialised = "failure";
  if (config.runMode == 1) {
    const bool restarted = TolvAppLibAccess::Reinitialize();
    runState.store(kNotConstructed);
    if (restarted) reinitialised = "success";
  }

  const auto configured = appLib->SetConfig(config);
  configFailed = configured.status != StatusOf(tolv::TolvStatusCode::Success);
  int ingestMode = configured.result ? configured.result->ingestMode : 0;
  if (ingestMode == 0) ingestMode = 1;

  mapHandler.reset(new TolvControllerMapHandler);
  postingPeriodMs.store(1800000);
  runState.store(kConstructed);
  appMode.store(config.appMode);
  TolvLibFactory::StartIngest(ingestMode);
  LibraryLog(kTag, kLogInfo, "", "%s: invoked with run mode %u, re-initialisation %s",
             "TolvController", static_cast<unsigned>(config.runMode), reinitialised);
}

TolvController::~TolvController() {
  // Set before anything is cancelled, so a cancelled request notifies nobody.
  runState.store(kShuttingDown);
  // Cancelled before any lock or join: a detached save holds controllerMutex across a token
  // fetch, and an ingest upload may wait a minute for a service that never answers. Request
  // threads blocked on the network return now, so the waits below end.
  appLib->CancelAllRequests();
  {
    // A registration that read the old state ends here, its run started: the waits below see it.
    std::lock_guard<std::mutex> lock(controllerMutex);
  }
  TolvLibFactory::StopIngest();
  LibraryLog(kTag, kLogInfo, "", "%s", "-------- Terminating session logs --------");
  TolvLibFactory::MarkShutdown();
  // Nothing is delivered from the flag watcher once this returns.
  if (ssoHandler) ssoHandler->StopWatching();
  mapHandler->Clear();

  {
    std::lock_guard<std::mutex> lock(deadlineMutex);
    authCheckDeadline = std::chrono::steady_clock::now();
  }
  recurringCheckCondition.notify_one();
  if (recurringCheckThread.valid()) recurringCheckThread.wait();

  {
    std::lock_guard<std::mutex> lock(logPostingMutex);
    nextPostingDeadline = std::chrono::steady_clock::now();
  }
  logPostingCondition.notify_one();
  if (logPostingThread.valid()) logPostingThread.wait();
  // Detached work may still be about to use this controller; it does nothing from state 3 on.
  WaitForDetachedWork(kDetachedWorkBound);
}

template <typename T, typename R>
unsigned long TolvController::ExecuteRequest(RequestDataAPI api, Notifier dataNotifierIn,
                                             Notifier workflowNotifierIn,
                                             std::function<void(unsigned long)> work) {
  std::future<void> replaced;
  std::unique_lock<std::mutex> lock(controllerMutex);
  // The state test and the registration share this one lock hold, which the destructor takes
  // after its state change: a request is either registered and run as that one reading says,
  // before the destructor goes on (and waited for), or refused.
  const uint32_t state = runState.load();
  if (state == kShuttingDown) return 0;
  const unsigned long id = mapHandler->NextRequestId();
  LibraryLog(kTag, kLogInfo, "", "%s: request id: %lu api: %d data?: %s workflow?: %s",
             "ExecuteRequest", id, static_cast<int>(api), dataNotifierIn ? "yes" : "no",
             workflowNotifierIn ? "yes" : "no");

  // Set before the first run can start (runs start under controllerMutex only).
  auto self = std::make_shared<const Request*>(nullptr);
  std::function<std::future<void>()> task = [id, work, self]() {
    std::function<void()> body = [id, work, self]() {
      RequestRunScope scope(*self);
      LibraryLog(kTag, kLogInfo, "", "%s: request id: %lu runs on thread %s", "ExecuteRequest",
                 id, tolv::internal::OSUtils::FullThreadName("").c_str());
      if (work) work(id);
    };
    return tolv::internal::threading::ThreadWrapper::RunAsync<void>(std::move(body), "");
  };
  std::shared_ptr<Request> request = mapHandler->AddRequest<T, R>(
      id, std::move(dataNotifierIn), std::move(workflowNotifierIn), api, std::move(task));
  *self = request.get();
  if (state == kWorkflowsInitialised) replaced = mapHandler->ExecuteRequest(request);
  lock.unlock();
  return id;
}

template unsigned long
TolvController::ExecuteRequest<APIStatusResult<GetTolvProfileResult>>(
    RequestDataAPI, Notifier, Notifier, std::function<void(unsigned long)>);
template unsigned long
TolvController::ExecuteRequest<APIStatusResult<GetKavixAccessTokenApiResult>>(
    RequestDataAPI, Notifier, Notifier, std::function<void(unsigned long)>);

void TolvController::NotifyData(const std::shared_ptr<Request>& request,
                                const Notifier& notifier) {
  if (runState.load() == kShuttingDown || !request || !notifier) return;
  LibraryLog(kTag, kLogInfo, "", "%s: request id: %lu api: %d", "NotifyData",
             request->requestId, static_cast<int>(request->api));
  notifier(request->requestId);
}

}  // namespace tolvcontroller
}  // namespace zorvo
