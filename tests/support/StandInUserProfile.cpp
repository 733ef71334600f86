/*
 * Signs a test user in over HTTP and keeps the outcome in the profile data. A code is first traded
 * for a device token, then readProfile sends that token and fills in the user's details;
 * checkIfUserLoggedIn and storeDeviceTokenAndGetUserProfile both end in that read. Both requests
 * go through Exchange, and ParseObject and Text turn the answers into plain strings. The base
 * address is checked against the current settings before a request is sent or an address is handed
 * out.
 */
#include "StandInUserProfile.h"

#include <json/json.h>

#include <chrono>
#include <sstream>

#include "CoreLog.h"
#include "foundation/HTTPConnector.h"
#include "foundation/ServiceUrl.h"
#include "foundation/StringUtils.h"
#include "platform/Settings.h"

namespace {

constexpr char kLogTag[] = "StandInUserProfile";
constexpr int32_t kTimeoutSeconds = 30;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The whole exchange: the result (0, an HTTP error status or an HTTPResult) and the body.
int32_t Exchange(const std::string& url, const std::string& method,
                 const quenta::HTTPParameterMap& headers, const std::string& body,
                 std::string* answer) {
  quenta::HTTPRequestInfo request;
  request.urlBase = url;
  request.method = method;
  request.headers = headers;
  request.body = body;
  request.timeoutSeconds = kTimeoutSeconds;
  quenta::HTTPConnector connector;
  quenta::HTTPParameterMap responseHeaders;
  const int32_t result = connector.SendHTTPRequest(request, &responseHeaders, answer);
  if (result == quenta::kHTTPResultSuccess) {
    // Only a 2xx answer carries what was asked for.
    const int64_t status = connector.GetLastHTTPStatusCode();
    // A 404 comes back as 404, so callers need to compare with kHTTPResultSuccess alone.
    if (status < 200 || status > 299) return static_cast<int32_t>(status);
  }
  return result;
}

bool ParseObject(const std::string& text, Json::Value* out) {
  std::istringstream stream(text);
  std::string errors;
  Json::CharReaderBuilder builder;
  // Valid JSON such as an array is refused too, because Text looks members up by name and jsoncpp
  // allows that only on an object or null.
  return Json::parseFromStream(builder, stream, out, &errors) && out->isObject();
}

// The member as text; empty when missing or not a string.
std::string Text(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

StandInUserProfile::StandInUserProfile(std::string baseUrl) : base_(std::move(baseUrl)) {}

std::unique_ptr<StandInUserProfile> StandInUserProfile::fromSettings() {
  const platform::Settings& settings = platform::GetSettings();
  const auto found = settings.services.find("identity");
  if (found == settings.services.end()) return nullptr;
  if (!quenta::IsAcceptableServiceUrl(found->second, settings.allowLoopbackHttp)) {
    CoreLog(kLogTag, 50, "", "The identity service address is not acceptable: %s",
            found->second.c_str());
    return nullptr;
  }
  CoreLog(kLogTag, 30, "", "Signing in with the identity service at %s", found->second.c_str());
  return std::make_unique<StandInUserProfile>(found->second);
}

bool StandInUserProfile::acceptable() const {
  return quenta::IsAcceptableServiceUrl(base_, platform::GetSettings().allowLoopbackHttp);
}

void StandInUserProfile::setEnvironment(const std::string& environment) {
  CoreLog(kLogTag, 10, "", "Environment: %s", environment.c_str());
}

bool StandInUserProfile::checkIfUserLoggedIn() {
  // Without a token no request is made. With one this is more than a check: a successful read also
  // replaces the stored profile data.
  return !deviceToken.empty() && readProfile();
}

UserProfileResult StandInUserProfile::storeDeviceTokenAndGetUserProfile() {
  if (deviceToken.empty()) return {-1, "deviceToken-empty"};
  if (!readProfile()) return {-1, "getKAVIXUserProfile-failed"};
  return {};
}

bool StandInUserProfile::readProfile() {
  if (!acceptable()) {
    CoreLog(kLogTag, 50, "", "%s", "The identity service address is not acceptable");
    return false;
  }
  std::string body;
  const int32_t result =
      Exchange(base_ + profilePath, "GET",
               {{"Authorization", "Bearer " + snapshot().deviceToken}}, "", &body);
  if (result != quenta::kHTTPResultSuccess) {
    CoreLog(kLogTag, 50, "", "The profile could not be read: %d", result);
    return false;
  }
  Json::Value profile;
  // Only these three members are required; an optional one missing from the answer is stored as
  // empty and so clears an older value.
  if (!ParseObject(body, &profile) || Text(profile, "access_token").empty() ||
      Text(profile, "user_id").empty() || Text(profile, "email").empty()) {
    CoreLog(kLogTag, 50, "", "%s", "The profile answer is not a profile");
    return false;
  }
  const std::string user = Text(profile, "user_id");
  update([&](UserProfileData& data) {
    data.accessToken = Text(profile, "access_token");
    data.userId = user;
    // The part before the last '@': "ab@c@d" gives "ab@c". Without an '@' rfind returns npos and
    // the whole id is taken.
    data.userGuid = user.substr(0, user.rfind('@'));
    data.email = Text(profile, "email");
    data.serviceLevel = Text(profile, "service_level");
    data.serviceCode = Text(profile, "service_code");
    data.countryCode = Text(profile, "country_code");
    data.accountType = Text(profile, "account_type");
  });
  // Set outside update because it is a member of this class and not of the profile data; a missing
  // account_type makes it false.
  type1Account_ = Text(profile, "account_type") == "type1";
  CoreLog(kLogTag, 30, "", "Read the profile of user %s", user.c_str());
  return true;
}

std::string StandInUserProfile::getTAVIUrl(std::string& error) {
  if (!acceptable()) {
    error = "the identity service address is not acceptable";
    return "";
  }
  return base_ + signInPath;
}

bool StandInUserProfile::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  if (!acceptable()) return false;
  internalUrl = base_ + "/websso/wait";
  externalUrl = base_ + "/websso/external";
  return true;
}

bool StandInUserProfile::fetchDeviceTokenFromAuthCode(const std::string& code) {
  // EscapeURLString works in place, hence the copy. A raw '&' or '+' in the code would change the
  // meaning of the form body.
  std::string escaped = code;
  if (!acceptable() || code.empty() || !StringUtils::EscapeURLString(escaped)) return false;
  std::string body;
  const int32_t result = Exchange(base_ + tokenPath, "POST",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "code=" + escaped, &body);
  if (result != quenta::kHTTPResultSuccess) {
    CoreLog(kLogTag, 50, "", "The code could not be exchanged: %d", result);
    return false;
  }
  Json::Value answer;
  if (!ParseObject(body, &answer) || Text(answer, "device_token").empty()) {
    CoreLog(kLogTag, 50, "", "%s", "The code exchange's answer holds no device token");
    return false;
  }
  const std::string token = Text(answer, "device_token");
  // Only the token is stored here; the user's details keep their values until the next
  // readProfile.
  update([&](UserProfileData& data) { data.deviceToken = token; });
  return true;
}

void StandInUserProfile::setTAVILoadStartTime() { loadStartMs_ = NowMs(); }

int64_t StandInUserProfile::getTAVILoadElapsed() {
  // 0 also stands for a load whose start was not noted. The division cuts to whole seconds: 2999
  // ms give 2.
  return loadStartMs_ == 0 ? 0 : (NowMs() - loadStartMs_) / 1000;
}
