/*
 * Turns the identity service's answers and transport outcomes into connector statuses, and builds
 * the texts an exchange needs: cache keys, form bodies and clipped log texts. The functions share
 * no mutable state and need no order of calls. The result of ParseKavixErrorResponse can go
 * straight into MapKavixErrorToStatus, where the "" of an unreadable body ends as
 * UnknownServiceError. MapKavixTransportStatus works from the request status alone, without a
 * body.
 */
#include "signin/identity/KavixExchange.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "platform/JsonReader.h"
#include "signin/base/Digests.h"
#include "signin/base/LibraryLog.h"
#include "signin/identity/KAVIXConnectorStatus.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Compares names exactly, letter case included, and takes the first match. A header present with
// an empty value counts as found; `value` changes only on true.
bool FindHeader(const HttpHeaderList& headers, const std::string& name, std::string& value) {
  for (const HttpHeaderPair& header : headers) {
    if (header.first == name) {
      value = header.second;
      return true;
    }
  }
  return false;
}

std::string Transformed(std::string text, int (*change)(int)) {
  // The unsigned char parameter matters: passing a negative char to tolower or toupper is
  // undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [change](unsigned char c) { return static_cast<char>(change(c)); });
  return text;
}

}  // namespace

std::string MakeKavixCacheKey(const std::vector<std::string>& fields) {
  // Each field carries its length, so no two lists of fields frame to the same bytes whatever
  // the fields hold; the digest keeps the tokens themselves out of the key.
  std::string framed = std::to_string(fields.size()) + ";";
  // {"ab", "c"} frames as 2;2:ab1:c and {"a", "bc"} as 2;1:a2:bc, though both join to abc.
  for (const std::string& field : fields) framed += std::to_string(field.size()) + ":" + field;
  std::string key;
  DigestToHex(Sha256, framed, key);
  return key;
}

std::string ParseKavixErrorResponse(const std::string& responseText) {
  if (responseText.empty()) return "";
  Json::Value root;
  if (!platform::ParseJsonObject(responseText, &root)) return "";
  // Only a text counts: a missing member reads as null and, like a number or an object, gives "".
  const Json::Value& error = root["error"];
  return error.isString() ? error.asString() : "";
}

int32_t MapKavixErrorToStatus(const std::string& errorText) {
  static const std::map<std::string, int32_t> kTable = {
      {"invalid_credentials", KAVIXConnectorStatus::UnknownServiceError},
      {"login_deny", KAVIXConnectorStatus::UnknownServiceError},
      {"invalid_client", KAVIXConnectorStatus::InvalidClient},
      {"invalid_scope", KAVIXConnectorStatus::InvalidScope},
      {"unauthorized_client", KAVIXConnectorStatus::UnauthorizedClient},
      {"unsupported_grant_type", KAVIXConnectorStatus::UnsupportedGrantType},
      {"invalid_grant", KAVIXConnectorStatus::InvalidGrant},
      {"access_denied", KAVIXConnectorStatus::AccessDenied},
      {"access_denied_non_t1", KAVIXConnectorStatus::NotAvailableForNonType1},
      {"access_denied_t1", KAVIXConnectorStatus::NotAvailableForType1},
      {"unsupported_response_type", KAVIXConnectorStatus::UnsupportedResponseType},
      {"ride_ZorvoID_acct_password_update", KAVIXConnectorStatus::PasswordChanged},
      {"ride_ZorvoID_acct_dob_age", KAVIXConnectorStatus::AgeConfirmationPending},
      {"ride_ZorvoID_subs_no_sub", KAVIXConnectorStatus::NoSubscription},
      {"ride_ZorvoID_acct_migrate", KAVIXConnectorStatus::EmailUpdateRequired},
      {"ride_ZorvoID_subs_actreq", KAVIXConnectorStatus::SubscriptionActionRequired},
      {"ride_ZorvoID_acct_actreq", KAVIXConnectorStatus::AccountActionRequired},
      {"ride_ZorvoID_acct_disabled", KAVIXConnectorStatus::AccountDisabled},
      {"ride_ZorvoID_acct_evs", KAVIXConnectorStatus::EmailVerificationRequired},
      {"ride_ZorvoID_acct_terms", KAVIXConnectorStatus::TermsNotAccepted},
      {"bad_request", KAVIXConnectorStatus::BadRequest},
      {"invalid_request", KAVIXConnectorStatus::InvalidRequest},
  };
  // The match is exact, so "Access_Denied" gives 39 and not 3.
  const auto found = kTable.find(errorText);
  return found == kTable.end() ? KAVIXConnectorStatus::UnknownServiceError : found->second;
}

