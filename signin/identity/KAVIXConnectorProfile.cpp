// The connector's operations besides the token grants: profile, continue token, revocation,
// workflow JSON and the service's addresses.
#include <json/json.h>

#include <cctype>
#include <sstream>

#include "platform/JsonReader.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/KAVIXConnector.h"
#include "signin/identity/KavixClock.h"
#include "signin/identity/KavixExchange.h"
#include "signin/identity/ProfileCache.h"
#include "signin/identity/ThrottlingConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "KAVIXConnector";
// Five minutes, used when the service's answer names no readable max-age.
const int64_t kDefaultProfileLifetimeMillis = 300000;
const char kDefaultInterceptUrl[] = "https://signin-redirect.velmora-services.invalid";
// Each jump workflow carries this same id, so two workflow texts cannot be told apart by
// instanceId.
const char kJumpWorkflowInstanceId[] = "5b0e8c7a-3f41-4d2e-9a66-1c7d2e9f4b08";

// Strips spaces only; tabs and other white space stay. A text made up of spaces gives an empty
// string, because first runs up to last.
std::string Trimmed(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return text.substr(first, last - first);
}

// The lifetime a Cache-Control value gives, in milliseconds; -1 when it names no readable
// max-age (a directive whose number cannot be read is passed over).
int64_t MaxAgeMillis(const std::string& cacheControl) {
  int64_t lifetime = -1;
  // Starting at -1 keeps "not given" apart from a real max-age=0, which yields 0. For "private,
  // max-age=60" the loop skips "private" and returns 60000.
  if (cacheControl.find("max-age") == std::string::npos) return lifetime;
  std::istringstream directives(cacheControl);
  std::string directive;
  while (std::getline(directives, directive, ',')) {
    directive = Trimmed(directive);
    if (directive.find("max-age") == std::string::npos) continue;
    const size_t equals = directive.find('=');
    if (equals == std::string::npos) continue;
    size_t at = equals + 1;
    // A digit must follow the equals sign directly, so max-age="60" or max-age=-1 is passed over
    // and an earlier readable value, or -1, stays in force.
    if (at >= directive.size() || !std::isdigit(static_cast<unsigned char>(directive[at]))) continue;
    int64_t seconds = 0;
    for (; at < directive.size() && std::isdigit(static_cast<unsigned char>(directive[at])); ++at) {
      // Accumulation stops once seconds reaches 10^12, while the loop still consumes the remaining
      // digits. The largest possible value is 9999999999999, and multiplying that by 1000 still
      // fits in int64_t, so an absurdly long number cannot overflow.
      if (seconds < 1000000000000LL) seconds = seconds * 10 + (directive[at] - '0');
    }
    // No break here: when several readable max-age directives appear, the last one wins.
    lifetime = seconds * 1000;
  }
  return lifetime;
}

// The name is compared byte for byte and the first match wins. An absent header gives an empty
// string, which MaxAgeMillis turns into -1, so the caller falls back to the default lifetime.
std::string FindHeaderExactly(const HttpHeaderList& headers, const std::string& name) {
  for (const HttpHeaderPair& header : headers) {
    if (header.first == name) return header.second;
  }
  return "";
}

}  // namespace

std::string KAVIXConnector::DefaultInterceptUrl() {
  // The configuration is read anew on each call and held by a local shared pointer while its
  // redirect address is used. A null configuration and an empty redirect address both lead to the
  // built-in address.
  std::shared_ptr<const TolvLibConfig> config = TolvLibFactory::GetInstance()->GetConfig();
  return config && !config->GetRedirectUrl().empty() ? config->GetRedirectUrl()
                                                     : kDefaultInterceptUrl;
}

