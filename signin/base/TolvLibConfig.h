#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "signin/base/ZorvoEndpointConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The library's working configuration; immutable once built.
class TolvLibConfig {
 public:
  // When the client id, secret or scope is empty all three come from the defaults (the
  // `identityClient` platform setting). Throws std::out_of_range for an environment outside
  // 1 to 5 in that case. A non-empty endpointConfig is taken over.
  TolvLibConfig(const std::string& clientId, const std::string& clientSecret,
                const std::string& scope, const std::string& appId,
                const std::string& appVersion, const std::string& appProfileScope,
                const std::string& libraryVersion, const std::string& osName,
                const std::string& osVersion, int32_t environment,
                std::unique_ptr<ZorvoEndpointConfig>& endpointConfig, uint32_t runMode = 0);

  const std::string& GetWorkflowServiceHost() const { return workflowServiceHost_; }
  const std::string& GetKavixHost() const { return kavixHost_; }
  const std::string& GetIngestHost() const { return ingestHost_; }
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetClientSecret() const { return clientSecret_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetRedirectUrl() const { return redirectUrl_; }
  const std::string& GetAppId() const { return appId_; }
  const std::string& GetAppVersion() const { return appVersion_; }
  const std::string& GetAppProfileScope() const { return appProfileScope_; }
  const std::string& GetLibraryVersion() const { return libraryVersion_; }
  const std::string& GetOSName() const { return osName_; }
  const std::string& GetOSVersion() const { return osVersion_; }
  int32_t GetEnvironment() const { return environment_; }
  const std::string& GetUserAgent() const { return userAgent_; }
  // How the application runs the library: its configured run mode in decimal.
  const std::string& GetRuntimeMode() const { return runtimeMode_; }
  const ZorvoEndpointConfig* GetEndpointConfig() const { return endpointConfig_.get(); }

 private:
  std::string workflowServiceHost_;
  std::string kavixHost_;
  std::string clientId_;
  std::string clientSecret_;
  std::string scope_;
  std::string appId_;
  std::string appVersion_;
  std::string appProfileScope_;
  std::string libraryVersion_;
  std::string osName_;
  std::string osVersion_;
  std::string ingestHost_;
  int32_t environment_;
  std::unique_ptr<ZorvoEndpointConfig> endpointConfig_;
  std::string userAgent_;
  std::map<int32_t, std::string> defaultClientIds_;
  std::map<int32_t, std::string> defaultClientSecrets_;
  std::map<int32_t, std::string> defaultScopes_;
  std::string redirectUrl_;
  std::string runtimeMode_;
};

// Reads the environment name from "TOLV_ENVIRONMENT" (variable, only in a process without root
// ids), then the checked file of that name in /tmp, then in the maker folder. True, with
// environment written, when a source gave a non-blank value.
bool DiscoverEnvironment(int32_t& environment);
int32_t EnvironmentFromName(const std::string& upperCaseName);
int32_t MapConfiguredEnvironment(int32_t configured);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
