/*
 * Tells the owner of a request how it went, as a data notification or as a workflow to be shown,
 * and resumes the request once that workflow has a result. A workflow is parsed, given a jump URL
 * when it calls for initial auth, recorded in mapHandler under its request id and instance id, and
 * only then announced. When its result arrives, the instance id leads back to the request, the
 * response's query parameters choose how to go on, and a RequestContinuation runs under
 * controllerMutex. Results that carry an extra part take a detached thread, where that part is
 * processed first.
 */
#include <json/json.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MockedWorkflowResults.h"
#include "RequestContinuation.h"
#include "TolvController.h"
#include "WorkflowAddress.h"
#include "platform/JsonReader.h"
#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvStatusCode.h"
#include "signin/identity/WorkflowEntity.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::TolvStatusCode;
using tolv::internal::kLogError;
using tolv::internal::kLogInfo;
using tolv::internal::LibraryLog;
using tolv::internal::TolvLibFactory;
using tolv::internal::WorkflowEntity;

namespace {

const char kTag[] = "TolvController";

}  // namespace

// Tells the request's own notifier first and the controller's second, so the owner hears of
// profile changes even from requests started without a notifier, such as a local sign-out.
void TolvController::NotifyProfileData(const std::shared_ptr<Request>& request) {
  if (!request) return;
  NotifyData(request, request->dataNotifier);
  NotifyData(request, dataNotifier);
}

// Chooses between showing the workflow and reporting the bare result. Without a notifier the
// document is dropped, not recorded, and the caller hears of the result already stored. For
// example, an access-token request with no workflow notifier at hand reaches only its own data
// notifier, while a sign-in reaches the controller's as well.
void TolvController::NotifyWorkflowBeforeData(const std::shared_ptr<Request>& request,
                                              const Notifier& notifier,
                                              const std::string& document) {
  if (notifier) {
    NotifyWorkflow(request, notifier, document);
    LibraryLog(kTag, kLogInfo, "", "%s: Notifying a workflow since its a headed app",
               "NotifyWorkflowBeforeData");
    return;
  }
  if (request && request->resultType == ResultType::ProfileResult) {
    NotifyProfileData(request);
    LibraryLog(kTag, kLogInfo, "",
               "%s: Ignore notifying a workflow since its a headless app, instead "
               "NotifyProfileData",
               "NotifyWorkflowBeforeData");
    return;
  }
  if (request) NotifyData(request, request->dataNotifier);
  LibraryLog(kTag, kLogInfo, "",
             "%s: Ignore notifying a workflow since its a headless app, instead NotifyData",
             "NotifyWorkflowBeforeData");
}

void TolvController::NotifyWorkflow(const std::shared_ptr<Request>& request,
                                    const Notifier& notifier, const std::string& document) {
  // Checked first, so a late job neither records a workflow nor calls a notifier once shutdown has
  // begun.
  if (runState.load() == kShuttingDown) return;
  if (!request || !notifier) {
    LibraryLog(kTag, kLogError, "", "%s: Did not notify WF either bad request or app is headless",
               "NotifyWorkflow");
    return;
  }
  LibraryLog(kTag, kLogInfo, "", "%s: request id: %lu api: %d spinner?: %s", "NotifyWorkflow",
             request->requestId, static_cast<int>(request->api),
             request->spinner ? "yes" : "no");
  bool parsed = false;
  std::unique_ptr<WorkflowEntity> entity = WorkflowEntity::Parse(document, parsed);
  if (!parsed || !entity) {
    // Only the size: a workflow document may carry addresses with tokens in them.
    LibraryLog(kTag, kLogError, "", "%s: Workflow could not be deserialised : %s",
               "NotifyWorkflow",
               ("document of " + std::to_string(document.size()) + " bytes").c_str());
    // Posted as it came, with no instance to resume: the owner waiting for this request reads
    // it, fails it for what it is and stops waiting, instead of waiting out its limit.
    mapHandler->AddWorkflow(request->requestId, document);
    // Same rule as for a good document below: the flag is written only when it is set.
    if (request->spinner) request->spinner = false;
    notifier(request->requestId);
    return;
  }
  // What gets posted is the text as received unless the entry URL is rewritten. Should Serialize
  // fail, the received text stands, with its old entry URL.
  std::string posted = document;
  if (appMode.load() != 1 && entity->RequiresInitialAuth()) {
    UpdateWorkflowWithJumpUrl(*entity);
    std::string serialised;
    if (entity->Serialize(serialised)) posted = serialised;
  }
  LibraryLog(kTag, kLogInfo, "", "%s: workflow id: %s type: %s instance: %s entry: %s",
             "NotifyWorkflow", entity->GetId().c_str(), entity->GetType().c_str(),
             entity->GetInstanceId().c_str(), SchemeAndHost(entity->GetEntryUrl()).c_str());
  // The order matters. The instance id must be known before anyone can finish the workflow, as
  // ContinueRequestAfterWorkflow finds the request by it, and the document must be stored before
  // the notifier runs, as the notified owner may fetch it at once by request id.
  mapHandler->AddWorkflowRequest(entity->GetInstanceId(), request->requestId);
  mapHandler->AddWorkflow(request->requestId, posted);
  // Nothing here sets it; written only when set, so concurrent posts do not race on it.
  if (request->spinner) request->spinner = false;
  notifier(request->requestId);
}

