/*
 * Runs the account-workflow exchanges: each posting operation builds a body from the context's app
 * and device details, sends it through the context's Qarn connector and hands back the answer
 * text. RequestWorkflow and RequestErrorNotificationWorkflow send an access token, cached if there
 * is one, and when a cached one is refused with status 2 they fetch a fresh one and post once
 * more, unless the library is shutting down. Connector statuses have numberings of their own and
 * are mapped before they are returned; RequestWorkflow maps a second time, through TolvCommonLib.
 * Without a usable context the operations return kNotConfigured and post nothing.
 */
#include "signin/identity/NUWorkflowMgr.h"

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvTimeUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "NUWorkflowMgr";
constexpr int32_t kPrincipalNotFound = 6;
// RequestWorkflow returns these three as they are, past both mappings.
constexpr int32_t kInvalidDeviceToken = 220;
constexpr int32_t kJumpTokenRequired = 233;
constexpr int32_t kParsingError = 236;
// These three repeat values of KAVIXConnectorStatus (AccessDenied, JumpUrlHandlingRequired,
// PasswordChanged) and must stay equal to them.
constexpr int32_t kKavixAccessDenied = 3;
constexpr int32_t kKavixJumpUrlRequired = 18;
constexpr int32_t kKavixPasswordChanged = 34;

std::string BrowserVersion() {
  std::string version;
  if (OSUtils::GetEmbeddedBrowserVersion(version) != 0 || version.empty()) version = "WK-UNKNOWN";
  return version;
}

bool ShuttingDown() { return TolvLibFactory::GetLibraryState() == kShutdownState; }

int32_t RefuseUnconfigured(const char* operation) {
  LibraryLog(kTag, kLogError, "", "%s: refused: Not Configured", operation);
  return NUWorkflowMgr::kNotConfigured;
}

// A fresh token for RequestWorkflow, with its handling of the identity service's answers:
// 0 with the token, or the status the operation returns (jumpJson filled for 233).
int32_t FreshTokenForAccount(IKavixConnector& kavix, const std::string& deviceToken,
                             const std::string& identifier, std::string& accessToken,
                             std::string& workflowJson) {
  std::string jumpJson;
  const int32_t status =
      kavix.FetchAccessTokenWithWorkflow(deviceToken, identifier, accessToken, jumpJson);
  if (status == 0) return 0;
  // Both answers are treated as a device token that no longer serves: the invalidation runs and
  // the caller gets 220 instead of a mapped status.
  if (status == kKavixAccessDenied || status == kKavixPasswordChanged) {
    TolvCommonLib::HandleTokenInvalidation();
    return kInvalidDeviceToken;
  }
  if (status == kKavixJumpUrlRequired) {
    // The jump JSON is handed out together with a non-zero status, so the caller needs to read
    // workflowJson on 233 as well as on 0.
    workflowJson = jumpJson;
    return kJumpTokenRequired;
  }
  return TolvCommonLib::MapWorkflowStatus(MapKavixStatusToWorkflowStatus(status));
}

}  // namespace

int32_t MapKavixStatusToWorkflowStatus(int32_t status) {
  // Indexed by connector status; 2 and 10 have no connector name but hold a slot so that the rest
  // line up. RequestTimedOut (8) gives 27 and ProxyAuthenticationRequired (9) gives 3. Negative
  // values, and those from 18 up except 42, end as IdentityServiceError.
  static const int32_t kLow[] = {0, 28, 1, 1, 1, 1, 28, 27, 27, 3, 27, 2};
  if (status >= 0 && status <= 11) return kLow[status];
  if (status >= 12 && status <= 17) return NUWorkflowStatus::InternalFailure;
  if (status == 42) return NUWorkflowStatus::InternalFailure;
  return NUWorkflowStatus::IdentityServiceError;
}

// The retrying operations compare the raw code with 2 before it is mapped here.
int32_t MapQarnStatusToWorkflowStatus(int32_t status) {
  switch (status) {
    case 0:
      return NUWorkflowStatus::Success;
    case 2:
      return NUWorkflowStatus::Unauthorised;
    case 5:
      return NUWorkflowStatus::ProxyAuthenticationRequired;
    case 6:
      return NUWorkflowStatus::NetworkFailure;
    case 7:
      return NUWorkflowStatus::TaviWorkflowFailed;
    default:
      return NUWorkflowStatus::WorkflowFailed;
  }
}

int32_t MapPrincipalStatusToTolvStatus(int32_t status) {
  // Twelve entries for 0 to 11, so 7 gives 102; the bounds test must change with the table.
  static const int32_t kCodes[] = {0, 240, 239, 237, 238, 238, 218, 102, 5, 106, 104, 103};
  if (status < 0 || status > 11) return 501;
  return kCodes[status];
}

NUWorkflowContext::NUWorkflowContext(const std::vector<std::string>& texts) : texts_(texts) {
  // A short list is padded with empty texts and a long one cut, so exactly kTextCount remain.
  texts_.resize(kTextCount);
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  // RequestWorkflow uses only the Qarn connector of these three and makes the other two afresh on
  // each call.
  kavix_ = factory->CreateKavixConnector("", "", "");
  qarn_ = factory->CreateQarnWebAPIConnector();
  principals_ = factory->CreateUserPrincipalManager();
}

