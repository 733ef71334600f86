/*
 * Obtains access tokens from the Kavix service by posting a refresh-token, device-token or
 * authorization-code grant, and turns each answer into a connector status. The public fetch
 * methods try the cheaper sources first, a cached access token and then a refresh token, before
 * they spend a device token or code. Each grant passes through RunGrant, which sends the form,
 * maps the answer, then reports and logs it. Refresh tokens, cached access tokens and throttle
 * state live outside the connector and are shared by its instances; the settings belong to the
 * instance and must be present before a grant runs.
 */
#include "signin/identity/KAVIXConnector.h"

#include <json/json.h>

#include <sstream>

#include "platform/JsonReader.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/AccessTokenCache.h"
#include "signin/identity/KavixClock.h"
#include "signin/identity/KavixExchange.h"
#include "signin/identity/ProfileCache.h"
#include "signin/identity/RefreshTokenStore.h"
#include "signin/identity/ThrottleStateMap.h"
#include "signin/identity/ThrottlingConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "KAVIXConnector";
const int32_t kTimeoutSeconds = 60;
const int kTokenReportStep = 8;

bool ParseJsonObject(const std::string& text, Json::Value& root) {
  return platform::ParseJsonObject(text, &root);
}

// A text member; absent or null gives "". False for any other type.
bool ReadText(const Json::Value& root, const char* name, std::string& out) {
  // The lookup on a const value returns null for an absent member and adds nothing to root. The
  // isMember test for authId in the response parser depends on that. Root must be an object, or
  // JsonCpp rejects the lookup.
  const Json::Value& value = root[name];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isString()) return false;
  out = value.asString();
  return true;
}

// Absent or null gives 0, which the callers take as no lifetime. A negative or fractional number,
// or digits in quotes such as "3600", makes the read fail.
bool ReadMillis(const Json::Value& root, const char* name, uint64_t& out) {
  const Json::Value& value = root[name];
  if (value.isNull()) {
    out = 0;
    return true;
  }
  if (value.isBool() || value.isString() || !value.isUInt64()) return false;
  out = value.asUInt64();
  return true;
}

}  // namespace

std::unique_ptr<KAVIXConnector> KAVIXConnector::Create(
    std::unique_ptr<KavixConnectorSettings> settings) {
  return std::unique_ptr<KAVIXConnector>(new KAVIXConnector(std::move(settings)));
}

KAVIXConnector::KAVIXConnector(std::unique_ptr<KavixConnectorSettings> settings)
    : settings_(std::move(settings)) {}

KAVIXConnector::~KAVIXConnector() = default;

// The null test comes first, so this may be called without settings. The grant methods call it
// before anything else that uses settings_, because RunGrant and the methods below it dereference
// the pointer unchecked.
bool KAVIXConnector::HasClientSettings() const {
  return settings_ && !settings_->clientId.empty() && !settings_->clientSecret.empty() &&
         !settings_->scope.empty();
}

std::string KAVIXConnector::UserAgent() const {
  std::shared_ptr<const TolvLibConfig> config = TolvLibFactory::GetInstance()->GetConfig();
  return config ? config->GetUserAgent() : std::string();
}

std::string KAVIXConnector::Locale() {
  std::shared_ptr<const TolvAppRuntimeConfig> runtime =
      TolvLibFactory::GetInstance()->GetAppRuntimeConfig();
  return runtime && !runtime->appLocale.empty() ? runtime->appLocale : "en_US";
}

// Returns Success when the request may go out, or when throttling is switched off; in that case
// the throttle map is not consulted at all. A refusal happens on this side, before any request is
// built.
int32_t KAVIXConnector::ThrottleRequest(const std::string& key, int kind) {
  if (!throttlingEnabled_) return KAVIXConnectorStatus::Success;
  if (ThrottleStateMap::IsRequestAllowed(key, kind)) return KAVIXConnectorStatus::Success;
  LibraryLog("TolvCommonLib", 50, "",
             "%s : Error returned %d: Too many similar request for same request key: %s Type: %d",
             "ThrottleRequest", KAVIXConnectorStatus::TooManyClientRequests, key.c_str(), kind);
  return KAVIXConnectorStatus::TooManyClientRequests;
}

