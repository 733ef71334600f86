/*
 * Exercises UserProfileImpl from its settings to its HTTP calls, with the profile snapshot, the
 * service's records and the log as evidence. MakeProfile builds a profile around a FakeRun, and
 * UseService then points the identity and delegation settings at a scripted local service and
 * calls setEnvironment, which brings hosts, client ids and secrets into the profile. That order
 * matters: a test that makes a new profile has to call UseService again before it expects requests
 * to arrive. Tests that need no service write profile fields directly through update, or parse
 * documents that already carry their organizations.
 */
#include "UserProfileImpl.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <fstream>
#include <vector>

#include "LayerFixture.h"
#include "TestJson.h"
#include "signin/base/HttpRequestData.h"

namespace {

using Strings = std::vector<std::string>;

const char kFakeSecret[] = "fake-client-secret-41c0";
// The space, plus and ampersand make form encoding visible: the body must carry
// fake%20web%2Bsecret%269. A bare plus would be read back as a space, and a bare ampersand would
// end the field.
const char kFakeWebSecret[] = "fake web+secret&9";

// Supplies the facts of the run that a profile asks for. facts() returns a copy of values at the
// time of the call, so a test can still change them through run_ after the profile is built.
class FakeRun : public UserProfileRun {
 public:
  UserProfileRunFacts facts() override { return values; }
  void storeProxyCredentials(const std::string& user, const std::string& password) override {
    storedUser = user;
    storedPassword = password;
  }
  UserProfileRunFacts values;
  std::string storedUser;
  std::string storedPassword;
};

class UserProfileTest : public layer_test::LayerFixture {
 protected:
  void SetUp() override {
    LayerFixture::SetUp();
    settings_.Change([](platform::Settings& s) {
      // In each pair the installer client's secret comes first and the web client's second. All
      // six differ, so a mix-up of environment or client shows in the comparison.
      s.installerClientSecrets.production = {kFakeSecret, kFakeWebSecret};
      s.installerClientSecrets.stage = {"fake-stage-secret", "fake-stage-web-secret"};
      s.installerClientSecrets.test = {"fake-test-secret", "fake-test-web-secret"};
    });
    MakeProfile();
  }

  // Replaces the profile and its run together, so a row starts without fields left by the one
  // before. The raw pointer is taken before the move, because the unique_ptr is null afterwards;
  // the profile owns the run from then on. The limits of 1 second stay below the 3000 ms delay of
  // the slow replies.
  void MakeProfile() {
    auto run = std::make_unique<FakeRun>();
    run_ = run.get();
    run_->values.locale = "en_US";
    run_->values.interceptOrigin = "https://signin-redirect.velmora-services.invalid";
    profile_ = std::make_unique<UserProfileImpl>(std::move(run));
    profile_->webSSOTimeoutSeconds = 1;
    profile_->deviceTokenTimeoutSeconds = 1;
    profile_->requests().organizationsTimeoutSeconds = 1;
  }

  // The stand-in as the identity and delegation services of the production environment.
  std::string UseService(const std::string& script = "") {
    const std::string base = StartService(script);
    // The addresses have to be in the settings before setEnvironment runs, since that call chooses
    // the hosts.
    settings_.Change([&](platform::Settings& s) {
      s.services["identity"] = base;
      s.services["delegation"] = base;
    });
    profile_->setEnvironment("PROD");
    return base;
  }

  std::vector<Json::Value> RecordsOf(const std::string& path) const {
    std::vector<Json::Value> found;
    for (const Json::Value& record : Records())
      if (record["path"].asString() == path) found.push_back(record);
    return found;
  }

  // Wraps one reply as a script with a single route, so {"status":503} becomes
  // {"routes":[{"path":...,"status":503}]}.
  static std::string Route(const std::string& path, const std::string& reply) {
    Json::Value route = velmora_test::ParseJson(reply);
    route["path"] = path;
    return "{\"routes\":[" + Json::FastWriter().write(route) + "]}";
  }

