/*
 * Runs sign-in and access-token requests and later answers questions about them by request id. A
 * job started through ExecuteRequest asks appLib for a token, stores the outcome in mapHandler and
 * then notifies, after which the owner reads the result or the workflow document with the same id.
 * When a proxy wants credentials, the workflow is written locally instead of coming from a
 * service. A sign-in that needed a workflow passes through its job again, and executionCount tells
 * the passes apart. Request fields are read under controllerMutex, the current profile under
 * profileMutex.
 */
#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "TolvController.h"
#include "platform/JsonReader.h"
#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryComponents.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvStatusCode.h"
#include "signin/identity/NUWorkflowMgr.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::TolvStatusCode;
using tolv::internal::kLogDebug;
using tolv::internal::kLogError;
using tolv::internal::kLogInfo;
using tolv::internal::kLogWarn;
using tolv::internal::LibraryLog;
using tolv::internal::TolvLibFactory;
using ProfileStatusResult = APIStatusResult<GetTolvProfileResult>;
using TokenStatusResult = APIStatusResult<GetKavixAccessTokenApiResult>;

namespace {

const char kTag[] = "TolvController";
// Serves as the id written into the document and as the mark by which GenerateLSW recognises its
// own earlier workflow, so both uses must stay the same text.
const char kProxyWorkflowId[] = "PROXY_AUTH_REQUIRED_SYSTEM_PREF";
constexpr int kProxyWorkflowCode = 24;
// Where a locally written workflow ends; nothing is ever loaded from it.
const char kLocalWorkflowIntercept[] = "tolv_lib://locally_stored_workflow";
// Begins the error message the workflow service receives with a failed access-token status.
const char kFailedStep[] = "KavixAccessToken";

bool Is(const std::error_code& status, TolvStatusCode code) {
  return status == tolv::make_error_code(code);
}

// Compares the category as well as the number, as equal numbers mean different things in different
// categories: a system error with value 110 does not match 110 here.
bool IsValue(const std::error_code& status, int value) {
  return status.category() == tolv::GetTolvStatusCodeCategory() && status.value() == value;
}

// Puts the status both on the outside and into a result object, so the caller finds a non-null
// result even for a failure.
ProfileStatusResult ProfileResultOf(const std::error_code& status) {
  return ProfileStatusResult(status, std::make_shared<GetTolvProfileResult>(status));
}

std::string Encoded(const std::string& value) {
  std::string out;
  tolv::internal::UrlEncodeString(value, out);
  return out;
}

// The "id" member of a workflow document; empty for anything else.
std::string WorkflowIdOf(const std::string& document) {
  if (document.empty()) return std::string();
  Json::Value root;
  try {
    if (!platform::ParseJsonObject(document, &root)) {
      return std::string();
    }
    // A missing "id" is added as null by this non-const lookup; null is not a string, so it ends
    // up as empty like any other wrong type.
    const Json::Value& id = root["id"];
    return id.isString() ? id.asString() : std::string();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

unsigned long TolvController::SignInWithoutSpinner() {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", "SignInWithoutSpinner");
  return SignInInternal(std::string(), false);
}

// The request gets no notifiers of its own, so RunSignIn announces workflows through the
// controller's workflowNotifier, and NotifyProfileData reaches the controller's dataNotifier.
unsigned long TolvController::SignInInternal(const std::string& /*spinnerWorkflow*/,
                                             bool /*showSpinner*/) {
  return ExecuteRequest<ProfileStatusResult>(RequestDataAPI::SignIn, nullptr, nullptr,
                                             [this](unsigned long id) { RunSignIn(id); });
}

// Works in two passes. The first asks for an access token and, on failure, looks for a workflow
// that could help; with one the owner is shown it, otherwise the owner gets the status. The later
// pass, after the workflow, checks that a principal now exists, marks the session signed in and
// reports what the token request answers then.
void TolvController::RunSignIn(unsigned long id) {
  std::shared_ptr<Request> request = mapHandler->GetRequest(id);
  if (!request) return;
  uint32_t executionCount = 0;
  {
    // The count is copied out under the lock, so the lock is free again before the token request
    // below.
    std::lock_guard<std::mutex> lock(controllerMutex);
    executionCount = request->executionCount;
  }

  if (executionCount <= 1) {
    // Only a warning: the request goes on and normally ends in the success branch.
    if (authState.load() == SignedIn) {
      LibraryLog(kTag, kLogWarn, "", "%s: SignIn before SignOut?", "SignInInternal");
    }
    const TokenStatusResult token = appLib->KavixAccessToken(false, true);
    const std::error_code status = token.status;
    std::string workflow;
    // Each branch either fills workflow or leaves it empty, and that alone decides below between a
    // workflow and a plain profile notification.
    if (token.IsSuccess()) {
      // Signed in already.
    } else if (Is(status, TolvStatusCode::ProxyAuthenticationRequired)) {
      workflow = GenerateLSW(status, request);
    } else if (Is(status, TolvStatusCode::KavixJumpUrlRequired) && token.result &&
               !token.result->response.empty()) {
      // With this status the response itself is the workflow document.
      workflow = token.result->response;
    } else if (IsValue(status, 110) || IsValue(status, 220) || IsValue(status, 248) ||
               IsValue(status, 249) || IsValue(status, 255)) {
      // No workflow helps with these.
    } else if (std::unique_ptr<tolv::internal::INUWorkflowMgr> workflows =
                   TolvLibFactory::GetInstance()->CreateNUWorkflowMgr()) {
      // The service gets the number and the text separately; the text reads like
      // "KavixAccessToken:" followed by the category's message for that status.
      const std::string message =
          std::string(kFailedStep) + ":" + tolv::GetTolvStatusCodeCategory().message(status.value());
      std::string answer;
      const int32_t asked = workflows->RequestErrorNotificationWorkflow(
          std::to_string(status.value()), message, answer);
      // Zero means that answer holds the workflow. Failures other than the proxy's leave workflow
      // empty, so the caller still hears of the original status.
      if (asked == 0) {
        workflow = answer;
      } else if (asked == tolv::internal::NUWorkflowStatus::ProxyAuthenticationRequired) {
        // The proxy stopped the question itself: without its workflow a user with no device
        // token would never be asked for the proxy's credentials.
        workflow = GenerateLSW(tolv::make_error_code(TolvStatusCode::ProxyAuthenticationRequired),
                               request);
      }
    }
    // Stored before any notification, because the notified owner may call GetProfile with this id
    // straight away. It is stored even when a workflow follows, so an app without a workflow
    // notifier finds the status too.
    mapHandler->AddResult(id, std::make_shared<ProfileStatusResult>(ProfileResultOf(status)));
    if (!workflow.empty()) {
      NotifyWorkflowBeforeData(request, workflowNotifier, workflow);
    } else {
      NotifyProfileData(request);
    }
    return;
  }

  // Resumed after its workflow. Without a principal in the session or stored the page gave no
  // device token: the caller still hears of it, with the status of a missing principal. A
  // principal the library stored while the access token for it failed is the page's: the
  // caller hears what the access token answers now, not that no principal is there.
  std::string stored;
  // Storage is read only when the session has no principal. Both a failed read and an empty token
  // count as absent.
  if (appLib->GetInMemoryStorage().GetPrincipal().empty() &&
      (!GetStoredPrincipal(stored) || stored.empty())) {
    LibraryLog(kTag, kLogError, "", "%s: request id: %lu resumed without a session principal",
               "SignInInternal", id);
    mapHandler->AddResult(id, std::make_shared<ProfileStatusResult>(
                                  ProfileResultOf(tolv::make_error_code(
                                      TolvStatusCode::PrincipalNotFound))));
    NotifyProfileData(request);
    return;
  }
  // Rests on the principal found above, not on the token request below: if that request fails, the
  // state stays SignedIn and the caller gets the failure as status.
  authState.store(SignedIn);
  std::unique_ptr<WorkflowResult> pending;
  {
    std::lock_guard<std::mutex> lock(controllerMutex);
    // Moved out under the lock, so the request no longer holds it; it is released when this pass
    // returns, with the lock free.
    pending = std::move(request->pendingWorkflowResult);
  }
  const TokenStatusResult token = appLib->KavixAccessToken(false, true);
  mapHandler->AddResult(id, std::make_shared<ProfileStatusResult>(ProfileResultOf(token.status)));
  NotifyProfileData(request);
}

// Starts the request and returns its id; the overload that takes an id reads the outcome after the
// notification. forceRefresh is copied into the job, which runs on its own after this call.
unsigned long TolvController::GetKavixAccessToken(Notifier dataNotifierIn,
                                                  Notifier workflowNotifierIn,
                                                  bool forceRefresh) {
  std::shared_ptr<const tolv::internal::TolvLibConfig> config =
      TolvLibFactory::GetInstance()->GetConfig();
  // Client id and scope are read for the log line only, so a missing configuration leaves them
  // empty and does not stop the request.
  const std::string clientId = config ? config->GetClientId() : std::string();
  const std::string scope = config ? config->GetScope() : std::string();
  LibraryLog(kTag, kLogInfo, "",
             "%s: invoked clientId: %s clientScope: %s data?: %s workflow?: %s forceRefresh:%s",
             "GetKavixAccessToken", clientId.c_str(), scope.c_str(),
             dataNotifierIn ? "yes" : "no", workflowNotifierIn ? "yes" : "no",
             forceRefresh ? "yes" : "no");
  return ExecuteRequest<TokenStatusResult>(
      RequestDataAPI::AccessToken, std::move(dataNotifierIn), std::move(workflowNotifierIn),
      [this, forceRefresh](unsigned long id) {
        ProcessKavixResult(id, appLib->KavixAccessToken(forceRefresh, true));
      });
}

// Stores the result, then picks the notification: data for success, a workflow for a failure that
// has one, data again for a failure without.
void TolvController::ProcessKavixResult(unsigned long id, const TokenStatusResult& result) {
  if (runState.load() == kShuttingDown) return;
  std::shared_ptr<Request> request =
      mapHandler->AddResult(id, std::make_shared<TokenStatusResult>(result));
  // The notifier given with the request wins; the controller's is the fallback. If neither is set,
  // NotifyWorkflowBeforeData falls back to a data notification.
  const Notifier& notifier = request->workflowNotifier ? request->workflowNotifier
                                                       : workflowNotifier;
  const std::string workflow = result.result ? result.result->workflow : std::string();
  LibraryLog(kTag, kLogInfo, "", "%s: request id: %lu api: %d status: %d workflow?: %s spinner?: %s",
             "ProcessKavixResult", id, static_cast<int>(request->api), result.status.value(),
             workflow.empty() ? "no" : "yes", "no");
  // A success may still bring a workflow, and then the owner hears twice, data first.
  // NotifyWorkflow is called directly, since NotifyWorkflowBeforeData would repeat the data
  // notification when there is no workflow notifier.
  if (result.IsSuccess()) {
    NotifyData(request, request->dataNotifier);
    if (!workflow.empty()) NotifyWorkflow(request, notifier, workflow);
    return;
  }
  // The locally written document takes the place of any workflow in the result.
  if (Is(result.status, TolvStatusCode::ProxyAuthenticationRequired)) {
    NotifyWorkflowBeforeData(request, notifier, GenerateLSW(result.status, request));
    return;
  }
  if (workflow.empty()) {
    NotifyData(request, request->dataNotifier);
  } else {
    NotifyWorkflowBeforeData(request, notifier, workflow);
  }
  // Comes after the notification, so the owner can already read this result when the refresh
  // starts. Success and proxy failures have returned before this point.
  if (Is(result.status, TolvStatusCode::AccessTokenInvalidDeviceToken) ||
      Is(result.status, TolvStatusCode::PrincipalNotFound)) {
    ForceProfileRefresh(DeviceTokenInvalidated, 0);
  }
}

// Builds the proxy workflow as JSON text from the current locale, application name and e-mail. A
// null request is allowed: it is logged with id 0 and api -1, and does not count as a repeat.
std::string TolvController::GenerateLSW(std::error_code /*status*/,
                                        const std::shared_ptr<Request>& request) {
  const unsigned long id = request ? request->requestId : 0;
  // The newest document is read before profileMutex is taken: the two locks never nest.
  const bool again = request && WorkflowIdOf(mapHandler->GetWorkflow(id)) == kProxyWorkflowId;
  // Guards the locale, the application name and the profile until the document is written, so they
  // all belong to the same moment.
  std::lock_guard<std::mutex> lock(profileMutex);
  LibraryLog(kTag, kLogDebug, "", "%s: request id: %lu api: %d code: %d can-run?: %s again?: %s",
             "GenerateLSW", id, request ? static_cast<int>(request->api) : -1,
             kProxyWorkflowCode, "no", again ? "yes" : "no");

  const std::string locale = applicableLocale.empty() ? "en_US" : applicableLocale;
  std::shared_ptr<ZMTUserProfile> user =
      currentProfile.data ? currentProfile.data->userProfile : nullptr;
  // Without a profile the e-mail is empty, but the parameter is still written.
  const std::string email = user ? user->GetEmail() : std::string();
  // Every value is percent-encoded: a quote or "&" in an e-mail cannot add parameters.
  std::string query = "?workflow=" + Encoded(kProxyWorkflowId) + "&locale=" + Encoded(locale) +
                      "&application=" + Encoded(appNameForLocale) + "&email=" + Encoded(email);
  // Set when the request's last workflow was this same one, meaning that the proxy asked once more
  // after it. The first document for a request goes without it.
  if (again) query += "&again=true";

  // A fresh instance id each time, so each request's workflow resumes that request.
  std::string instanceId;
  tolv::internal::OSUtils::CreateUuidString(instanceId);

  // NotifyWorkflow parses this text again and ties instanceId to the request, and a later call
  // finds id through WorkflowIdOf. Renaming either member breaks resuming or the repeat check.
  Json::Value document(Json::objectValue);
  document["chainedWorkflow"] = false;
  document["entryResourceId"] = "";
  document["entryQueryString"] = query;
  document["id"] = kProxyWorkflowId;
  document["instanceId"] = instanceId;
  document["interceptUrl"] = kLocalWorkflowIntercept;
  document["type"] = "LOCALLY_STORED_WORKFLOW";
  document["version"] = 1;
  document["workflowIdCode"] = kProxyWorkflowCode;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, document);
}

APIStatusResult<GetTolvProfileResult> TolvController::GetProfile(unsigned long id) {
  LibraryLog(kTag, kLogInfo, "", "%s: request %lu recieved", "GetProfile", id);
  std::shared_ptr<ProfileStatusResult> result;
  try {
    result = mapHandler->GetResult<ProfileStatusResult, GetTolvProfileResult>(id);
  } catch (const std::exception&) {
    // Another request kind: the caller gets a status, never the exception.
    result = std::make_shared<ProfileStatusResult>(
        tolv::make_error_code(TolvStatusCode::InvalidNotificationId), nullptr);
  }
  // The failure made up above for a wrong kind of id is reported as well, just like a real result.
  ReportProfile(1, *result);
  LibraryLog(kTag, kLogInfo, "", "%s: request %lu returned status %d", "GetProfile", id,
             result->status.value());
  return *result;
}

// Same pattern as GetProfile: passing the id of a sign-in here yields InvalidNotificationId, not
// an exception.
APIStatusResult<GetKavixAccessTokenApiResult> TolvController::GetKavixAccessToken(
    unsigned long id) {
  LibraryLog(kTag, kLogInfo, "", "%s: request %lu recieved", "GetKavixAccessToken", id);
  std::shared_ptr<TokenStatusResult> result;
  try {
    result = mapHandler->GetResult<TokenStatusResult, GetKavixAccessTokenApiResult>(id);
  } catch (const std::exception&) {
    result = std::make_shared<TokenStatusResult>(
        tolv::make_error_code(TolvStatusCode::InvalidNotificationId), nullptr);
  }
  LibraryLog(kTag, kLogInfo, "", "%s: request %lu returned status %d", "GetKavixAccessToken",
             id, result->status.value());
  return *result;
}

std::string TolvController::GetWorkflow(unsigned long id) {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked for request id %lu", "GetWorkflow", id);
  try {
    const std::string document = mapHandler->GetWorkflow(id);
    std::shared_ptr<Request> request = mapHandler->GetRequest(id);
    // The event needs a profile result, so requests of other kinds get their document without a
    // report.
    if (request && request->resultType == ResultType::ProfileResult) {
      std::shared_ptr<ProfileStatusResult> result =
          mapHandler->GetResult<ProfileStatusResult, GetTolvProfileResult>(id);
      tolv::internal::ReportWorkflowEvent(12, document, result ? result->result.get() : nullptr);
    }
    return document;
  } catch (...) {
    // Covers the reporting as well: if that throws, the caller gets an empty string although a
    // document was found.
    return std::string();
  }
}

std::string TolvController::GetCurrentUserGuid() {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", "GetCurrentUserGuid");
  static std::mutex lastMutex;
  // Kept on the heap and not deleted, so it outlives the destruction of statics at process exit.
  // It is shared by all controllers in the process, hence the mutex of its own.
  static std::string* lastReported = new std::string();
  const std::string id = GetCurrentUserId(false);
  bool changed = false;
  {
    // Compared and updated in one step, so of two threads seeing the same new id only one reports
    // it. Starting from empty, the ids "", "a", "a", "" cause a report on the second and fourth
    // call. The lock is dropped before reporting, which takes profileMutex.
    std::lock_guard<std::mutex> lock(lastMutex);
    changed = id != *lastReported;
    *lastReported = id;
  }
  if (changed) ReportProfile(3, CurrentProfileStatusCopy());
  return id;
}

// Pass true only while holding profileMutex. The mutex is not recursive, so passing false while
// holding it would make the thread lock it twice.
std::string TolvController::GetCurrentUserId(bool profileMutexHeld) {
  std::unique_lock<std::mutex> lock(profileMutex, std::defer_lock);
  if (!profileMutexHeld) lock.lock();
  std::shared_ptr<ZMTUserProfile> user =
      currentProfile.data ? currentProfile.data->userProfile : nullptr;
  return user ? user->GetUserId() : std::string();
}

bool TolvController::HasDeviceToken() {
  static std::atomic<bool> lastReported{false};
  std::string deviceToken;
  const bool present = GetStoredPrincipal(deviceToken);
  // exchange returns the previous value in one atomic step, so a change is reported once even when
  // several threads ask together. The first call reports only if a principal is present.
  if (lastReported.exchange(present) != present) ReportProfile(3, CurrentProfileStatusCopy());
  LibraryLog(kTag, kLogInfo, "", "%s: deviceToken is %s", "HasDeviceToken",
             present ? "True" : "False");
  return present;
}

// True means that the principal could be read, not that its token is non-empty, which is why
// RunSignIn tests for that itself. On false, deviceToken is left as it was.
bool TolvController::GetStoredPrincipal(std::string& deviceToken) {
  const APIStatusResult<tolv::GetPrincipalApiResult> principal = appLib->GetPrincipal();
  if (!principal.IsSuccess() || !principal.result) return false;
  deviceToken = principal.result->deviceToken;
  return true;
}

TolvController::DeviceIdResult TolvController::GetDeviceIdForKavix() {
  const std::string id = TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(false);
  // An empty identifier is the only sign of failure and becomes GenericFailure; the empty id is
  // returned with it.
  return DeviceIdResult{tolv::make_error_code(id.empty() ? TolvStatusCode::GenericFailure
                                                          : TolvStatusCode::Success),
                        id};
}

std::error_code TolvController::SetProxyCredentials(const std::string& user,
                                                    const std::string& password,
                                                    int saveFlag) {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", "SetProxyCredentials");
  // Any non-zero saveFlag, such as 2, becomes true. The log line above leaves out the user and the
  // password.
  return appLib->SetProxyCredentials(user, password, saveFlag != 0);
}

APIStatusResult<tolv::GetProxyCredentialsApiResult> TolvController::GetProxyCredentials() {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", "GetProxyCredentials");
  return appLib->GetProxyCredentials();
}

// Gives reporters a copy so that they need not hold profileMutex. The copy shares the result
// object, which stays unchanged because a local sign-out installs a new object instead of editing
// the old one.
APIStatusResult<GetTolvProfileResult> TolvController::CurrentProfileStatusCopy() {
  std::lock_guard<std::mutex> lock(profileMutex);
  return currentProfileStatus;
}

// The sink, if set, hears first, then the library's own event goes out. The callers here hold no
// profileMutex at this point, and must not, as a sink that asks for the current user would need
// it.
void TolvController::ReportProfile(int kind, const APIStatusResult<GetTolvProfileResult>& result) {
  if (profileEventSink) profileEventSink(kind, result);
  tolv::internal::ReportProfileEvent(kind, result, 2);
}

}  // namespace tolvcontroller
}  // namespace zorvo
