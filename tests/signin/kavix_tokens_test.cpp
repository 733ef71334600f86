// The identity-service connector's token side against the services stand-in over TLS: the
// exchange's statuses, the order cache - refresh grant - device grant, what gets cached, and
// what goes on the wire.
#include <gtest/gtest.h>

#include "KavixFixture.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/identity/AccessTokenCache.h"
#include "signin/identity/RefreshTokenStore.h"

namespace {

using namespace kavix_test;

const char kTokenPath[] = "/kavix/token/v1";
// These two are request conditions handed to Route: a scripted reply given with one applies only
// to token requests whose form has that grant type. That is how a test can refuse the refresh
// grant while the device grant of the same call still gets the normal answer.
const char kDeviceGrant[] = R"({"grant_type": "device"})";
const char kRefreshGrant[] = R"({"grant_type": "refresh_token"})";
const char kDeviceToken[] = "eyJkZXZpY2U.eyJ0b2tlbg.c2ln";
const char kDeviceId[] = "6b1f0c52-9d7e-4a8b-b3c1-2f4e5d6a7b8c";

// Turns a string into a quoted JSON literal, so that a JSON document can be the "body" string
// inside a route script. For example {"error": "x"} becomes "{\"error\": \"x\"}"; without this
// step the inner quotes would end the script's string early.
std::string Text(const std::string& text) {
  Json::Value value(text);
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, value);
}

using KavixTokensTest = KavixFixture;