// Posts one form and blocks until the exchange ends. A false created flag means that no request
// could be built and nothing was sent; every later failure is found in the response's status and
// code. Needs settings_ for the host.
KAVIXConnector::Answer KAVIXConnector::Send(const Exchange& exchange) {
  Answer answer;
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  std::unique_ptr<HttpRequest> request = HttpRestConnectorForPost(
      settings_->kavixHost + exchange.path, exchange.headers, {}, BuildKavixForm(exchange.fields));
  if (!request) return answer;
  answer.created = true;
  // Proxy credentials are optional: without a storage manager, or when none can be read, the
  // request goes out without them.
  if (std::unique_ptr<IStorageManager> storage = factory->CreateStorageManager(1)) {
    std::string user, password;
    if (storage->GetProxyCredentials(user, password) == 0)
      request->SetProxyCredentials(user, password);
  }
  HttpRequest::SendHttpRequestSync(*request, answer.response, kTimeoutSeconds, exchange.retries);
  answer.code = static_cast<uint16_t>(answer.response.httpCode);
  answer.debugId = GetResponseHeaderValue(answer.response.headers, "X-DEBUG-ID");
  return answer;
}

// Turns one answer into a status and chooses what responseText carries: the body for a 200 or a
// 400, the Retry-After value for throttling, and otherwise whatever the caller put there, which
// the grant methods have already cleared. The transport status selects the case and the HTTP code
// refines it; whatever no case settles goes to MapKavixTransportStatus.
int32_t KAVIXConnector::MapAnswer(const Exchange& exchange, const Answer& answer,
                                  bool refreshGrant, std::string& responseText) {
  const HttpRestResponseData& response = answer.response;
  switch (response.status) {
    case HttpRequestStatus::Success:
      // Only a 200 carries a token; another 2xx is no answer the connector can use.
      if (answer.code == 200) {
        responseText = response.body;
        return KAVIXConnectorStatus::Success;
      }
      break;
    case HttpRequestStatus::ClientError:
      if (answer.code == 400) {
        responseText = response.body;
        // Any 400 to a refresh grant becomes AccessDenied, whatever its error text, because the
        // fetch methods take that status as the signal to fall back to the device token or
        // authorization code. For the other grants the error text decides.
        if (refreshGrant) return KAVIXConnectorStatus::AccessDenied;
        const std::string error = ParseKavixErrorResponse(response.body);
        LibraryLog(kTag, 50, "", "%s : Got http error 400 with Error response %s",
                   exchange.operation, ClipForLog(error).c_str());
        return MapKavixErrorToStatus(error);
      }
      break;
    case HttpRequestStatus::TooManyRequests:
      // The caller gets either a readable Retry-After value or an empty text, never half of one. A
      // 503 below is treated the same way, so both reach the caller as ServerThrottled, while a
      // 500 goes on to the general mapping.
      if (answer.code == 429 &&
          !ExtractRetryAfterValueFromKavixResponseHeader(response.headers, responseText)) {
        responseText.clear();
      }
      return KAVIXConnectorStatus::ServerThrottled;
    case HttpRequestStatus::ServerError:
      if (answer.code == 503) {
        if (!ExtractRetryAfterValueFromKavixResponseHeader(response.headers, responseText))
          responseText.clear();
        return KAVIXConnectorStatus::ServerThrottled;
      }
      break;
    default:
      break;
  }
  const int32_t status = MapKavixTransportStatus(response.status);
  if (!refreshGrant) {
    LibraryLog(kTag, 50, "", "%s : Http error %d occurred with Error response %s",
               exchange.operation, static_cast<int>(answer.code),
               ClipForLog(ParseKavixErrorResponse(response.body)).c_str());
  }
  return status;
}

void KAVIXConnector::ReportKavixCall(int step, int32_t status, uint16_t code,
                                     int32_t requestStatus, const std::string& path,
                                     const std::string& debugId) {
  // The last argument is true for every code except 200 and 204, so a 400 or a 503 sets it.
  ReportKavixCallResult(step, settings_->clientId, settings_->scope,
                        TolvCommonLib::MapKavixStatus(status), code, requestStatus, path, debugId,
                        code != 200 && code != 204);
}

