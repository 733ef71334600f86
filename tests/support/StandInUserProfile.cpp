#include "StandInUserProfile.h"

#include <json/json.h>

#include <sstream>

#include "SignInStandIn.h"
#include "foundation/HTTPConnector.h"

namespace velmora_test {

StandInUserProfile::StandInUserProfile(const SignInStandIn& standIn) : standIn_(standIn) {}

std::string StandInUserProfile::getTAVIUrl(std::string& error) {
  recorder.record("getTAVIUrl");
  if (standIn_.origin().empty()) error = "the identity stand-in is not running";
  return standIn_.origin().empty() ? "" : standIn_.Url(signInPath);
}

bool StandInUserProfile::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  recorder.record("getWebSSOUrls");
  if (standIn_.origin().empty()) return false;
  internalUrl = standIn_.Url("/websso/wait");
  externalUrl = standIn_.Url("/websso/external");
  return true;
}

bool StandInUserProfile::fetchDeviceTokenFromAuthCode(const std::string& code) {
  recorder.record("fetchDeviceTokenFromAuthCode", code);
  const std::string url = standIn_.Url(tokenPath);
  quenta::HTTPRequestInfo request;
  quenta::HTTPConnector::ParseURL(url, &request);
  request.urlBase = "https://" + request.urlBase;
  request.method = "POST";
  request.timeoutSeconds = 30;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = "code=" + code;
  quenta::HTTPConnector connector;
  quenta::HTTPParameterMap headers;
  std::string body;
  if (connector.SendHTTPRequest(request, &headers, &body) != quenta::kHTTPResultSuccess) return false;
  Json::Value answer;
  std::istringstream stream(body);
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), stream, &answer, &errors) ||
      !answer.isObject() || !answer["device_token"].isString() ||
      answer["device_token"].asString().empty())
    return false;
  deviceToken = answer["device_token"].asString();
  return true;
}

}  // namespace velmora_test