WorkflowAppDetails NUWorkflowContext::AppDetails() const {
  WorkflowAppDetails app;
  app.appId = GetAppId();
  app.appVersion = GetAppVersion();
  app.libraryVersion = GetLibraryVersion();
  app.runtimeMode = GetRuntimeMode();
  app.locale = GetLocale();
  app.appNameForLocale = GetAppNameForLocale();
  app.appVersionForLocale = GetAppVersionForLocale();
  return app;
}

WorkflowDeviceDetails NUWorkflowContext::DeviceDetails() const {
  WorkflowDeviceDetails device;
  device.deviceId = GetDeviceId();
  device.consoleUserDeviceId = GetConsoleUserDeviceId();
  device.machineName = GetMachineName();
  device.osName = GetOSName();
  device.osVersion = GetOSVersion();
  return device;
}

NUWorkflowMgr::NUWorkflowMgr(std::unique_ptr<INUWorkflowContext> context) {
  // A context of another kind counts as none.
  if (auto* own = dynamic_cast<NUWorkflowContext*>(context.get())) {
    // Ownership passes from the base pointer to the derived one. If the cast fails, the argument
    // destroys its object and context_ stays null, which leaves the operations unconfigured.
    context.release();
    context_.reset(own);
  }
}

int32_t NUWorkflowMgr::GetPrincipalIdentity(std::string& deviceToken, std::string& identifier) {
  const NUWorkflowContext* context = GetWorkflowContext();
  if (!context) return RefuseUnconfigured("GetPrincipalIdentity");
  IUserPrincipalMgr* principals = context->GetPrincipalManager();
  if (!principals) return NUWorkflowStatus::PrincipalUnreadable;
  // Starts as a failure, so a manager that sets nothing is not taken for success. If the check
  // below fails, the outputs keep the caller's values.
  int32_t status = -1;
  std::unique_ptr<IUserPrincipalEntity> principal = principals->GetPrincipal(status);
  if (status != 0 || !principal) return NUWorkflowStatus::PrincipalUnreadable;
  deviceToken = principal->GetDeviceToken();
  identifier = TolvLibFactory::GetInstance()->GetIdentifierForKavixInteraction(false);
  return NUWorkflowStatus::Success;
}

int32_t NUWorkflowMgr::RequestWorkflow(std::string& workflowJson) {
  workflowJson.clear();
  const NUWorkflowContext* context = GetWorkflowContext();
  if (!context || !context->GetQarnConnector()) return RefuseUnconfigured("RequestWorkflow");
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalMgr> principals = factory->CreateUserPrincipalManager();
  if (!principals) return kNotConfigured;
  std::unique_ptr<IKavixConnector> kavix = factory->CreateKavixConnector("", "", "");

  int32_t principalStatus = -1;
  std::unique_ptr<IUserPrincipalEntity> principal = principals->GetPrincipal(principalStatus);
  // A user who never signed in has nothing to manage: no principal is not an error.
  if (principalStatus == kPrincipalNotFound) return 0;
  if (principalStatus != 0) return MapPrincipalStatusToTolvStatus(principalStatus);
  // Also 0, with workflowJson still empty, so 0 alone doesn't prove there is a workflow. These
  // exits come before the connector test, so such a user gets 0 even if no connector could be
  // made.
  if (!principal || principal->GetDeviceToken().empty()) return 0;
  if (!kavix) return kNotConfigured;

  const std::string deviceToken = principal->GetDeviceToken();
  const std::string identifier = factory->GetIdentifierForKavixInteraction(false);
  std::string accessToken;
  // Remembered for the retry below: only a cached token earns a second try, since a token fetched
  // just now would gain nothing from another fetch.
  const bool cached = kavix->HasCachedAccessToken(deviceToken, accessToken) == 0;
  if (!cached) {
    accessToken.clear();
    const int32_t status =
        FreshTokenForAccount(*kavix, deviceToken, identifier, accessToken, workflowJson);
    if (status != 0) return status;
  }
  if (accessToken.empty()) return kParsingError;

  std::string body;
  // Built once and sent unchanged by both posts, so a retry carries the first timestamps.
  const WorkflowRequestBody request(context->AppDetails(), context->DeviceDetails(),
                                    CurrentTimeMillis(), BrowserVersion(), FormatIsoTimestamp());
  if (!request.Serialize(body)) return kParsingError;

  IQarnWebAPIConnector& qarn = *context->GetQarnConnector();
  // The answer goes straight into workflowJson here, not through a local as in the other
  // operations, so its text counts only with status 0.
  int32_t result = qarn.PostManageAccount(accessToken, body, workflowJson);
  if (result == 2 && cached) {
    // Read at the moment of the retry: a shutdown begun during the first post stops it.
    if (ShuttingDown()) return TolvCommonLib::MapWorkflowStatus(MapQarnStatusToWorkflowStatus(2));
    accessToken.clear();
    const int32_t status =
        FreshTokenForAccount(*kavix, deviceToken, identifier, accessToken, workflowJson);
    if (status != 0) return status;
    if (accessToken.empty()) return kParsingError;
    result = qarn.PostManageAccount(accessToken, body, workflowJson);
  }
  if (result == 0) return 0;
  return TolvCommonLib::MapWorkflowStatus(MapQarnStatusToWorkflowStatus(result));
}