// Tries the cache, then the throttle, then the service, and lastly falls back to the cached copy
// if the answer settled nothing. What profileText holds depends on the status: a profile on
// Success, the raw error body after a 400, or the retry-after value on ServerThrottled, so callers
// must check the status before reading it.
int32_t KAVIXConnector::FetchProfile(const std::string& accessToken, std::string& profileText,
                                     bool forceRefresh) {
  if (!settings_) return KAVIXConnectorStatus::InvalidParameter;
  std::string cachedText;
  int64_t expiry = 0;
  // The lookup runs even for a forced refresh, because the copy found here is also the fallback at
  // the end. Its expiry is judged separately below.
  const bool cached = ProfileCache::GetKAVIXProfileFromMap(accessToken, cachedText, expiry);
  // The comparison is strict, so an entry stored with max-age=0 expires at the moment it is stored
  // and is never served by this shortcut.
  if (cached && !forceRefresh && KavixClock::SteadyMillis() < expiry) {
    profileText = cachedText;
    return KAVIXConnectorStatus::Success;
  }
  // A cache hit has returned before this point and does not reach the throttle. A refusal returns
  // at once, without falling back to an expired or bypassed copy.
  if (ThrottleRequest(MakeKavixCacheKey({accessToken}), ThrottleRequestType::Profile) != 0) {
    profileText.clear();
    return KAVIXConnectorStatus::TooManyClientRequests;
  }
  // The initialiser is positional: the last two numbers are retries and reportStep. Swapping them
  // would still compile. This read is given 2 retries, whereas the continue-token and revocation
  // exchanges are given 0.
  const Exchange exchange{
      "FetchProfile",
      TolvLibFactory::GetInstance()->CreateEndpointConfig()->GetKavixProfilePath(),
      {{"bearer_token", accessToken}},
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", UserAgent()}},
      2,
      9};
  const Answer answer = Send(exchange);
  int32_t status = KAVIXConnectorStatus::InternalError;
  // Set when the answer itself decides the result, which bars the cached copy from replacing it.
  // The flag fresh marks a body that should be stored.
  bool handled = false;
  bool fresh = false;
  if (!answer.created) {
    LibraryLog(kTag, 60, "", "HttpRequest instance not found in %s", "FetchProfile");
  } else {
    const HttpRestResponseData& response = answer.response;
    // This test must precede the general failure branch, which would clear profileText and lose
    // the error body. A 400 counts as handled, so the caller sees the mapped error even when a
    // cached profile exists.
    if (response.status != HttpRequestStatus::Success && answer.code == 400) {
      profileText = response.body;
      const std::string error = ParseKavixErrorResponse(response.body);
      LibraryLog(kTag, 50, "", "%s : Got http error 400 with Error response %s", "FetchProfile",
                 ClipForLog(error).c_str());
      status = MapKavixErrorToStatus(error);
      handled = true;
    } else if ((response.status == HttpRequestStatus::TooManyRequests && answer.code == 429) ||
               (response.status == HttpRequestStatus::ServerError && answer.code == 503)) {
      if (!ExtractRetryAfterValueFromKavixResponseHeader(response.headers, profileText))
        profileText.clear();
      status = KAVIXConnectorStatus::ServerThrottled;
      handled = true;
    } else if (response.status != HttpRequestStatus::Success) {
      std::string ignored;
      status = MapAnswer(exchange, answer, false, ignored);
      profileText.clear();
      // The stored entry is dropped, and handled keeps the local cachedText from being returned
      // below. Other failures in this branch leave handled false, so a cached profile can still
      // stand in for them.
      if (status == KAVIXConnectorStatus::Unauthorised) {
        ProfileCache::RemoveKAVIXProfileFromMap(accessToken);
        handled = true;
      }
    } else if (answer.code == 200 && !response.body.empty()) {
      profileText = response.body;
      status = KAVIXConnectorStatus::Success;
      handled = true;
      fresh = true;
    } else {
      // A successful request without a usable profile, such as a 200 with an empty body, stays
      // unhandled. The cached copy replaces it if there is one; otherwise the caller gets Success
      // with an empty text.
      profileText.clear();
      status = KAVIXConnectorStatus::Success;
    }
    // Runs before the cache fallback, so the report carries the outcome of the exchange even when
    // the caller is then given Success from the cache.
    ReportAndLog(exchange, status, answer);
  }
  if (fresh) {
    // Read after the answer arrived and from the same steady clock as the lookup, so the two
    // values compare. With now at 1000000, max-age=60 gives expiry 1060000 and no max-age gives
    // 1300000.
    const int64_t now = KavixClock::SteadyMillis();
    const int64_t lifetime =
        MaxAgeMillis(FindHeaderExactly(answer.response.headers, "Cache-Control"));
    ProfileCache::AddKAVIXProfileToMap(
        accessToken, profileText, now + (lifetime < 0 ? kDefaultProfileLifetimeMillis : lifetime));
  }
  // Expired copies qualify too. The entry is not stored again, so its expiry is not extended and
  // an expired one leads to a new attempt on the next call.
  if (!handled && cached) {
    profileText = cachedText;
    LibraryLog(kTag, 50, "", "%s : Got error, using cache entry", "FetchProfile");
    status = KAVIXConnectorStatus::Success;
  }
  return status;
}

