/*
 * Turns the stored values of four request-body classes into JSON text. Each Serialize passes a
 * lambda to SerializeWith, which lets it fill a root object, writes that object and hands over the
 * text only once everything has succeeded. The section builders extend one another: the launch
 * variant starts from the plain app section, and the full device section starts from the short
 * one. The result body also decides by credential kind which fields carry the sign-in credential.
 */
#include "signin/identity/WorkflowRequestBodies.h"

#include <json/json.h>

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

Json::Value AppDetails(const WorkflowAppDetails& app) {
  Json::Value out(Json::objectValue);
  out["tolvAppId"] = app.appId;
  out["tolvAppVersion"] = app.appVersion;
  out["tolvLibRuntimeMode"] = app.runtimeMode;
  out["tolvLibVersion"] = app.libraryVersion;
  out["locale"] = app.locale;
  out["appNameForLocale"] = app.appNameForLocale;
  out["appVersionForLocale"] = app.appVersionForLocale;
  return out;
}

// Extends the plain app section, so a key added to AppDetails reaches the launch variant too.
Json::Value AppDetailsWithLaunch(const WorkflowAppDetails& app, const std::string& launchState,
                                 const std::string& profileScope) {
  Json::Value out = AppDetails(app);
  out["tolvAppLaunchState"] = launchState;
  out["tolvAppProfileScope"] = profileScope;
  return out;
}

Json::Value DeviceDetails(const WorkflowDeviceDetails& device, const std::string& currentDate) {
  Json::Value out(Json::objectValue);
  out["deviceId"] = device.deviceId;
  out["osUserId"] = device.consoleUserDeviceId;
  out["deviceName"] = device.machineName;
  out["osName"] = device.osName;
  out["osVersion"] = device.osVersion;
  out["currentDate"] = currentDate;
  return out;
}

// Adds the timestamp and browser version to the short section; the error body uses the short one
// and so carries neither.
Json::Value FullDeviceDetails(const WorkflowDeviceDetails& device, uint64_t timestamp,
                              const std::string& browserVersion, const std::string& currentDate) {
  Json::Value out = DeviceDetails(device, currentDate);
  // The cast names the JSON library's own 64-bit type. A uint64_t may be a different type of the
  // same width, and the choice of Json::Value constructor would then be ambiguous.
  out["currentTimestamp"] = Json::Value(static_cast<Json::UInt64>(timestamp));
  out["embeddedBrowserVersion"] = browserVersion;
  return out;
}

Json::Value AuthDetails(const std::string& clientId, const std::string& scope) {
  Json::Value out(Json::objectValue);
  out["kavixClientId"] = clientId;
  out["kavixScope"] = scope;
  return out;
}

// Uses the builder's default settings, so the text is indented over several lines, also where it
// is embedded as a string in params.
std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

// Every failure of the writer or of allocation becomes false, with out untouched.
template <typename Build>
bool SerializeWith(std::string& out, Build build) {
  try {
    Json::Value root(Json::objectValue);
    build(root);
    // The text is finished in a local first and the swap cannot throw, so no failure can leave out
    // half written.
    std::string text = Write(root);
    out.swap(text);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Kind 2 ignores the flag, while kind 1 counts as a device id only with the flag off. For example,
// kind 1 with the flag on gives "", and so does kind 3.
std::string GetDeviceIdCredential(const EmbeddedBrowserAuthResult& result) {
  const int32_t kind = result.GetCredentialKind();
  if (kind == 2 || (kind == 1 && !result.GetUseAsToken())) return result.GetCredential();
  return std::string();
}

// The mirror of GetDeviceIdCredential: for one result at most one of the two gives the credential.
// A kind outside 1 to 3 gives "" from both.
std::string GetTokenCredential(const EmbeddedBrowserAuthResult& result) {
  const int32_t kind = result.GetCredentialKind();
  if (kind == 3 || (kind == 1 && result.GetUseAsToken())) return result.GetCredential();
  return std::string();
}

bool WorkflowRequestBody::Serialize(std::string& out) const {
  return SerializeWith(out, [this](Json::Value& root) {
    root["appDetails"] = AppDetails(app_);
    root["deviceDetails"] = FullDeviceDetails(device_, timestamp_, browserVersion_, currentDate_);
  });
}

bool AuthWorkflowRequestBody::Serialize(std::string& out) const {
  return SerializeWith(out, [this](Json::Value& root) {
    root["appDetails"] = AppDetailsWithLaunch(app_, launchState_, profileScope_);
    root["deviceDetails"] = FullDeviceDetails(device_, timestamp_, browserVersion_, currentDate_);
    root["authDetails"] = AuthDetails(clientId_, scope_);
  });
}

bool ErrorNotificationRequestBody::Serialize(std::string& out) const {
  return SerializeWith(out, [this](Json::Value& root) {
    root["appDetails"] = AppDetails(app_);
    root["deviceDetails"] = DeviceDetails(device_, currentDate_);
    Json::Value error(Json::objectValue);
    error["errorCode"] = errorCode_;
    error["errorMessage"] = errorMessage_;
    root["errorDetails"] = error;
  });
}

bool WorkflowResultRequestBody::Serialize(std::string& out) const {
  return SerializeWith(out, [this](Json::Value& root) {
    Json::Value workflow(Json::objectValue);
    workflow["id"] = result_.GetId();
    workflow["version"] = result_.GetVersion();
    workflow["type"] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
    workflow["instanceId"] = "somejunk";
    workflow["response"] = "somejunk";
    root["workflowResult"] = workflow;
    root["appDetails"] = AppDetailsWithLaunch(app_, launchState_, profileScope_);

    Json::Value device = FullDeviceDetails(device_, timestamp_, browserVersion_, currentDate_);
    const std::string accessToken =
        result_.GetCredentialKind() == 3 ? result_.GetCredential() : std::string();
    device["accessToken"] = accessToken;
    Json::Value params(Json::objectValue);
    for (const auto& entry : result_.GetParams()) params[entry.first] = entry.second;
    // Set after the loop, so an entry named accessToken among the result's own params is
    // overwritten by this value.
    params["accessToken"] = accessToken;
    // params is sent as a string that holds JSON text, not as a nested object, so its quotes
    // appear escaped in the outer body.
    device["params"] = Write(params);
    root["deviceDetails"] = device;

    Json::Value auth = AuthDetails(clientId_, scope_);
    const std::string credentialDevice = GetDeviceIdCredential(result_);
    // The identity device id fills in when the credential is not a device id, as with kind 3, and
    // also when a device credential is itself empty.
    auth["kavixDeviceId"] = credentialDevice.empty() ? identityDeviceId_ : credentialDevice;
    root["authDetails"] = auth;
  });
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