// Plays one scripted reply per row against the device grant and checks four things together: the
// returned status, what happens to the output text, that no token can be looked up afterwards, and
// that the access token cache stays empty. Two separate cases follow, one for the logged error
// text and one for a server with an untrusted certificate.
TEST_F(KavixTokensTest, ExchangeStatuses) {
  struct Row {
    std::string reply;
    int32_t status;
    std::string retryAfter;  // the Retry-After the response text carries; "" for none
  };
  // Each reply is a list of JSON members without the outer braces. A plain 200 is the success case
  // elsewhere in these tests, so 201 and 204 count as HttpFailure although they are 2xx answers. A
  // 410 is reported as NetworkError, unlike a 404, and a request whose connection drops before the
  // reply gets that same status.
  std::vector<Row> rows = {
      {R"("status": 401)", Status::Unauthorised, ""},
      {R"("status": 407)", Status::ProxyAuthenticationRequired, ""},
      {R"("status": 408)", Status::RequestTimedOut, ""},
      {R"("status": 410)", Status::NetworkError, ""},
      {R"("status": 429, "headers": {"Retry-After": "120"})", Status::ServerThrottled, "120"},
      {R"("status": 429, "headers": {"retry-after": "abc"})", Status::ServerThrottled, ""},
      {R"("status": 503, "headers": {"Retry-After": " 7"})", Status::ServerThrottled, "7"},
      {R"("status": 503)", Status::ServerThrottled, ""},
      {R"("status": 500)", Status::HttpFailure, ""},
      {R"("status": 404)", Status::HttpFailure, ""},
      {R"("status": 201, "body": "{}")", Status::HttpFailure, ""},
      {R"("status": 204)", Status::HttpFailure, ""},
      {R"("drop": "beforeReply")", Status::NetworkError, ""},
      {R"("status": 400, "body": "{}")", Status::UnknownServiceError, ""},
      {R"("status": 400, "body": "not json")", Status::UnknownServiceError, ""},
      {R"("status": 400, "body": "{\"error\": \"no_such_error\"}")", Status::UnknownServiceError,
       ""},
      {R"("status": 400, "body": "{\"error\": \"ride_ZorvoID_acct_terms\", \"jump\": \"https://j\"}")",
       Status::JumpUrlHandlingRequired, ""},
  };
  // The expected values are plain numbers, so renumbering a status makes the test fail.
  // invalid_credentials and login_deny share 39; the other names have a number of their own.
  // ride_ZorvoID_acct_terms gives 28 here because the body has no "jump" member; with one, as in
  // the last row above, the same error gives JumpUrlHandlingRequired.
  const std::pair<const char*, int32_t> serviceErrors[] = {
      {"invalid_credentials", 39},
      {"login_deny", 39},
      {"invalid_client", 19},
      {"invalid_scope", 23},
      {"unauthorized_client", 21},
      {"unsupported_grant_type", 24},
      {"invalid_grant", 20},
      {"access_denied", 3},
      {"access_denied_non_t1", 37},
      {"access_denied_t1", 38},
      {"unsupported_response_type", 22},
      {"ride_ZorvoID_acct_password_update", 34},
      {"ride_ZorvoID_acct_dob_age", 36},
      {"ride_ZorvoID_subs_no_sub", 33},
      {"ride_ZorvoID_acct_migrate", 35},
      {"ride_ZorvoID_subs_actreq", 32},
      {"ride_ZorvoID_acct_actreq", 30},
      {"ride_ZorvoID_acct_disabled", 31},
      {"ride_ZorvoID_acct_evs", 29},
      {"ride_ZorvoID_acct_terms", 28},
      {"bad_request", 26},
      {"invalid_request", 25},
  };
  for (const auto& error : serviceErrors) {
    // The error document is built first and then escaped by Text, since it travels as a string
    // within the script and is parsed a second time by the connector.
    rows.push_back({R"("status": 400, "body": )" + Text(R"({"error": ")" + std::string(error.first) +
                                                        R"("})"),
                    error.second, ""});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    // An access token or refresh token left in the shared stores would let the call take another
    // path than the device grant, and the scripted reply would then not be used.
    connector_->ClearCaches();
    ASSERT_NO_FATAL_FAILURE(Script(Route(kTokenPath, row.reply, kDeviceGrant)));
    // A marker value, so that an output left alone can be told from one that was set to an empty
    // string.
    std::string text = "untouched";
    const int32_t status =
        connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, text, false);
    EXPECT_EQ(status, row.status);
    // A throttled exchange does write the output: JSON holding Retry-After when the header is a
    // usable number (" 7" arrives as "7"), or an empty string when it is absent or not a number
    // ("abc"). Replies with status 400 are left out of the text check; they are recognised by the
    // exact spelling of the status member in the reply.
    if (!row.retryAfter.empty()) {
      EXPECT_EQ(ParseJson(text)["Retry-After"].asString(), row.retryAfter);
    } else if (row.status == Status::ServerThrottled) {
      EXPECT_EQ(text, "");
    } else if (row.reply.find("\"status\": 400") == std::string::npos) {
      EXPECT_EQ(text, "untouched");  // failures hand back no text
    }
    std::string token;
    // HttpFailure is also what this lookup returns when nothing is cached for the device token; it
    // doesn't mean that a request failed here.
    EXPECT_EQ(connector_->HasCachedAccessToken(kDeviceToken, token), Status::HttpFailure);
    EXPECT_TRUE(tolv::AccessTokenCache::Empty());
  }

  // An exchange that got no HTTP answer is logged with the code 65535.
  EXPECT_NE(LogText().find("HttpResponseCode: 65535"), std::string::npos);

  // The service's error text reaches the log escaped and cut to 256 bytes.
  const std::string longError = "two\\nlines" + std::string(300, 'z');
  ASSERT_NO_FATAL_FAILURE(Script(Route(
      kTokenPath, R"("status": 400, "body": )" + Text(R"({"error": ")" + longError + R"("})"))));
  std::string rejected;
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, rejected, false),
            Status::UnknownServiceError);
  const std::string log = LogText();
  // The cut is made before the escaping. Once the JSON is parsed, "two", a newline and "lines"
  // take 9 bytes, which leaves 247 of the 256 for the z characters. In the log the newline becomes
  // a backslash and an n, so the logged text is 257 characters long.
  EXPECT_NE(log.find("Got http error 400 with Error response two\\nlines" + std::string(247, 'z') +
                     "\""),
            std::string::npos);
  EXPECT_EQ(log.find(std::string(248, 'z')), std::string::npos);

  // A server nobody trusts: no answer, a failed exchange, nothing sent.
  velmora_test::ServiceProcess foreign;
  ASSERT_NO_FATAL_FAILURE(StartService(foreign, "foreign", "foreign"));
  // The settings are copied so that only the host differs. The failure below then comes from the
  // server's certificate and not from a missing client id or secret.
  auto settings = std::make_unique<tolv::KavixConnectorSettings>(*connector_->GetConnectorSettings());
  settings->kavixHost = "https://127.0.0.1:" + std::to_string(foreign.port());
  auto untrusted = tolv::KAVIXConnector::Create(std::move(settings));
  std::string text;
  // A refused TLS handshake is reported as HttpFailure, whereas the connection dropped before its
  // reply in the table above is NetworkError.
  EXPECT_EQ(untrusted->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, text, false),
            Status::HttpFailure);
  // The empty record shows that the request, with its device token and client secret, was not
  // delivered to that server.
  EXPECT_TRUE(Records("foreign").empty());
}

