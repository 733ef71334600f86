#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AuthCheckTrigger.h"
#include "ControllerState.h"
#include "Request.h"
#include "TolvAppLibAccess.h"
#include "TolvControllerMapHandler.h"
#include "ZMTProfileData.h"
#include "signin/base/HttpRequestData.h"
#include "signin/base/TolvAppLibConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {
class TolvSSOHandler;
class WorkflowEntity;
}  // namespace internal
}  // namespace tolv

namespace tolvcontroller {

class TolvControllerPeer;
class TolvControllerLogUploadPeer;

// The installer's one way to the sign-in library. Every operation that may need the network
// runs as a numbered request on a thread of its own (see TolvControllerMapHandler). Built and
// destroyed by its owner on a thread that is none of the controller's own.
class TolvController {
 public:
  // Never throws: a configuration the library refuses is kept in configFailed and reported by
  // InitializeProfileUpdates.
  explicit TolvController(const tolv::TolvAppLibConfig& config);
  // Refuses new requests, cancels the library's HTTP requests, then waits for every request run
  // and the controller's threads.
  ~TolvController();
  TolvController(const TolvController&) = delete;
  TolvController& operator=(const TolvController&) = delete;

  // Registers a request whose work runs on a thread of its own: at once after
  // InitializeWorkflows, else when InitializeWorkflows runs the queue. 0 once shutting down.
  template <typename T, typename R = TypedRequest<T>>
  unsigned long ExecuteRequest(RequestDataAPI api, Notifier dataNotifier,
                               Notifier workflowNotifier, std::function<void(unsigned long)> work);

  // Calls the notifier with the request's id on this thread, unless shutting down.
  void NotifyData(const std::shared_ptr<Request>& request, const Notifier& notifier);

  // Takes the owner's notifiers; a failed configuration answers 401 here.
  APIStatusResult<GetTolvProfileResult> InitializeProfileUpdates(Notifier dataNotifierIn,
                                                                 Notifier workflowNotifierIn,
                                                                 unsigned int timeoutMs);
  // Moves to run state 2 and runs every queued request in id order.
  void InitializeWorkflows(const tolv::TolvAppRuntimeConfig& runtimeConfig,
                           bool startRecurringChecks);
  // "ll_CC" passes; anything else becomes "en_US".
  static void GetApplicableLocale(const std::string& locale, std::string& applicable);

  TolvControllerMapHandler& GetMapHandler() { return *mapHandler; }
  TolvAppLibAccess& GetAppLib() { return *appLib; }

  // ---- Log upload (TolvControllerLogUpload.cpp) ----
  // One upload run over the rotated log copies; false only when shutdown began during it.
  bool PostLogFile(uint64_t thresholdKB, uint64_t maxFileKB, uint64_t maxFiles);
  // The access-token document's "access_token", empty for anything else.
  static std::string ReadAccessToken(const std::string& document);
  // Oldest first; only regular files of the console user.
  std::vector<std::string> ListLogFilesForUpload();
  static void ListLogFilesInFolder(const std::string& folder,
                                   const std::vector<std::string>& patterns,
                                   std::vector<std::string>& result);
  static bool CompareLogFilesByTimestamp(const std::string& a, const std::string& b);
  tolv::internal::HttpRequestStatus PostLogRequest(const std::string& content,
                                                   const std::string& token,
                                                   tolv::internal::HttpRestResponseData& response);

 private:
  friend class TolvControllerPeer;

  struct CurrentProfile {
    std::error_code status;
    std::shared_ptr<ZMTProfileData> data;
  };

  // Call with profileMutex held.
  void LogCurrentUser(const std::string& label);

