// The request helpers of the sign-in library: encoding, query reading, the redirect address that
// ends a sign-in, headers and device tokens.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "signin/base/Digests.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"

namespace tolv = zorvo::tolv::internal;

namespace {

// The JSON goes in as the middle part of the tokens below, between "head." and ".sig". Even the
// rows with bad content pass through here, so that the encoding is right and the parser has to
// refuse the content itself.
std::string Payload(const std::string& json) {
  return tolv::Base64UrlEncode(reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                               false);
}

}  // namespace

// Letters, digits, '-', '.', '_' and '~' stay as they are, a space turns into '+', and other bytes
// become '%' with two lower-case hex digits. "a b~c/d" thus gives "a+b~c%2fd", and the lone byte
// 0xC3 gives "%c3" although it is no complete UTF-8 character.
TEST(HttpHelpersTest, UrlEncodeKeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"a b~c/d", "a+b~c%2fd"},
      {"\xC3", "%c3"},
      {"A-Z.0_9", "A-Z.0_9"},
      {"&=?#%+", "%26%3d%3f%23%25%2b"},
  };
  for (const Case& c : cases) {
    // Starting from "x=" shows that both functions append to the output; one that overwrote it
    // would lose the prefix.
    std::string out = "x=";
    EXPECT_TRUE(tolv::UrlEncode(c.input.c_str(), out));
    EXPECT_EQ(out, "x=" + c.expected) << c.input;
    std::string appended = "x=";
    EXPECT_TRUE(tolv::UrlEncodeString(c.input, appended));
    EXPECT_EQ(appended, "x=" + c.expected) << c.input;
  }
  // Empty input is the exception to appending: the old content is replaced by an empty string.
  std::string cleared = "old";
  EXPECT_TRUE(tolv::UrlEncodeString("", cleared));
  EXPECT_EQ(cleared, "");
}

// The value runs from '=' to the next '&' or '#' and is returned undecoded, so "a%20b" stays
// "a%20b". A name inside the fragment does not count, the first of two equal names wins, and
// "x_device_token" must not match "device_token".
TEST(HttpHelpersTest, QueryParametersMatchWholeNamesOnly) {
  struct Case {
    const char* url;
    const char* name;
    // An empty result means either that the name is absent or that it has no value; the caller
    // cannot tell the two apart.
    const char* expected;
  } cases[] = {
      {"velmora://host/cb?device_token=abc&x=1", "device_token", "abc"},
      {"velmora://host/cb?x=1&device_token=abc#frag", "device_token", "abc"},
      {"velmora://host/cb?x=1#device_token=abc", "device_token", ""},
      {"velmora://host/cb", "device_token", ""},
      {"velmora://host/cb?x_device_token=a&device_token=b", "device_token", "b"},
      {"velmora://host/cb?x_device_token=a", "device_token", ""},
      {"velmora://host/cb?device_token=1&device_token=2", "device_token", "1"},
      {"velmora://host/cb?device_token=a%20b", "device_token", "a%20b"},
      {"velmora://host/cb?device_token", "device_token", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolv::GetQueryParameter(c.url, c.name), c.expected) << c.url;
  }
}

// A device token wins over an error in the same address and gives 0. The six named OAuth errors
// give 1 to 6, and 7 stands for the rest: "server_error", or an address with neither parameter.
// Names with a prefix, such as "x_error", count as absent.
TEST(HttpHelpersTest, DeviceTokenOrErrorFromTheRedirectAddress) {
  struct Case {
    const char* url;
    int32_t result;
    const char* token;
  } cases[] = {
      {"velmora://cb?device_token=tok&error=access_denied", 0, "tok"},
      {"velmora://cb?error=access_denied", 1, ""},
      {"velmora://cb?error=invalid_request", 2, ""},
      {"velmora://cb?error=invalid_client", 3, ""},
      {"velmora://cb?error=unauthorized_client", 4, ""},
      {"velmora://cb?error=unsupported_grant_type", 5, ""},
      {"velmora://cb?error=invalid_scope", 6, ""},
      {"velmora://cb?error=server_error", 7, ""},
      {"velmora://cb?x=1", 7, ""},
      {"velmora://cb?x_device_token=stolen&x_error=access_denied", 7, ""},
  };
  for (const Case& c : cases) {
    // The marker shows that the token string is written on result 0 only.
    std::string token = "unchanged";
    EXPECT_EQ(tolv::ExtractDeviceTokenFromUrl(c.url, token), c.result) << c.url;
    EXPECT_EQ(token, c.result == 0 ? std::string(c.token) : "unchanged") << c.url;
  }
}

