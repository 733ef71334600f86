#pragma once

// A controller over the real principal store, the helper-tool stand-in and the identity and
// workflow stand-in over TLS on 127.0.0.1: what the sign-in and access-token requests need.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryLogFiles.h"
#include "PrincipalFixture.h"
#include "ServiceProcess.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "foundation/CurlTransport.h"
#include "foundation/HTTPExchange.h"
#include "signin/base/HttpRequest.h"
#include "signin/base/TolvAppLib.h"
#include "signin/controller/TolvController.h"
#include "signin/controller/ZMTUserProfile.h"
#include "signin/identity/AccessTokenCache.h"

namespace zorvo {
namespace tolvcontroller {

// Reaches the controller's profile and its analytics reports.
class TolvControllerRequestsPeer {
 public:
  static void SetEmail(TolvController& c, const std::string& email) {
    Json::Value document(Json::objectValue);
    document["userId"] = "user-1";
    document["email"] = email;
    tolv::TolvProfileData data;
    data.SetUserProfileDocument(Json::FastWriter().write(document));
    std::lock_guard<std::mutex> lock(c.profileMutex);
    if (!c.currentProfile.data) c.currentProfile.data = std::make_shared<ZMTProfileData>();
    c.currentProfile.data->userProfile = std::make_shared<ZMTUserProfile>();
    FillUserSection(data, *c.currentProfile.data->userProfile);
  }
  static void CountProfileEvents(TolvController& c, std::atomic<int>* count) {
    c.profileEventSink = [count](int, const APIStatusResult<GetTolvProfileResult>&) { ++*count; };
  }
  static uint32_t AuthState(TolvController& c) { return c.authState.load(); }
};

}  // namespace tolvcontroller
}  // namespace zorvo

