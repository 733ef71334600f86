#include <cctype>
#include <utility>

#include "TolvController.h"
#include "TolvSSOHandler.h"
#include "signin/base/Digests.h"
#include "signin/base/LibraryComponents.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvStatusCode.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::kLogError;
using tolv::internal::kLogInfo;
using tolv::internal::LibraryLog;

namespace {

const char kTag[] = "TolvController";
const char kFallbackLocale[] = "en_US";
// The profile's statuses when the library could not be configured: "Profile Denied", and the
// result's own status, which has no message of its own.
constexpr auto kProfileDenied = static_cast<tolv::TolvStatusCode>(404);
constexpr auto kNotConfiguredProfileStatus = static_cast<tolv::TolvStatusCode>(13);

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

APIStatusResult<GetTolvProfileResult> TolvController::InitializeProfileUpdates(
    Notifier dataNotifierIn, Notifier workflowNotifierIn, unsigned int /*timeoutMs*/) {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked and running in %s mode",
             "InitializeProfileUpdates", workflowNotifierIn ? "headed" : "headless");
  dataNotifier = std::move(dataNotifierIn);
  workflowNotifier = std::move(workflowNotifierIn);

  const std::error_code notConfigured = tolv::make_error_code(kNotConfiguredProfileStatus);
  if (configFailed) {
    APIStatusResult<GetTolvProfileResult> denied;
    {
      std::lock_guard<std::mutex> lock(profileMutex);
      currentProfileStatus = APIStatusResult<GetTolvProfileResult>(
          tolv::make_error_code(kProfileDenied),
          std::make_shared<GetTolvProfileResult>(notConfigured));
      denied = currentProfileStatus;
    }
    tolv::internal::ReportProfileEvent(2, denied, 2);
    return APIStatusResult<GetTolvProfileResult>(
        tolv::make_error_code(tolv::TolvStatusCode::WorkflowRequired),
        std::make_shared<GetTolvProfileResult>(notConfigured));
  }

  StartLogPosting();

  std::lock_guard<std::mutex> lock(profileMutex);
  const GetTolvProfileResult& current = *currentProfileStatus.result;
  APIStatusResult<GetTolvProfileResult> result(
      currentProfileStatus.status,
      std::make_shared<GetTolvProfileResult>(std::string(), current.GetProfileData(),
                                             current.GetStatus()));
  LibraryLog(kTag, kLogInfo, "", "%s: Initial internal status = %d", "InitializeProfileUpdates",
             result.status.value());
  LogCurrentUser("CachedNotValidated");
  return result;
}

void TolvController::InitializeWorkflows(const tolv::TolvAppRuntimeConfig& runtimeConfig,
                                         bool startRecurringChecks) {
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", "InitializeWorkflows");
  // Registered while the run state is still 1, so it runs with the other queued requests.
  QueueInitialStateReport();
  std::vector<std::future<void>> replaced;
  // Made before controllerMutex is taken: replacing a handler that still watches waits for its
  // watcher thread, whose delivery may itself be waiting for controllerMutex.
  ssoHandler = tolv::internal::TolvSSOHandler::Create(
      [this](AuthCheckTrigger trigger) { HandleSSOEvent(trigger); });
  {
    std::lock_guard<std::mutex> lock(controllerMutex);
    runState.store(kWorkflowsInitialised);
    appNameForLocale = runtimeConfig.appNameForLocale;
    GetApplicableLocale(runtimeConfig.appLocale, applicableLocale);
    tolv::TolvAppRuntimeConfig applied;
    applied.appLocale = applicableLocale;
    applied.appNameForLocale = appNameForLocale;
    applied.appVersionForLocale = runtimeConfig.appVersionForLocale;
    appLib->SetAppRuntimeConfig(applied);
    replaced = mapHandler->RunQueuedRequests();
  }
  // Started once controllerMutex is free: the check takes deadlineMutex, which ranks before it.
  // Any run replaced above is waited for only now as well.
  if (startRecurringChecks) StartRecurringAuthAndProfileChecks();
}

void TolvController::GetApplicableLocale(const std::string& locale, std::string& applicable) {
  const bool valid = locale.size() == 5 && IsLower(locale[0]) && IsLower(locale[1]) &&
                     locale[2] == '_' && IsUpper(locale[3]) && IsUpper(locale[4]);
  if (valid) {
    applicable = locale;
    return;
  }
  LibraryLog(kTag, kLogError, "", "%s: Locale invalid %s, switching back to fallback locale",
             "GetApplicableLocale", locale.c_str());
  applicable = kFallbackLocale;
}

void TolvController::LogCurrentUser(const std::string& label) {
  std::shared_ptr<ZMTUserProfile> section =
      currentProfile.data ? currentProfile.data->userProfile : nullptr;
  const std::string guid = section ? section->GetUserId() : std::string();
  if (guid.empty()) {
    LibraryLog(kTag, kLogInfo, "", "%s: %s UserID=0", "LogCurrentUser", label.c_str());
    return;
  }
  // Only a digest of the user's id reaches the log.
  std::string digest;
  if (tolv::internal::DigestToHex(tolv::internal::Sha1, guid, digest)) {
    LibraryLog(kTag, kLogInfo, "", "%s: %s UserID=%s", "LogCurrentUser", label.c_str(),
               digest.c_str());
  }
}

}  // namespace tolvcontroller
}  // namespace zorvo