  std::atomic<uint32_t> appMode{0};
  std::atomic<uint32_t> authState{1};
  bool configFailed = false;
  std::condition_variable recurringCheckCondition;  // with deadlineMutex
  int32_t pendingTrigger = -1;
  std::chrono::steady_clock::time_point authCheckDeadline;
  uint64_t authCheckIntervalMs = 0;
  std::string appNameForLocale;
  std::string applicableLocale;
  std::future<void> recurringCheckThread;
  Notifier dataNotifier;
  Notifier workflowNotifier;
  std::mutex profileMutex;
  APIStatusResult<GetTolvProfileResult> currentProfileStatus;
  CurrentProfile currentProfile;
  std::mutex logPostingMutex;
  std::condition_variable logPostingCondition;
  std::chrono::steady_clock::time_point nextPostingDeadline;
  std::chrono::steady_clock::time_point nextIntervalDeadline;
  std::atomic<uint64_t> postingPeriodMs{1800000};
  uint64_t uploadIntervalMs = 86400000;
  uint64_t intervalThresholdKB = 500;
  uint64_t postingThresholdKB = 1000;
  bool uploadOnSessionStart = true;
  std::future<void> logPostingThread;
  std::unique_ptr<TolvControllerMapHandler> mapHandler;
  std::unique_ptr<TolvAppLibAccess> appLib;

  // ---- Log upload (TolvControllerLogUpload.cpp) ----
  friend class TolvControllerLogUploadPeer;
  friend void RecurringLogPosting(TolvController* controller);
  // The schedule's fixed delays; tests shorten them before start-up.
  struct LogPostingDelays {
    std::chrono::milliseconds firstRunSoon{5000};
    std::chrono::milliseconds firstRunLate{300000};
    int32_t uploadTimeoutSeconds = 60;
  };
  void StartLogPosting();
  void ReadLogPostingSettings();
  std::string GetLogUploadToken();
  LogPostingDelays logPostingDelays;
  // Where the upload's tokens come from: the library, unless a test put in its own.
  std::function<std::pair<std::error_code, std::string>()> cachedTokenSource;
  std::function<APIStatusResult<GetKavixAccessTokenApiResult>()> freshTokenSource;
  // --- Auth-check triggers and the single-sign-on flag watcher ---------------------------------
 public:
  // Posts the trigger for the recurring check, due after the delay; the newest post replaces
  // any pending one. Changes nothing once shutting down.
  void ForceProfileRefresh(AuthCheckTrigger trigger, unsigned int delaySeconds);
  // The same on a detached thread; returns before the trigger is posted.
  void AsyncForceProfileRefresh(AuthCheckTrigger trigger, unsigned int delaySeconds);
  // The flag watcher's callback.
  void HandleSSOEvent(AuthCheckTrigger trigger);

 private:
  friend class TolvControllerTriggersPeer;
  // How long the destructor waits for detached work that may still use the controller.
  static constexpr std::chrono::seconds kDetachedWorkBound{10};
  std::shared_ptr<tolv::internal::TolvSSOHandler> ssoHandler;

  // --- Sign-in and access-token requests, workflow notification and completion ----------------
 public:
  // What GetDeviceIdForKavix answers: 503 with an empty identifier when none can be had.
  struct DeviceIdResult {
    std::error_code status;
    std::string deviceId;
  };

  // A sign-in request; its notifications go to the controller's own notifiers. 0 once shutting
  // down.
  unsigned long SignInWithoutSpinner();
  unsigned long SignInInternal(const std::string& spinnerWorkflow, bool showSpinner);
  // An access-token request. 0 once shutting down.
  unsigned long GetKavixAccessToken(Notifier dataNotifierIn, Notifier workflowNotifierIn,
                                    bool forceRefresh);
  // The access-token task's end: records the result, then notifies.
  void ProcessKavixResult(unsigned long id,
                          const APIStatusResult<GetKavixAccessTokenApiResult>& result);
  // The locally written workflow that stands for the status (proxy authentication only).
  std::string GenerateLSW(std::error_code status, const std::shared_ptr<Request>& request);