// The choice of line follows the transport status, not the HTTP code: nonzero logs an error line
// with the server's error text, zero an ordinary line without it. Text that came from the server
// is clipped first.
void KAVIXConnector::LogHttpResponse(const char* operation, int32_t requestStatus, uint16_t code,
                                     const std::string& errorText, const std::string& debugId) {
  const std::string userAgent = UserAgent();
  if (requestStatus != 0) {
    LibraryLog(kTag, 50, "",
               "%s -> %s : ERROR - clientId: %s | Scope: %s | UserAgent: %s | HttpRequestStatus: "
               "%d | HttpResponseCode: %d | X-Debug-Id: %s | HttpResponseError: %s",
               operation, "LogHttpResponse", settings_->clientId.c_str(),
               settings_->scope.c_str(), userAgent.c_str(), requestStatus,
               static_cast<int>(code), ClipForLog(debugId).c_str(),
               ClipForLog(errorText).c_str());
  } else {
    LibraryLog(kTag, 30, "",
               "%s -> %s : clientId: %s | ScopeId: %s | UserAgent: %s | HttpRequestStatus: %d | "
               "HttpResponseCode: %d | X-Debug-Id: %s",
               operation, "LogHttpResponse", settings_->clientId.c_str(),
               settings_->scope.c_str(), userAgent.c_str(), requestStatus,
               static_cast<int>(code), ClipForLog(debugId).c_str());
  }
}

void KAVIXConnector::ReportAndLog(const Exchange& exchange, int32_t status, const Answer& answer) {
  const int32_t requestStatus = static_cast<int32_t>(answer.response.status);
  ReportKavixCall(exchange.reportStep, status, answer.code, requestStatus, exchange.path,
                  answer.debugId);
  LogHttpResponse(exchange.operation, requestStatus, answer.code,
                  ParseKavixErrorResponse(answer.response.body), answer.debugId);
}

// Runs one token grant from form fields to status. The caller must have checked the settings and
// cleared responseText. The answer is mapped before it is reported, because the report carries the
// mapped status; when no request could be created there is nothing to report and InternalError is
// returned.
int32_t KAVIXConnector::RunGrant(const char* operation, const FormFields& fields,
                                 uint32_t retries, bool refreshGrant, std::string& responseText) {
  Exchange exchange{operation,
                    TolvLibFactory::GetInstance()->CreateEndpointConfig()->GetKavixTokenPath(),
                    fields,
                    {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-KAVIX-ClientId", settings_->clientId},
                     {"Connection", "close"},
                     {"User-Agent", UserAgent()}},
                    retries,
                    kTokenReportStep};
  const Answer answer = Send(exchange);
  if (!answer.created) {
    if (!refreshGrant) LibraryLog(kTag, 60, "", "HttpRequest instance not found in %s", operation);
    return KAVIXConnectorStatus::InternalError;
  }
  const int32_t status = MapAnswer(exchange, answer, refreshGrant, responseText);
  ReportAndLog(exchange, status, answer);
  return status;
}

// The key is made from the token as well as the client settings, so a device grant that follows a
// refused refresh grant is checked with its own token and not with the refresh token's.
int32_t KAVIXConnector::ThrottleAccessTokenRequest(const std::string& token) {
  return ThrottleRequest(
      MakeKavixCacheKey({token, settings_->clientId, settings_->clientSecret, settings_->scope}),
      ThrottleRequestType::AccessToken);
}

int32_t KAVIXConnector::FetchAccessTokenFromRefreshTokenInternal(const std::string& refreshToken,
                                                                 std::string& responseText) {
  responseText.clear();
  if (!HasClientSettings()) return KAVIXConnectorStatus::InvalidParameter;
  const int32_t throttled = ThrottleAccessTokenRequest(refreshToken);
  if (throttled != 0) return throttled;
  return RunGrant("FetchAccessTokenFromRefreshTokenInternal",
                  {{"grant_type", "refresh_token"},
                   {"refresh_token", refreshToken},
                   {"client_id", settings_->clientId},
                   {"client_secret", settings_->clientSecret},
                   {"scope", settings_->scope},
                   {"locale", Locale()}},
                  2, true, responseText);
}