namespace controller_requests_test {

namespace tolv = zorvo::tolv;
namespace ctl = zorvo::tolvcontroller;
using ProfileResult = tolv::APIStatusResult<tolv::GetTolvProfileResult>;
using TokenResult = tolv::APIStatusResult<tolv::GetKavixAccessTokenApiResult>;

inline std::error_code Code(int value) {
  return tolv::make_error_code(static_cast<tolv::TolvStatusCode>(value));
}

// The request ids one notifier was called with, in order. The notifier shares the record, so
// a run that notifies after the test's own copy is gone writes to nothing freed.
class Calls {
 public:
  ctl::Notifier Notifier() {
    std::shared_ptr<State> state = state_;
    return [state](unsigned long id) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->ids.push_back(id);
    };
  }
  std::vector<unsigned long> Ids() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ids;
  }
  size_t CountOf(unsigned long id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t count = 0;
    for (unsigned long each : state_->ids) count += each == id ? 1 : 0;
    return count;
  }
  bool WaitFor(unsigned long id, size_t times = 1, int boundMs = 20000) {
    return velmora_test::WaitUntil([&] { return CountOf(id) >= times; }, boundMs);
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<unsigned long> ids;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RequestsFixture : public principal_test::PrincipalFixture {
 protected:
  static constexpr const char* kIntercept = "https://127.0.0.1:4443";

  void SetUp() override {
    PrincipalFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    work_ = velmora_test::TempRoot() + "/requests-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(work_.c_str(), 0700);
    const auto& identity = velmora_test::TlsPki().Get("server");
    std::string error;
    ASSERT_TRUE(service_.Start(VELMORA_SERVICES_PATH,
                               {"--record", work_ + "/service.jsonl", "--exit-on-stdin-eof",
                                "--signin-intercept", kIntercept, "--cert", identity.certPath,
                                "--key", identity.keyPath},
                               &error))
        << error;
    settings_.Change([&](platform::Settings& s) {
      s.caFile = velmora_test::TlsPki().Get("ca").certPath;
      s.services["identity"] = Host();
      s.services["workflowHost"] = Host();
      s.services["signinIntercept"] = kIntercept;
    });
    tolv::internal::HttpRequest::ResetShutdownFlag();
    library_log_test::RemoveStartingWith("TOLVClient_VelmoraInstaller1");
  }

  void TearDown() override {
    if (!user_) return;
    controller_.reset();
    tolv::internal::HttpRequest::ResetShutdownFlag();
    tolv::TolvAppLib::Init();
    PrincipalFixture::TearDown();
  }

  static tolv::TolvAppLibConfig Config(uint32_t appMode = 0) {
    tolv::TolvAppLibConfig config;
    config.appId = "VelmoraInstaller1";
    config.appVersion = "2.1";
    config.clientId = "client-7";
    config.clientSecret = "secret-of-client-7";
    config.scope = "openid,profile";
    config.environment = 5;
    config.runMode = 1;
    config.appMode = appMode;
    return config;
  }

  // A started controller with the given notifiers of its own.
  ctl::TolvController& Start(ctl::Notifier data, ctl::Notifier workflow, uint32_t appMode = 0) {
    // One controller at a time: the run state is the process's.
    controller_.reset();
    controller_.reset(new ctl::TolvController(Config(appMode)));
    // With notifiers, the controller first reports the state it starts in through a sign-in
    // request of its own, the first id: that notification is not the test's.
    auto notOwnReport = [](ctl::Notifier notifier) {
      if (!notifier) return notifier;
      return ctl::Notifier([notifier](unsigned long id) {
        if (id != 1) notifier(id);
      });
    };
    controller_->InitializeProfileUpdates(notOwnReport(std::move(data)),
                                          notOwnReport(std::move(workflow)), 5000);
    tolv::TolvAppRuntimeConfig runtime;
    runtime.appLocale = "en_US";
    runtime.appNameForLocale = "Installer";
    controller_->InitializeWorkflows(runtime, false);
    // The report has ended before the test begins, so the stand-in's records are the test's.
    EXPECT_TRUE(velmora_test::WaitUntil(
        [this] {
          return !controller_->GetMapHandler().GetRequest(1) ||
                 controller_->GetMapHandler()
                         .GetResult<ProfileResult, tolv::GetTolvProfileResult>(1)
                         ->status.value() != 1;
        },
        20000));
    recordsBefore_ = velmora_test::ReadRecords(work_ + "/service.jsonl").size();
    return *controller_;
  }

  std::string Host() const { return "https://127.0.0.1:" + std::to_string(service_.port()); }

  void Script(const std::string& routes) {
    auto request = tolv::internal::HttpRestConnectorForPost(
        Host() + "/__control/script", {}, {}, R"({"routes": [)" + routes + "]}");
    tolv::internal::HttpRestResponseData response;
    tolv::internal::HttpRequest::SendHttpRequestSync(*request, response, 10, 0);
    ASSERT_EQ(response.httpCode, 200) << response.body;
  }

  // Where the sign-in page's authorize step sends the browser: its Location, not followed.
  std::string Authorize() {
    quenta::HTTPExchangeRequest request;
    request.url = Host() + "/kavix/authorize/v1?client_id=client-7&device_id=" +
                  tolv::internal::TolvLibFactory::GetInstance()
                      ->GetIdentifierForKavixInteraction(true);
    request.method = "GET";
    request.timeoutMs = 10000;
    quenta::HTTPTransport transport;
    transport.caFile = velmora_test::TlsPki().Get("ca").certPath;
    quenta::HTTPCancelToken cancel;
    quenta::HTTPExchangeResult result;
    quenta::RunHTTPExchange(request, transport, cancel, &result);
    EXPECT_EQ(result.status, 302) << result.errorText;
    for (const auto& header : result.headers)
      if (header.first == "Location" || header.first == "location") return header.second;
    return "";
  }

  // Stores a device token from the stand-in as the signed-in user's principal.
  void StoreDeviceToken() {
    const std::string address = Authorize();
    ASSERT_EQ(address.rfind(std::string(kIntercept) + "?device_token=", 0), 0u) << address;
    ASSERT_EQ(controller_->ProcessAuthorizationResultSync(
                               tolv::WorkflowResult("w", "i", "1", "t", address))
                  .status,
              Code(0));
    // Storing fetched and cached an access token for it: a test that scripts the token route
    // must reach that route.
    tolv::internal::AccessTokenCache::Clear();
  }

  std::vector<Json::Value> ServiceRecords(const std::string& path) const {
    std::vector<Json::Value> found;
    const std::vector<Json::Value> records = velmora_test::ReadRecords(work_ + "/service.jsonl");
    for (size_t i = recordsBefore_; i < records.size(); ++i)
      if (records[i]["path"].asString() == path) found.push_back(records[i]);
    return found;
  }

  static std::string ControllerLog() {
    std::string text;
    for (const std::string& name : library_log_test::FilesStartingWith("TOLVClient"))
      text += library_log_test::Read(library_log_test::LogFolder() + "/" + name);
    return text;
  }

  std::string work_;
  size_t recordsBefore_ = 0;  // the stand-in's records made before the test's own calls
  velmora_test::ServiceProcess service_;
  std::unique_ptr<ctl::TolvController> controller_;
};

}  // namespace controller_requests_test
