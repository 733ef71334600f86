/*
 * Forwards the controller's calls to the process-wide sign-in library. Most methods ask for the
 * library instance again on each call and keep no pointer, so an access object built before
 * Reinitialize reaches the fresh instance afterwards. Storage and local sign-out use static entry
 * points, and cancellation goes straight to the HTTP layer. A controller in run mode 1 calls
 * Reinitialize first and SetConfig after it, so the configuration lands in the new instance.
 */
#include "TolvAppLibAccess.h"

#include "signin/base/HttpRequest.h"
#include "signin/base/TolvAppLib.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::TolvAppLib;

// Status and result are separate: the controller's constructor tests the result for null before it
// reads the ingest mode from it.
tolv::APIStatusResult<tolv::internal::SetConfigResultInternal> TolvAppLibAccess::SetConfig(
    const tolv::TolvAppLibConfig& config) {
  return TolvAppLib::GetInstance()->SetConfig(config);
}

std::error_code TolvAppLibAccess::SetAppRuntimeConfig(const tolv::TolvAppRuntimeConfig& config) {
  return TolvAppLib::GetInstance()->SetAppRuntimeConfig(config);
}

tolv::internal::IInMemoryStorage& TolvAppLibAccess::GetInMemoryStorage() {
  return TolvAppLib::GetInMemoryStorage();
}

void TolvAppLibAccess::OnLocalSignout() { TolvAppLib::OnLocalSignout(); }

// Static, so it reaches beyond this object's own requests; its effect on later requests lasts
// until Reinitialize resets the flag.
void TolvAppLibAccess::CancelAllRequests() { tolv::internal::HttpRequest::CancelAllRequests(); }

tolv::APIStatusResult<tolv::GetPrincipalApiResult> TolvAppLibAccess::GetPrincipal() {
  return TolvAppLib::GetInstance()->GetPrincipal();
}

tolv::APIStatusResult<tolv::ProcessAuthResultApiResult>
TolvAppLibAccess::ProcessAuthorizationResult(const tolv::WorkflowResult& result) {
  return TolvAppLib::GetInstance()->ProcessAuthorizationResult(result);
}

std::error_code TolvAppLibAccess::SetProxyCredentials(const std::string& user,
                                                      const std::string& password,
                                                      bool persist) {
  return TolvAppLib::GetInstance()->SetProxyCredentials(user, password, persist);
}

tolv::APIStatusResult<tolv::GetProxyCredentialsApiResult>
TolvAppLibAccess::GetProxyCredentials() {
  return TolvAppLib::GetInstance()->GetProxyCredentials();
}

// Two adjacent bools: swapped arguments would still compile.
tolv::APIStatusResult<tolv::GetKavixAccessTokenApiResult> TolvAppLibAccess::KavixAccessToken(
    bool forceRefresh, bool throttle) {
  return TolvAppLib::GetInstance()->KavixAccessToken(forceRefresh, throttle);
}

bool TolvAppLibAccess::HandleTokenInvalidation() {
  return TolvAppLib::GetInstance()->HandleTokenInvalidation();
}

std::pair<std::error_code, std::string> TolvAppLibAccess::KavixCachedAccessToken() {
  return TolvAppLib::GetInstance()->KavixCachedAccessToken();
}

tolv::APIStatusResult<tolv::GetKavixContinueTokenApiResult> TolvAppLibAccess::KavixContinueToken(
    const std::string& accessToken, const std::string& targetClientId,
    const std::string& redirectUri, const std::string& scope, const std::string& responseType,
    bool throttle) {
  return TolvAppLib::GetInstance()->KavixContinueToken(accessToken, targetClientId, redirectUri,
                                                       scope, responseType, throttle);
}

bool TolvAppLibAccess::Reinitialize() {
  // Reset before Init, so that a request made while the library starts is not ended at once by an
  // earlier CancelAllRequests.
  tolv::internal::HttpRequest::ResetShutdownFlag();
  return TolvAppLib::Init();
}

}  // namespace tolvcontroller
}  // namespace zorvo
