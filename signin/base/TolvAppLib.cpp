/*
 * Gives applications one shared object for configuring the library and asking it for tokens, the
 * principal and proxy credentials. SetConfig hands the settings to the library factory, installs
 * the identity hooks and marks the object as configured. The token, principal and authorization
 * calls check that mark first and answer NotConfigured without it; otherwise they pass the work to
 * TolvCommonLib. The proxy calls, token invalidation, runtime settings and in-memory storage don't
 * check it. Init swaps in a new object and resets the library.
 */
#include "signin/base/TolvAppLib.h"

#include <exception>

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/IdentityComponentBuilders.h"
#include "signin/identity/InMemoryStorage.h"
#include "signin/identity/TolvuCommands.h"

namespace zorvo {
namespace tolv {

namespace {

const char kLibraryVersion[] = "1.29.0.5";

// The mutex guards the pointer, not the object behind it. Callers get their own shared pointer and
// use the object without this lock.
struct InstanceHolder {
  std::mutex mutex;
  std::shared_ptr<TolvAppLib> instance;
};
// Outlives every static destructor; the instance itself goes at exit.
InstanceHolder& Holder() {
  // Created on first use and never deleted, so g_instanceExit can still lock the mutex while the
  // process shuts down.
  static InstanceHolder* holder = new InstanceHolder;
  return *holder;
}
struct InstanceExit {
  ~InstanceExit() {
    // Declared before the lock, so it is destroyed after the lock is released. If this was the
    // last reference, the library object's destructor runs without the mutex held.
    std::shared_ptr<TolvAppLib> instance;
    std::lock_guard<std::mutex> lock(Holder().mutex);
    instance.swap(Holder().instance);
  }
} g_instanceExit;

std::error_code Code(TolvStatusCode value) { return make_error_code(value); }

// The library's own components, unless the process installed others.
void EnsureComponentBuilders() {
  internal::TolvLibFactory::SetComponentBuildersIfUnset(
      std::make_shared<internal::IdentityComponentBuilders>());
}

}  // namespace

// Replaces the shared object even when one is in use. Callers that still hold the old pointer keep
// the old object alive, while later GetInstance calls return the new one.
bool TolvAppLib::Init() {
  EnsureComponentBuilders();
  // Declared ahead of the lock for the same reason as in InstanceExit: the old object must not be
  // destroyed under the mutex.
  std::shared_ptr<TolvAppLib> previous;
  std::lock_guard<std::mutex> lock(Holder().mutex);
  previous.swap(Holder().instance);
  Holder().instance.reset(new TolvAppLib());
  // Runs with the holder's mutex still locked, so no other thread gets the new object before the
  // reset is done. The mutex is not recursive: nothing called from here may enter Init or
  // GetInstance on this thread.
  return internal::TolvLibFactory::ResetLibrary();
}

std::shared_ptr<TolvAppLib> TolvAppLib::GetInstance() {
  EnsureComponentBuilders();
  std::lock_guard<std::mutex> lock(Holder().mutex);
  // Creates the object on first use, under the lock, so threads that arrive together share one
  // object.
  if (!Holder().instance) Holder().instance.reset(new TolvAppLib());
  return Holder().instance;
}

APIStatusResult<internal::SetConfigResultInternal> TolvAppLib::SetConfig(
    const TolvAppLibConfig& config) {
  static const char kName[] = "SetConfig";
  using internal::LibraryLog;
  // Starts as Success with an empty result object. The failure paths change only the status, so
  // the object is there in each case.
  APIStatusResult<internal::SetConfigResultInternal> result(
      Code(TolvStatusCode::Success), std::make_shared<internal::SetConfigResultInternal>());
  // Two configuring threads: the first configures, the second waits and finds it done.
  std::lock_guard<std::mutex> configuring(configMutex_);
  bool applied = false;
  // A second call changes nothing and reports AlreadyConfigured, even if its settings differ from
  // the first.
  if (configured_.load()) {
    result.status = Code(TolvStatusCode::AlreadyConfigured);
    LibraryLog(tag_, internal::kLogDebug, "", "%s", result.status.message().c_str());
  } else {
    try {
      {
        // The lock covers fetching the logger and writing the banner. The inner block releases it
        // before the LibraryLog calls that follow.
        std::lock_guard<std::mutex> logging(internal::LibraryLogMutex());
        if (std::shared_ptr<internal::Logger> logger =
                internal::TolvLibFactory::GetLogger(tag_, config.appId, config.appVersion))
          logger->Log(internal::kLogInfo, "", "", "%s",
                      "-------- Initializing session logs --------");
      }
      // 5 is the fallback. A configured 6 asks for discovery, and a failed discovery sets 5 again
      // in case the variable was written to. Other values go through MapConfiguredEnvironment.
      int32_t environment = 5;
      if (config.environment == 6) {
        LibraryLog(tag_, internal::kLogInfo, "", "%s: Discovering environment", kName);
        if (!internal::DiscoverEnvironment(environment)) environment = 5;
      } else {
        environment = internal::MapConfiguredEnvironment(static_cast<int32_t>(config.environment));
      }
      std::string osName, osVersion;
      internal::OSUtils::GetOSName(osName);
      internal::OSUtils::GetOSVersion(osVersion);
      LibraryLog(tag_, internal::kLogInfo, "", "%s: OS Name=%s, OS Version=%s", kName,
                 osName.c_str(), osVersion.c_str());
      std::unique_ptr<internal::ZorvoEndpointConfig> noEndpoints;
      std::unique_ptr<internal::TolvLibConfig> libraryConfig(new internal::TolvLibConfig(
          config.clientId, config.clientSecret, config.scope, config.appId, config.appVersion,
          config.appProfileScope, kLibraryVersion, osName, osVersion, environment, noEndpoints,
          config.runMode));
      // The factory gets its configuration before the hooks are installed, because the fetch hook
      // asks the factory for a connector.
      internal::TolvLibFactory::GetInstance()->SetConfig(std::move(libraryConfig));
      // A stored sign-in reaches the session (and the helper tool) only with an access token
      // fetched for its device token: the identity connector of this configuration gives it.
      internal::TolvuIdentityHooks hooks;
      // Captures nothing and makes a connector for each call, so it works with the factory as it
      // is at that time and holds no pointer to this object. Without a connector it returns -1;
      // otherwise the connector's own result as an integer.
      hooks.fetch = [](const std::string& deviceToken, const std::string& deviceId,
                       std::string& profile) {
        std::unique_ptr<internal::IKavixConnector> connector =
            internal::TolvLibFactory::GetInstance()->CreateKavixConnector("", "", "");
        if (!connector) return -1;
        return static_cast<int>(
            connector->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, profile, false));
      };
      hooks.invalidate = [] { internal::TolvCommonLib::HandleTokenInvalidation(); };
      internal::TolvuCommands::SetIdentityHooks(hooks);
      // Set only after the configuration and the hooks are in place. The other methods read this
      // flag without configMutex_, so a thread that sees true also finds that setup done. If a
      // step above throws, the flag stays false and SetConfig can be called again.
      configured_.store(true, std::memory_order_seq_cst);
      applied = true;
      LibraryLog(tag_, internal::kLogInfo, "", "%s: Library version=%s, Environment=%d", kName,
                 kLibraryVersion, environment);
    } catch (const std::exception& error) {
      LibraryLog(tag_, internal::kLogError, "", "Exception thrown in %s, %s", kName, error.what());
      result.status = Code(TolvStatusCode::RuntimeError);
    } catch (...) {
      LibraryLog(tag_, internal::kLogError, "", "Exception thrown in %s, %s", kName,
                 "unknown exception");
      result.status = Code(TolvStatusCode::RuntimeError);
    }
  }
  // Written for each outcome, including AlreadyConfigured and an exception; applied picks the
  // wording. The values are those of this call, which need not be the ones in force. The client
  // secret is not among them.
  LibraryLog(tag_, internal::kLogInfo, "",
             "%s - %s: ClientID=%s, AppID=%s, AppVersion=%s, TolvRunMode=%ld",
             applied ? "SetConfig succeeded" : "SetConfig not applied", kName,
             config.clientId.c_str(), config.appId.c_str(), config.appVersion.c_str(),
             static_cast<long>(config.runMode));
  return result;
}

std::error_code TolvAppLib::SetAppRuntimeConfig(const TolvAppRuntimeConfig& config) {
  // The factory receives a copy of its own, so the caller may change or destroy its config
  // afterwards. There is no check for an earlier SetConfig.
  internal::TolvLibFactory::GetInstance()->SetAppRuntimeConfig(
      std::unique_ptr<TolvAppRuntimeConfig>(new TolvAppRuntimeConfig(config)));
  internal::LibraryLog(tag_, internal::kLogInfo, "", "%s: AppLocale=%s", "SetAppRuntimeConfig",
                       config.appLocale.c_str());
  return Code(TolvStatusCode::Success);
}

APIStatusResult<GetKavixAccessTokenApiResult> TolvAppLib::KavixAccessToken(bool forceRefresh,
                                                                           bool throttle) {
  // The result starts as NotConfigured with a null object, and the methods below follow the same
  // pattern. Callers must check the status before they use the object. The status is logged on
  // both paths.
  APIStatusResult<GetKavixAccessTokenApiResult> result(Code(TolvStatusCode::NotConfigured),
                                                       nullptr);
  if (configured_.load())
    result = internal::TolvCommonLib::GetInstance().KavixAccessTokenInternal(
        "", "", "", forceRefresh, throttle);
  internal::TolvCommonLib::LogApiStatus(tag_, "KavixAccessToken", result.status);
  return result;
}

std::pair<std::error_code, std::string> TolvAppLib::KavixCachedAccessToken() {
  // Unlike KavixAccessToken, this logs no status. Before SetConfig the token is empty.
  if (!configured_.load())
    return std::make_pair(Code(TolvStatusCode::NotConfigured), std::string());
  return internal::TolvCommonLib::GetInstance().KavixCachedAccessToken();
}

APIStatusResult<GetKavixContinueTokenApiResult> TolvAppLib::KavixContinueToken(
    const std::string& accessToken, const std::string& targetClientId,
    const std::string& targetRedirectUri, const std::string& targetScope,
    const std::string& targetResponseType, bool throttle) {
  APIStatusResult<GetKavixContinueTokenApiResult> result(Code(TolvStatusCode::NotConfigured),
                                                         nullptr);
  if (configured_.load())
    result = internal::TolvCommonLib::GetInstance().KavixContinueToken(
        accessToken, targetClientId, targetRedirectUri, targetScope, targetResponseType, throttle);
  internal::TolvCommonLib::LogApiStatus(tag_, "KavixContinueToken", result.status);
  return result;
}

APIStatusResult<GetPrincipalApiResult> TolvAppLib::GetPrincipal() {
  APIStatusResult<GetPrincipalApiResult> result(Code(TolvStatusCode::NotConfigured), nullptr);
  if (configured_.load()) result = internal::TolvCommonLib::GetInstance().GetPrincipal();
  internal::TolvCommonLib::LogApiStatus(tag_, "GetPrincipal", result.status);
  return result;
}

APIStatusResult<ProcessAuthResultApiResult> TolvAppLib::ProcessAuthorizationResult(
    const WorkflowResult& workflowResult) {
  APIStatusResult<ProcessAuthResultApiResult> result(Code(TolvStatusCode::NotConfigured), nullptr);
  if (configured_.load())
    result = internal::TolvCommonLib::GetInstance().ProcessAuthorizationResult(workflowResult);
  internal::TolvCommonLib::LogApiStatus(tag_, "ProcessAuthorizationResult", result.status);
  return result;
}

std::error_code TolvAppLib::SetProxyCredentials(const std::string& user,
                                                const std::string& password, bool persist) {
  // Passed on without looking at configured_, so it can be called before SetConfig, as can
  // GetProxyCredentials.
  return internal::TolvCommonLib::GetInstance().SetProxyCredentials(user, password, persist);
}

APIStatusResult<GetProxyCredentialsApiResult> TolvAppLib::GetProxyCredentials() {
  return internal::TolvCommonLib::GetInstance().GetProxyCredentials();
}

bool TolvAppLib::HandleTokenInvalidation() {
  // The same function that SetConfig installs as the invalidate hook, so a call from the
  // application and one from the identity code take the same path.
  return internal::TolvCommonLib::HandleTokenInvalidation();
}

IInMemoryStorage& TolvAppLib::GetInMemoryStorage() {
  EnsureComponentBuilders();
  // The factory's storage may be null, and the reference returned here can't be, hence the
  // fallback below. The caller does not own the storage and must not delete it.
  if (IInMemoryStorage* storage = internal::TolvLibFactory::GetInstance()->GetInMemoryStorage())
    return *storage;
  // Builders that keep no session store: the process's own one.
  return *internal::InMemoryStorage::GetInstance();
}

}  // namespace tolv
}  // namespace zorvo