// An empty device identifier is refused only after the throttle check, so such a call still passes
// through throttling although it sends nothing.
int32_t KAVIXConnector::FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                                const std::string& deviceId,
                                                                std::string& responseText) {
  responseText.clear();
  if (!HasClientSettings()) return KAVIXConnectorStatus::InvalidParameter;
  const int32_t throttled = ThrottleAccessTokenRequest(deviceToken);
  if (throttled != 0) return throttled;
  if (deviceId.empty()) {
    LibraryLog(kTag, 50, "", "Device ID not found in %s",
               "FetchAccessTokenFromDeviceTokenInternal");
    return KAVIXConnectorStatus::InternalError;
  }
  return RunGrant("FetchAccessTokenFromDeviceTokenInternal",
                  {{"grant_type", "device"},
                   {"device_id", deviceId},
                   {"device_token", deviceToken},
                   {"client_id", settings_->clientId},
                   {"client_secret", settings_->clientSecret},
                   {"scope", settings_->scope},
                   {"locale", Locale()}},
                  2, false, responseText);
}

// Passes 0 retries where the other two grants pass 2: under OAuth 2.0 an authorization code is
// good for one use, so a second post of the same code would be refused. There is no throttle check
// here either.
int32_t KAVIXConnector::FetchAccessTokenForAuthCodeInternal(const std::string& authCode,
                                                            std::string& responseText) {
  responseText.clear();
  if (!HasClientSettings()) return KAVIXConnectorStatus::InvalidParameter;
  return RunGrant("FetchAccessTokenForAuthCodeInternal",
                  {{"grant_type", "authorization_code"},
                   {"code", authCode},
                   {"client_id", settings_->clientId},
                   {"client_secret", settings_->clientSecret},
                   {"scope", settings_->scope}},
                  0, false, responseText);
}