// Follows one device through its token life on a fake clock. The steps depend on their order: each
// exchange stores a new refresh token, and the next refresh grant is checked against the answer
// just before it.
TEST_F(KavixTokensTest, CacheThenRefreshThenDeviceGrant) {
  std::string first;
  ASSERT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, first, false),
            Status::Success);
  // NewRecords returns only the requests recorded since its previous call. It has to be read after
  // each exchange, or the counts below would include earlier requests.
  std::vector<Json::Value> sent = NewRecords();
  ASSERT_EQ(sent.size(), 1u);
  // The whole decoded form is compared, so an extra field fails the test just as a missing one
  // does.
  const Fields deviceForm = {{"grant_type", "device"},    {"device_id", kDeviceId},
                             {"device_token", kDeviceToken}, {"client_id", "client-7"},
                             {"client_secret", kSecret},    {"scope", kScope},
                             {"locale", "en_US"}};
  EXPECT_EQ(FormOf(sent[0]), deviceForm);
  EXPECT_EQ(sent[0]["headers"]["X-KAVIX-ClientId"].asString(), "client-7");
  EXPECT_EQ(sent[0]["headers"]["Connection"].asString(), "close");
  // Checks the raw body, because the decoded form can't show how the comma in the scope was
  // escaped: as %2c, with a lower-case c.
  EXPECT_NE(sent[0]["body"].asString().find("&scope=openid%2cprofile&"), std::string::npos);
  const Json::Value firstAnswer = ParseJson(first);
  ASSERT_TRUE(firstAnswer["access_token"].isString());

  // Within the lifetime the cache answers, also through a new connector.
  std::string again;
  // The caches are reached through static functions and are shared by all connectors in the
  // process, so a second connector gets the first one's answer without a request.
  EXPECT_EQ(Connector()->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, again, false),
            Status::Success);
  EXPECT_EQ(again, first);
  // The token was fetched at the start of the fake time and lives for kDayMillis. At start +
  // kDayMillis - 1 it is still served; the step of 1 below brings the clock to start + kDayMillis,
  // where it no longer is.
  tolv::KavixClock::AdvanceFakeTime(static_cast<int64_t>(kDayMillis) - 1);
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, again, false),
            Status::Success);
  EXPECT_TRUE(NewRecords().empty());
  std::string token;
  // This lookup returns the bare access token, while the fetch calls return the service's complete
  // JSON answer.
  EXPECT_EQ(connector_->HasCachedAccessToken(kDeviceToken, token), Status::Success);
  EXPECT_EQ(token, firstAnswer["access_token"].asString());

  // One millisecond past the expiry: a refresh grant with the stored refresh token.
  tolv::KavixClock::AdvanceFakeTime(1);
  std::string refreshed;
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, refreshed, false),
            Status::Success);
  sent = NewRecords();
  ASSERT_EQ(sent.size(), 1u);
  // The refresh grant carries neither the device id nor the device token; the stored refresh token
  // takes their place.
  const Fields refreshForm = {{"grant_type", "refresh_token"},
                              {"refresh_token", firstAnswer["refresh_token"].asString()},
                              {"client_id", "client-7"},
                              {"client_secret", kSecret},
                              {"scope", kScope},
                              {"locale", "en_US"}};
  EXPECT_EQ(FormOf(sent[0]), refreshForm);
  EXPECT_NE(refreshed, first);

  // forceRefresh skips the valid cached token.
  std::string forced;
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, forced, true),
            Status::Success);
  sent = NewRecords();
  ASSERT_EQ(sent.size(), 1u);
  // The token sent is the one from the refreshed answer and not from the first, so a refresh
  // grant's answer replaces the stored refresh token too.
  EXPECT_EQ(FormField(sent[0], "refresh_token"), ParseJson(refreshed)["refresh_token"].asString());

  // A refresh grant answered 400 falls back to the device grant in the same call.
  ASSERT_NO_FATAL_FAILURE(
      Script(Route(kTokenPath, R"("status": 400, "body": "{\"error\": \"invalid_grant\"}")",
                   kRefreshGrant)));
  std::string fallback;
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, fallback, true),
            Status::Success);
  sent = NewRecords();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FormField(sent[0], "grant_type"), "refresh_token");
  EXPECT_EQ(FormField(sent[1], "grant_type"), "device");
  // The old refresh token is gone: the next refresh grant uses the fallback's.
  ASSERT_NO_FATAL_FAILURE(Script(""));
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, forced, true),
            Status::Success);
  sent = NewRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FormField(sent[0], "refresh_token"), ParseJson(fallback)["refresh_token"].asString());

  // No token, refresh token or client secret reaches the log.
  const std::string log = LogText();
  // Finding this line first proves that the exchanges were logged at all; the searches for secrets
  // below would also pass on an empty log.
  EXPECT_NE(log.find("FetchAccessTokenFromDeviceTokenInternal -> LogHttpResponse : clientId: "
                     "client-7 | ScopeId: openid,profile | UserAgent: TOLV Client/"),
            std::string::npos);
  EXPECT_NE(log.find("| X-Debug-Id: debug-"), std::string::npos);
  for (const std::string& answer : {first, refreshed, forced, fallback}) {
    const Json::Value parsed = ParseJson(answer);
    EXPECT_EQ(log.find(parsed["access_token"].asString()), std::string::npos);
    EXPECT_EQ(log.find(parsed["refresh_token"].asString()), std::string::npos);
  }
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find(kDeviceToken), std::string::npos);
}

