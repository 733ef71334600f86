#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "signin/base/APIStatusResult.h"
#include "signin/base/WorkflowResult.h"

namespace zorvo {
namespace tolv {
namespace internal {

// "SecureStorageStatus:" and the number.
std::string SecureStorageStatusToString(int status);

// The logic behind the facade's operations. Each operation builds its components through the
// factory and drops them before it returns; an exception from a component ends the operation
// with 502 (501 for ProcessAuthorizationResult) instead of reaching the caller's thread.
class TolvCommonLib {
 public:
  static TolvCommonLib& GetInstance();

  // Empty clientId, clientSecret or scope fall back to the configured ones. The record is
  // always present; its text is kept only for 0, 317 and 324.
  APIStatusResult<GetKavixAccessTokenApiResult> KavixAccessTokenInternal(
      const std::string& clientId, const std::string& clientSecret, const std::string& scope,
      bool forceRefresh, bool throttle);
  // The bare access token from the cache only; no request is sent.
  std::pair<std::error_code, std::string> KavixCachedAccessToken();
  // The record is present only for 0 and 324.
  APIStatusResult<GetKavixContinueTokenApiResult> KavixContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool throttle);
  APIStatusResult<GetPrincipalApiResult> GetPrincipal();
  // Stores the device token of an address on the configured redirect URL's origin.
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result);
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password,
                                      bool persist);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();

  // Ends the stored sign-in: the principal, the OS user GUID item, the identity connector's
  // cached tokens, the in-memory principal and the ingest user id go.
  // Always true; the steps' own failures do not change it.
  static bool HandleTokenInvalidation();

  // A connector status as a library status code; values outside 0 to 41 give 503.
  static int32_t MapKavixStatus(int32_t status);
  // A web workflow manager status as a library status code; values outside 0 to 29 give 503.
  static int32_t MapWorkflowStatus(int32_t status);
  // A principal-manager status, read or saved. A read's 0 is the caller's to judge (0 here).
  static int32_t MapPrincipalReadStatus(int32_t status);
  static int32_t MapPrincipalSaveStatus(int32_t status);
  // A secure-storage status of the proxy credentials, saved or read.
  static int32_t MapStorageSaveStatus(int32_t status);
  static int32_t MapStorageReadStatus(int32_t status);

  // Info for the library's success code, Error (under the decimal status) for anything else;
  // names the operation and the status only.
  static void LogApiStatus(const std::string& tag, const std::string& operation,
                           const std::error_code& status);

 private:
  TolvCommonLib() = default;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
