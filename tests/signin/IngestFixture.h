/*
 * Prepares the ingest manager for one test and inspects what it sent once the test is over. SetUp
 * installs settings, library configuration, builders and timings; the test then calls
 * StartManager, triggers events and reads them back through Uploads. TearDown stops the manager
 * and runs SweepBodies over the recorded requests. The factory, the ingest configuration and the
 * manager are shared by the whole process, so TearDown resets the timings, device id source, hook
 * and user that would otherwise reach the next test.
 */
#pragma once

// The sign-in library's ingest against the services stand-in: the identity host and the ingest
// address point at it, waits are short, and every test's uploads are swept for secrets.
#include <gtest/gtest.h>
#include <json/json.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KavixFixture.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvIngestConfig.h"
#include "signin/base/TolvIngestEvent.h"
#include "signin/base/TolvIngestManager.h"
#include "signin/base/TolvIngestReporters.h"

namespace ingest_test {

namespace tolv = zorvo::tolv::internal;
using namespace std::chrono_literals;

constexpr const char kDeviceGuid[] = "7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a0f";
constexpr const char kPrincipalDeviceToken[] = "eyJwcmluY2lwYWw.eyJkZXZpY2U.c2ln";
constexpr const char kApiKey[] = "api-key-from-settings";

// A signed-in user with fixed values. Both identifiers return the same "user-1", and the
// references returned are valid only as long as this object lives.
class FakePrincipal : public tolv::IUserPrincipalEntity {
 public:
  explicit FakePrincipal(std::string deviceToken) : deviceToken_(std::move(deviceToken)) {}
  const std::string& GetUserId() const override { return userId_; }
  const std::string& GetIdentifierForKavixInteraction() const override { return userId_; }
  const std::string& GetDeviceToken() const override { return deviceToken_; }

 private:
  std::string userId_ = "user-1";
  std::string deviceToken_;
};

class FakePrincipalMgr : public tolv::IUserPrincipalMgr {
 public:
  explicit FakePrincipalMgr(std::string deviceToken) : deviceToken_(std::move(deviceToken)) {}
  // An empty token plays the part of a user who cannot be loaded: status 6 and no object.
  // Otherwise status is 0 and the caller owns a new principal at each call.
  std::unique_ptr<tolv::IUserPrincipalEntity> GetPrincipal(int32_t& status) override {
    if (deviceToken_.empty()) {
      status = 6;
      return nullptr;
    }
    status = 0;
    return std::unique_ptr<tolv::IUserPrincipalEntity>(new FakePrincipal(deviceToken_));
  }

 private:
  std::string deviceToken_;
};

// The identity builders with a stored principal when one is set.
class IngestBuilders : public tolv::IdentityComponentBuilders {
 public:
  // hasPrincipal is read at each call, so a test can change it through builders_ after SetUp.
  // While it is false there is no manager at all, which differs from a manager that fails.
  std::unique_ptr<tolv::IUserPrincipalMgr> CreateUserPrincipalManager() override {
    if (!hasPrincipal) return nullptr;
    return std::unique_ptr<tolv::IUserPrincipalMgr>(new FakePrincipalMgr(kPrincipalDeviceToken));
  }
  bool hasPrincipal = false;
};

class IngestFixture : public kavix_test::KavixFixture {
 protected:
  void SetUp() override {
    // The base comes first, since Host() is needed below. A fatal failure inside it only leaves
    // the base method, so the wrapper is what stops this SetUp too.
    ASSERT_NO_FATAL_FAILURE(KavixFixture::SetUp());
    // Starts from the settings in force and changes two entries, so whatever else they hold is
    // kept.
    platform::Settings settings = platform::GetSettings();
    settings.services["ingestAddress"] = Host() + "/ingest";
    settings.signinIngestApiKey = kApiKey;
    platform::InstallSettings(settings);
    // The configuration's constructor takes this pointer as an lvalue, which is why an empty one
    // needs a name.
    std::unique_ptr<tolv::ZorvoEndpointConfig> none;
    tolv::TolvLibFactory::GetInstance()->SetConfig(std::unique_ptr<tolv::TolvLibConfig>(
        new tolv::TolvLibConfig(kClientId, kSecret, kScope, "VelmoraInstaller1", "2.1", "",
                                "1.29.0.5", "MAC", "10.15.7", tolv::MapConfiguredEnvironment(5),
                                none)));
    // The fixture and the factory share this object, which is how a later change to hasPrincipal
    // reaches the library.
    builders_ = std::make_shared<IngestBuilders>();
    tolv::TolvLibFactory::SetComponentBuilders(builders_);
    tolv::TolvIngestEvent::SetDeviceIdSource([] { return std::string(kDeviceGuid); });
    tolv::TolvIngestConfig::GetInstance().ClearUser();
    tolv::IngestTimings timings;
    // Of the three periods only this one can run out during a normal test. The other two are an
    // hour long, so idling and monitoring do not interfere.
    timings.flushWait = 200ms;
    timings.idleWait = 1h;
    timings.monitorPeriod = 1h;
    tolv::TolvIngestManager::SetTimings(timings);
    // A missing file leaves the last reading in force: start each test enabled.
    WriteIngestSettings(R"({"disableIngestService": false})");
  }