TEST_F(KavixTokensTest, AnswersThatAreNotCached) {
  struct Row {
    std::string reply;
    int32_t status;
    // Kept apart from the status because the two stores are filled independently: an answer can be
    // unfit for the access token cache and still leave its refresh token behind.
    bool refreshTokenStored;
  } rows[] = {
      {R"("body": "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_in\": 0}")",
       Status::Success, true},
      {R"("body": "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_in\": 5, \"error\": \"x\"}")",
       Status::Success, true},
      {R"("body": "{\"access_token\": \"a\", \"expires_in\": 5000}")", Status::Success, false},
      {R"("body": "<html>not json</html>")", Status::ParseFailure, false},
      {R"("body": "")", Status::ParseFailure, false},
      {R"("body": "[1, 2]")", Status::ParseFailure, false},
      {R"("body": "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_in\": \"abc\"}")",
       Status::ParseFailure, false},
      {R"("body": "{\"access_token\": {}, \"refresh_token\": \"r\", \"expires_in\": 5}")",
       Status::ParseFailure, false},
      {R"("status": 201, "body": "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_in\": 5}")",
       Status::HttpFailure, false},
  };
  // A lifetime of 0 or an "error" member beside the tokens still gives Success and stores the
  // refresh token, but the access token is not cached. Without a refresh token even a lifetime of
  // 5000 isn't cached. Answers that fail to parse, including those with one member of the wrong
  // type, store nothing, not even a well-formed refresh token.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    connector_->ClearCaches();
    ASSERT_NO_FATAL_FAILURE(Script(Route(kTokenPath, row.reply)));
    std::string text;
    EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, text, false),
              row.status);
    EXPECT_TRUE(tolv::AccessTokenCache::Empty());
    EXPECT_EQ(tolv::RefreshTokenStore::Empty(), !row.refreshTokenStored);
  }
}

TEST_F(KavixTokensTest, RefusedBeforeAnyRequest) {
  std::string text;
  // The two empty arguments have different statuses: InvalidParameter for the device token,
  // InternalError for the device id. Callers that tell them apart rely on this.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("", kDeviceId, text, false),
            Status::InvalidParameter);
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken(kDeviceToken, "", text, false),
            Status::InternalError);
  auto settings = std::make_unique<tolv::KavixConnectorSettings>(*connector_->GetConnectorSettings());
  settings->clientSecret.clear();
  auto noSecret = tolv::KAVIXConnector::Create(std::move(settings));
  // The three grants are called directly, past the public methods, to show that each checks the
  // client secret itself.
  EXPECT_EQ(noSecret->FetchAccessTokenFromDeviceTokenInternal(kDeviceToken, kDeviceId, text),
            Status::InvalidParameter);
  EXPECT_EQ(noSecret->FetchAccessTokenFromRefreshTokenInternal("r", text),
            Status::InvalidParameter);
  EXPECT_EQ(noSecret->FetchAccessTokenForAuthCodeInternal("c", text), Status::InvalidParameter);
  // Create accepts null settings and still returns a connector; its calls then answer
  // InvalidParameter.
  auto unconfigured = tolv::KAVIXConnector::Create(nullptr);
  EXPECT_EQ(unconfigured->FetchAccessTokenFromDeviceToken(kDeviceToken, kDeviceId, text, false),
            Status::InvalidParameter);
  EXPECT_EQ(unconfigured->FetchProfile("t", text, false), Status::InvalidParameter);
  EXPECT_TRUE(NewRecords().empty());
}

