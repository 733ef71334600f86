#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryComponents.h"

namespace zorvo {
namespace tolv {
namespace internal {

// Results of the workflow service's posts.
struct QarnCallStatus {
  enum : int32_t {
    Success = 0,
    Unauthorised = 2,
    Rejected = 4,
    ProxyAuthenticationRequired = 5,
    NetworkFailure = 6,
    AdhocFailure = 8,
    ErrorNotificationFailure = 9,
    ManageAccountFailure = 10,
    AlternateUserFailure = 11,
    Exception = 255,
  };
};

// The four endpoints of the workflow service.
enum class QarnEndpoint { ErrorNotification, ManageAccount, AlternateUser, Adhoc };

// The sign-in library's client of the workflow service: one blocking POST per endpoint, the
// service's JSON answer handed back unparsed. Logs carry the path, the HTTP code, the request
// id and the answered workflow's id and type, never a body, a token or a full address.
class QarnWebAPIConnector : public IQarnWebAPIConnector {
 public:
  // A null or empty base address leaves the connector unconfigured: its posts fail at once.
  explicit QarnWebAPIConnector(std::unique_ptr<std::string> baseUrl);

  const std::string& GetHost() const override { return baseUrl_; }
  int32_t PostErrorNotification(const std::string& accessToken, const std::string& body,
                                std::string& answer) override;
  int32_t PostManageAccount(const std::string& accessToken, const std::string& body,
                            std::string& answer) override;
  int32_t PostAlternateUser(const std::string& clientId, const std::string& body,
                            std::string& answer) override;
  int32_t PostAdhocWorkflow(const std::string& accessToken, const std::string& body,
                            std::string& answer) override;

  // The headers of one post, in the order they are sent. first is the token, or the client id
  // for the alternate-user endpoint.
  static HttpHeaderList BuildHeaders(QarnEndpoint endpoint, const std::string& first);
  // The failure code of an endpoint, for what is neither success nor a known fault.
  static int32_t FailureCode(QarnEndpoint endpoint);
  // The result of an exchange that ran, from the HTTP layer's status and the answer code.
  static int32_t MapResult(QarnEndpoint endpoint, int32_t requestStatus, int httpCode);

  // What analytics counts as a failed call: neither 200 nor 204.
  static bool CountsAsFailure(int httpCode) { return httpCode != 200 && httpCode != 204; }

  // The one time-out of every post (60 s); tests shorten it. Values below 1 restore 60.
  static void SetTimeoutSeconds(int32_t seconds);
  static int32_t TimeoutSeconds();

 private:
  int32_t Post(QarnEndpoint endpoint, const std::string& first, const std::string& body,
               std::string& answer);

  std::string baseUrl_;
  bool configured_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