// Nothing is cached here: each call that passes the throttle tries a new exchange. The early
// returns, including the one for a missing request object, leave responseText untouched.
int32_t KAVIXConnector::FetchContinueToken(const std::string& bearerToken,
                                           const std::string& targetClientId,
                                           const std::string& targetScope,
                                           const std::string& targetRedirectUri,
                                           const std::string& targetResponseType,
                                           std::string& responseText) {
  if (!settings_) return KAVIXConnectorStatus::InvalidParameter;
  // The key covers the bearer token and all four target values, so requests for different targets
  // are throttled apart.
  if (ThrottleRequest(MakeKavixCacheKey({bearerToken, targetClientId, targetRedirectUri,
                                         targetScope, targetResponseType}),
                      ThrottleRequestType::ContinueToken) != 0) {
    return KAVIXConnectorStatus::TooManyClientRequests;
  }
  FormFields fields = {{"bearer_token", bearerToken},
                       {"target_client_id", targetClientId},
                       {"client_id", settings_->clientId}};
  // Empty optional targets are left out of the form instead of being sent as empty fields.
  if (!targetRedirectUri.empty()) fields.emplace_back("target_redirect_uri", targetRedirectUri);
  if (!targetScope.empty()) fields.emplace_back("target_scope", targetScope);
  if (!targetResponseType.empty()) fields.emplace_back("target_response_type", targetResponseType);
  fields.emplace_back("locale", Locale());
  // The client header names the target client, while the client_id form field names the configured
  // one. RevokeDeviceToken uses the configured client in both places.
  const Exchange exchange{
      "FetchContinueToken",
      TolvLibFactory::GetInstance()->CreateEndpointConfig()->GetKavixJumpTokenPath(),
      fields,
      {{"Content-Type", "application/x-www-form-urlencoded"},
       {"X-KAVIX-ClientId", targetClientId},
       {"User-Agent", UserAgent()}},
      0,
      10};
  const Answer answer = Send(exchange);
  if (!answer.created) {
    LibraryLog(kTag, 60, "", "HttpRequest instance not found in %s", "FetchContinueToken");
    return KAVIXConnectorStatus::InternalError;
  }
  // MapAnswer gets a fresh string, so whatever the caller had in responseText is replaced, on
  // failure as well.
  std::string text;
  const int32_t status = MapAnswer(exchange, answer, false, text);
  responseText = text;
  ReportAndLog(exchange, status, answer);
  return status;
}

int32_t KAVIXConnector::ParseKAVIXFetchContinueTokenResponse(const std::string& responseText,
                                                             std::string& continueToken) {
  if (responseText.empty()) return KAVIXConnectorStatus::InvalidParameter;
  Json::Value root;
  // The parse must succeed before root is indexed, hence the order of the tests. A missing or null
  // "jump" passes and yields Success with an empty token; a number or object there is a
  // ParseFailure that leaves continueToken unchanged.
  if (!platform::ParseJsonObject(responseText, &root) ||
      !(root["jump"].isNull() || root["jump"].isString())) {
    LibraryLog(kTag, 50, "", "%s : Parsing Failed", "ParseKAVIXFetchContinueTokenResponse");
    return KAVIXConnectorStatus::ParseFailure;
  }
  continueToken = root["jump"].isString() ? root["jump"].asString() : "";
  return KAVIXConnectorStatus::Success;
}