TEST_F(KavixTokensTest, AuthorizationCodeArrivesAsOneField) {
  // The code holds characters that have a meaning in a form body. Sent unescaped, "a&b=c d" would
  // arrive as code "a" plus a separate field b.
  const std::string code = "a&b=c d";
  std::string text, refreshToken;
  uint64_t expiresIn = 0;
  // With a code and an empty refresh token this method runs the authorization code grant; further
  // down it is called the other way round, with an empty code and the refresh token.
  ASSERT_EQ(connector_->FetchAccessTokenForAuthCode(code, "", text, refreshToken, expiresIn),
            Status::Success);
  std::vector<Json::Value> sent = NewRecords();
  ASSERT_EQ(sent.size(), 1u);
  const Fields form = {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"client_id", "client-7"},
                       {"client_secret", kSecret},
                       {"scope", kScope}};
  EXPECT_EQ(FormOf(sent[0]), form);
  EXPECT_EQ(refreshToken, ParseJson(text)["refresh_token"].asString());
  EXPECT_EQ(expiresIn, kDayMillis);

  // The refresh token of that answer serves from the cache while it is valid.
  std::string cached, sameRefreshToken;
  uint64_t cachedExpiresIn = 0;
  tolv::KavixClock::AdvanceFakeTime(1000);
  EXPECT_EQ(connector_->FetchAccessTokenForAuthCode("", refreshToken, cached, sameRefreshToken,
                                                    cachedExpiresIn),
            Status::Success);
  EXPECT_EQ(cached, text);
  EXPECT_TRUE(NewRecords().empty());
  std::string token, response;
  uint64_t expiry = 0;
  tolv::AccessTokenCache::GetAccessTokenFromMap(refreshToken, token, response, expiry);
  // The clock moved by 1000 before the cached read, yet the expiry still counts from the original
  // fetch: serving an answer from the cache doesn't extend its life. The entry is filed under the
  // refresh token, as there is no device token in this flow.
  EXPECT_EQ(expiry, kWallStart + kDayMillis);
}

