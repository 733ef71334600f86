#pragma once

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
}  // namespace tolv

namespace tolvcontroller {

// The controller's way to the sign-in library: each call goes to the facade instance of the
// moment and returns what it returns. Holds no state.
class TolvAppLibAccess {
 public:
  tolv::APIStatusResult<tolv::internal::SetConfigResultInternal> SetConfig(
      const tolv::TolvAppLibConfig& config);
  std::error_code SetAppRuntimeConfig(const tolv::TolvAppRuntimeConfig& config);
  tolv::internal::IInMemoryStorage& GetInMemoryStorage();
  void OnLocalSignout();
  // Goes to the HTTP layer itself: every request in flight ends, later ones end at once.
  void CancelAllRequests();
  tolv::APIStatusResult<tolv::GetPrincipalApiResult> GetPrincipal();
  tolv::APIStatusResult<tolv::ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const tolv::WorkflowResult& result);
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password,
                                      bool persist);
  tolv::APIStatusResult<tolv::GetProxyCredentialsApiResult> GetProxyCredentials();
  tolv::APIStatusResult<tolv::GetKavixAccessTokenApiResult> KavixAccessToken(bool forceRefresh,
                                                                             bool throttle);
  bool HandleTokenInvalidation();
  std::pair<std::error_code, std::string> KavixCachedAccessToken();
  tolv::APIStatusResult<tolv::GetKavixContinueTokenApiResult> KavixContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& redirectUri, const std::string& scope, const std::string& responseType,
      bool throttle);

  // Lets the HTTP layer send again and replaces the facade by a fresh one; true when the
  // library started again.
  static bool Reinitialize();
};

}  // namespace tolvcontroller
}  // namespace zorvo