  // The order matters. The hook is removed and the ingest answer set back to 200 before Shutdown,
  // so the manager does not stop under a test's special conditions. The sweep follows Shutdown,
  // when the manager has finished sending, and the base is torn down last because the sweep still
  // needs its records.
  void TearDown() override {
    tolv::TolvIngestManager::SetBeforeWaitHook(nullptr);
    IngestMode("200");
    tolv::TolvIngestManager::Shutdown();
    WriteIngestSettings("");
    SweepBodies();
    tolv::TolvIngestManager::SetTimings(tolv::IngestTimings());
    tolv::TolvIngestEvent::SetDeviceIdSource(nullptr);
    tolv::TolvIngestConfig::GetInstance().ClearUser();
    KavixFixture::TearDown();
  }

  // The settings file that can switch ingest off; empty text removes it.
  static void WriteIngestSettings(const std::string& text) {
    std::string folder;
    ASSERT_EQ(tolv::OSUtils::GetLibraryDataFolder(folder), 0);
    const std::string path = folder + "/TOLVClient_Ingest.tolvconfig";
    if (text.empty()) {
      // The result is ignored, as removing a file that does not exist is fine here.
      unlink(path.c_str());
      return;
    }
    // The temporary stream replaces earlier content and closes at the end of the statement, so the
    // text is written out before the function returns.
    std::ofstream(path) << text;
  }

  // Starts the manager as the library does and waits for its threads to run.
  void StartManager() {
    // The threads start on their own time, so without the wait below a test could post events
    // before the manager is active. A failed wait ends only this helper; a test that must stop as
    // well has to wrap the call in ASSERT_NO_FATAL_FAILURE.
    tolv::TolvLibFactory::StartIngest(0);
    ASSERT_TRUE(WaitFor([] { return tolv::TolvIngestManager::IsIngestActive(); }));
  }

  // Sets how the test host answers ingest uploads, with the mode as the request body. The request
  // is synchronous, so the host has answered before the next step of the test.
  void IngestMode(const std::string& mode) {
    auto request = tolv::HttpRestConnectorForPost(Host() + "/__control/ingest", {}, {}, mode);
    tolv::HttpRestResponseData response;
    tolv::HttpRequest::SendHttpRequestSync(*request, response, 10, 0);
    ASSERT_EQ(response.httpCode, 200) << response.body;
  }

