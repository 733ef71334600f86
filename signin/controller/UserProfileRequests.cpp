/*
 * Sends the organizations request and the network check and writes what they find into the profile
 * record that is shared with the owner of this object. Each request goes through a connector of
 * its own, which is registered with the workflow's wait group so that closing the window can
 * cancel it. An organizations response passes through the parser into a recursive search for ids;
 * a network check ends as a state in the record and an event that reports it. Cancelling is kept
 * apart from failing: a cancelled request writes no result.
 */
#include "UserProfileRequests.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "IngestWrapper.h"
#include "foundation/HTTPConnector.h"
#include "foundation/ServiceUrl.h"
#include "foundation/ServiceWaits.h"
#include "foundation/StringUtils.h"
#include "platform/JsonReader.h"
#include "platform/Settings.h"

namespace {

constexpr char kTag[] = "UserProfile";
// The real host belongs to the deployment; this one never resolves.
constexpr char kBuiltinHealthCheckHost[] = "https://esd-health.velmora-services.invalid";

void ApplyProxyCredentials(quenta::HTTPConnector& connector) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr || context->proxyUser.empty()) return;
  connector.SetProxyCredentials(context->proxyUser, context->proxyPassword);
}

// The workflow's requests, which a close of the window cancels: the calling thread's group,
// else the context's; none without either.
quenta::ServiceWaits* WorkflowWaits() {
  if (quenta::ServiceWaits* own = quenta::ServiceWaits::OfThisThread()) return own;
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr ? &context->serviceWaits : nullptr;
}

// Works on its own copy because EscapeURLString rewrites the text in place. A failed escape gives
// an empty text, not a half-escaped one.
std::string Escaped(std::string text) {
  return StringUtils::EscapeURLString(text) ? text : std::string();
}

}  // namespace

UserProfileRequests::UserProfileRequests(UserProfile& profile) : profile_(profile) {}

// True means "not cut", not "ids found": having nothing to ask, a failed request and an unreadable
// body all give true. Callers read the ids from a new snapshot afterwards.
bool UserProfileRequests::fetchOrganizations() {
  const UserProfileData data = profile_.snapshot();
  // Ids already present or an earlier success end the call here. A failed or cancelled request
  // sets neither, so a later call tries again.
  if (data.orgsFetched || !data.orgRefIdents.empty()) return true;
  // The token goes to the identity service only, and only over an address the rule accepts.
  if (data.accessToken.empty() ||
      !quenta::IsAcceptableServiceUrl(data.kavixHost, platform::GetSettings().allowLoopbackHttp)) {
    CoreLog(kTag, 40, "", "%s", "fetchOrganizations: no access token or identity address");
    return true;
  }

  quenta::HTTPRequestInfo request;
  request.urlBase = data.kavixHost;
  request.path =
      std::string(kOrganizationsPath) + "?client_id=" + Escaped(kOrganizationsClientId);
  request.method = "GET";
  request.headers["X-KAVIX-ClientId"] = kOrganizationsClientId;
  // The connector keeps this header out of its log lines; a query would not be.
  request.headers["Authorization"] = "Bearer " + data.accessToken;
  request.timeoutSeconds = organizationsTimeoutSeconds;
  quenta::HTTPConnector connector;
  ApplyProxyCredentials(connector);
  quenta::HTTPParameterMap responseHeaders;
  std::string body;
  int32_t result = quenta::kHTTPResultSuccess;
  {
    // The registration ends with this block, so the connector is in the group only while its
    // request runs and not while the body is parsed.
    quenta::ServiceWaits::Member waited(WorkflowWaits(), connector);
    result = connector.SendHTTPRequest(request, &responseHeaders, &body);
  }
  // Tested before the general failure below, which would otherwise return true and hide the close
  // from parseUserProfile.
  if (result == quenta::kHTTPResultCancelled) {
    CoreLog(kTag, 30, "", "%s", "fetchOrganizations: cancelled");
    return false;
  }
  if (result != quenta::kHTTPResultSuccess) return true;

  // Marked as fetched before the body is parsed, so a successful response that cannot be read is
  // not asked for again. Old ids are cleared at the same time and do not outlive it.
  profile_.update([](UserProfileData& d) {
    d.orgsFetched = true;
    d.orgRefIdents.clear();
    d.orgIds.clear();
  });
  parseKAVIXOrganizationsAPIResponse(body);
  return true;
}

bool UserProfileRequests::parseKAVIXOrganizationsAPIResponse(const std::string& body) {
  Json::Value root;
  if (!platform::ParseJson(body, &root)) {
    CoreLog(kTag, 30, "", "%s",
            "parseKAVIXOrganizationsAPIResponse: Not able to parse json payload");
    return false;
  }
  std::vector<std::string> idents;
  std::string scratch;
  // Ids gather in a local list and move to the record in one update, so other threads do not see a
  // half-filled list.
  collectOrgRefIdents(root, "", scratch, idents);
  profile_.update([&](UserProfileData& d) { d.orgRefIdents = std::move(idents); });
  return true;
}