// Tries three sources in order: the cached access token, the stored refresh token, then the device
// token. With forceRefresh the first is skipped, but a stored refresh token is still used before
// the device token. On an answer, responseText receives the server's text even when the status is
// an error, so that the caller can read the error fields or the retry time from it.
int32_t KAVIXConnector::FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                        const std::string& deviceId,
                                                        std::string& responseText,
                                                        bool forceRefresh) {
  if (!settings_) return KAVIXConnectorStatus::InvalidParameter;
  const std::string storeKey = RefreshTokenStore::MakeRefreshTokenStoreKey(*settings_, deviceToken);
  const std::string refreshToken = RefreshTokenStore::GetStoredRefreshToken(storeKey);
  int32_t status = KAVIXConnectorStatus::Success;
  std::string text;
  if (!refreshToken.empty()) {
    if (!forceRefresh) {
      // The lookup writes to locals, so a miss leaves the caller's responseText alone.
      std::string accessToken, cached;
      const int32_t found = FetchCachedAccessToken(deviceToken, accessToken, cached);
      LibraryLog(kTag, 30, "", "%s : FetchCachedAccessToken returned : %d",
                 "FetchAccessTokenFromDeviceToken", found);
      if (found == KAVIXConnectorStatus::Success) {
        responseText = cached;
        return KAVIXConnectorStatus::Success;
      }
    }
    // Drops the entry under the old refresh token before the grant. The answer may bring a new
    // refresh token, and the new access token is filed under that one, so the old entry would no
    // longer be looked up.
    AccessTokenCache::RemoveAccessTokenFromMap(refreshToken);
    status = FetchAccessTokenFromRefreshTokenInternal(refreshToken, text);
  }
  LibraryLog(kTag, 30, "", "%s : FetchAccessTokenFromRefreshTokenInternal returned : %d",
             "FetchAccessTokenFromDeviceToken", status);
  // Status is still Success when there was no refresh token to try, hence the second test. Only a
  // refused refresh token is forgotten and replaced by the device grant. Any other failure, such
  // as server throttling, keeps the stored token and goes on to the checks below.
  if (status == KAVIXConnectorStatus::AccessDenied || refreshToken.empty()) {
    RefreshTokenStore::RemoveStoredRefreshToken(storeKey);
    if (deviceToken.empty()) return KAVIXConnectorStatus::InvalidParameter;
    status = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, text);
  }
  // Separates statuses that come with an answer worth reading from those that end the call. The
  // range test takes in every status numbered from InvalidClient to ServerThrottled, so a status
  // added between them counts as answered too.
  const bool answered = status == KAVIXConnectorStatus::Success ||
                        status == KAVIXConnectorStatus::AccessDenied ||
                        (status >= KAVIXConnectorStatus::InvalidClient &&
                         status <= KAVIXConnectorStatus::ServerThrottled);
  if (!answered) return status;

  KavixAccessTokenResponse parsed;
  const int32_t parseStatus = ParseKAVIXFetchAccessTokenResponse(text, parsed);
  if (status == KAVIXConnectorStatus::Success && parseStatus != KAVIXConnectorStatus::Success) {
    // A 200 that is no token answer stores nothing.
    return KAVIXConnectorStatus::ParseFailure;
  }
  // For an error status the text can be a Retry-After value such as 120, or nothing, and neither
  // is a JSON object. That is no failure of its own: the fields are left blank, and the grant's
  // status and text still go to the caller.
  if (parseStatus != KAVIXConnectorStatus::Success) parsed = KavixAccessTokenResponse();
  responseText = text;
  // An answer without a refresh token leaves the stored one in place and caches no access token,
  // since the cache is keyed by refresh token. The same new token is used for the store and as the
  // cache key, which is how FetchCachedAccessToken finds the entry next time.
  if (!parsed.refreshToken.empty()) {
    RefreshTokenStore::StoreRefreshToken(storeKey, parsed.refreshToken);
    if (parsed.error.empty() && parsed.expiresIn != 0 && !parsed.accessToken.empty()) {
      // expires_in is added to the clock's milliseconds as it stands, so 3600000 keeps the entry
      // valid for one hour.
      AccessTokenCache::AddAccessTokenToMap(parsed.refreshToken, parsed.accessToken, text,
                                            KavixClock::WallMillis() + parsed.expiresIn);
    }
  }
  // An error that comes with a jump address outranks the grant's own status: the user has to go
  // through that page first.
  if (!parsed.error.empty() && !parsed.jump.empty())
    return KAVIXConnectorStatus::JumpUrlHandlingRequired;
  // AccessDenied can only come from the device grant at this point, because a refused refresh
  // grant was replaced above. The final status is taken from the error text of the answer.
  if (status == KAVIXConnectorStatus::AccessDenied) return MapKavixErrorToStatus(parsed.error);
  return status;
}

// Reads the stored refresh token and uses it as the key to the access-token cache. HttpFailure
// here means a miss, not a failed request, as nothing is sent. An entry that has expired, or
// expires at this very millisecond, is removed on the way out.
int32_t KAVIXConnector::FetchCachedAccessToken(const std::string& deviceToken,
                                               std::string& accessToken,
                                               std::string& responseText) {
  if (!settings_) return KAVIXConnectorStatus::InvalidParameter;
  const std::string refreshToken = RefreshTokenStore::GetStoredRefreshToken(
      RefreshTokenStore::MakeRefreshTokenStoreKey(*settings_, deviceToken));
  if (refreshToken.empty()) return KAVIXConnectorStatus::HttpFailure;
  std::string token;
  uint64_t expiry = 0;
  AccessTokenCache::GetAccessTokenFromMap(refreshToken, token, responseText, expiry);
  if (!token.empty() && expiry > KavixClock::WallMillis()) {
    accessToken = token;
    return KAVIXConnectorStatus::Success;
  }
  AccessTokenCache::RemoveAccessTokenFromMap(refreshToken);
  return KAVIXConnectorStatus::HttpFailure;
}