// An empty caller list gives the bearer header followed by the default set, in a fixed order; a
// list with entries takes the place of both.
TEST(HttpHelpersTest, BearerHeaderWithTheDefaultSetOrTheCallersHeaders) {
  tolv::TolvLibFactory::GetInstance();
  tolv::TolvLibFactory::ResetLibrary();
  std::unique_ptr<tolv::ZorvoEndpointConfig> none;
  // Session id and User-Agent are compared with this instance further down, so the configuration
  // has to be in place before the headers are built.
  tolv::TolvLibFactory::GetInstance()->SetConfig(std::unique_ptr<tolv::TolvLibConfig>(
      new tolv::TolvLibConfig("", "", "", "VelmoraInstaller1", "2.1", "", "1.29.0.5", "MAC",
                              "10.15.7", tolv::MapConfiguredEnvironment(5), none)));

  tolv::HttpHeaderList headers;
  tolv::AddBearerHeader(headers, "access-1", "client-1", {});
  // This has to stop the test on a mismatch, because the loop and the checks below index by
  // position.
  ASSERT_EQ(headers.size(), 7u);
  const char* names[] = {"Authorization", "X-Api-Key",    "X-Request-Id", "Content-Type",
                         "Accept",        "X-Session-Id", "User-Agent"};
  for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(headers[i].first, names[i]);
  EXPECT_EQ(headers[0].second, "Bearer access-1");
  EXPECT_EQ(headers[1].second, "client-1");
  // Searching backwards from position 0 is a starts-with test. The whole id has 43 characters: 7
  // for "Req-Id-" and 36 for the hyphenated id behind it.
  EXPECT_EQ(headers[2].second.rfind("Req-Id-", 0), 0u);
  EXPECT_EQ(headers[2].second.size(), 7u + 36u);
  EXPECT_EQ(headers[3].second, "application/json");
  EXPECT_EQ(headers[4].second, "application/json");
  EXPECT_EQ(headers[5].second, tolv::TolvLibFactory::GetInstance()->GetSessionId());
  EXPECT_EQ(headers[6].second, tolv::TolvLibFactory::GetInstance()->GetConfig()->GetUserAgent());
  EXPECT_FALSE(headers[6].second.empty());

  tolv::HttpHeaderList own;
  // Neither the bearer token nor the client id shows up here; the expected result is the caller's
  // pair, entered twice.
  tolv::AddBearerHeader(own, "access-1", "client-1", {{"Authorization", "Custom abc"}});
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0], tolv::HttpHeaderPair("Authorization", "Custom abc"));
  EXPECT_EQ(own[1], tolv::HttpHeaderPair("Authorization", "Custom abc"));

  // Two request ids are never the same.
  EXPECT_NE(tolv::MakeRequestId(), tolv::MakeRequestId());
}

