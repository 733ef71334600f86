/*
 * Supplies the host and path strings for the library's services. The constructor fills one host
 * map per service with entries for environments 1, 2 and 5, taking either the built-in hosts or
 * the override from the platform settings. The host getters then pick the entry for the stored
 * environment through Lookup, while the path getters return constants that do not depend on it.
 * Settings are read only during construction, so an existing object keeps its hosts when they
 * change later.
 */
#include "signin/base/ZorvoEndpointConfig.h"

#include "platform/Settings.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// The real hosts belong to the deployment; these never resolve. A `services` entry replaces a
// service's host in every environment.
void Fill(std::map<int32_t, std::string>& hosts, const char* serviceKey, const char* dev,
          const char* stage, const char* prod) {
  const auto& services = platform::GetSettings().services;
  const auto found = services.find(serviceKey);
  if (found != services.end()) {
    // One override serves all three keys, so with it set environments 1 and 5 reach the same host.
    // Environment 3, say, still has no entry.
    hosts = {{1, found->second}, {2, found->second}, {5, found->second}};
    return;
  }
  hosts = {{1, dev}, {2, stage}, {5, prod}};
}

}  // namespace

// Without an argument the object uses environment 5, which takes the prod hosts.
ZorvoEndpointConfig::ZorvoEndpointConfig() : ZorvoEndpointConfig(5) {}

ZorvoEndpointConfig::ZorvoEndpointConfig(int32_t environment) : environment_(environment) {
  Fill(workflowHosts_, "workflowHost", "https://workflow-dev.velmora-services.invalid",
       "https://workflow-stage.velmora-services.invalid",
       "https://workflow.velmora-services.invalid");
  Fill(logUploadHosts_, "logUploadHost", "https://logs-dev.velmora-services.invalid",
       "https://logs-stage.velmora-services.invalid", "https://logs.velmora-services.invalid");
  // The identity and ingest services have no separate dev host: environment 1 shares the stage
  // one.
  Fill(kavixHosts_, "identity", "https://identity-stage.velmora-services.invalid",
       "https://identity-stage.velmora-services.invalid",
       "https://identity.velmora-services.invalid");
  Fill(ingestAddresses_, "ingestAddress", "https://ingest-stage.velmora-services.invalid/ingest",
       "https://ingest-stage.velmora-services.invalid/ingest",
       "https://ingest.velmora-services.invalid/ingest");
}

std::string ZorvoEndpointConfig::Lookup(const std::map<int32_t, std::string>& hosts,
                                        int32_t environment) {
  // An unknown environment and an exception while copying the string both give an empty result.
  // Joined to a path, that leaves a bare path such as "/kavix/token/v1", so callers should check
  // for an empty host first.
  try {
    const auto found = hosts.find(environment);
    return found == hosts.end() ? std::string() : found->second;
  } catch (...) {
    return std::string();
  }
}

std::string ZorvoEndpointConfig::GetWorkflowServiceHost() const {
  return Lookup(workflowHosts_, environment_);
}
std::string ZorvoEndpointConfig::GetLogUploadHost() const {
  return Lookup(logUploadHosts_, environment_);
}
std::string ZorvoEndpointConfig::GetLogUploadPath() const { return "/durel/v1"; }
std::string ZorvoEndpointConfig::GetPostAuthWorkflowPath() const {
  return "/v1/workflow/post_auth";
}
std::string ZorvoEndpointConfig::GetManageAccountWorkflowPath() const {
  return "/v1/workflow/manage_account";
}
std::string ZorvoEndpointConfig::GetAlternateUserWorkflowPath() const {
  return "/v1/workflow/auth/alternate_user";
}
std::string ZorvoEndpointConfig::GetErrorNotificationWorkflowPath() const {
  return "/v1/workflow/error_notification";
}
// Here the version comes last, unlike the "/v1/workflow/..." paths, so the workflow paths cannot
// be built from one common prefix.
std::string ZorvoEndpointConfig::GetAdhocWorkflowPath() const { return "/workflow/adhoc/v1"; }
std::string ZorvoEndpointConfig::GetKavixHost() const { return Lookup(kavixHosts_, environment_); }
std::string ZorvoEndpointConfig::GetKavixTokenPath() const { return "/kavix/token/v1"; }
std::string ZorvoEndpointConfig::GetKavixProfilePath() const { return "/kavix/profile/v1"; }
std::string ZorvoEndpointConfig::GetKavixInvalidateTokenPath() const {
  return "/kavix/invalidate_token/v1";
}
std::string ZorvoEndpointConfig::GetKavixJumpTokenPath() const { return "/kavix/jumptoken/v1"; }
std::string ZorvoEndpointConfig::GetKavixAuthorizePath() const { return "/kavix/authorize/v1"; }
std::string ZorvoEndpointConfig::GetKavixLogoutPath() const { return "/kavix/logout/v1"; }
// The built-in values already include the "/ingest" path, and there is no separate path getter for
// this service.
std::string ZorvoEndpointConfig::GetIngestHost() const {
  return Lookup(ingestAddresses_, environment_);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
