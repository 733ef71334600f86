#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "signin/base/APIStatusResult.h"
#include "signin/base/TolvAppLibConfig.h"
#include "signin/base/WorkflowResult.h"

namespace zorvo {
namespace tolv {

namespace internal {
class IInMemoryStorage;
}  // namespace internal
using IInMemoryStorage = internal::IInMemoryStorage;

// The sign-in library's one public entry: configured once, then forwards to the library.
class TolvAppLib {
 public:
  // Replaces the instance by an unconfigured one and resets the library; true when a
  // configured library was torn down.
  static bool Init();
  // Shared so that a caller keeps its instance alive across a concurrent Init.
  static std::shared_ptr<TolvAppLib> GetInstance();

  APIStatusResult<internal::SetConfigResultInternal> SetConfig(const TolvAppLibConfig& config);
  std::error_code SetAppRuntimeConfig(const TolvAppRuntimeConfig& config);

  APIStatusResult<GetKavixAccessTokenApiResult> KavixAccessToken(bool forceRefresh, bool throttle);
  std::pair<std::error_code, std::string> KavixCachedAccessToken();
  APIStatusResult<GetKavixContinueTokenApiResult> KavixContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool throttle);
  APIStatusResult<GetPrincipalApiResult> GetPrincipal();
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result);
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password,
                                      bool persist);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
  bool HandleTokenInvalidation();

  static IInMemoryStorage& GetInMemoryStorage();
  static void OnLocalSignout() {}

 private:
  TolvAppLib() = default;

  const char* tag_ = "TolvAppLib";
  std::atomic<bool> configured_{false};
  // Held for the whole of SetConfig: the first caller configures, the others get 3.
  std::mutex configMutex_;
};

}  // namespace tolv
}  // namespace zorvo