// Returns a status and not a truth value: Success means that a token was found, and accessToken is
// then filled in.
int32_t KAVIXConnector::HasCachedAccessToken(const std::string& deviceToken,
                                             std::string& accessToken) {
  std::string responseText;
  return FetchCachedAccessToken(deviceToken, accessToken, responseText);
}

// Works from a refresh token held by the caller, so nothing is read from or written to the refresh
// token store; a new one is handed back in newRefreshToken, which keeps its old value when the
// answer has none. The authorization code is spent only if the refresh token is empty or refused.
int32_t KAVIXConnector::FetchAccessTokenForAuthCode(const std::string& authCode,
                                                    const std::string& refreshToken,
                                                    std::string& responseText,
                                                    std::string& newRefreshToken,
                                                    uint64_t& expiresIn) {
  if (!settings_) return KAVIXConnectorStatus::InvalidParameter;
  int32_t status = KAVIXConnectorStatus::Success;
  std::string text;
  bool fromGrant = false;
  if (!refreshToken.empty()) {
    std::string cachedToken;
    uint64_t expiry = 0;
    AccessTokenCache::GetAccessTokenFromMap(refreshToken, cachedToken, text, expiry);
    if (expiry < KavixClock::WallMillis() || expiry == 0) {
      AccessTokenCache::RemoveAccessTokenFromMap(refreshToken);
      status = FetchAccessTokenFromRefreshTokenInternal(refreshToken, text);
      fromGrant = true;
    }
  }
  if (status == KAVIXConnectorStatus::AccessDenied || refreshToken.empty()) {
    if (authCode.empty()) return KAVIXConnectorStatus::InvalidParameter;
    status = FetchAccessTokenForAuthCodeInternal(authCode, text);
    fromGrant = true;
  }
  const bool answered = status == KAVIXConnectorStatus::Success ||
                        status == KAVIXConnectorStatus::AccessDenied ||
                        (status >= KAVIXConnectorStatus::InvalidClient &&
                         status <= KAVIXConnectorStatus::ServerThrottled);
  if (!answered) return status;

  KavixAccessTokenResponse parsed;
  const int32_t parseStatus = ParseKAVIXFetchAccessTokenResponse(text, parsed);
  if (status == KAVIXConnectorStatus::Success && parseStatus != KAVIXConnectorStatus::Success)
    return KAVIXConnectorStatus::ParseFailure;
  if (parseStatus != KAVIXConnectorStatus::Success) parsed = KavixAccessTokenResponse();
  responseText = text;
  if (!parsed.refreshToken.empty()) newRefreshToken = parsed.refreshToken;
  expiresIn = parsed.expiresIn;
  // An answer that came from the cache must not be added again, or each read would extend its
  // life. A token received at 0 ms with a lifetime of 3600000 and read at 3000000 would then move
  // its expiry from 3600000 to 6600000.
  if (fromGrant && !parsed.refreshToken.empty() && parsed.expiresIn != 0 &&
      parsed.error.empty() && !parsed.accessToken.empty()) {
    AccessTokenCache::AddAccessTokenToMap(parsed.refreshToken, parsed.accessToken, text,
                                          KavixClock::WallMillis() + parsed.expiresIn);
  }
  if (!parsed.error.empty() && !parsed.jump.empty())
    return KAVIXConnectorStatus::JumpUrlHandlingRequired;
  return status;
}

// Fetches with forceRefresh set, so the answer is never a cached one. For any status other than
// Success or JumpUrlHandlingRequired it returns early with readable false and the other outputs
// untouched. workflowJson is written only for a jump, so after a plain Success it still holds what
// the caller passed in.
int32_t KAVIXConnector::FetchWithWorkflow(const std::string& deviceToken,
                                          const std::string& deviceId,
                                          KavixAccessTokenResponse& parsed, bool& readable,
                                          std::string& workflowJson) {
  std::string text;
  const int32_t status = FetchAccessTokenFromDeviceToken(deviceToken, deviceId, text, true);
  readable = false;
  if (status != KAVIXConnectorStatus::Success &&
      status != KAVIXConnectorStatus::JumpUrlHandlingRequired) {
    return status;
  }
  readable = ParseKAVIXFetchAccessTokenResponse(text, parsed) == KAVIXConnectorStatus::Success;
  if (status == KAVIXConnectorStatus::JumpUrlHandlingRequired) {
    workflowJson.clear();
    CreateJumpUrlWorkflowJson(parsed.jump, parsed.redirectUri, workflowJson);
  }
  return status;
}