  // Polls every 5 ms and returns as soon as the condition holds, so the long limit costs time only
  // on failure. The condition is checked before the clock, and the steady clock is not affected by
  // changes of the system time.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<Json::Value> IngestRecords() const {
    std::vector<Json::Value> out;
    for (const Json::Value& record : Records()) {
      // The exact path keeps out other requests to the same host, such as those IngestMode sends
      // to the control path.
      if (record["path"].asString() == "/ingest") out.push_back(record);
    }
    return out;
  }
  // The "events" array of each upload, in order.
  std::vector<Json::Value> Uploads() const {
    // One entry for each request, not for each event: two uploads with ten and three events give a
    // size of 2.
    std::vector<Json::Value> out;
    for (const Json::Value& record : IngestRecords()) {
      out.push_back(kavix_test::ParseJson(record["body"].asString())["events"]);
    }
    return out;
  }
  // Waits for at least count uploads, so a test that expects an exact number has to check it
  // afterwards. Each poll reads and parses the records anew.
  bool WaitForUploads(size_t count) {
    return WaitFor([&] { return Uploads().size() >= count; });
  }

 public:
  // Only the step and the context vary; the remaining values are fixed, so tests can tell events
  // apart by these two.
  static std::shared_ptr<tolv::TolvIngestEvent> Network(int step, const std::string& context) {
    return std::make_shared<tolv::TolvIngestNetworkEvent>(step, kClientId, kScope, 5, 0,
                                                          "/kavix/token/v1", context, -1, 1);
  }
  static std::shared_ptr<tolv::TolvIngestEvent> Storage(int step) {
    return std::make_shared<tolv::TolvIngestStorageEvent>(step, 239, "-25308", -1, 1);
  }

 protected:
  // An event without this field gives "", because a missing member reads as null. The result
  // therefore has one entry per event, in the same order.
  static std::vector<std::string> Contexts(const Json::Value& events) {
    std::vector<std::string> out;
    for (const Json::Value& event : events) {
      out.push_back(event["data"]["event.context_guid"].asString());
    }
    return out;
  }
  static std::vector<std::string> Steps(const Json::Value& events) {
    std::vector<std::string> out;
    for (const Json::Value& event : events) {
      out.push_back(event["data"]["event.subcategory"].asString());
    }
    return out;
  }

  // Every upload of the test: at most ten events, each naming a device or a user, every value
  // a string, and none of the secrets the library holds.
  void SweepBodies() {
    // "Bearer" is not a secret itself but would reveal an authorization value copied into an
    // event. Tokens that a test obtains on its own are covered only if it adds them to
    // extraSecrets_.
    std::vector<std::string> secrets = {kSecret, kPrincipalDeviceToken, "proxy-password",
                                        "Bearer"};
    secrets.insert(secrets.end(), extraSecrets_.begin(), extraSecrets_.end());
    for (const Json::Value& record : IngestRecords()) {
      const std::string body = record["body"].asString();
      // Searches the raw body instead of the parsed values, so a secret in a field name is found
      // too.
      for (const std::string& secret : secrets) {
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
      }
      const Json::Value events = kavix_test::ParseJson(body)["events"];
      EXPECT_LE(events.size(), 10u);
      for (const Json::Value& event : events) {
        for (const std::string& name : event.getMemberNames()) {
          // "data" is the one nested object; its members get the same check in the loop below.
          if (name != "data") {
            EXPECT_TRUE(event[name].isString()) << name;
          }
        }
        const Json::Value& data = event["data"];
        EXPECT_TRUE(data.isMember("event.device_guid") || data.isMember("event.user_guid"));
        for (const std::string& name : data.getMemberNames()) {
          EXPECT_TRUE(data[name].isString()) << name;
        }
      }
    }
  }

  // A recorded request header, the name compared without regard to case; "" when absent.
  static std::string RecordHeader(const Json::Value& record, const std::string& name) {
    const Json::Value& headers = record["headers"];
    for (const std::string& key : headers.getMemberNames()) {
      // HTTP header names ignore case, so the spelling in the record need not match the one a test
      // asks for. The first match wins.
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return headers[key].asString();
    }
    return "";
  }

  size_t LogCount(const std::string& text) const {
    // The log is read once, so lines added during the count do not change it.
    const std::string log = LogText();
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  std::shared_ptr<IngestBuilders> builders_;
  std::vector<std::string> extraSecrets_;  // tokens a test obtained
};

}  // namespace ingest_test
