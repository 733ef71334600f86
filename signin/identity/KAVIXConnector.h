#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryComponents.h"
#include "signin/identity/KAVIXConnectorStatus.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The sign-in library's client of the identity service: token grants, profile, continue token,
// revocation and the service's addresses. An instance serves one operation on one thread;
// tokens, profiles and throttle states live in process-wide stores that every instance shares.
class KAVIXConnector : public IdentityMgtSystemConnector {
 public:
  // settings may be null (no library configuration): such a connector clears the caches and
  // builds workflow JSON, and every other operation gives InvalidParameter.
  static std::unique_ptr<KAVIXConnector> Create(std::unique_ptr<KavixConnectorSettings> settings);
  ~KAVIXConnector() override;

  // Access tokens.
  int32_t FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                          const std::string& deviceId, std::string& responseText,
                                          bool forceRefresh) override;
  int32_t HasCachedAccessToken(const std::string& deviceToken, std::string& accessToken) override;
  int32_t FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                 std::string& responseText) override;
  int32_t FetchAccessTokenForAuthCode(const std::string& authCode,
                                      const std::string& refreshToken, std::string& responseText,
                                      std::string& newRefreshToken, uint64_t& expiresIn) override;
  int32_t FetchAccessTokenWithWorkflow(const std::string& deviceToken,
                                       const std::string& deviceId, std::string& accessToken,
                                       std::string& workflowJson) override;
  int32_t FetchAccessTokenResponseWithWorkflow(const std::string& deviceToken,
                                               const std::string& deviceId,
                                               KavixAccessTokenResponse& response,
                                               std::string& workflowJson) override;
  int32_t ParseKAVIXFetchAccessTokenResponse(const std::string& responseText,
                                             KavixAccessTokenResponse& response) override;

  // Profile, continue token, revocation and addresses.
  int32_t FetchProfile(const std::string& accessToken, std::string& profileText,
                       bool forceRefresh) override;
  int32_t FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                             const std::string& targetScope, const std::string& targetRedirectUri,
                             const std::string& targetResponseType,
                             std::string& responseText) override;
  int32_t ParseKAVIXFetchContinueTokenResponse(const std::string& responseText,
                                               std::string& continueToken) override;
  int32_t RevokeDeviceToken(const std::string& deviceToken) override;
  int32_t CreateJumpUrlWorkflowJson(const std::string& jumpUrl, const std::string& interceptUrl,
                                    std::string& workflowJson) override;
  std::string GetAuthorizeUrl(const std::string& deviceId) override;
  std::string GetLogoutUrl() override;
  // Empties the refresh tokens, access tokens, profiles and throttle states of the process.
  void ClearCaches() override;

  const KavixConnectorSettings* GetConnectorSettings() const override { return settings_.get(); }
  void SetThrottlingEnabled(bool enabled) override { throttlingEnabled_ = enabled; }

  // The three grants; each writes into a response text that starts empty.
  int32_t FetchAccessTokenFromRefreshTokenInternal(const std::string& refreshToken,
                                                   std::string& responseText);
  int32_t FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                  const std::string& deviceId,
                                                  std::string& responseText);
  int32_t FetchAccessTokenForAuthCodeInternal(const std::string& authCode,
                                              std::string& responseText);

  // 0 when a request with this key may go out, 41 when the throttle refuses it.
  int32_t ThrottleRequest(const std::string& key, int kind);
  // The access-token throttle for a refresh or device token with the configured client.
  int32_t ThrottleAccessTokenRequest(const std::string& token);

  // The address the workflow JSON intercepts when the caller names none.
  static std::string DefaultInterceptUrl();

 private:
  explicit KAVIXConnector(std::unique_ptr<KavixConnectorSettings> settings);

  using FormFields = std::vector<std::pair<std::string, std::string>>;
  // One request of the exchange procedure.
  struct Exchange {
    const char* operation;
    std::string path;
    FormFields fields;
    HttpHeaderList headers;
    uint32_t retries;
    int reportStep;
  };
  // What came back; created false when no request object could be made.
  struct Answer {
    bool created = false;
    HttpRestResponseData response;
    uint16_t code = 0xFFFF;  // 65535 when no HTTP answer arrived
    std::string debugId;
  };

  bool HasClientSettings() const;
  std::string UserAgent() const;
  static std::string Locale();
  Answer Send(const Exchange& exchange);
  // The status of a grant or continue-token answer, with the response text it hands back.
  int32_t MapAnswer(const Exchange& exchange, const Answer& answer, bool refreshGrant,
                    std::string& responseText);
  void ReportAndLog(const Exchange& exchange, int32_t status, const Answer& answer);
  void LogHttpResponse(const char* operation, int32_t requestStatus, uint16_t code,
                       const std::string& errorText, const std::string& debugId);
  void ReportKavixCall(int step, int32_t status, uint16_t code, int32_t requestStatus,
                       const std::string& path, const std::string& debugId);
  // The forced fetch behind both workflow variants; readable tells whether parsed was filled.
  int32_t FetchWithWorkflow(const std::string& deviceToken, const std::string& deviceId,
                            KavixAccessTokenResponse& parsed, bool& readable,
                            std::string& workflowJson);
  int32_t RunGrant(const char* operation, const FormFields& fields, uint32_t retries,
                   bool refreshGrant, std::string& responseText);

  std::unique_ptr<KavixConnectorSettings> settings_;
  bool throttlingEnabled_ = false;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
