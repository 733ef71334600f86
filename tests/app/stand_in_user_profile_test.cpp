// The identity stand-in's user profile against the web-service stand-in over https on
// 127.0.0.1: the code exchange and the profile read as the workflow calls them, each failure of
// the service, and no token in the log.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ServiceProcess.h"
#include "StandInUserProfile.h"
#include "TestHelpers.h"
#include "TestPki.h"

namespace velmora_test {
namespace {

// Runs StandInUserProfile against a child service process over https and checks its results, the
// requests it sent and the log. The suite set-up turns a table of services into a route script and
// starts one process, which the tests share through static pointers. Each test picks a service by
// its prefix, exchanges a code for a device token, then reads the profile with that token.
// Requests are read back from the file the process records them in, which grows over the whole
// suite, so tests compare its length with an earlier count.
constexpr char kProfile[] =
    R"({"access_token": "at-secret", "user_id": "u-1", "email": "a@example.test",)"
    R"( "account_type": "type1", "country_code": "DE", "service_level": "pro"})";

// The content type is JSON whatever the body holds, so "device_token=dt-garbled" goes out labelled
// as JSON and has to be rejected by its content.
Json::Value Route(const std::string& path, const std::string& method, int status,
                  const std::string& body) {
  Json::Value route;
  route["path"] = path;
  route["method"] = method;
  route["status"] = status;
  route["contentType"] = "application/json";
  route["body"] = body;
  return route;
}

// Below each prefix a service of its own: its token route and its profile route, which answers
// the bearer of "dt-<prefix>" only.
struct Service {
  std::string prefix;
  int tokenStatus;
  std::string tokenBody;
  int profileStatus;
  std::string profileBody;
};

// Each failing row breaks one step. "denied", "failing", "garbled" and "empty" give no usable
// token; "expired", "unreadable" and "partial" give a token but no usable profile. "plain" lacks
// only the account type, country and service level and still succeeds. Tokens must be spelled
// "dt-" plus the prefix, because the routes and the tests both build them that way.
const std::vector<Service> kServices = {
    {"ok", 200, R"({"device_token": "dt-ok"})", 200, kProfile},
    {"plain", 200, R"({"device_token": "dt-plain"})", 200,
     R"({"access_token": "at-secret", "user_id": "u-2", "email": "b@example.test"})"},
    {"denied", 400, R"({"error": "invalid_grant"})", 200, kProfile},
    {"failing", 500, "", 200, kProfile},
    {"garbled", 200, "device_token=dt-garbled", 200, kProfile},
    {"empty", 200, R"({"device_token": ""})", 200, kProfile},
    {"expired", 200, R"({"device_token": "dt-expired"})", 401, R"({"error": "invalid_token"})"},
    {"unreadable", 200, R"({"device_token": "dt-unreadable"})", 200, R"({"access_token": )"},
    {"partial", 200, R"({"device_token": "dt-partial"})", 200,
     R"({"access_token": "at-secret", "user_id": "u-3"})"},
};

class StandInUserProfileTest : public ::testing::Test {
 protected:
  // server_ is set only after the script is written, so a failed write leaves it null and SetUp
  // then stops the test.
  static void SetUpTestSuite() {
    folder_ = new TempDir("stand-in-profile-" + std::to_string(getpid()));
    Json::Value script;
    for (const Service& service : kServices) {
      const std::string base = "/" + service.prefix;
      script["routes"].append(Route(base + "/token", "POST", service.tokenStatus, service.tokenBody));
      Json::Value profile = Route(base + "/profile", "GET", service.profileStatus, service.profileBody);
      profile["requestHeaders"]["Authorization"] = "Bearer dt-" + service.prefix;
      script["routes"].append(profile);
      // Same path and method without a header condition. It takes the requests whose bearer is not
      // this prefix's token, so a wrong token gets 401.
      script["routes"].append(Route(base + "/profile", "GET", 401, R"({"error": "invalid_token"})"));
    }
    const std::string path = folder_->path() + "/script.json";
    ASSERT_TRUE(WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script)));
    const TestPki::Identity& tls = TlsPki().Get("server");
    server_ = new ServiceProcess();
    std::string error;
    ASSERT_TRUE(server_->Start(VELMORA_SERVICES_PATH,
                               {"--script", path, "--record", folder_->path() + "/records.jsonl",
                                "--cert", tls.certPath, "--key", tls.keyPath,
                                "--exit-on-stdin-eof"},
                               &error))
        << error;
  }
  // The process goes first because its script and its records file lie in the folder. Deleting a
  // null pointer does nothing, so this also works after a set-up that stopped early.
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
    server_ = nullptr;
    folder_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, server_);
    // The server certificate comes from the test PKI, so its CA has to be named for https to be
    // accepted. Plain http starts out refused; a test that needs it turns it on itself.
    settings_.Change([](platform::Settings& s) {
      s.caFile = TlsPki().Get("ca").certPath;
      s.allowLoopbackHttp = false;
    });
  }

  static std::string Base(const std::string& prefix) {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + "/" + prefix;
  }

  // Reads the file afresh on each call and returns the requests of the whole suite so far, not
  // just those of the current test.
  std::vector<Json::Value> Records() const { return ReadRecords(folder_->path() + "/records.jsonl"); }

  static TempDir* folder_;
  static ServiceProcess* server_;
  ScopedSettings settings_;
};