// Rewrites the entity in place. The entry URL becomes the jump URL, or else the unauthenticated
// entry URL if there is one, or else stays as it was. Initial auth is removed in each case, so the
// posted document no longer asks for it.
void TolvController::UpdateWorkflowWithJumpUrl(WorkflowEntity& entity) {
  const tolv::internal::InitialAuthParams* initialAuth = entity.GetInitialAuth();
  std::string redirect;
  // The original entry URL becomes the redirect target of the jump, so it has to be encoded to fit
  // into another URL as one value.
  tolv::internal::UrlEncodeString(entity.GetEntryUrl(), redirect);
  const std::string jump =
      initialAuth ? GetJumpUrl(initialAuth->GetClientId(), redirect, initialAuth->GetScope(),
                               "token")
                  : std::string();
  if (!jump.empty()) {
    entity.SetEntryUrl(jump);
  } else {
    LibraryLog(kTag, kLogError, "", "%s: Error creating jump url for the entry URL",
               "UpdateWorkflowWithJumpUrl");
    if (!entity.GetUnauthenticatedEntryUrl().empty()) {
      LibraryLog(kTag, kLogInfo, "", "%s: Using unauth entry url", "UpdateWorkflowWithJumpUrl");
      entity.SetEntryUrl(entity.GetUnauthenticatedEntryUrl());
    }
  }
  entity.SetInitialAuth(nullptr);
}

// Tries twice at most: with the cached access token, then with a freshly fetched one if the first
// try gave no jump URL. An empty string means that both failed, and the caller then picks its
// fallback.
std::string TolvController::GetJumpUrl(const std::string& targetClientId,
                                       const std::string& redirectUri, const std::string& scope,
                                       const std::string& responseType) {
  std::string jump;
  const std::pair<std::error_code, std::string> cached = appLib->KavixCachedAccessToken();
  if (cached.first == tolv::make_error_code(TolvStatusCode::Success) && !cached.second.empty()) {
    const auto continued = appLib->KavixContinueToken(cached.second, targetClientId, redirectUri,
                                                      scope, responseType, false);
    if (continued.IsSuccess() && continued.result && !continued.result->response.empty()) {
      jump = ParseJumpUrl(continued.result->response);
    }
  }
  if (!jump.empty()) return jump;
  // Reached with no cached token or with one that did not lead to a jump URL; the first argument
  // forces a refresh, since the cached token may be the very reason for the failure.
  const auto fresh = appLib->KavixAccessToken(true, false);
  if (!fresh.IsSuccess() || !fresh.result || fresh.result->response.empty()) return jump;
  const std::string token = ReadAccessToken(fresh.result->response);
  if (token.empty()) return jump;
  const auto continued =
      appLib->KavixContinueToken(token, targetClientId, redirectUri, scope, responseType, false);
  if (continued.IsSuccess() && continued.result && !continued.result->response.empty()) {
    jump = ParseJumpUrl(continued.result->response);
  }
  return jump;
}

// Gives the "jump" member as text, or an empty string for anything unusable, so GetJumpUrl needs
// one test only. A null member also reads as empty, while an array or object there makes asString
// throw, which the handler below turns into an empty string.
std::string TolvController::ParseJumpUrl(const std::string& document) {
  if (document.empty()) return std::string();
  try {
    std::string error;
    Json::Value root;
    if (!platform::ParseJson(document, &root, &error)) {
      LibraryLog(kTag, kLogError, "", "%s: Parsing jump url was unsuccessful : %s",
                 "ParseJumpUrl", error.c_str());
      return std::string();
    }
    if (!root.isObject() || !root.isMember("jump")) return std::string();
    return root["jump"].asString();
  } catch (const std::exception& exception) {
    LibraryLog(kTag, kLogError, "", "%s: Exception occured in parsing jump url : %s",
               "ParseJumpUrl", exception.what());
    return std::string();
  }
}

// A failure is logged and handed back rather than thrown; the job in ContinueRequestAfterWorkflow
// logs the status and resumes the request either way.
APIStatusResult<tolv::ProcessAuthResultApiResult> TolvController::ProcessAuthorizationResultSync(
    const WorkflowResult& result) {
  APIStatusResult<tolv::ProcessAuthResultApiResult> processed =
      appLib->ProcessAuthorizationResult(result);
  if (!processed.IsSuccess()) {
    LibraryLog(kTag, kLogError, "", "%s: Failed Process Authorization(sync): %d",
               "ProcessAuthorizationResultSync", processed.status.value());
  }
  return processed;
}