std::string GetResponseHeaderValue(const HttpHeaderList& headers, const std::string& name) {
  // For "X-Id" this tries X-Id, x-id and X-ID; a header sent as X-iD stays unfound. An empty value
  // doesn't end the search, so "" means absent or empty under all three spellings.
  for (const std::string& candidate :
       {name, Transformed(name, ::tolower), Transformed(name, ::toupper)}) {
    std::string value;
    if (FindHeader(headers, candidate, value) && !value.empty()) return value;
  }
  return "";
}

bool ExtractRetryAfterValueFromKavixResponseHeader(const HttpHeaderList& headers,
                                                   std::string& out) {
  try {
    std::string value;
    if (!FindHeader(headers, "Retry-After", value) && !FindHeader(headers, "retry-after", value))
      return false;
    size_t at = 0;
    while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) ++at;
    // A value that starts with a letter, such as an HTTP date, is refused here; "120 s" passes and
    // the loop stops after 120.
    if (at >= value.size() || !std::isdigit(static_cast<unsigned char>(value[at]))) return false;
    Json::UInt64 seconds = 0;
    for (; at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])); ++at) {
      seconds = seconds * 10 + static_cast<Json::UInt64>(value[at] - '0');
    }
    Json::Value object(Json::objectValue);
    object["Retry-After"] = seconds;
    out = Json::writeString(Json::StreamWriterBuilder(), object);
    LibraryLog("KAVIXConnector", 50, "", "%s : Got http error 429/503 with Retry-After %s",
               "ExtractRetryAfterValueFromKavixResponseHeader", out.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

int32_t MapKavixTransportStatus(HttpRequestStatus status) {
  switch (status) {
    case HttpRequestStatus::NetworkError:
      return KAVIXConnectorStatus::NetworkError;
    case HttpRequestStatus::CreateFailed:
      return KAVIXConnectorStatus::InternalError;
    case HttpRequestStatus::TimedOut:
      return KAVIXConnectorStatus::RequestTimedOut;
    case HttpRequestStatus::Cancelled:
      return KAVIXConnectorStatus::RequestCancelled;
    case HttpRequestStatus::ProxyError:
      return KAVIXConnectorStatus::ProxyAuthenticationRequired;
    case HttpRequestStatus::Unauthorized:
      return KAVIXConnectorStatus::Unauthorised;
    case HttpRequestStatus::TooManyRequests:
      return KAVIXConnectorStatus::ServerThrottled;
    // Every value not listed ends here, whatever it means, so call this only for an exchange
    // already known to have failed.
    default:
      return KAVIXConnectorStatus::HttpFailure;
  }
}

std::string BuildKavixForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& field : fields) {
    // Each pair adds at least its "=", so the body is empty only before the first pair: ("a", "1")
    // and ("b", "") give a=1&b=. Names go in unencoded and must already be form-safe.
    if (!body.empty()) body += "&";
    body += field.first + "=";
    UrlEncode(field.second.c_str(), body);
  }
  return body;
}

std::string ClipForLog(const std::string& text) {
  // text[length] is the first byte left out. If a three-byte character starts at 255, byte 256 is
  // a continuation byte, so the length drops to 255 and the whole character goes.
  size_t length = std::min<size_t>(text.size(), 256);
  // Never end inside a UTF-8 sequence.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  return text.substr(0, length);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