TempDir* StandInUserProfileTest::folder_ = nullptr;
ServiceProcess* StandInUserProfileTest::server_ = nullptr;

TEST_F(StandInUserProfileTest, SignsInWithACodeAndReadsTheProfile) {
  // Created before the profile, so that the search at the end covers the lines of every call made
  // here.
  LogCapture capture;
  StandInUserProfile profile(Base("ok"));
  std::string error;
  EXPECT_EQ(Base("ok") + "/signin", profile.getTAVIUrl(error));
  std::string internal, external;
  ASSERT_TRUE(profile.getWebSSOUrls(internal, external));
  EXPECT_EQ(Base("ok") + "/websso/wait", internal);
  EXPECT_EQ(Base("ok") + "/websso/external", external);

  // Nobody is signed in at the start of a run, and nothing is asked for that.
  const size_t before = Records().size();
  EXPECT_FALSE(profile.checkIfUserLoggedIn());
  const UserProfileResult none = profile.storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(-1, none.status);
  EXPECT_EQ("deviceToken-empty", none.detail);
  EXPECT_EQ(before, Records().size());

  // The code holds the two characters that separate form fields. Sent raw, it would read as two
  // fields; encoded, & becomes %26 and = becomes %3D, which gives "c%26d%3D1".
  ASSERT_TRUE(profile.fetchDeviceTokenFromAuthCode("c&d=1"));
  EXPECT_EQ("dt-ok", profile.deviceToken);
  const std::vector<Json::Value> records = Records();
  // Exactly one new request, so the last record is the exchange itself.
  ASSERT_EQ(before + 1, records.size());
  EXPECT_EQ("/ok/token", records.back()["path"].asString());
  EXPECT_EQ("code=c%26d%3D1", records.back()["body"].asString());

  const UserProfileResult read = profile.storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(0, read.status) << read.detail;
  EXPECT_EQ("at-secret", profile.accessToken);
  EXPECT_EQ("u-1", profile.userId);
  EXPECT_EQ("a@example.test", profile.email);
  EXPECT_EQ("DE", profile.countryCode);
  EXPECT_EQ("pro", profile.serviceLevel);
  EXPECT_TRUE(profile.isType1Account());
  EXPECT_TRUE(profile.checkIfUserLoggedIn());
  EXPECT_EQ("Bearer dt-ok", Records().back()["headers"]["Authorization"].asString());
  // The service answers the profile to the bearer of its own token only.
  profile.deviceToken = "dt-plain";
  // A failed read also undoes the earlier success: the user who was signed in a moment ago no
  // longer is.
  EXPECT_EQ("getKAVIXUserProfile-failed", profile.storeDeviceTokenAndGetUserProfile().detail);
  EXPECT_FALSE(profile.checkIfUserLoggedIn());

  // Without this check the search below would pass on an empty capture and prove nothing.
  EXPECT_TRUE(capture.contains("Sending HTTP request message")) << "the exchange was not logged";
  // The code is looked for in both its raw and its encoded form, since either would give it away.
  for (const LogLine& line : capture.lines())
    for (const char* secret : {"dt-ok", "at-secret", "c&d=1", "c%26d"})
      EXPECT_EQ(std::string::npos, line.message.find(secret)) << line.message;
}