  FakeRun* run_ = nullptr;
  std::unique_ptr<UserProfileImpl> profile_;
};

TEST_F(UserProfileTest, EnvironmentsChooseHostsClientsAndSecretsFromTheSettings) {
  struct Case {
    const char* environment;
    bool overridden;  // the `services` settings name both hosts
    const char* kavixHost;
    const char* delegationHost;
    const char* clientId;
    const char* webClientId;
    const char* secret;
    const char* webSecret;
  };
  // Names are matched with their case: "STAGE" selects the stage hosts, while "stage", like "" and
  // "QE", gets the production clients and secrets. TEST shares the stage hosts but has clients and
  // secrets of its own. The overridden rows show that the settings replace the hosts and leave the
  // clients and secrets to the environment.
  const Case cases[] = {
      {"STG", false, "https://identity-stage.velmora-services.invalid",
       "https://delegation-stage.velmora-services.invalid", "VelmoraInstaller_v1_0",
       "VelmoraInstallerWeb_v1_0", "fake-stage-secret", "fake-stage-web-secret"},
      {"STAGE", false, "https://identity-stage.velmora-services.invalid",
       "https://delegation-stage.velmora-services.invalid", "VelmoraInstaller_v1_0",
       "VelmoraInstallerWeb_v1_0", "fake-stage-secret", "fake-stage-web-secret"},
      {"TEST", false, "https://identity-stage.velmora-services.invalid",
       "https://delegation-stage.velmora-services.invalid", "VelmoraInstaller_test",
       "VelmoraInstallerWeb_test", "fake-test-secret", "fake-test-web-secret"},
      {"stage", false, "https://identity.velmora-services.invalid",
       "https://delegation.velmora-services.invalid", "VelmoraInstaller_v1_0",
       "VelmoraInstallerWeb_v1_0", kFakeSecret, kFakeWebSecret},
      {"", false, "https://identity.velmora-services.invalid",
       "https://delegation.velmora-services.invalid", "VelmoraInstaller_v1_0",
       "VelmoraInstallerWeb_v1_0", kFakeSecret, kFakeWebSecret},
      {"TEST", true, "https://identity.example.test:8443", "http://127.0.0.1:9",
       "VelmoraInstaller_test", "VelmoraInstallerWeb_test", "fake-test-secret",
       "fake-test-web-secret"},
      {"QE", true, "https://identity.example.test:8443", "http://127.0.0.1:9",
       "VelmoraInstaller_v1_0", "VelmoraInstallerWeb_v1_0", kFakeSecret, kFakeWebSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    settings_.Change([&](platform::Settings& s) {
      // Settings outlast a row, so the overrides of an earlier one are dropped first.
      s.services.clear();
      if (c.overridden) {
        // The trailing slash is there to be removed; the port has to survive.
        s.services["identity"] = "https://identity.example.test:8443/";
        s.services["delegation"] = "http://127.0.0.1:9";
      }
    });
    MakeProfile();
    profile_->setEnvironment(c.environment);
    const UserProfileData data = profile_->snapshot();
    EXPECT_EQ(data.kavixHost, c.kavixHost);
    EXPECT_EQ(data.delegationHost, c.delegationHost);
    EXPECT_EQ(data.clientId, c.clientId);
    EXPECT_EQ(data.webClientId, c.webClientId);
    EXPECT_EQ(data.clientSecret, c.secret);
    EXPECT_EQ(data.webClientSecret, c.webSecret);
    EXPECT_EQ(data.webScope, "allow_ac_dt_exchange," + data.scope);
  }
  // An address the rule refuses leaves the built-in host.
  settings_.Change([](platform::Settings& s) {
    s.services["identity"] = "http://identity.example.test";
    s.services["delegation"] = "file:///tmp/x";
  });
  MakeProfile();
  profile_->setEnvironment("PROD");
  EXPECT_EQ(profile_->snapshot().kavixHost, "https://identity.velmora-services.invalid");
  EXPECT_EQ(profile_->snapshot().delegationHost, "https://delegation.velmora-services.invalid");

  // The log covers all the rows above. The shortened "fake-stage" is the common start of both
  // stage secrets, so one search finds either.
  const std::string log = AllLogText();
  for (const char* secret : {kFakeSecret, kFakeWebSecret, "fake-test-secret", "fake-stage"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(UserProfileTest, ProfileDocumentsFillTheUserAndKeepTheirOrganizations) {
  struct Case {
    const char* userId;
    const char* userGuid;
  };
  // The GUID is the part before the last at sign: "a@b@ZorvoID" gives "a@b". Without an at sign
  // the whole id is used, and an id that starts with its one at sign gives an empty GUID.
  const Case guids[] = {{"ABC@ZorvoID", "ABC"},
                        {"a@b@ZorvoID", "a@b"},
                        {"no-at-sign", "no-at-sign"},
                        {"@ZorvoID", ""},
                        {"", ""}};
  for (const Case& c : guids) {
    SCOPED_TRACE(c.userId);
    MakeProfile();
    // Organizations already appended: nothing is asked, so no service is needed here.
    profile_->parseUserProfile(std::string(R"({"userId":")") + c.userId +
                               R"(","yrtAppendedOrgIds":["X"]})");
    EXPECT_EQ(profile_->snapshot().userGuid, c.userGuid);
  }

  MakeProfile();
  // An empty document is ignored and not stored.
  profile_->parseUserProfile("");
  EXPECT_TRUE(profile_->snapshot().profileDocument.empty());
  profile_->parseUserProfile(R"({"userId":"U@Z","email":"e@x"})");
  // Text that cannot be parsed still replaces the stored document, but the fields read from the
  // previous one stay, as the user id and email below show.
  profile_->parseUserProfile("not json {");
  UserProfileData data = profile_->snapshot();
  EXPECT_EQ(data.profileDocument, "not json {");
  EXPECT_EQ(data.userId, "U@Z");
  EXPECT_EQ(data.email, "e@x");

  // A document that already carries its organizations keeps them, its service level included.
  MakeProfile();
  const std::string kept =
      R"({"userId":"U@Z","yrtAppendedOrgIds":["OLD"],"serviceAccounts":[{"serviceLevel":"S"}]})";
  profile_->parseUserProfile(kept);
  data = profile_->snapshot();
  EXPECT_EQ(data.profileDocument, kept);
  // The presence of yrtAppendedOrgIds skips the whole organizations step. The ids and the service
  // level in the document are not copied into the profile, nothing is fetched, and the text is
  // stored unchanged.
  EXPECT_TRUE(data.orgIds.empty());
  EXPECT_TRUE(data.serviceLevel.empty());
  EXPECT_FALSE(data.orgsFetched);
}

TEST_F(UserProfileTest, AProfileWithoutOrganizationsGetsThemAppendedOnce) {
  UseService();
  const std::string document =
      R"({"userId":"VELMORA-USER-1@ZorvoID","email":"user@example.test","countryCode":"DE",)"
      R"("account_type":"Type1","authId":"A1","access_token":"access.token.value",)"
      R"("serviceAccounts":[{"serviceLevel":"CS_LVL_2","serviceCode":"vlc"},{"serviceLevel":"x"}]})";
  // One call does the whole chain: the access token read from the document authorizes the
  // organizations request, and the ids in the answer go both into orgIds, joined by a comma, and
  // into the stored document as an array.
  profile_->parseUserProfile(document);
  UserProfileData data = profile_->snapshot();
  EXPECT_EQ(data.userGuid, "VELMORA-USER-1");
  EXPECT_EQ(data.countryCode, "DE");
  EXPECT_EQ(data.authId, "A1");
  EXPECT_EQ(data.accessToken, "access.token.value");
  EXPECT_EQ(data.orgIds, "ORG-A@VelmoraOrg,ORG-B@VelmoraOrg");
  // The first service account supplies the level and the code; the second one's "x" is not used.
  EXPECT_EQ(data.serviceLevel, "CS_LVL_2");
  EXPECT_EQ(data.serviceCode, "vlc");
  EXPECT_TRUE(profile_->isType1Account());
  const Json::Value stored = velmora_test::ParseJson(data.profileDocument);
  ASSERT_TRUE(stored["yrtAppendedOrgIds"].isArray());
  EXPECT_EQ(stored["yrtAppendedOrgIds"].size(), 2u);
  EXPECT_EQ(stored["yrtAppendedOrgIds"][1].asString(), "ORG-B@VelmoraOrg");
  // The input does not end in a newline, so this one comes from writing the document out again
  // with the ids added.
  EXPECT_EQ(data.profileDocument.back(), '\n');

  // The stored document already has them; a new document without them reuses the first answer.
  profile_->parseUserProfile(data.profileDocument);
  // This text lacks the ids again, but orgsFetched is already set, so they come from the profile
  // and the service still holds one record.
  profile_->parseUserProfile(document);
  EXPECT_EQ(profile_->snapshot().orgIds, "ORG-A@VelmoraOrg,ORG-B@VelmoraOrg");
  EXPECT_EQ(RecordsOf("/kavix/organizations/v2").size(), 1u);
}

TEST_F(UserProfileTest, TypeOneAccounts) {
  struct Case {
    const char* document;
    bool type1;
  };
  // The comparison ignores case but takes the whole word, so "type10" fails. The service accounts
  // are consulted when the top level names no type; a "type2" there wins over a "type1" below it.
  const Case cases[] = {
      {R"({"account_type":"Type1"})", true},
      {R"({"account_type":"TYPE1"})", true},
      {R"({"account_type":"type10"})", false},
      {R"({"account_type":""})", false},
      {R"({"serviceAccounts":[{"account_type":"type1"}]})", true},
      {R"({"account_type":"type2","serviceAccounts":[{"account_type":"type1"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    MakeProfile();
    const Json::Value root = velmora_test::ParseJson(c.document);
    // The fields are set directly, without parseUserProfile, so no organizations request is
    // involved.
    profile_->update([&](UserProfileData& d) {
      d.profileDocument = c.document;
      // A missing member reads as an empty string in JsonCpp. In the row that has just service
      // accounts, the answer therefore has to come from the document.
      d.accountType = root["account_type"].asString();
    });
    EXPECT_EQ(profile_->isType1Account(), c.type1);
  }
}

TEST_F(UserProfileTest, TheCodeGrantIsFormEncodedAndNeedsAToken) {
  UseService();
  profile_->update([](UserProfileData& d) { d.deviceId = "device id/42"; });

  ASSERT_TRUE(profile_->fetchDeviceTokenFromAuthCode("Code.1_x~-Z"));
  const std::string token = profile_->snapshot().deviceToken;
  std::string deviceId, userId, tokenId, clientId;
  // Reading the device id back out of the issued token shows that the space and the slash survived
  // encoding and decoding.
  EXPECT_TRUE(zorvo::tolv::internal::ParseDeviceToken("test", token, deviceId, userId, tokenId,
                                                      clientId));
  EXPECT_EQ(deviceId, "device id/42");
  EXPECT_EQ(clientId, "VelmoraInstallerWeb_v1_0");

  std::vector<Json::Value> records = RecordsOf(UserProfileImpl::kTokenPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"].asString(), "POST");
  // A space is sent as %20 and not as a plus, and a slash as %2F, while the dot, underscore, tilde
  // and hyphen of the code stay as they are.
  EXPECT_EQ(records[0]["body"].asString(),
            "grant_type=bearer_authorization_code_device&device_id=device%20id%2F42"
            "&code=Code.1_x~-Z&client_id=VelmoraInstallerWeb_v1_0"
            "&client_secret=fake%20web%2Bsecret%269");
  EXPECT_EQ(records[0]["headers"]["X-KAVIX-ClientId"].asString(), "VelmoraInstallerWeb_v1_0");
  EXPECT_EQ(records[0]["headers"]["Content-Type"].asString(),
            "application/x-www-form-urlencoded");
  // The form is the service's decoded view of the body. Index 4 is the fifth field, client_secret,
  // and index 1 its value.
  EXPECT_EQ(records[0]["form"][4][1].asString(), kFakeWebSecret);

  // Codes that could add or change fields are refused before any request.
  for (const std::string& code : {std::string("a&client_id=x"), std::string("a b"),
                                 std::string("a%26"), std::string(), std::string(2049, 'a')}) {
    EXPECT_FALSE(profile_->fetchDeviceTokenFromAuthCode(code)) << code;
  }
  // The refused codes added no record, and the token from the successful grant is still in place.
  EXPECT_EQ(RecordsOf(UserProfileImpl::kTokenPath).size(), 1u);
  EXPECT_EQ(profile_->snapshot().deviceToken, token);

  // The web secret is searched for in its raw and its encoded form, because a logged request body
  // would hold the encoded one.
  const std::string log = AllLogText();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("Code.1_x~-Z"), std::string::npos);
  EXPECT_EQ(log.find("fake web"), std::string::npos);
  EXPECT_EQ(log.find("fake%20web"), std::string::npos);
}

TEST_F(UserProfileTest, TheCodeGrantFailsWithoutADeviceTokenInTheAnswer) {
  struct Case {
    const char* name;
    const char* reply;
  };
  const Case cases[] = {
      {"no device_token", R"({"body":"{\"token_type\":\"bearer\"}"})"},
      {"empty device_token", R"({"body":"{\"device_token\":\"\"}"})"},
      {"number", R"({"body":"{\"device_token\":7}"})"},
      {"not JSON", R"({"body":"<html>"})"},
      {"nested past the reader's limit", R"({"body":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"},
      {"refused code", R"({"status":400,"body":"{\"error\":\"invalid_grant\"}"})"},
      {"slow", R"({"delayMs":3000,"body":"{\"device_token\":\"a.b.c\"}"})"},
  };
  // An answer past the HTTP layer's cap is not read at all.
  const std::string large = dir_.path() + "/large-answer";
  {
    // The value is 64 MiB plus 16 bytes, 67108880 characters, inside otherwise valid JSON, so its
    // size is the reason it fails. The inner block closes the stream, which flushes the file
    // before the service reads it.
    std::ofstream out(large, std::ios::binary);
    out << "{\"device_token\": \"" << std::string((64u << 20) + 16, 'a') << "\"}";
  }
  // The table keeps a bare pointer into this string, so it has to outlive the loop over the rows.
  const std::string largeReply = R"({"bodyFile":")" + large + R"("})";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"past the cap", largeReply.c_str()});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    MakeProfile();
    UseService(Route(UserProfileImpl::kTokenPath, c.reply));
    profile_->update([](UserProfileData& d) { d.deviceId = "device-1"; });
    EXPECT_FALSE(profile_->fetchDeviceTokenFromAuthCode("code1"));
    EXPECT_TRUE(profile_->snapshot().deviceToken.empty());
  }
  MakeProfile();
  UseService();
  profile_->update([](UserProfileData& d) { d.deviceId = "device-1"; });
  // The grant test above accepted letters and a hyphen in a code, so this failure comes from the
  // exchange and not from the check of the code.
  EXPECT_FALSE(profile_->fetchDeviceTokenFromAuthCode("invalid-code"));
}

TEST_F(UserProfileTest, WebSignOnAddressesAreCheckedAndCarryTheEscapedContext) {
  const std::string base = UseService();
  // The ampersand, equals sign and slash would change the address if they were left bare. They
  // must arrive as ctx%26a%3D1%2F.., with the dots unchanged.
  run_->values.contextId = "ctx&a=1/..";
  run_->values.locale = "de_DE";
  std::string internal, external;
  ASSERT_TRUE(profile_->getWebSSOUrls(internal, external));
  EXPECT_EQ(internal.rfind(base + "/morv/delegation/browser/v1/wait?", 0), 0u) << internal;
  EXPECT_EQ(external.rfind(base + "/morv/delegation/browser/v1/external?", 0), 0u) << external;
  EXPECT_NE(external.find("&ctx_id=ctx%26a%3D1%2F.."), std::string::npos) << external;
  EXPECT_EQ(profile_->snapshot().webSSODebugId.rfind("delegation-debug-", 0), 0u);

  const std::vector<Json::Value> records = RecordsOf(UserProfileImpl::kWebSSOPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"].asString(), "GET");
  // The redirect address is the run's intercept origin with a slash added, and the scope is the
  // web scope with its commas escaped. The locale is the de_DE set above and not the en_US from
  // MakeProfile, so it is read after construction.
  EXPECT_EQ(records[0]["query"].asString(),
            "client_id=VelmoraInstallerWeb_v1_0"
            "&redirect_uri=https%3A%2F%2Fsignin-redirect.velmora-services.invalid%2F"
            "&scope=allow_ac_dt_exchange%2Copenid%2CZorvoID%2Cvelmora_cloud%2Cvelmora_sdk%2C"
            "read_organizations%2Csao.vle_private%2Cadditional_info.account_type&locale=de_DE");
}

TEST_F(UserProfileTest, WebSignOnFailuresKeepTheDebugId) {
  struct Case {
    const char* name;
    const char* reply;
    const char* debugId;
  };
  // Both addresses have to be present and acceptable. In the last two rows one of the pair is a
  // proper https address, and the call fails all the same.
  const Case cases[] = {
      {"no external_url",
       R"({"headers":{"X-DEBUG-ID":"d1"},"body":"{\"internal_url\":\"https://a.test/i\"}"})",
       "d1"},
      {"not JSON", R"({"headers":{"X-DEBUG-ID":"d2"},"body":"<html>"})", "d2"},
      {"500", R"({"status":500,"headers":{"X-DEBUG-ID":"d3"},"body":"oops"})", "d3"},
      {"200 empty", R"({"status":200})", ""},
      {"404 with a body", R"({"status":404,"body":"{\"error\":\"not_found\"}"})", ""},
      {"503 empty", R"({"status":503})", ""},
      {"slow", R"({"delayMs":3000})", ""},
      {"plain http elsewhere",
       R"({"headers":{"X-DEBUG-ID":"d4"},"body":"{\"internal_url\":\"https://a.test/i\",)"
       R"(\"external_url\":\"http://sso.example.test/e\"}"})",
       "d4"},
      {"a file address",
       R"({"body":"{\"internal_url\":\"file:///etc/passwd\",\"external_url\":\"https://a.test/e\"}"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeProfile();
    UseService(Route(UserProfileImpl::kWebSSOPath, c.reply));
    // The seeded id must be gone after the call. A row expects the id from its own answer, even
    // when that answer is an error, or an empty one when no id came, so a failure is not reported
    // under the id of an earlier attempt.
    profile_->update([](UserProfileData& d) { d.webSSODebugId = "earlier"; });
    std::string internal, external;
    EXPECT_FALSE(profile_->getWebSSOUrls(internal, external));
    EXPECT_EQ(profile_->snapshot().webSSODebugId, c.debugId);
  }
}

TEST_F(UserProfileTest, SignInPageParameters) {
  struct Case {
    const char* url;
    const char* contextId;
    const char* expected;
  };
  // The state value is a JSON object whose braces, quotes, colons and comma are percent-encoded.
  const char* kState = "state=%7B%22ac%22%3A%22VLInstaller%22%2C%22av%22%3A%222.8.0.27%22%7D";
  // The first parameter is joined with "&" when the address already has a query and with "?" when
  // it has none. An empty context id adds no ctx_id, and a fragment such as #top stays behind the
  // added parameters.
  const Case cases[] = {
      {"https://a.test/p?x=1", "", "https://a.test/p?x=1&{S}&force_marketing_permission=true"},
      {"https://a.test/p", "c 1&d", "https://a.test/p?{S}&force_marketing_permission=true&ctx_id=c%201%26d"},
      {"https://a.test/p?x=1#top", "c", "https://a.test/p?x=1&{S}&force_marketing_permission=true&ctx_id=c#top"},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    UserProfileImpl::_appendAdditionalTAVIURLParams(url, c.contextId);
    std::string expected = c.expected;
    expected.replace(expected.find("{S}"), 3, kState);
    EXPECT_EQ(url, expected);
  }
}

TEST_F(UserProfileTest, LoadTimeIsCountedInSecondsFromTheStart) {
  // With no start time set the result is 0, not the seconds since the epoch.
  EXPECT_EQ(profile_->getTAVILoadElapsed(), 0);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  profile_->update([&](UserProfileData& d) { d.taviLoadStartTime = now - 90; });
  const int64_t elapsed = profile_->getTAVILoadElapsed();
  // The clock is read once here and once inside the call. Whole seconds may tick over in between,
  // so 91 is accepted beside 90.
  EXPECT_GE(elapsed, 90);
  EXPECT_LE(elapsed, 91);
  profile_->setTAVILoadStartTime();
  // The stored time was taken after now, so it can equal now or be later.
  EXPECT_GE(profile_->snapshot().taviLoadStartTime, now);
}

}  // namespace