// Walks the JSON and adds the ident of each orgRef it reaches to `list`, in order and with
// duplicates kept. For [{"orgRef":{"ident":"A"}}] the element starts with an empty path, "orgRef"
// makes it ".orgRef", and "ident" makes it ".orgRef.ident", where "A" is added. Objects under
// other names are not entered, so {"org":{"orgRef":{"ident":"A"}}} yields nothing.
bool UserProfileRequests::collectOrgRefIdents(const Json::Value& value, const std::string& path,
                                              std::string& text, std::vector<std::string>& list) {
  switch (value.type()) {
    case Json::nullValue:
      text.clear();
      break;
    case Json::stringValue:
      text = value.asString();
      break;
    case Json::arrayValue:
      // The path starts afresh for each element, so an object in an array is searched like a
      // top-level one.
      for (const Json::Value& element : value) {
        std::string scratch;
        collectOrgRefIdents(element, "", scratch, list);
      }
      break;
    case Json::objectValue:
      for (const std::string& name : value.getMemberNames()) {
        const std::string key = path + "." + name;
        if (key == ".orgRef") {
          std::string scratch;
          collectOrgRefIdents(value[name], key, scratch, list);
        } else if (key == ".orgRef.ident") {
          // For a string the recursive call just copies the text into `ident`.
          std::string ident;
          collectOrgRefIdents(value[name], key, ident, list);
          // A number, null or empty ident names no organization.
          if (value[name].isString() && !ident.empty()) list.push_back(ident);
        }
      }
      break;
    default:
      break;
  }
  return true;
}

int32_t UserProfileRequests::getNetworkState(bool check) {
  CoreLog(kTag, 30, "", "%s", "Inside getNetworkState");
  // A state of 0 means not known yet. Only then is the library asked, and without a hook the
  // machine is taken to be online.
  if (profile_.snapshot().networkState == 0) {
    const int32_t reported =
        wrapperNetworkState ? wrapperNetworkState() : UserProfile::kNetworkOnline;
    profile_.update([&](UserProfileData& d) {
      // Looked at again inside the update, since another thread may have stored a state after the
      // snapshot; that one is kept.
      if (d.networkState == 0) d.networkState = reported;
    });
  }
  if (check) {
    std::string errorCode;
    std::string errorDescription;
    const int32_t state = serverCallForNetworkCheck(healthCheckAddress(), "HEAD", errorCode,
                                                    errorDescription, healthCheckTimeoutSeconds);
    // A check that was cancelled found nothing out: the state known before stays.
    if (state != 0) {
      profile_.update([&](UserProfileData& d) { d.networkState = state; });
      // Has to follow the update, because the event takes its outcome from the record.
      sendNetworkCheckEvent(errorCode, errorDescription);
    }
  }
  const int32_t state = profile_.snapshot().networkState;
  CoreLog(kTag, 30, "", "NetworkState %d ", state);
  return state;
}

// Returns the state to store, or 0 when the workflow was cancelled. The error texts are filled
// only on failure, so the caller passes them in empty.
int32_t UserProfileRequests::serverCallForNetworkCheck(const std::string& address,
                                                       const std::string& method,
                                                       std::string& errorCode,
                                                       std::string& errorDescription,
                                                       int32_t timeoutSeconds) {
  quenta::HTTPRequestInfo request;
  request.urlBase = address;
  request.method = method;
  request.headers["User-Agent"] = quenta::HTTPConnector::BuildUserAgentString("VelmoraInstaller");
  request.timeoutSeconds = timeoutSeconds;
  quenta::HTTPConnector connector;
  ApplyProxyCredentials(connector);
  quenta::HTTPParameterMap responseHeaders;
  std::string body;
  quenta::ServiceWaits* waits = WorkflowWaits();
  quenta::ServiceWaits::Member waited(waits, connector);
  const int32_t status = connector.SendHTTPRequest(request, &responseHeaders, &body);
  if (status == quenta::kHTTPResultSuccess) return UserProfile::kNetworkOnline;
  // A cancelled result counts as such only if the workflow's group was cancelled as well;
  // otherwise it is handled below as a failure and ends as offline.
  if (status == quenta::kHTTPResultCancelled && waits != nullptr && waits->cancelled()) {
    CoreLog(kTag, 30, "", "%s", "serverCallForNetworkCheck cancelled");
    return 0;
  }
  CoreLog(kTag, 50, "", "serverCallForNetworkCheck request type Failed with errorCode %d", status);
  errorCode = std::to_string(status);
  errorDescription = body;
  // A proxy that still wants credentials, or refused them, is not the machine being offline.
  if (status == quenta::kHTTPResultProxyAuthRequired ||
      status == quenta::kHTTPResultProxyAuthFailed)
    return UserProfile::kNetworkProxyAuthRequired;
  return UserProfile::kNetworkOffline;
}

void UserProfileRequests::sendNetworkCheckEvent(const std::string& errorCode,
                                                const std::string& errorDescription) {
  const int32_t state = profile_.snapshot().networkState;
  // The event goes out for a good check too, and the type tells the outcomes apart. A proxy that
  // wants credentials counts as an error here, although it is not stored as offline.
  std::map<std::string, std::string> params = {
      {"event.workflow", "Debug"},
      {"vli.event_code", "VLI_NETWORK_CHECK"},
      {"vli.event_type",
       state == UserProfile::kNetworkOnline ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR"},
  };
  // Empty texts are left out, so a successful check sends no error members.
  if (!errorCode.empty()) params["event.error_code"] = errorCode;
  if (!errorDescription.empty()) params["event.error_desc"] = errorDescription;
  IngestWrapper::getInstance()->sendEvent("", "Network Error", "debug", "log", "error", params);
}

std::string UserProfileRequests::healthCheckAddress() {
  bool refused = false;
  const std::string host =
      quenta::ConfiguredServiceHost("healthCheck", kBuiltinHealthCheckHost, &refused);
  // A refused setting does not stop the check, which goes on with the built-in host.
  if (refused)
    CoreLog(kTag, 40, "", "%s", "The healthCheck service address is refused; the built-in one stays");
  return host + kHealthCheckPath;
}