// What each service's failure leaves: the workflow sees the detail, the profile stays empty.
TEST_F(StandInUserProfileTest, FailuresOfTheServiceLeaveNobodySignedIn) {
  struct Case {
    std::string prefix;
    // Whether the exchange yields a token. When it does not, the profile read that follows must
    // stop at "deviceToken-empty".
    bool exchanged;
    int32_t status;
    std::string detail;
    bool type1;
  };
  // For "denied" the 400 makes the exchange return false, deviceToken stays empty and the read
  // gives -1. For "expired" the exchange succeeds and the 401 on the profile route gives the other
  // detail. type1 is false throughout: "plain" names no account type, and the other rows never get
  // a complete profile.
  const Case cases[] = {
      {"plain", true, 0, "", false},
      {"denied", false, -1, "deviceToken-empty", false},
      {"failing", false, -1, "deviceToken-empty", false},
      {"garbled", false, -1, "deviceToken-empty", false},
      {"empty", false, -1, "deviceToken-empty", false},
      {"expired", true, -1, "getKAVIXUserProfile-failed", false},
      {"unreadable", true, -1, "getKAVIXUserProfile-failed", false},
      {"partial", true, -1, "getKAVIXUserProfile-failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    LogCapture capture;
    // A new object for each row, so no token or profile field carries over from the row before.
    StandInUserProfile profile(Base(c.prefix));
    EXPECT_EQ(c.exchanged, profile.fetchDeviceTokenFromAuthCode("code"));
    EXPECT_EQ(c.exchanged ? "dt-" + c.prefix : "", profile.deviceToken);
    const UserProfileResult result = profile.storeDeviceTokenAndGetUserProfile();
    EXPECT_EQ(c.status, result.status);
    EXPECT_EQ(c.detail, result.detail);
    EXPECT_EQ(c.status == 0, profile.checkIfUserLoggedIn());
    EXPECT_EQ(c.status == 0 ? "at-secret" : "", profile.accessToken);
    EXPECT_EQ(c.status == 0, !profile.userId.empty());
    EXPECT_EQ(c.type1, profile.isType1Account());
    // "dt-garbled" stands in a reply that cannot be parsed, so this also catches a raw reply body
    // written to the log.
    for (const LogLine& line : capture.lines())
      EXPECT_EQ(std::string::npos, line.message.find("dt-" + c.prefix)) << line.message;
  }
}

// The profile talks https to the address the settings name; plain http to this machine only
// where the settings allow it, and a refused address is never asked.
TEST_F(StandInUserProfileTest, TheSettingsDecideTheAddress) {
  struct Case {
    const char* identity;  // nullptr: not named
    bool loopbackHttp;
    bool made;
  };
  // Must outlive the table, which keeps only a pointer into this string.
  const std::string https = Base("ok");
  const Case cases[] = {
      {nullptr, true, false},
      {https.c_str(), false, true},
      {"http://127.0.0.1:9/ok", false, false},
      {"http://127.0.0.1:9/ok", true, true},
      {"http://203.0.113.5/ok", true, false},
      {"https://127.0.0.1:9/a b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity != nullptr ? c.identity : "none");
    settings_.Change([&c](platform::Settings& s) {
      // Erased first, so the row without an address really has none.
      s.services.erase("identity");
      if (c.identity != nullptr) s.services["identity"] = c.identity;
      s.allowLoopbackHttp = c.loopbackHttp;
    });
    EXPECT_EQ(c.made, StandInUserProfile::fromSettings() != nullptr);
  }

  // Made while http was allowed, used after it no longer is.
  settings_.Change([&](platform::Settings& s) { s.allowLoopbackHttp = true; });
  // Built directly, not through fromSettings. The calls below must fail because the settings are
  // consulted again at use, not only when the object is made.
  StandInUserProfile profile("http://127.0.0.1:" + std::to_string(server_->port()) + "/ok");
  settings_.Change([&](platform::Settings& s) { s.allowLoopbackHttp = false; });
  const size_t before = Records().size();
  std::string error;
  // A refused address shows as an empty URL together with a filled error text.
  EXPECT_EQ("", profile.getTAVIUrl(error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(profile.fetchDeviceTokenFromAuthCode("code"));
  EXPECT_EQ(before, Records().size());
}

}  // namespace
}  // namespace velmora_test