  // Fetches by request id. Never throw: an id of another request kind answers the bad-id status
  // with no payload, as an unknown id does.
  APIStatusResult<GetTolvProfileResult> GetProfile(unsigned long id);
  APIStatusResult<GetKavixAccessTokenApiResult> GetKavixAccessToken(unsigned long id);
  // The request's newest workflow document, empty when none.
  std::string GetWorkflow(unsigned long id);

  bool HasDeviceToken();
  // The stored device token into deviceToken; false (deviceToken untouched) on any failure.
  bool GetStoredPrincipal(std::string& deviceToken);
  std::string GetCurrentUserId(bool profileMutexHeld);
  std::string GetCurrentUserGuid();
  DeviceIdResult GetDeviceIdForKavix();
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password,
                                      int saveFlag);
  APIStatusResult<tolv::GetProxyCredentialsApiResult> GetProxyCredentials();

  // Both notifiers: the request's own, then the controller's.
  void NotifyProfileData(const std::shared_ptr<Request>& request);
  // A headed caller (with a workflow notifier) gets the workflow; a headless one the data
  // notification instead.
  void NotifyWorkflowBeforeData(const std::shared_ptr<Request>& request,
                                const Notifier& notifier, const std::string& document);
  // Records the workflow for its request and calls the notifier; a document that is no
  // workflow is dropped.
  void NotifyWorkflow(const std::shared_ptr<Request>& request, const Notifier& notifier,
                      const std::string& document);
  // Replaces the entry address by an authenticated jump address, or the unauthenticated one.
  void UpdateWorkflowWithJumpUrl(tolv::internal::WorkflowEntity& entity);
  // Empty on any failure.
  std::string GetJumpUrl(const std::string& targetClientId, const std::string& redirectUri,
                         const std::string& scope, const std::string& responseType);
  static std::string ParseJumpUrl(const std::string& document);
  APIStatusResult<tolv::ProcessAuthResultApiResult> ProcessAuthorizationResultSync(
      const WorkflowResult& result);
  // Resumes, retries or only notifies the request that posted the result's workflow.
  void ContinueRequestAfterWorkflow(const WorkflowResult& result);

 private:
  friend class TolvControllerRequestsPeer;
  // The sign-in request's work.
  void RunSignIn(unsigned long id);
  APIStatusResult<GetTolvProfileResult> CurrentProfileStatusCopy();
  // A profile analytics event of this kind; goes to profileEventSink while one is set.
  void ReportProfile(int kind, const APIStatusResult<GetTolvProfileResult>& result);
  std::function<void(int, const APIStatusResult<GetTolvProfileResult>&)> profileEventSink;

  // --- Start-up report, recurring auth-state check and local sign-out ---------------------------
 public:
  // Starts the check thread and the flag watcher; a second call only logs.
  void StartRecurringAuthAndProfileChecks();

 private:
  friend class TolvControllerRecurringPeer;
  // The body of the "RecurringProfileAndAuthStateCheck" thread; runs until run state 3.
  void RunRecurringCheck();
  // Acts on pendingTrigger by authState. Check thread only, deadlineMutex held. False when the
  // stored principal could not be read: the trigger then stays pending for the next check.
  bool HandleTriggeredStateChange();
  // Empties the session principal and queues a LocalSignout request.
  void TriggerLocalSignout();
  void RunLocalSignout(unsigned long requestId);
  // Empties the user part of the current profile; profileMutex held.
  void ClearInMemoryUserProfile();
  // Queues, once per controller, the request whose notification tells the owner the sign-in
  // state it starts in (TolvControllerInitialState.cpp).
  void QueueInitialStateReport();

  // The check's period; tests shorten it before start-up.
  std::chrono::milliseconds recurringCheckPeriod{std::chrono::minutes(30)};
  std::atomic<bool> initialStateQueued{false};
};

// The body of the controller's "RecurringLogPosting" thread; runs until run state 3.
void RecurringLogPosting(TolvController* controller);

}  // namespace tolvcontroller
}  // namespace zorvo
