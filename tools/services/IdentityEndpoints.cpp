/*
 * Answers sign-in requests with canned account data and freshly made tokens. The POST handlers
 * parse the form body, refuse it through ReplyError when a field they need is absent or empty, and
 * otherwise send JSON through SendJson. The authorize route reads query parameters instead and
 * answers with a redirect. No issued token is stored, so a token that comes back is checked for
 * presence and not compared with earlier ones. The handlers share one piece of state, the counter
 * g_issued.
 */
#include "IdentityEndpoints.h"

#include <json/json.h>

#include <atomic>
#include <string>

#include "FormFields.h"

namespace services {

namespace {

// Feeds both token serials and X-DEBUG-ID, so either series has gaps: on a fresh start a lone
// token request uses 1 for the access token, 2 for the refresh token and 3 for the debug id.
// Atomic because cpp-httplib runs handlers on several threads.
std::atomic<long> g_issued{0};

// Three bytes become four characters of six bits each; one byte left over gives two characters,
// two give three, and no "=" padding follows, as JWT parts require. "Man" packs to 0x4D616E and
// gives "TWFu"; "M" alone gives "TQ".
std::string Base64Url(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    // Without the casts, bytes from 0x80 up could be sign-extended and spill ones over the other
    // bits of n.
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == text.size()) {
    const unsigned n = static_cast<unsigned char>(text[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == text.size()) {
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// An empty indentation makes JsonCpp write the value on one line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// "eyJ….eyJ….sig": a header, a payload naming the kind and a serial, and a fake signature.
std::string MakeToken(const std::string& kind) {
  Json::Value payload(Json::objectValue);
  payload["type"] = kind;
  payload["serial"] = static_cast<Json::Int64>(++g_issued);
  return Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(Compact(payload)) + "." +
         Base64Url("signature-" + std::to_string(g_issued.load()));
}

// The first match wins when a name repeats. Absent and empty fields both come back as "", which
// Missing relies on to refuse either.
std::string Field(const FormFields& form, const std::string& name) {
  for (const auto& field : form) {
    if (field.first == name) return field.second;
  }
  return "";
}

// Errors pass through here too, so they also carry a debug id, and each answer takes a number from
// the counter.
void SendJson(httplib::Response& response, int status, const Json::Value& body) {
  response.status = status;
  response.set_header("X-DEBUG-ID", "debug-" + std::to_string(++g_issued));
  response.set_content(Compact(body), "application/json");
}

void ReplyError(httplib::Response& response, int status, const std::string& error) {
  Json::Value body(Json::objectValue);
  body["error"] = error;
  SendJson(response, status, body);
}

// "code=" counts as missing just as a form without any code does.
bool Missing(const FormFields& form, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (Field(form, name).empty()) return true;
  }
  return false;
}

// Declared ahead because DeviceTokenFromCode calls it before its definition.
std::string MakeDeviceToken(const std::string& deviceId, const std::string& clientId);

// The installer's web sign-in ends in an authorization code that it trades for a device token.
// A code that begins with "invalid" is refused the way the service refuses a spent one.
void DeviceTokenFromCode(const FormFields& form, httplib::Response& response) {
  if (Missing(form, {"device_id", "code", "client_id", "client_secret"})) {
    ReplyError(response, 400, "invalid_request");
    return;
  }
  // rfind limited to position 0 tests just the start: "invalid-1" is refused, "my-invalid" passes.
  // An empty code never gets here, as the check above answers it with invalid_request.
  if (Field(form, "code").rfind("invalid", 0) == 0) {
    ReplyError(response, 400, "invalid_grant");
    return;
  }
  Json::Value body(Json::objectValue);
  body["device_token"] = MakeDeviceToken(Field(form, "device_id"), Field(form, "client_id"));
  SendJson(response, 200, body);
}

// The grant decides which fields are needed besides the client's id and secret. The finding is
// held in missing until the grant is known, so an unknown grant gets unsupported_grant_type even
// when client fields are lacking as well.
void Token(const httplib::Request& request, httplib::Response& response) {
  const FormFields form = ParseFormFields(request);
  const std::string grant = Field(form, "grant_type");
  bool missing = Missing(form, {"client_id", "client_secret"});
  if (grant == "device") {
    missing = missing || Missing(form, {"device_id", "device_token", "scope"});
  } else if (grant == "refresh_token") {
    missing = missing || Missing(form, {"refresh_token"});
  } else if (grant == "authorization_code") {
    missing = missing || Missing(form, {"code"});
  } else if (grant == "bearer_authorization_code_device") {
    // Returns at once because this grant makes its own field check, client fields included, and
    // answers with a device token instead of the token pair below.
    DeviceTokenFromCode(form, response);
    return;
  } else {
    ReplyError(response, 400, "unsupported_grant_type");
    return;
  }
  if (missing) {
    ReplyError(response, 400, "invalid_request");
    return;
  }
  Json::Value body(Json::objectValue);
  body["access_token"] = MakeToken("access_token");
  body["refresh_token"] = MakeToken("refresh_token");
  body["token_type"] = "bearer";
  // In milliseconds: 24 * 60 * 60 * 1000, one day.
  body["expires_in"] = 86400000;
  body["userId"] = "VELMORA-USER-1@ZorvoID";
  body["first_name"] = "Velmora";
  body["last_name"] = "User";
  body["email"] = "user@velmora-services.invalid";
  body["countryCode"] = "US";
  body["displayName"] = "Velmora User";
  body["account_type"] = "type1";
  body["authId"] = "VELMORA-USER-1@ZorvoID";
  Json::Value accounts(Json::arrayValue);
  Json::Value account(Json::objectValue);
  account["serviceCode"] = "velmora_suite";
  account["serviceStatus"] = "ACTIVE";
  accounts.append(account);
  body["serviceAccounts"] = accounts;
  SendJson(response, 200, body);
}

// An absent or empty bearer gets 401 here, where the other handlers answer a lacking field with
// 400.
void Profile(const httplib::Request& request, httplib::Response& response) {
  if (Field(ParseFormFields(request), "bearer_token").empty()) {
    ReplyError(response, 401, "invalid_token");
    return;
  }
  Json::Value body(Json::objectValue);
  body["userId"] = "VELMORA-USER-1@ZorvoID";
  body["authId"] = "VELMORA-USER-1@ZorvoID";
  body["displayName"] = "Velmora User";
  body["email"] = "user@velmora-services.invalid";
  body["countryCode"] = "US";
  // Lets a client reuse the profile for 300 seconds, five minutes.
  response.set_header("Cache-Control", "max-age=300");
  SendJson(response, 200, body);
}

// The target client's id must be present but does not enter the token, whose payload holds just
// the kind and a serial.
void JumpToken(const httplib::Request& request, httplib::Response& response) {
  if (Missing(ParseFormFields(request), {"bearer_token", "target_client_id"})) {
    ReplyError(response, 400, "invalid_request");
    return;
  }
  Json::Value body(Json::objectValue);
  body["jump"] = MakeToken("jump");
  SendJson(response, 200, body);
}

// A token_type other than exactly "device_token" is refused like a missing field. Success is an
// empty JSON object and changes no state but the counter.
void InvalidateToken(const httplib::Request& request, httplib::Response& response) {
  const FormFields form = ParseFormFields(request);
  if (Missing(form, {"token", "client_id"}) || Field(form, "token_type") != "device_token") {
    ReplyError(response, 400, "invalid_request");
    return;
  }
  SendJson(response, 200, Json::Value(Json::objectValue));
}

// A device token whose claims name the device, the user, the token and the client, as the
// library's principal store reads them.
std::string MakeDeviceToken(const std::string& deviceId, const std::string& clientId) {
  Json::Value payload(Json::objectValue);
  payload["device_id"] = deviceId;
  payload["user_id"] = "VELMORA-USER-1@ZorvoID";
  // The counter in the id keeps two tokens for the same device and client distinct.
  payload["id"] = "device-token-" + std::to_string(++g_issued);
  payload["client_id"] = clientId;
  return Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(Compact(payload)) + "." +
         Base64Url("signature-" + std::to_string(g_issued.load()));
}

}  // namespace

void AddAuthorizeEndpoint(RouteTable& routes, const std::string& interceptOrigin) {
  const std::string intercept = interceptOrigin;
  // The lambda owns a copy of the origin because it runs on later requests, when the caller's
  // string may be gone.
  routes.AddBuiltin("GET", "/kavix/authorize/v1",
                    [intercept](const httplib::Request& request, httplib::Response& response) {
                      std::string query;
                      if (request.get_param_value("deny") == "1") {
                        query = "?error=access_denied";
                      } else {
                        // The token consists of base64url characters and dots, so it needs no
                        // percent-encoding in the query.
                        query = "?device_token=" +
                                MakeDeviceToken(request.get_param_value("device_id"),
                                                request.get_param_value("client_id"));
                      }
                      response.status = 302;
                      response.set_header("Location", intercept + query);
                    });
}

void AddIdentityEndpoints(RouteTable& routes) {
  routes.AddBuiltin("POST", "/kavix/token/v1", Token);
  routes.AddBuiltin("POST", "/kavix/profile/v1", Profile);
  routes.AddBuiltin("POST", "/kavix/jumptoken/v1", JumpToken);
  routes.AddBuiltin("POST", "/kavix/invalidate_token/v1", InvalidateToken);
}

}  // namespace services