int32_t KAVIXConnector::RevokeDeviceToken(const std::string& deviceToken) {
  if (!settings_ || settings_->clientId.empty()) return KAVIXConnectorStatus::InvalidParameter;
  const Exchange exchange{
      "RevokeDeviceToken",
      TolvLibFactory::GetInstance()->CreateEndpointConfig()->GetKavixInvalidateTokenPath(),
      {{"token_type", "device_token"},
       {"token", deviceToken},
       {"client_id", settings_->clientId},
       {"cascading", "all"}},
      {{"X-KAVIX-ClientId", settings_->clientId},
       {"Content-Type", "application/x-www-form-urlencoded"},
       {"User-Agent", UserAgent()}},
      0,
      11};
  const Answer answer = Send(exchange);
  if (!answer.created) {
    LibraryLog(kTag, 60, "", "HttpRequest instance not found in %s", "RevokeDeviceToken");
    return KAVIXConnectorStatus::InternalError;
  }
  // This value stands when the request succeeded but the code is not 200, for example 204.
  int32_t status = KAVIXConnectorStatus::HttpFailure;
  const HttpRestResponseData& response = answer.response;
  if (response.status == HttpRequestStatus::Success) {
    if (answer.code == 200) {
      status = KAVIXConnectorStatus::Success;
    } else {
      LibraryLog(kTag, 50, "", "Http error occurred in %s", "RevokeDeviceToken");
    }
    ReportAndLog(exchange, status, answer);
  } else {
    status = MapKavixTransportStatus(response.status);
    LibraryLog(kTag, 50, "", "Http error occurred in %s", "RevokeDeviceToken");
  }
  // Clears the stores of the whole process, not just this token's entries, so other tokens must be
  // fetched again too. A failed revocation leaves the caches as they were.
  if (status == KAVIXConnectorStatus::Success) ClearCaches();
  return status;
}

int32_t KAVIXConnector::CreateJumpUrlWorkflowJson(const std::string& jumpUrl,
                                                  const std::string& interceptUrl,
                                                  std::string& workflowJson) {
  if (jumpUrl.empty()) return KAVIXConnectorStatus::InvalidUrl;
  // One object serves as initial, maximum and minimum size, so all three are always 800 by 600.
  Json::Value dimensions(Json::objectValue);
  dimensions["height"] = 600;
  dimensions["width"] = 800;
  Json::Value workflow(Json::objectValue);
  workflow["chainedWorkflow"] = false;
  workflow["entryUrl"] = jumpUrl;
  workflow["id"] = "jump_url_handling_required";
  workflow["initialContent"] = "Loading...";
  workflow["initialDimensions"] = dimensions;
  workflow["instanceId"] = kJumpWorkflowInstanceId;
  workflow["interceptUrl"] = interceptUrl.empty() ? DefaultInterceptUrl() : interceptUrl;
  workflow["maxDimensions"] = dimensions;
  workflow["minDimensions"] = dimensions;
  workflow["retryOnAbort"] = false;
  workflow["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  workflow["version"] = "1";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // The writer escapes quotes and backslashes in the addresses, which joining strings by hand
  // would not do.
  workflowJson = Json::writeString(writer, workflow);
  return KAVIXConnectorStatus::Success;
}

std::string KAVIXConnector::GetAuthorizeUrl(const std::string& deviceId) {
  if (!settings_) return "";
  // Host and path are joined without a separator, so the slash between them has to come from one
  // of the two. No request is sent.
  std::string url = settings_->kavixHost +
                    TolvLibFactory::GetInstance()->CreateEndpointConfig()->GetKavixAuthorizePath() +
                    "?";
  url += BuildKavixForm({{"client_id", settings_->clientId},
                         {"response_type", "device"},
                         {"device_id", deviceId},
                         {"prompt", "none"}});
  return url;
}

// Without a library configuration redirect_uri is sent empty; the built-in intercept address is
// not used here.
std::string KAVIXConnector::GetLogoutUrl() {
  if (!settings_) return "";
  std::shared_ptr<const TolvLibConfig> config = TolvLibFactory::GetInstance()->GetConfig();
  return settings_->kavixHost +
         TolvLibFactory::GetInstance()->CreateEndpointConfig()->GetKavixLogoutPath() + "?" +
         BuildKavixForm({{"client_id", settings_->clientId},
                         {"redirect_uri", config ? config->GetRedirectUrl() : std::string()},
                         {"prompt", "none"}});
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
