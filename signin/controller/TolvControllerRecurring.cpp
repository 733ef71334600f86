#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "AuthCheckTrigger.h"
#include "TolvController.h"
#include "TolvSSOHandler.h"
#include "signin/base/LibraryComponents.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/ThreadWrapper.h"
#include "signin/base/TolvStatusCode.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::kLogInfo;
using tolv::internal::kLogWarn;
using tolv::internal::LibraryLog;

namespace {

const char kTag[] = "TolvController";
const char kAdhocTag[] = "InternalAdhocRequest";
const char kCheckThreadName[] = "RecurringProfileAndAuthStateCheck";

// Principal reads that say for certain that nothing is stored: "Data Not Found : Principal" and
// "Storage Data Not Found". Any other failure says nothing about the user.
bool DefinitelyAbsent(const std::error_code& status) {
  return status == tolv::make_error_code(static_cast<tolv::TolvStatusCode>(218)) ||
         status == tolv::make_error_code(static_cast<tolv::TolvStatusCode>(242));
}

}  // namespace

void TolvController::StartRecurringAuthAndProfileChecks() {
  if (recurringCheckThread.valid()) {
    LibraryLog(kTag, kLogInfo, "", "%s: invoked already", "StartRecurringAuthAndProfileChecks");
    return;
  }
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", "StartRecurringAuthAndProfileChecks");
  {
    std::lock_guard<std::mutex> lock(deadlineMutex);
    authCheckIntervalMs = static_cast<uint64_t>(recurringCheckPeriod.count());
    const auto periodic =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(authCheckIntervalMs);
    // A trigger posted before the start (by a queued request, say) keeps its own deadline.
    if (pendingTrigger <= 0 || authCheckDeadline > periodic) authCheckDeadline = periodic;
  }
  recurringCheckThread = tolv::internal::threading::ThreadWrapper::RunAsync<void>(
      [this] { RunRecurringCheck(); }, kCheckThreadName);
  if (ssoHandler) ssoHandler->StartWatching();
}

void TolvController::RunRecurringCheck() {
  std::unique_lock<std::mutex> lock(deadlineMutex);
  // The destructor sets run state 3 before it moves the deadline and wakes this thread, so a
  // wake-up at shutdown ends the loop without acting on a pending trigger.
  while (runState.load() != kShuttingDown) {
    const auto now = std::chrono::steady_clock::now();
    if (now < authCheckDeadline) {
      recurringCheckCondition.wait_until(lock, authCheckDeadline);
      continue;
    }
    authCheckDeadline = now + std::chrono::milliseconds(authCheckIntervalMs);
    bool settled = true;
    if (pendingTrigger > 0) settled = HandleTriggeredStateChange();
    if (settled) pendingTrigger = None;
  }
}

bool TolvController::HandleTriggeredStateChange() {
  const uint32_t state = authState.load();
  LibraryLog(kTag, kLogInfo, "", "%s: state trigger: %d, auth state: %d",
             "HandleTriggeredStateChange", static_cast<int>(pendingTrigger),
             static_cast<int>(state));
  switch (pendingTrigger) {
    case DeviceTokenInvalidated:
      if (state == SignedOut) break;
      authState.store(SignedOut);
      // Removes the stored principal; its answer changes nothing here.
      appLib->HandleTokenInvalidation();
      if (state == SignedIn) TriggerLocalSignout();
      break;
    case SSOSignOut:
      authState.store(SignedOut);
      if (state != SignedOut) TriggerLocalSignout();
      break;
    case SSOSignIn: {
      if (state != SignedIn) {
        authState.store(SignInPending);
        break;
      }
      // Another application signed in: this session keeps its user only when the stored
      // principal is still the one it signed in with.
      const auto stored = appLib->GetPrincipal();
      std::string storedToken;
      if (stored.IsSuccess()) {
        if (stored.result) storedToken = stored.result->deviceToken;
      } else if (!DefinitelyAbsent(stored.status)) {
        // A refused or failed read is no sign of another user: keep the session as it is.
        LibraryLog(kTag, kLogWarn, "",
                   "%s: stored principal unreadable (status %d), checking again later",
                   "HandleTriggeredStateChange", stored.status.value());
        return false;
      }
      const std::string sessionToken = appLib->GetInMemoryStorage().GetPrincipal();
      if (storedToken != sessionToken) {
        authState.store(SignedOut);
        TriggerLocalSignout();
        authState.store(SignInPending);
      }
      break;
    }
    default:
      break;
  }
  return true;
}

void TolvController::TriggerLocalSignout() {
  LibraryLog(kAdhocTag, kLogInfo, "", "%s: invoked", "TriggerLocalSignout");
  // The session counts as signed out from here on, even when the request below is refused.
  appLib->GetInMemoryStorage().SetPrincipal("");
  ExecuteRequest<APIStatusResult<GetTolvProfileResult>>(
      RequestDataAPI::LocalSignout, nullptr, nullptr,
      [this](unsigned long requestId) { RunLocalSignout(requestId); });
}

void TolvController::RunLocalSignout(unsigned long requestId) {
  // Held throughout, so readers of the profile see it wholly before or after the clean-up.
  std::lock_guard<std::mutex> lock(profileMutex);
  ClearInMemoryUserProfile();
  appLib->GetInMemoryStorage().Flush();
  appLib->OnLocalSignout();
  auto result = std::make_shared<APIStatusResult<GetTolvProfileResult>>(
      tolv::make_error_code(tolv::TolvStatusCode::Success), currentProfileStatus.result);
  std::shared_ptr<Request> request =
      mapHandler->AddResult<APIStatusResult<GetTolvProfileResult>>(requestId, result);
  // The request has no notifier of its own: the owner's data notifier hears of it.
  NotifyProfileData(request);
}

void TolvController::ClearInMemoryUserProfile() {
  // New records replace the old ones, so whoever holds the old ones keeps seeing them unchanged.
  const std::shared_ptr<GetTolvProfileResult> old = currentProfileStatus.result;
  tolv::TolvProfileData data = old ? old->GetProfileData() : tolv::TolvProfileData();
  data.SetUserProfileDocument("{}");
  currentProfileStatus.result = std::make_shared<GetTolvProfileResult>(
      old ? old->GetLeadText() : std::string(), data,
      old ? old->GetStatus() : currentProfileStatus.status);

  const std::shared_ptr<ZMTProfileData> record = currentProfile.data;
  if (!record || !record->userProfile) return;
  auto emptied = std::make_shared<ZMTUserProfile>(*record->userProfile);
  emptied->Clear();
  auto replaced = std::make_shared<ZMTProfileData>(*record);
  replaced->userProfile = emptied;
  currentProfile.data = replaced;
}

}  // namespace tolvcontroller
}  // namespace zorvo