TEST_F(KavixTokensTest, JumpAnswerBecomesAWorkflow) {
  ASSERT_NO_FATAL_FAILURE(Script(Route(
      kTokenPath,
      R"("status": 400, "body": "{\"error\": \"ride_ZorvoID_acct_terms\", \"jump\": \"https://accept.example/terms?x=\\\"1\\\"\\\\\", \"redirect_uri\": \"https://back.example/\"}")")));
  std::string accessToken, workflow;
  EXPECT_EQ(connector_->FetchAccessTokenWithWorkflow(kDeviceToken, kDeviceId, accessToken,
                                                     workflow),
            Status::JumpUrlHandlingRequired);
  const Json::Value parsed = ParseJson(workflow);
  // The address is unescaped twice, once from the script and once from the body, and ends in x="1"
  // and a backslash. Since the workflow is JSON as well, both characters must be escaped again
  // when it is written, or this parse would fail or return another address.
  EXPECT_EQ(parsed["entryUrl"].asString(), "https://accept.example/terms?x=\"1\"\\");
  EXPECT_EQ(parsed["interceptUrl"].asString(), "https://back.example/");
  EXPECT_EQ(parsed["type"].asString(), "EMBEDDED_BROWSER_WORKFLOW");
  // Fixes the number of members, so adding or dropping one in the workflow JSON fails here even if
  // the three checked above are right.
  EXPECT_EQ(parsed.getMemberNames().size(), 12u);

  // A plain answer: the whole record, authId taken from userId when absent; no workflow.
  ASSERT_NO_FATAL_FAILURE(Script(""));
  tolv::KavixAccessTokenResponse record;
  std::string noWorkflow;
  EXPECT_EQ(connector_->FetchAccessTokenResponseWithWorkflow(kDeviceToken, kDeviceId, record,
                                                             noWorkflow),
            Status::Success);
  // Only the start of the token is compared, while the lifetime and the user fields are compared
  // in full.
  EXPECT_EQ(record.accessToken.compare(0, 3, "eyJ"), 0);
  EXPECT_EQ(record.expiresIn, kDayMillis);
  EXPECT_EQ(record.userId, "VELMORA-USER-1@ZorvoID");
  EXPECT_EQ(record.authId, record.userId);
  EXPECT_EQ(record.accountType, "type1");
  EXPECT_EQ(noWorkflow, "");

  std::string defaulted;
  // With no redirect address the workflow falls back to the connector's default intercept address.
  // The instanceId equals that of the workflow made earlier, so it isn't generated anew for each
  // one.
  EXPECT_EQ(connector_->CreateJumpUrlWorkflowJson("https://j.example/", "", defaulted),
            Status::Success);
  EXPECT_EQ(ParseJson(defaulted)["interceptUrl"].asString(),
            tolv::KAVIXConnector::DefaultInterceptUrl());
  EXPECT_EQ(ParseJson(defaulted)["instanceId"], parsed["instanceId"]);
  std::string untouched = "x";
  // An empty jump address is refused before the output is written.
  EXPECT_EQ(connector_->CreateJumpUrlWorkflowJson("", "", untouched), Status::InvalidUrl);
  EXPECT_EQ(untouched, "x");
}

TEST(KavixStatusMapTest, LibraryCodes) {
  // Pairs of connector status and library code. A login_deny, which the exchange test maps to 39,
  // reaches the library's callers as 322. Codes 25, 42 and even the negative -1 all come out as
  // 503.
  const std::pair<int32_t, int32_t> rows[] = {{0, 0},     {1, 5},     {3, 301},  {12, 501},
                                              {18, 317},  {25, 503},  {38, 323}, {39, 322},
                                              {40, 324},  {41, 326},  {42, 503}, {-1, 503}};
  for (const auto& row : rows) {
    EXPECT_EQ(zorvo::tolv::internal::TolvCommonLib::MapKavixStatus(row.first), row.second)
        << row.first;
  }
}

// A refresh token kept for one client and device is never found for another whose fields only
// run together the same way, whatever characters the fields hold.
TEST(RefreshTokenStoreKeyTest, FieldsDoNotRunTogether) {
  using zorvo::tolv::internal::KavixConnectorSettings;
  using zorvo::tolv::internal::RefreshTokenStore;
  struct Tuple {
    KavixConnectorSettings settings;
    const char* deviceToken;
  };
  // In the first three pairs the fields joined without a separator give the same text,
  // "abcopeniddevice". The fourth differs only in the device token. The last two would still
  // collide if "|" were simply put between the fields: both sides of the fifth read
  // "a|b|c|openid|device".
  const struct {
    Tuple kept, other;
  } pairs[] = {
      {{{"ab", "c", "openid", ""}, "device"}, {{"a", "bc", "openid", ""}, "device"}},
      {{{"ab", "c", "openid", ""}, "device"}, {{"ab", "", "copenid", ""}, "device"}},
      {{{"ab", "c", "openid", ""}, "device"}, {{"ab", "c", "openiddevice", ""}, ""}},
      {{{"ab", "c", "openid", ""}, "device"}, {{"ab", "c", "openid", ""}, "device2"}},
      // Fields that hold a "|".
      {{{"a|b", "c", "openid", ""}, "device"}, {{"a", "b|c", "openid", ""}, "device"}},
      {{{"a", "b", "openid|", ""}, "device"}, {{"a", "b", "openid", ""}, "|device"}},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string(pair.kept.settings.clientId) + "/" + pair.other.settings.clientId +
                 " " + pair.other.settings.scope);
    // The store is static, so a token from the previous pair would otherwise still be there.
    RefreshTokenStore::Clear();
    const std::string key =
        RefreshTokenStore::MakeRefreshTokenStoreKey(pair.kept.settings, pair.kept.deviceToken);
    RefreshTokenStore::StoreRefreshToken(key, "refresh-1");
    const std::string otherKey =
        RefreshTokenStore::MakeRefreshTokenStoreKey(pair.other.settings, pair.other.deviceToken);
    EXPECT_NE(otherKey, key);
    EXPECT_EQ(RefreshTokenStore::GetStoredRefreshToken(otherKey), "");
    // The key is built again from the same fields, which shows that it is repeatable and that the
    // empty result above was a true miss and not an empty store.
    EXPECT_EQ(RefreshTokenStore::GetStoredRefreshToken(RefreshTokenStore::MakeRefreshTokenStoreKey(
                  pair.kept.settings, pair.kept.deviceToken)),
              "refresh-1");
  }
  RefreshTokenStore::Clear();
}

}  // namespace
