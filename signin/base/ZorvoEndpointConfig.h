/*
 * Declares the service address interface and its one implementation here. Callers take a host and
 * a path from separate getters and join them; the host depends on the environment chosen at
 * construction, the path does not. The implementation has no setters, so after construction its
 * getters only read and the object can be shared between threads.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// Where the library's services live. Hosts end without "/", paths begin with one, so callers
// join them by plain concatenation.
class IZorvoEndpointConfig {
 public:
  // Virtual, so an implementation can be deleted through a pointer to the interface.
  virtual ~IZorvoEndpointConfig() = default;
  virtual std::string GetWorkflowServiceHost() const = 0;
  virtual std::string GetLogUploadHost() const = 0;
  virtual std::string GetLogUploadPath() const = 0;
  virtual std::string GetPostAuthWorkflowPath() const = 0;
  virtual std::string GetManageAccountWorkflowPath() const = 0;
  virtual std::string GetAlternateUserWorkflowPath() const = 0;
  virtual std::string GetErrorNotificationWorkflowPath() const = 0;
  virtual std::string GetAdhocWorkflowPath() const = 0;
  virtual std::string GetKavixHost() const = 0;
  virtual std::string GetKavixTokenPath() const = 0;
  virtual std::string GetKavixProfilePath() const = 0;
  virtual std::string GetKavixInvalidateTokenPath() const = 0;
  virtual std::string GetKavixJumpTokenPath() const = 0;
  virtual std::string GetKavixAuthorizePath() const = 0;
  virtual std::string GetKavixLogoutPath() const = 0;
  // Has no matching path getter: the built-in addresses already carry their path, so an override
  // needs the complete address too.
  virtual std::string GetIngestHost() const = 0;
};

// Built-in placeholder hosts per environment (1, 2, 5); the platform settings' `services` keys
// "identity", "workflowHost", "logUploadHost" and "ingestAddress" replace them for every
// environment. Other environments have no hosts.
class ZorvoEndpointConfig : public IZorvoEndpointConfig {
 public:
  ZorvoEndpointConfig();
  // Accepts any number without checking it. With 3, for example, construction succeeds and the
  // host getters return empty strings. It is explicit so that a plain integer does not silently
  // turn into a configuration.
  explicit ZorvoEndpointConfig(int32_t environment);

  std::string GetWorkflowServiceHost() const override;
  std::string GetLogUploadHost() const override;
  std::string GetLogUploadPath() const override;
  std::string GetPostAuthWorkflowPath() const override;
  std::string GetManageAccountWorkflowPath() const override;
  std::string GetAlternateUserWorkflowPath() const override;
  std::string GetErrorNotificationWorkflowPath() const override;
  std::string GetAdhocWorkflowPath() const override;
  std::string GetKavixHost() const override;
  std::string GetKavixTokenPath() const override;
  std::string GetKavixProfilePath() const override;
  std::string GetKavixInvalidateTokenPath() const override;
  std::string GetKavixJumpTokenPath() const override;
  std::string GetKavixAuthorizePath() const override;
  std::string GetKavixLogoutPath() const override;
  std::string GetIngestHost() const override;

 private:
  // Static, because the result depends only on the map and the key passed in; an absent key gives
  // an empty string.
  static std::string Lookup(const std::map<int32_t, std::string>& hosts, int32_t environment);

  // The four maps are keyed by environment number and hold entries for all of 1, 2 and 5,
  // whichever environment is selected.
  std::map<int32_t, std::string> workflowHosts_;
  std::map<int32_t, std::string> logUploadHosts_;
  std::map<int32_t, std::string> kavixHosts_;
  std::map<int32_t, std::string> ingestAddresses_;
  // Selects the entry at lookup time; it plays no part in filling the maps.
  int32_t environment_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
