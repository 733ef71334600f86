/*
 * Builds the headers and query text of a request, and reads values back out of an address or a
 * device token. The header helpers append to the caller's list; AddBearerHeader falls back on
 * BuildDefaultHeaders, which takes the user agent and session id from the TolvLibFactory instance.
 * In the other direction, ExtractDeviceTokenFromUrl works through GetQueryParameter, and
 * ParseDeviceToken splits, decodes and checks a token. No state is kept here between calls.
 */
#include "signin/base/HttpRequestData.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>

#include "platform/JsonReader.h"
#include "signin/base/Digests.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kJson[] = "application/json";

// Accepts the standard and the URL alphabet, even mixed, and "=" at any position; length and
// padding are not checked. An empty text is refused, so a token with an empty middle part fails
// before decoding.
bool IsBase64Text(const std::string& text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
    if (!ok) return false;
  }
  return !text.empty();
}

// A member's text: "" when missing or null; anything but a text is refused.
bool MemberText(const Json::Value& payload, const char* name, std::string& out) {
  // jsoncpp's const operator[] yields a null value for a missing member, so missing and null take
  // the same branch below.
  const Json::Value& member = payload[name];
  if (member.isNull()) {
    out.clear();
    return true;
  }
  if (!member.isString()) return false;
  out = member.asString();
  return true;
}

}  // namespace

std::string HttpMethodToString(HttpMethod method) {
  switch (method) {
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    default:
      return "UNKNOWN";
  }
}

std::string RandomId36() {
  std::string uuid;
  // The fallback shuffles 62 distinct characters and keeps the first 36, so no character occurs
  // twice in one such id and it has no dashes at fixed places.
  if (OSUtils::CreateUuidString(uuid) == 0 && !uuid.empty()) return uuid;
  std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::shuffle(alphabet.begin(), alphabet.end(), engine);
  return alphabet.substr(0, 36);
}

std::string MakeRequestId() { return "Req-Id-" + RandomId36(); }

void BuildDefaultHeaders(HttpHeaderList& headers, const std::string& clientId,
                         const std::string& contentType, const std::string& accept) {
  // Stays empty when there is no factory or no configuration. The header is appended all the same,
  // with an empty value, and the session id follows the same rule.
  std::string userAgent;
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  if (factory) {
    if (std::shared_ptr<const TolvLibConfig> config = factory->GetConfig()) {
      userAgent = config->GetUserAgent();
    }
  }
  headers.emplace_back("X-Api-Key", clientId);
  headers.emplace_back("X-Request-Id", MakeRequestId());
  headers.emplace_back("Content-Type", contentType.empty() ? kJson : contentType);
  headers.emplace_back("Accept", accept.empty() ? kJson : accept);
  headers.emplace_back("X-Session-Id", factory ? factory->GetSessionId() : std::string());
  headers.emplace_back("User-Agent", userAgent);
}

void AddBearerHeader(HttpHeaderList& headers, const std::string& accessToken,
                     const std::string& clientId,
                     const std::unordered_map<std::string, std::string>& extraHeaders) {
  auto own = extraHeaders.find("Authorization");
  const std::string value =
      own != extraHeaders.end() && !own->second.empty() ? own->second : "Bearer " + accessToken;
  headers.emplace_back("Authorization", value);
  // A non-empty map replaces the whole default set, so clientId is then unused and the caller has
  // to supply X-Api-Key, Content-Type and the rest.
  if (extraHeaders.empty()) {
    BuildDefaultHeaders(headers, clientId, "", "");
    return;
  }
  for (const auto& header : extraHeaders) headers.emplace_back(header.first, header.second);
}

bool UrlEncode(const char* text, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  if (text == nullptr) return true;
  for (const char* at = text; *at != '\0'; ++at) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside kHex. The
    // two UTF-8 bytes C3 A9 become "%c3%a9", and "/" becomes "%2f".
    const unsigned char c = static_cast<unsigned char>(*at);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return true;
}

bool UrlEncodeString(const std::string& text, std::string& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  // Every byte counts, a zero byte included.
  for (char c : text) {
    if (c == '\0') {
      out += "%00";
    } else {
      // UrlEncode stops at a zero byte, so the text is handed over one character at a time, each
      // with its own terminator.
      const char single[2] = {c, '\0'};
      UrlEncode(single, out);
    }
  }
  return true;
}

std::string GetQueryParameter(const std::string& url, const std::string& name) {
  const size_t question = url.find('?');
  if (question == std::string::npos || name.empty()) return "";
  size_t end = url.find('#', question + 1);
  if (end == std::string::npos) end = url.size();
  const std::string query = url.substr(question + 1, end - question - 1);
  // Whole names only: "x_device_token" must not answer for "device_token".
  size_t start = 0;
  // The "<=" lets an empty last piece be looked at once; start then becomes query.size() + 1 and
  // the loop ends.
  while (start <= query.size()) {
    size_t next = query.find('&', start);
    if (next == std::string::npos) next = query.size();
    const std::string piece = query.substr(start, next - start);
    // Only the first "=" separates name and value: "device_token=x=y" gives "x=y". A piece without
    // "=" is passed over.
    const size_t equals = piece.find('=');
    if (equals != std::string::npos && piece.compare(0, equals, name) == 0 &&
        equals == name.size()) {
      return piece.substr(equals + 1);
    }
    start = next + 1;
  }
  return "";
}

int32_t ExtractDeviceTokenFromUrl(const std::string& url, std::string& out) {
  // A token wins over an error in the same address, and an empty device_token counts as missing.
  // out is written only when 0 is returned.
  const std::string token = GetQueryParameter(url, "device_token");
  if (!token.empty()) {
    out = token;
    return 0;
  }
  // The position in this table fixes the result: "invalid_client" has index 2 and returns 3.
  // Reordering the entries changes the codes callers see.
  static const char* const kErrors[] = {"access_denied",          "invalid_request",
                                        "invalid_client",         "unauthorized_client",
                                        "unsupported_grant_type", "invalid_scope"};
  const std::string error = GetQueryParameter(url, "error");
  for (int32_t i = 0; i < 6; ++i) {
    if (error == kErrors[i]) return i + 1;
  }
  return 7;
}

bool ParseDeviceToken(const std::string& tag, const std::string& token, std::string& deviceId,
                      std::string& userId, std::string& tokenId, std::string& clientId) {
  try {
    const std::vector<std::string> parts = SplitByRegex(token, "\\.");
    // The second test refuses a token that ends in a dot even when the split yields three parts.
    if (parts.size() != 3 || token.back() == '.') return false;
    Json::Value payload;
    bool parsed = false;
    if (IsBase64Text(parts[1])) {
      const std::string json = Base64Decode(parts[1]);
      parsed = platform::ParseJsonObject(json, &payload);
    }
    if (!parsed) {
      LibraryLog(tag, kLogError, "", "Failed in parsing device token in %s",
                 "ParseDeviceTokenInternal");
      return false;
    }
    // All four members are read into locals first, so a refused member leaves the caller's four
    // strings as they were.
    std::string device, user, id, client;
    if (!MemberText(payload, "device_id", device) || !MemberText(payload, "user_id", user) ||
        !MemberText(payload, "id", id) || !MemberText(payload, "client_id", client)) {
      LibraryLog(tag, kLogError, "", "Exception thrown in %s", "ParseDeviceTokenInternal");
      return false;
    }
    deviceId = device;
    userId = user;
    tokenId = id;
    clientId = client;
    return true;
  } catch (...) {
    LibraryLog(tag, kLogError, "", "Exception thrown in %s", "ParseDeviceTokenInternal");
    return false;
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