int32_t NUWorkflowMgr::RequestErrorNotificationWorkflow(const std::string& errorCode,
                                                        const std::string& errorMessage,
                                                        std::string& workflowJson) {
  const NUWorkflowContext* context = GetWorkflowContext();
  if (!context || !context->GetQarnConnector()) {
    return RefuseUnconfigured("RequestErrorNotificationWorkflow");
  }
  std::string deviceToken, identifier;
  // A failure here leaves both texts empty and the notification still goes out, as it does with an
  // empty token when none can be fetched.
  GetPrincipalIdentity(deviceToken, identifier);

  std::string body;
  const ErrorNotificationRequestBody request(context->AppDetails(), context->DeviceDetails(),
                                             errorCode, errorMessage, FormatIsoTimestamp());
  if (!request.Serialize(body)) return NUWorkflowStatus::BodyFailed;

  IKavixConnector* kavix = context->GetKavixConnector();
  std::string accessToken;
  bool cached = false;
  if (kavix) {
    cached = kavix->HasCachedAccessToken(deviceToken, accessToken) == 0;
    if (!cached) {
      accessToken.clear();
      std::string jumpJson;
      if (kavix->FetchAccessTokenWithWorkflow(deviceToken, identifier, accessToken, jumpJson) != 0)
        accessToken.clear();
    }
  }

  IQarnWebAPIConnector& qarn = *context->GetQarnConnector();
  std::string answer;
  int32_t result = qarn.PostErrorNotification(accessToken, body, answer);
  // `cached` is true only when kavix is not null, which makes the call below valid. During
  // shutdown the 2 is not retried but mapped and returned.
  if (result == 2 && cached && !ShuttingDown()) {
    accessToken.clear();
    std::string jumpJson;
    if (kavix->FetchAccessTokenWithWorkflow(deviceToken, identifier, accessToken, jumpJson) != 0)
      accessToken.clear();
    result = qarn.PostErrorNotification(accessToken, body, answer);
  }
  if (result != 0) return MapQarnStatusToWorkflowStatus(result);
  // Written only on success; this operation doesn't clear workflowJson at the start, so after a
  // failure the caller's old text is still there.
  workflowJson = answer;
  return 0;
}

int32_t NUWorkflowMgr::RequestWorkflowWithAuthDetails(const std::string& clientId,
                                                      const std::string& scope,
                                                      std::string& workflowJson) {
  workflowJson.clear();
  const NUWorkflowContext* context = GetWorkflowContext();
  if (!context || !context->GetQarnConnector()) {
    return RefuseUnconfigured("RequestWorkflowWithAuthDetails");
  }
  std::string body;
  const AuthWorkflowRequestBody request(context->AppDetails(), context->DeviceDetails(),
                                        context->GetLaunchState(), context->GetAppProfileScope(),
                                        clientId, scope, CurrentTimeMillis(), BrowserVersion(),
                                        FormatIsoTimestamp());
  if (!request.Serialize(body)) return NUWorkflowStatus::BodyFailed;
  std::string answer;
  // No access token and no retry: clientId goes along in its place, as well as in the body.
  // workflowJson was cleared at the start and stays empty on failure.
  const int32_t result = context->GetQarnConnector()->PostAlternateUser(clientId, body, answer);
  if (result != 0) return MapQarnStatusToWorkflowStatus(result);
  workflowJson = answer;
  return 0;
}

int32_t NUWorkflowMgr::SubmitWorkflowResult(const EmbeddedBrowserAuthResult& result,
                                            std::string& replyJson) {
  replyJson.clear();
  const NUWorkflowContext* context = GetWorkflowContext();
  if (!context || !context->GetQarnConnector()) {
    return RefuseUnconfigured("SubmitWorkflowResult");
  }
  std::string body;
  // Client and scope come from the context here, where RequestWorkflowWithAuthDetails takes them
  // as arguments.
  const WorkflowResultRequestBody request(
      result, context->AppDetails(), context->DeviceDetails(), context->GetLaunchState(),
      context->GetAppProfileScope(), context->GetDeviceId(), context->GetClientId(),
      context->GetScope(), CurrentTimeMillis(), BrowserVersion(), FormatIsoTimestamp());
  if (!request.Serialize(body)) return NUWorkflowStatus::BodyFailed;
  std::string answer;
  // The credential is drawn from the browser result, so no token is looked up or fetched, and a
  // refusal is final.
  const int32_t status =
      context->GetQarnConnector()->PostAdhocWorkflow(GetTokenCredential(result), body, answer);
  if (status != 0) return MapQarnStatusToWorkflowStatus(status);
  replyJson = answer;
  return 0;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