void TolvController::ContinueRequestAfterWorkflow(const WorkflowResult& result) {
  // Declared before the lock so that it is destroyed after the lock is released. A future can wait
  // in its destructor for its run to end, and a run that needs controllerMutex could not end while
  // it is held here.
  std::future<void> replaced;
  std::unique_lock<std::mutex> lock(controllerMutex);
  if (runState.load() == kShuttingDown) return;
  // Id 0 stands for "no request". A result whose instance was not recorded, or whose request is
  // gone, is dropped here without notice.
  const unsigned long id = mapHandler->GetWorkflowRequest(result.GetInstanceId());
  std::shared_ptr<Request> request = id == 0 ? nullptr : mapHandler->GetRequest(id);
  if (!request) return;
  LibraryLog(kTag, kLogInfo, "", "%s: invoked on request id: %lu api: %d",
             "ContinueRequestAfterWorkflow", id, static_cast<int>(request->api));

  // With this flag set, the stored principal is read again. The three statuses below count as a
  // lost device token and start a refresh; any other failure is left alone.
  if (result.GetFlag()) {
    LibraryLog(kTag, kLogInfo, "", "%s: checking if device token is invalidated",
               "ContinueRequestAfterWorkflow");
    const auto principal = appLib->GetPrincipal();
    const std::error_code status = principal.status;
    if (status == tolv::make_error_code(TolvStatusCode::StorageDataNotFound) ||
        status == tolv::make_error_code(TolvStatusCode::PrincipalNotFound) ||
        status == tolv::make_error_code(TolvStatusCode::StorageParseError)) {
      AsyncForceProfileRefresh(DeviceTokenInvalidated, 0);
    }
  }

  // Decided by the query's own parameters only: the same words inside another value (an
  // e-mail, a path) decide nothing.
  const std::string& response = result.GetResponse();
  // "retry_request=true" gives Retry and "retry_request=false" gives NotifyOnly. Without the
  // parameter, or with another value such as "yes", the action stays Resume.
  std::string retry;
  ContinuationAction action = ContinuationAction::Resume;
  if (FindQueryParameter(response, "retry_request", &retry) && retry == "true") {
    action = ContinuationAction::Retry;
  } else if (FindQueryParameter(response, "retry_request", &retry) && retry == "false") {
    action = ContinuationAction::NotifyOnly;
  }

  WorkflowResult copy = result;
  std::vector<Notifier> notifiers{request->dataNotifier};
  // Sign-in and local sign-out change the profile, so the controller's notifier hears of them too.
  // If such a request would resume but its response asks for "signout", the ready-made sign-out
  // result replaces the page's, and the test for an extra part below then reads that replacement.
  if (request->api == RequestDataAPI::SignIn || request->api == RequestDataAPI::LocalSignout) {
    notifiers.push_back(dataNotifier);
    if (action == ContinuationAction::Resume &&
        FindQueryParameter(response, "signout", nullptr)) {
      copy = *kMockedSignoutWithoutConfirmation;
    }
  }

  if (!copy.GetExtra().empty() && TolvLibFactory::GetInstance()->IsSyncAuthEnabled()) {
    WorkflowResult auth = copy;
    // The job processes a second copy whose response is the extra part; the continuation keeps the
    // first copy with the response untouched.
    auth.SetResponse(copy.GetExtra());
    auto continuation = std::make_shared<RequestContinuation>(action, request, copy, this,
                                                              std::move(notifiers));
    // Its own thread: it takes controllerMutex, so it runs after this call has returned.
    RunDetachedNamedThread(
        [this, auth, continuation]() {
          // Outside the inner block on purpose: the replaced run is released after jobLock, for
          // the same reason as above.
          std::future<void> replacedRun;
          {
            std::lock_guard<std::mutex> jobLock(controllerMutex);
            if (runState.load() == kShuttingDown) return;
            // Its token fetch holds controllerMutex; the destructor cancels that fetch before
            // it takes the mutex, and no run starts after it.
            const auto status = ProcessAuthorizationResultSync(auth);
            LibraryLog(kTag, kLogInfo, "", "%s: Saving Auth synchronously %d",
                       "ContinueRequestAfterWorkflow", status.status.value());
            // Asked again because shutdown may have begun during the token fetch, and no run may
            // start after that.
            if (runState.load() == kShuttingDown) return;
            replacedRun = continuation->RunLocked();
          }
        },
        "");
    return;
  }
  RequestContinuation continuation(action, request, copy, this, std::move(notifiers));
  replaced = continuation.RunLocked();
  lock.unlock();
  // The replaced run is released here, with controllerMutex free.
}

}  // namespace tolvcontroller
}  // namespace zorvo