int32_t KAVIXConnector::FetchAccessTokenWithWorkflow(const std::string& deviceToken,
                                                     const std::string& deviceId,
                                                     std::string& accessToken,
                                                     std::string& workflowJson) {
  KavixAccessTokenResponse parsed;
  bool readable = false;
  const int32_t status = FetchWithWorkflow(deviceToken, deviceId, parsed, readable, workflowJson);
  // A jump answer is readable too, so accessToken is then overwritten with whatever that answer
  // holds, which is empty if it carries no token.
  if (readable) accessToken = parsed.accessToken;
  return status;
}

int32_t KAVIXConnector::FetchAccessTokenResponseWithWorkflow(const std::string& deviceToken,
                                                             const std::string& deviceId,
                                                             KavixAccessTokenResponse& response,
                                                             std::string& workflowJson) {
  KavixAccessTokenResponse parsed;
  bool readable = false;
  const int32_t status = FetchWithWorkflow(deviceToken, deviceId, parsed, readable, workflowJson);
  if (readable) response = parsed;
  return status;
}

// Fills a local first and copies it at the end, so response is unchanged on any failure. Empty
// text gives InvalidParameter, while text that is no JSON object, or has a member of the wrong
// type, gives ParseFailure. Missing members are no error.
int32_t KAVIXConnector::ParseKAVIXFetchAccessTokenResponse(const std::string& responseText,
                                                           KavixAccessTokenResponse& response) {
  if (responseText.empty()) return KAVIXConnectorStatus::InvalidParameter;
  Json::Value root;
  KavixAccessTokenResponse parsed;
  bool readable = ParseJsonObject(responseText, root);
  if (readable) {
    const struct {
      const char* name;
      std::string KavixAccessTokenResponse::*field;
    } kTexts[] = {
        {"access_token", &KavixAccessTokenResponse::accessToken},
        {"refresh_token", &KavixAccessTokenResponse::refreshToken},
        {"error", &KavixAccessTokenResponse::error},
        {"jump", &KavixAccessTokenResponse::jump},
        {"redirect_uri", &KavixAccessTokenResponse::redirectUri},
        {"userId", &KavixAccessTokenResponse::userId},
        {"authId", &KavixAccessTokenResponse::authId},
        {"first_name", &KavixAccessTokenResponse::firstName},
        {"last_name", &KavixAccessTokenResponse::lastName},
        {"email", &KavixAccessTokenResponse::email},
        {"countryCode", &KavixAccessTokenResponse::countryCode},
        {"displayName", &KavixAccessTokenResponse::displayName},
        {"account_type", &KavixAccessTokenResponse::accountType},
    };
    // Each entry pairs a JSON name with the field it fills. After the first member of the wrong
    // type the remaining ones are not read.
    for (const auto& text : kTexts) readable = readable && ReadText(root, text.name, parsed.*text.field);
    readable = readable && ReadMillis(root, "expires_in", parsed.expiresIn);
    // Only an absent authId takes over the userId; one that is present but null stays empty.
    if (!root.isMember("authId")) parsed.authId = parsed.userId;
  }
  if (!readable) {
    LibraryLog(kTag, 50, "", "%s : Parsing Failed", "ParseKAVIXFetchAccessTokenResponse");
    return KAVIXConnectorStatus::ParseFailure;
  }
  response = parsed;
  return KAVIXConnectorStatus::Success;
}

// Empties state shared by the connectors in this process, not just what this one has fetched. With
// no refresh token left in the store, the next fetch by device token goes straight to the device
// grant.
void KAVIXConnector::ClearCaches() {
  RefreshTokenStore::Clear();
  AccessTokenCache::Clear();
  ProfileCache::Clear();
  ThrottleStateMap::ClearThrottleStates();
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
