/*
 * Runs the workflow code for a fake signed-in user and checks the library log for secrets after
 * each test. A test calls SignIn, or leaves the principal missing, and gets a Manager or Connector
 * from the factory. When the library asks the builders for a principal manager, it receives one
 * that reads the shared PrincipalStore, so the test can change the answer at any moment. SetUp
 * starts the service before it installs the settings, because Host needs the port. TearDown checks
 * the log before it undoes anything.
 */
#pragma once

// A library configured against the services stand-in over TLS on 127.0.0.1: the identity and
// workflow hosts point at it, the stored principal is a fake the test controls, and every
// secret the stand-in received is looked for in the library log at the end of each test.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KavixFixture.h"
#include "LibraryLogFiles.h"
#include "ServiceProcess.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "platform/Settings.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/IdentityComponentBuilders.h"
#include "signin/identity/NUWorkflowMgr.h"
#include "signin/identity/QarnWebAPIConnector.h"

namespace workflow_test {

namespace tolv = zorvo::tolv::internal;

// What the fake principal store holds; status 6 is "no principal".
struct PrincipalStore {
  // Guards the fields below, which the test and the library's threads may use at the same time.
  std::mutex mutex;
  int32_t status = 6;
  std::string deviceToken;
  // Counts calls to RemovePrincipal, including those made when no principal was held.
  int removed = 0;
  // Counts how often the library asked the builders for a manager, not how often it read the
  // principal.
  int managersMade = 0;
};

class FakePrincipal : public tolv::IUserPrincipalEntity {
 public:
  // Keeps its own copy of the token, so a principal already handed out still has it after
  // RemovePrincipal clears the store. The getters return references that last as long as this
  // object.
  explicit FakePrincipal(const std::string& deviceToken) : deviceToken_(deviceToken) {}
  const std::string& GetUserId() const override { return userId_; }
  const std::string& GetIdentifierForKavixInteraction() const override { return identifier_; }
  const std::string& GetDeviceToken() const override { return deviceToken_; }

 private:
  std::string userId_ = "VELMORA-USER-1@ZorvoID";
  std::string identifier_ = "identity-device-id-1";
  std::string deviceToken_;
};

class FakePrincipalManager : public tolv::IUserPrincipalMgr {
 public:
  explicit FakePrincipalManager(std::shared_ptr<PrincipalStore> store) : store_(store) {}
  std::unique_ptr<tolv::IUserPrincipalEntity> GetPrincipal(int32_t& status) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    // The status is set on both paths. It starts at 6, which gives null; after SignIn it is 0 and
    // a new principal is returned.
    status = store_->status;
    if (status != 0) return nullptr;
    return std::unique_ptr<tolv::IUserPrincipalEntity>(new FakePrincipal(store_->deviceToken));
  }
  uint8_t RemovePrincipal() override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    // Goes back to the state before SignIn, so the next GetPrincipal answers 6 and null.
    store_->status = 6;
    store_->deviceToken.clear();
    ++store_->removed;
    return 0;
  }

 private:
  std::shared_ptr<PrincipalStore> store_;
};

class WorkflowBuilders : public tolv::IdentityComponentBuilders {
 public:
  explicit WorkflowBuilders(std::shared_ptr<PrincipalStore> store) : store_(store) {}
  std::unique_ptr<tolv::IUserPrincipalMgr> CreateUserPrincipalManager() override {
    {
      std::lock_guard<std::mutex> lock(store_->mutex);
      ++store_->managersMade;
    }
    // Each manager is a new object, but all of them share the one store, so a removal through one
    // is seen by the others.
    return std::unique_ptr<tolv::IUserPrincipalMgr>(new FakePrincipalManager(store_));
  }

 private:
  std::shared_ptr<PrincipalStore> store_;
};

class WorkflowFixture : public ::testing::Test {
 protected:
  static constexpr const char* kClientId = "workflow-client-7";
  static constexpr const char* kDeviceToken = "fake-device-token-Qz81secret";
  static constexpr const char* kLogName = "WorkflowTest";