// A token needs exactly three parts split by dots, with a JSON object in the middle one. Absent
// members are fine and read as empty, but device_id and client_id must be strings when present.
// The number in "exp" does no harm.
TEST(HttpHelpersTest, DeviceTokensAreReadOnlyWhenWellFormed) {
  const std::string good =
      Payload(R"({"device_id":"d1","user_id":"u1","id":"t1","client_id":"c1","exp":5})");
  struct Case {
    std::string token;
    bool ok;
    const char* deviceId;
    const char* clientId;
  } cases[] = {
      {"head." + good + ".sig", true, "d1", "c1"},
      {"head." + Payload(R"({"user_id":"u1"})") + ".sig", true, "", ""},
      {"head." + good, false, "", ""},
      {"head." + good + ".sig.more", false, "", ""},
      {"head." + good + ".sig.", false, "", ""},
      {"head.!!not*base64!!.sig", false, "", ""},
      {"head." + Payload("not json at all") + ".sig", false, "", ""},
      {"head." + Payload(R"(["d1"])") + ".sig", false, "", ""},
      {"head." + Payload(R"({"device_id":5})") + ".sig", false, "", ""},
      {"head." + Payload(R"({"client_id":{"x":1}})") + ".sig", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // The "-" markers tell an output set to empty from one left alone: the row with just a user_id
    // must turn deviceId into "", a refused token must leave it at "-".
    std::string deviceId = "-", userId = "-", tokenId = "-", clientId = "-";
    EXPECT_EQ(
        tolv::ParseDeviceToken("DeviceTokenParser", c.token, deviceId, userId, tokenId, clientId),
        c.ok)
        << c.token;
    if (c.ok) {
      EXPECT_EQ(deviceId, c.deviceId);
      EXPECT_EQ(clientId, c.clientId);
    } else {
      EXPECT_EQ(deviceId, "-") << "outputs stay as they were";
    }
  }
}

// Codes without a mapping of their own fall back to their hundred: 2xx is success, 4xx a client
// error, 5xx a server error. Whatever lies outside, such as -1, 100 or 304, is OtherError.
TEST(HttpHelpersTest, AnswerCodesWithoutARowOfTheirOwn) {
  struct Case {
    int16_t code;
    tolv::HttpRequestStatus status;
  } cases[] = {
      {-1, tolv::HttpRequestStatus::OtherError},   {100, tolv::HttpRequestStatus::OtherError},
      {201, tolv::HttpRequestStatus::Success},     {304, tolv::HttpRequestStatus::OtherError},
      {418, tolv::HttpRequestStatus::ClientError}, {499, tolv::HttpRequestStatus::ClientError},
      {505, tolv::HttpRequestStatus::ServerError}, {599, tolv::HttpRequestStatus::ServerError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolv::MapHttpResponseCodeToStatus(c.code), c.status) << c.code;
  }
}

TEST(HttpHelpersTest, FactoriesAndProxyCredentials) {
  // Without a URL the factories hand back null, so a caller has to check before using the request.
  EXPECT_EQ(tolv::HttpRestConnectorForPost("", {}, {}, "body"), nullptr);
  EXPECT_EQ(tolv::HttpRestConnectorForDelete("", {}, {}), nullptr);

  // The last argument, 1, is what GetCopyBody reports as true below.
  std::unique_ptr<tolv::HttpRequest> get =
      tolv::HttpRestConnectorForGet("https://127.0.0.1/x", {}, {}, "", 1);
  ASSERT_NE(get, nullptr);
  EXPECT_STREQ(get->GetName(), "HttpRestConnectorForGet");
  EXPECT_EQ(get->GetRequestData().GetMethod(), tolv::HttpMethod::Get);
  EXPECT_TRUE(get->GetRequestData().GetCopyBody());
  // Before sending, the response reads as a failure with code -1, so a request that never ran
  // cannot pass for an answered one.
  EXPECT_EQ(get->GetRequestData().GetResponse().status, tolv::HttpRequestStatus::OtherError);
  EXPECT_EQ(get->GetRequestData().GetResponse().httpCode, -1);

  // An empty user name is refused with 1 and the password is not kept, while an empty password is
  // accepted.
  EXPECT_EQ(get->SetProxyCredentials("", "secret"), 1);
  EXPECT_EQ(get->GetRequestData().GetProxyPassword(), "");
  EXPECT_EQ(get->SetProxyCredentials("me", ""), 0);
  EXPECT_EQ(get->GetRequestData().GetProxyUserName(), "me");
}
