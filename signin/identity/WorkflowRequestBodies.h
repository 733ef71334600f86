/*
 * Holds the inputs for the JSON bodies of an embedded-browser sign-in workflow. Each of the four
 * body classes takes its values in the constructor and offers one const Serialize, which can be
 * called repeatedly. The bodies copy their app, device and text values, while the sign-in result
 * alone is kept by reference. Two free functions sort that result's credential into a device id or
 * a token by its kind and flag.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// The outcome of an embedded-browser sign-in that is handed back to the workflow service.
// Credential kinds: 1 a device id or a token (by the flag), 2 a device id, 3 a token.
class EmbeddedBrowserAuthResult {
 public:
  // Copies each argument, so the caller's strings and map may go afterwards. The kind is not
  // checked: a value outside 1 to 3 is stored as it is, and both credential functions then give
  // "".
  EmbeddedBrowserAuthResult(const std::string& id, const std::string& version,
                            int32_t credentialKind, const std::string& credential, bool useAsToken,
                            const std::map<std::string, std::string>& params)
      : id_(id),
        version_(version),
        credentialKind_(credentialKind),
        credential_(credential),
        useAsToken_(useAsToken),
        params_(params) {}

  // The getters that return references point into this object, so what they give is valid only
  // while it lives.
  const std::string& GetId() const { return id_; }
  const std::string& GetVersion() const { return version_; }
  int32_t GetCredentialKind() const { return credentialKind_; }
  const std::string& GetCredential() const { return credential_; }
  // Matters to the two credential functions only for kind 1; kinds 2 and 3 are decided without it.
  bool GetUseAsToken() const { return useAsToken_; }
  const std::map<std::string, std::string>& GetParams() const { return params_; }

 private:
  std::string id_;
  std::string version_;
  int32_t credentialKind_;
  std::string credential_;
  bool useAsToken_;
  std::map<std::string, std::string> params_;
};

// The credential when it names a device, else "".
std::string GetDeviceIdCredential(const EmbeddedBrowserAuthResult& result);
// The credential when it is a bearer token, else "".
std::string GetTokenCredential(const EmbeddedBrowserAuthResult& result);

// The values every body shares.
struct WorkflowAppDetails {
  // These strings go into the appDetails section of each body as they are, and an empty one is
  // still written as an empty value.
  std::string appId;
  std::string appVersion;
  std::string libraryVersion;
  std::string runtimeMode;
  std::string locale;
  std::string appNameForLocale;
  std::string appVersionForLocale;
};
// Written into deviceDetails together with the body's own date. Two fields appear there under
// other keys: consoleUserDeviceId as osUserId and machineName as deviceName.
struct WorkflowDeviceDetails {
  std::string deviceId;
  std::string consoleUserDeviceId;
  std::string machineName;
  std::string osName;
  std::string osVersion;
};

// Each Serialize gives true with the JSON text in out, or false with out untouched.
class WorkflowRequestBody {
 public:
  WorkflowRequestBody(const WorkflowAppDetails& app, const WorkflowDeviceDetails& device,
                      uint64_t timestamp, const std::string& browserVersion,
                      const std::string& currentDate)
      : app_(app),
        device_(device),
        timestamp_(timestamp),
        browserVersion_(browserVersion),
        currentDate_(currentDate) {}
  bool Serialize(std::string& out) const;

 private:
  WorkflowAppDetails app_;
  WorkflowDeviceDetails device_;
  // Written as a JSON number. It is independent of currentDate_: both come from the caller and
  // nothing derives one from the other or compares them.
  uint64_t timestamp_;
  std::string browserVersion_;
  // Copied into the body as text, with no check of its format.
  std::string currentDate_;
};

// Carries what the plain body does, plus the launch state and profile scope inside appDetails and
// a separate authDetails section with the client id and scope.
class AuthWorkflowRequestBody {
 public:
  AuthWorkflowRequestBody(const WorkflowAppDetails& app, const WorkflowDeviceDetails& device,
                          const std::string& launchState, const std::string& profileScope,
                          const std::string& clientId, const std::string& scope, uint64_t timestamp,
                          const std::string& browserVersion, const std::string& currentDate)
      : app_(app),
        device_(device),
        launchState_(launchState),
        profileScope_(profileScope),
        clientId_(clientId),
        scope_(scope),
        timestamp_(timestamp),
        browserVersion_(browserVersion),
        currentDate_(currentDate) {}
  bool Serialize(std::string& out) const;

 private:
  WorkflowAppDetails app_;
  WorkflowDeviceDetails device_;
  std::string launchState_;
  std::string profileScope_;
  std::string clientId_;
  std::string scope_;
  uint64_t timestamp_;
  std::string browserVersion_;
  std::string currentDate_;
};

// Takes no timestamp or browser version, because its deviceDetails is the short section with only
// the date added.
class ErrorNotificationRequestBody {
 public:
  ErrorNotificationRequestBody(const WorkflowAppDetails& app, const WorkflowDeviceDetails& device,
                               const std::string& errorCode, const std::string& errorMessage,
                               const std::string& currentDate)
      : app_(app),
        device_(device),
        errorCode_(errorCode),
        errorMessage_(errorMessage),
        currentDate_(currentDate) {}
  bool Serialize(std::string& out) const;

 private:
  WorkflowAppDetails app_;
  WorkflowDeviceDetails device_;
  // Kept as text, so a numeric code such as 42 arrives in the JSON as "42" in quotes.
  std::string errorCode_;
  std::string errorMessage_;
  std::string currentDate_;
};

// Has the three sections of the auth body plus workflowResult. The sign-in result also feeds the
// other sections: its params go into deviceDetails, and its credential may supply the device id in
// authDetails.
class WorkflowResultRequestBody {
 public:
  // result is referenced and must outlive the body.
  WorkflowResultRequestBody(const EmbeddedBrowserAuthResult& result, const WorkflowAppDetails& app,
                            const WorkflowDeviceDetails& device, const std::string& launchState,
                            const std::string& profileScope, const std::string& identityDeviceId,
                            const std::string& clientId, const std::string& scope,
                            uint64_t timestamp, const std::string& browserVersion,
                            const std::string& currentDate)
      : result_(result),
        app_(app),
        device_(device),
        launchState_(launchState),
        profileScope_(profileScope),
        identityDeviceId_(identityDeviceId),
        clientId_(clientId),
        scope_(scope),
        timestamp_(timestamp),
        browserVersion_(browserVersion),
        currentDate_(currentDate) {}
  bool Serialize(std::string& out) const;

 private:
  // Read on each Serialize, not at construction. The constructor would accept a temporary, but
  // that would be gone before Serialize runs. A reference member also means that one body cannot
  // be assigned to another.
  const EmbeddedBrowserAuthResult& result_;
  WorkflowAppDetails app_;
  WorkflowDeviceDetails device_;
  std::string launchState_;
  std::string profileScope_;
  // The fallback for kavixDeviceId, used when the result yields no device id credential.
  std::string identityDeviceId_;
  std::string clientId_;
  std::string scope_;
  uint64_t timestamp_;
  std::string browserVersion_;
  std::string currentDate_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