  void SetUp() override {
    saved_ = platform::GetSettings();
    work_ = velmora_test::TempRoot() + "/workflow-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(work_.c_str(), 0700);
    // The intercept address goes to the service here and into the settings below, and the two must
    // agree; both use kIntercept.
    std::vector<std::string> arguments = {"--record", Record(), "--exit-on-stdin-eof",
                                          "--signin-intercept", kIntercept, "--header-lines"};
    const auto& identity = velmora_test::TlsPki().Get("server");
    arguments.insert(arguments.end(), {"--cert", identity.certPath, "--key", identity.keyPath});
    std::string error;
    // Stops SetUp here if the service doesn't start, since Host() would have no port to offer.
    ASSERT_TRUE(service_.Start(VELMORA_SERVICES_PATH, arguments, &error)) << error;

    platform::Settings settings = saved_;
    settings.caFile = velmora_test::TlsPki().Get("ca").certPath;
    settings.allowLoopbackHttp = false;
    settings.services["identity"] = Host();
    // Identity and workflow requests reach the same process and land in one record file; On
    // separates them by path.
    settings.services["workflowHost"] = Host();
    settings.services["signinIntercept"] = kIntercept;
    platform::InstallSettings(settings);
    tolv::HttpRequest::SetBackoffSleeper(std::make_shared<kavix_test::NoWaitSleeper>());
    tolv::HttpRequest::ResetShutdownFlag();

    tolv::TolvLibFactory::GetInstance();
    tolv::TolvLibFactory::ResetLibrary();
    // Removes earlier logs before the logger is made, so the check for secrets covers this test's
    // lines alone.
    library_log_test::RemoveStartingWith(std::string("TOLVClient_") + kLogName);
    {
      std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
      tolv::TolvLibFactory::GetLogger("Test", kLogName, "");
    }
    Configure();
    // The store must exist before the builders, which keep a shared pointer to it.
    store_ = std::make_shared<PrincipalStore>();
    tolv::TolvLibFactory::SetComponentBuilders(std::make_shared<WorkflowBuilders>(store_));
    // Comes after the configuration and the builders, because it gets a connector from the
    // factory.
    ClearIdentityCaches();
  }

  void TearDown() override {
    // Runs first, while the service's records and the log are both still there to compare. It also
    // runs when the test body has failed.
    ExpectNoSecretsInLog();
    ClearIdentityCaches();
    // The timeout is static and would carry over to the next test, so it is set back to 0.
    tolv::QarnWebAPIConnector::SetTimeoutSeconds(0);
    tolv::TolvLibFactory::ResetLibrary();
    tolv::TolvLibFactory::SetComponentBuilders(nullptr);
    tolv::HttpRequest::SetBackoffSleeper(nullptr);
    platform::InstallSettings(saved_);
  }

  // Static and separate from SetUp, so a test that resets the library can configure it again the
  // same way.
  static void Configure() {
    std::unique_ptr<tolv::ZorvoEndpointConfig> none;
    tolv::TolvLibFactory::GetInstance()->SetConfig(
        std::unique_ptr<tolv::TolvLibConfig>(new tolv::TolvLibConfig(
            kClientId, "workflow-secret", "openid", "VelmoraInstaller1", "2.1", "profile-scope-1",
            "1.29.0.5", "MAC", "10.15.7", tolv::MapConfiguredEnvironment(5), none)));
  }

  static void ClearIdentityCaches() {
    // Does nothing when the factory returns no connector.
    if (auto connector = tolv::TolvLibFactory::GetInstance()->CreateKavixConnector("", "", ""))
      connector->ClearCaches();
  }

  void SignIn() {
    // Status and token change under one lock, so the library can't see status 0 with the token
    // still empty.
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->status = 0;
    store_->deviceToken = kDeviceToken;
  }

