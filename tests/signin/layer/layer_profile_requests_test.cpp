/*
 * Drives UserProfileRequests against the fixture's scripted HTTP service and compares what the
 * service recorded with what ended up in the profile snapshot. A test points the profile or the
 * settings at the address StartService returns, calls a request method, then reads the outcome
 * from the profile that the requests object was built on. The organizations tests need both a host
 * and an access token in the profile before a request leaves. The network tests steer the
 * health-check address through the settings and the library's own state through the
 * wrapperNetworkState callback.
 */
#include "UserProfileRequests.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "LayerFixture.h"
#include "RecordedCallPrinter.h"
#include "TestJson.h"
#include "UserProfile.h"

namespace {

using Strings = std::vector<std::string>;

const char kToken[] = "eyJhbGciOi.access-token-for-the-organizations.sig";

// An ident counts when it is a non-empty string directly under the orgRef of an object that is the
// top-level value or is reached through arrays alone. So [[{A}],{B}] gives A, B in document order,
// while the same object under a "data" member gives nothing.
TEST(OrgRefIdentsTest, WalksTheTopLevelAndItsArraysAndSkipsIdentsThatNameNothing) {
  struct Case {
    const char* name;
    const char* json;
    Strings idents;
  };
  const Case cases[] = {
      {"top-level array", R"([{"orgRef":{"ident":"A"}},{"orgRef":{"ident":"B"}}])", {"A", "B"}},
      {"top-level object", R"({"orgRef":{"ident":"A"},"name":"x"})", {"A"}},
      {"arrays inside arrays", R"([[{"orgRef":{"ident":"A"}}],{"orgRef":{"ident":"B"}}])",
       {"A", "B"}},
      {"nested under a member", R"({"data":[{"orgRef":{"ident":"A"}}]})", {}},
      {"ident deeper than orgRef", R"([{"orgRef":{"inner":{"ident":"A"}}}])", {}},
      {"number, null, empty and object idents",
       R"([{"orgRef":{"ident":7}},{"orgRef":{"ident":null}},{"orgRef":{"ident":""}},)"
       R"({"orgRef":{"ident":{"v":"A"}}},{"orgRef":{"ident":"B"}}])",
       {"B"}},
      {"scalars", R"(["A", 1, true, null])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strings idents;
    std::string text;
    // The result is true for the rows that yield no ident too: finding nothing is not a failure of
    // the walk.
    EXPECT_TRUE(UserProfileRequests::collectOrgRefIdents(velmora_test::ParseJson(c.json), "",
                                                         text, idents));
    EXPECT_EQ(idents, c.idents);
  }
}

class ProfileRequestsTest : public layer_test::LayerFixture {
 protected:
  void SetUp() override {
    LayerFixture::SetUp();
    requests_.organizationsTimeoutSeconds = 5;
    requests_.healthCheckTimeoutSeconds = 1;
  }

  void SignIn(const std::string& host) {
    profile_.update([&](UserProfileData& d) {
      d.kavixHost = host;
      d.accessToken = kToken;
    });
  }

  std::vector<Json::Value> RecordsOf(const std::string& path) const {
    std::vector<Json::Value> found;
    for (const Json::Value& record : Records())
      if (record["path"].asString() == path) found.push_back(record);
    return found;
  }

  // Members are built in declaration order and destroyed in reverse, so profile_ has to stand
  // before requests_, which takes it in its constructor.
  NullUserProfile profile_;
  UserProfileRequests requests_{profile_};
};

TEST_F(ProfileRequestsTest, OrganizationsAreAskedOnceWithTheTokenOnlyInTheAuthorizationHeader) {
  SignIn(StartService());
  requests_.fetchOrganizations();
  const UserProfileData data = profile_.snapshot();
  EXPECT_TRUE(data.orgsFetched);
  EXPECT_EQ(data.orgRefIdents, (Strings{"ORG-A@VelmoraOrg", "ORG-B@VelmoraOrg"}));

  // The first answer set orgsFetched, so this call sends nothing and the service still holds one
  // record.
  requests_.fetchOrganizations();
  const std::vector<Json::Value> records = RecordsOf(UserProfileRequests::kOrganizationsPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"].asString(), "GET");
  EXPECT_EQ(records[0]["query"].asString(), "client_id=VelmoraInstaller_v1_0");
  EXPECT_EQ(records[0]["headers"]["Authorization"].asString(), std::string("Bearer ") + kToken);
  EXPECT_EQ(records[0]["headers"]["X-KAVIX-ClientId"].asString(), "VelmoraInstaller_v1_0");
  EXPECT_EQ(records[0]["target"].asString().find(kToken), std::string::npos);
  // The path has to be in the log, so that the missing token below cannot be explained by an empty
  // log.
  const std::string log = AllLogText();
  EXPECT_NE(log.find(UserProfileRequests::kOrganizationsPath), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST_F(ProfileRequestsTest, AnEmptyAnswerCountsAndAFailedRequestIsTriedAgain) {
  // The replies are used in turn: the 503 leaves orgsFetched false, the second call takes the
  // empty array and sets it, and the third call sends nothing. That makes two records, and LATE is
  // not reached.
  SignIn(StartService(R"({"routes":[{"path":"/kavix/organizations/v2","replies":[
      {"status":503,"body":"busy"},{"status":200,"body":"[]"},
      {"status":200,"body":"[{\"orgRef\":{\"ident\":\"LATE\"}}]"}]}]})"));
  requests_.fetchOrganizations();
  EXPECT_FALSE(profile_.snapshot().orgsFetched);
  requests_.fetchOrganizations();
  requests_.fetchOrganizations();
  const UserProfileData data = profile_.snapshot();
  EXPECT_TRUE(data.orgsFetched);
  EXPECT_TRUE(data.orgRefIdents.empty());
  EXPECT_EQ(RecordsOf(UserProfileRequests::kOrganizationsPath).size(), 2u);
}

TEST_F(ProfileRequestsTest, NoOrganizationsRequestWithoutATokenOrToAnAddressTheRuleRefuses) {
  const std::string base = StartService();
  profile_.update([&](UserProfileData& d) { d.kavixHost = base; });
  requests_.fetchOrganizations();
  // Plain http to a host that is not loopback would carry the token in the clear.
  profile_.update([&](UserProfileData& d) {
    d.kavixHost = "http://identity.velmora-services.invalid";
    d.accessToken = kToken;
  });
  requests_.fetchOrganizations();
  // The service is up and its address was in the profile for the first call, so it was the missing
  // token that held that request back.
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(profile_.snapshot().orgsFetched);
}

TEST_F(ProfileRequestsTest, NetworkCheckStatesAndTheirEvent) {
  struct Case {
    const char* name;
    bool check;
    const char* script;  // routes of the health-check path; "" for the built-in answer
    // In the rows that do check, this differs from the expected state, so a result taken from the
    // library instead of the health check would fail.
    int32_t wrapperState;
    int32_t state;
    const char* errorCode;  // "" when absent from the event
    const char* errorDesc;
  };
  const Case cases[] = {
      {"no check: the library's state, no request", false, "", 3, 3, "", ""},
      {"health check answers", true, "", 3, 1, "", ""},
      // An answer to HEAD has no body, so no description either.
      {"server error", true, R"({"status":503,"body":"down for maintenance"})", 1, 3, "503", ""},
      {"a proxy wants credentials", true,
       R"({"status":407,"headers":{"Proxy-Authenticate":"Basic realm=\"velmora\""}})", 1, 2,
       "191", ""},
      {"time-out", true, R"({"delayMs":3000})", 1, 3, "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script;
    // A row holds just the reply; the path and the routes array are added here. An empty script
    // goes to StartService as it is and selects the built-in answer.
    if (*c.script != '\0') {
      Json::Value route = velmora_test::ParseJson(c.script);
      route["path"] = UserProfileRequests::kHealthCheckPath;
      script = "{\"routes\":[" + Json::FastWriter().write(route) + "]}";
    }
    const std::string base = StartService(script);
    settings_.Change([&](platform::Settings& s) { s.services["healthCheck"] = base; });
    // Each row gets its own profile and requests object, as a state kept from an earlier row could
    // answer this one. The limit set in SetUp does not reach this object, so it is set again: 1
    // second, below the 3000 ms delay of the time-out row.
    NullUserProfile profile;
    UserProfileRequests requests(profile);
    requests.healthCheckTimeoutSeconds = 1;
    requests.wrapperNetworkState = [&] { return c.wrapperState; };
    ingest_->recorder.clear();
    // The checks below compare against this count instead of a fixed total, so records from
    // earlier rows do no harm.
    const size_t recordsBefore = Records().size();

    EXPECT_EQ(requests.getNetworkState(c.check), c.state);
    EXPECT_EQ(profile.snapshot().networkState, c.state);
    const std::vector<Json::Value> records = Records();
    if (!c.check) {
      EXPECT_EQ(records.size(), recordsBefore);
      EXPECT_EQ(ingest_->recorder.count("sendEvent"), 0u);
      continue;
    }
    // A 407 is asked once more with the (absent) proxy credentials.
    ASSERT_GT(records.size(), recordsBefore);
    EXPECT_EQ(records.back()["method"].asString(), "HEAD");
    EXPECT_EQ(records.back()["path"].asString(), UserProfileRequests::kHealthCheckPath);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(records.back()["headers"]["User-Agent"].asString().rfind("VelmoraInstaller/", 0),
              0u);
    std::map<std::string, std::string> params = {
        {"event.workflow", "Debug"},
        {"vli.event_code", "VLI_NETWORK_CHECK"},
        {"vli.event_type", c.state == 1 ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR"}};
    // The parameters are compared as a whole, so an absent value must have no key at all. The 503
    // row expects the HTTP status as its code, while the 407 row expects 191.
    if (*c.errorCode != '\0') params["event.error_code"] = c.errorCode;
    if (*c.errorDesc != '\0') params["event.error_desc"] = c.errorDesc;
    seams::CallRecorder want;
    want.record("sendEvent", "", "Network Error", "debug", "log", "error", params);
    EXPECT_EQ(ingest_->recorder.calls(), want.calls());
  }
}

TEST_F(ProfileRequestsTest, TheLibrarysStateIsTakenOnceAndAnAddressTheRuleRefusesIsNotUsed) {
  int asked = 0;
  requests_.wrapperNetworkState = [&] {
    ++asked;
    return 2;
  };
  EXPECT_EQ(requests_.getNetworkState(false), 2);
  EXPECT_EQ(requests_.getNetworkState(false), 2);
  EXPECT_EQ(asked, 1);

  const std::string builtin = UserProfileRequests::healthCheckAddress();
  EXPECT_EQ(builtin.rfind("https://", 0), 0u);
  // One address for each reason to refuse: plain http to a remote host, a scheme other than http
  // or https even on loopback, and a space in the host. Each falls back to the built-in address.
  for (const char* refused : {"http://health.example.com", "ftp://127.0.0.1", "https://a b"}) {
    settings_.Change([&](platform::Settings& s) { s.services["healthCheck"] = refused; });
    EXPECT_EQ(UserProfileRequests::healthCheckAddress(), builtin) << refused;
  }
  // The configured address ends in a slash, and joining it with the path must not double that
  // slash.
  settings_.Change([](platform::Settings& s) { s.services["healthCheck"] = "https://h.test/"; });
  EXPECT_EQ(UserProfileRequests::healthCheckAddress(), "https://h.test/ZorvoESD/VLD/healthcheck");
}

}  // namespace
