#pragma once

// The user profile's own two requests, apart from the sign-in wrapper: the signed-in user's
// organizations from the identity service, and the network check against the download
// network's health-check address with its analytics event. The profile's data lives in the
// UserProfile given; this object only reads and updates it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "UserProfile.h"

namespace Json {
class Value;
}

class UserProfileRequests {
 public:
  // Sent in the query in every environment.
  static constexpr char kOrganizationsClientId[] = "VelmoraInstaller_v1_0";
  static constexpr char kOrganizationsPath[] = "/kavix/organizations/v2";
  static constexpr char kHealthCheckPath[] = "/ZorvoESD/VLD/healthcheck";

  explicit UserProfileRequests(UserProfile& profile);

  // What the sign-in library reported (the wrapper's getNetworkState); unset counts as online.
  std::function<int32_t()> wrapperNetworkState;
  int32_t organizationsTimeoutSeconds = 80;
  int32_t healthCheckTimeoutSeconds = 10;

  // Once per process after a request that got an answer; the access token goes in the
  // Authorization header only. A failed request changes nothing, so the next profile read
  // tries again. False only when a close of the window cut the request.
  bool fetchOrganizations();
  // Fills orgRefIdents; false when the body is not JSON.
  bool parseKAVIXOrganizationsAPIResponse(const std::string& body);
  // Collects the non-empty string idents at ".orgRef.ident" of a top-level object or of the
  // objects of top-level arrays. Always true.
  static bool collectOrgRefIdents(const Json::Value& value, const std::string& path,
                                  std::string& text, std::vector<std::string>& list);

  // 1 online, 2 proxy authentication required, 3 offline. With check, asks the health-check
  // address and reports the outcome to analytics.
  int32_t getNetworkState(bool check);
  // 1 when the address answered, 2 when a proxy wants (other) credentials, 0 when the
  // workflow's requests were cancelled, else 3 with the status and the answer's body in the
  // outputs.
  static int32_t serverCallForNetworkCheck(const std::string& address, const std::string& method,
                                           std::string& errorCode, std::string& errorDescription,
                                           int32_t timeoutSeconds = 10);
  void sendNetworkCheckEvent(const std::string& errorCode, const std::string& errorDescription);

  // The `services` setting "healthCheck" when it passes the service address rule, else the
  // built-in host; followed by the health-check path.
  static std::string healthCheckAddress();

 private:
  UserProfile& profile_;
};