  std::unique_ptr<tolv::INUWorkflowMgr> Manager() {
    return tolv::TolvLibFactory::GetInstance()->CreateNUWorkflowMgr();
  }
  std::unique_ptr<tolv::IQarnWebAPIConnector> Connector() {
    return tolv::TolvLibFactory::GetInstance()->CreateQarnWebAPIConnector();
  }

  std::string Host() const { return "https://127.0.0.1:" + std::to_string(service_.port()); }
  std::string Record() const { return work_ + "/service.jsonl"; }
  std::vector<Json::Value> Records() const { return velmora_test::ReadRecords(Record()); }
  // The recorded requests on one path.
  std::vector<Json::Value> On(const std::string& path) const {
    // The path must match exactly, and the requests keep the order in which they were recorded.
    std::vector<Json::Value> found;
    for (const Json::Value& record : Records()) {
      if (record["path"].asString() == path) found.push_back(record);
    }
    return found;
  }

  // Replaces the stand-in's scripted routes (the built-in answers stay behind them).
  void Script(const std::string& routes) {
    // Sent through the library's HTTP code, so it works only once SetUp has installed the
    // settings. The assertion stops this function, not the calling test.
    auto request = tolv::HttpRestConnectorForPost(Host() + "/__control/script", {}, {},
                                                  R"({"routes": [)" + routes + "]}");
    tolv::HttpRestResponseData response;
    tolv::HttpRequest::SendHttpRequestSync(*request, response, 10, 0);
    ASSERT_EQ(response.httpCode, 200) << response.body;
  }
  static std::string Route(const std::string& path, const std::string& reply) {
    // The reply is raw JSON without outer braces: Route("/a", "\"k\": 1") gives {"path": "/a",
    // "k": 1}.
    return R"({"path": ")" + path + "\", " + reply + "}";
  }

  static std::string FormField(const Json::Value& record, const std::string& name) {
    for (const Json::Value& pair : record["form"]) {
      // The first match wins, and "" stands for both a missing and an empty field.
      if (pair[0].asString() == name) return pair[1].asString();
    }
    return "";
  }

  std::string LogText() const {
    return library_log_test::Read(library_log_test::LogFolder() + "/TOLVClient_" + kLogName +
                                  ".log");
  }

  // No token, device token or request body the stand-in received appears in the log.
  void ExpectNoSecretsInLog() {
    const std::string log = LogText();
    // Starts with the fixture's device token, so that one is looked for even when no request was
    // recorded.
    std::vector<std::string> secrets = {kDeviceToken};
    for (const Json::Value& record : Records()) {
      const Json::Value& headers = record["headers"];
      for (const char* name : {"Authorization", "x-user-token"}) {
        std::string value = headers[name].asString();
        // The scheme is cut off so the token is found in the log on its own as well: "Bearer
        // abcdefgh12" is searched as "abcdefgh12".
        if (value.rfind("Bearer ", 0) == 0) value = value.substr(7);
        // Shorter values could match ordinary log text by chance, and a missing header gives "",
        // which find would report in any log.
        if (value.size() >= 8) secrets.push_back(value);
      }
      const std::string body = record["body"].asString();
      // The body is searched as one whole string, so this finds only a complete copy of it.
      if (body.size() >= 8) secrets.push_back(body);
      for (const auto& field : record["form"]) {
        // Added separately, because the token could be logged without the rest of the body around
        // it.
        if (field[0].asString() == "device_token") secrets.push_back(field[1].asString());
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
    }
    // These key names reveal a body that was logged in part or in another layout, which the search
    // for whole bodies would miss.
    for (const char* bodyKey : {"appDetails", "deviceDetails", "errorMessage"}) {
      EXPECT_EQ(log.find(bodyKey), std::string::npos) << "body text in the log: " << bodyKey;
    }
  }

  static constexpr const char* kIntercept = "https://127.0.0.1:9";

  platform::Settings saved_;
  std::string work_;
  velmora_test::ServiceProcess service_;
  // Shared with the builders and every manager they make, so changes by the test reach objects the
  // library already holds.
  std::shared_ptr<PrincipalStore> store_;
};

}  // namespace workflow_test
