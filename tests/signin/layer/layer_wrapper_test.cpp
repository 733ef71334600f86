// The sign-in wrapper through the real controller against the identity and workflow stand-in.
#include "TOLVWrapper.h"
#include "UserProfileImpl.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "IngestWrapper.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "controller_requests_fixture.h"
#include "foundation/ServiceWaits.h"
#include "signin/base/HttpRequestData.h"

namespace {

namespace tolv = zorvo::tolv;

class WrapperTest : public controller_requests_test::RequestsFixture {
 protected:
  void SetUp() override {
    RequestsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_));
    quenta::SetProgramLogger(&logger_);
    IngestWrapper::setCreator([this] {
      auto made = std::make_unique<RecordingIngestWrapper>();
      ingest_ = made.get();
      return made;
    });
    IngestWrapper::getInstance();
  }

  void TearDown() override {
    wrapper_.reset();
    if (ingest_ != nullptr) {
      IngestWrapper::destroyInstance();
      IngestWrapper::setCreator(nullptr);
      quenta::SetProgramLogger(nullptr);
      quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
    }
    RequestsFixture::TearDown();
  }

  // A started wrapper with short waits; true when its start-up report came.
  bool StartWrapper() {
    wrapper_.reset();
    wrapper_ = std::make_unique<TOLVWrapper>();
    wrapper_->runMode = 1;
    wrapper_->locale = "en_US";
    wrapper_->waits = {5000, 5000, 5000, 5000};
    EXPECT_TRUE(wrapper_->initializeTolvWrapper("client-7", "secret-of-client-7", "openid"));
    return wrapper_->waitForTOLVReadyCB();
  }

  // A device token for this machine from the stand-in's sign-in page.
  std::string PageDeviceToken() {
    std::string token;
    tolv::internal::ExtractDeviceTokenFromUrl(Authorize(), token);
    return token;
  }

  // The signed-in user's principal, stored as the sign-in page would have it.
  void StorePrincipal() {
    const std::string address = Authorize();
    ASSERT_EQ(wrapper_->getController()
                  ->ProcessAuthorizationResultSync(tolv::WorkflowResult("w", "i", "1", "t", address))
                  .status,
              controller_requests_test::Code(0));
  }

  // The wrapper's error events: (description, event.value).
  std::vector<std::pair<std::string, std::string>> ErrorEvents() const {
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& call : ingest_->recorder.calls()) {
      if (call.name != "sendErrorEvent") continue;
      EXPECT_EQ(call.args[1], "Boot Strap");
      EXPECT_EQ(call.args[3], "705");
      EXPECT_EQ(call.args[4], "yrt");
      const std::string prefix = "event.value=";
      EXPECT_EQ(call.args[7].rfind(prefix, 0), 0u) << call.args[7];
      events.emplace_back(call.args[5], call.args[7].substr(prefix.size()));
    }
    return events;
  }

  std::string InstallerLog() const {
    std::string text;
    for (const auto& line : capture_.Lines()) text += line.message + "\n";
    return text;
  }

  velmora_test::CapturingTarget capture_{"signin-wrapper-test-log"};
  quenta::Logger logger_{"signin-wrapper-test-log"};
  RecordingIngestWrapper* ingest_ = nullptr;
  std::unique_ptr<TOLVWrapper> wrapper_;
};

using Event = std::pair<std::string, std::string>;

TEST_F(WrapperTest, SignInPageThenDeviceTokenThenProfile) {
  ASSERT_TRUE(StartWrapper());
  std::string url, reason;
  ASSERT_TRUE(wrapper_->getTAVIURL(url, reason)) << reason;
  EXPECT_EQ(url, Host() + "/workflow/page/signin");
  EXPECT_EQ(wrapper_->getNetworkState(), 1);
  EXPECT_FALSE(wrapper_->isDeviceTokenPresent());

  const std::string token = PageDeviceToken();
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(wrapper_->storeDeviceToken(token, reason)) << reason;
  EXPECT_TRUE(wrapper_->isDeviceTokenPresent());
  std::string profile;
  ASSERT_TRUE(wrapper_->getKAVIXProfile(profile, reason)) << reason;
  const Json::Value document = velmora_test::ParseJson(profile);
  const std::string accessToken = document["access_token"].asString();
  EXPECT_FALSE(accessToken.empty());
  std::string deviceId;
  EXPECT_TRUE(wrapper_->getKAVIXDeviceID(deviceId));
  EXPECT_FALSE(deviceId.empty());
  EXPECT_TRUE(ErrorEvents().empty());

  // Nothing secret and no whole address in the installer's log or its events.
  std::string reported = InstallerLog();
  for (const auto& call : ingest_->recorder.calls())
    for (const auto& arg : call.args) reported += arg + "\n";
  for (const std::string& secret : {token, accessToken, url, std::string("secret-of-client-7")})
    EXPECT_EQ(reported.find(secret), std::string::npos) << secret;
  EXPECT_NE(InstallerLog().find("id : tavi_auth_workflow"), std::string::npos);
}

TEST_F(WrapperTest, SignInPageFailures) {
  struct Case {
    const char* name;
    const char* route;  // of the workflow service's error notification
    const char* reason;
    Event event;
  };
  const Case cases[] = {
      {"time-out", R"({"path": "/v1/workflow/error_notification", "delayMs": 3000})", "Timeout",
       {"GetTAVIURL:-1:Timeout", ""}},
      {"empty entryUrl",
       R"({"path": "/v1/workflow/error_notification", "body": "{\"id\": \"tavi_auth_workflow\",)"
       R"( \"type\": \"EMBEDDED_BROWSER_AUTH_WORKFLOW\", \"instanceId\": \"i-1\", \"entryUrl\": \"\"}"})",
       "url-empty",
       {"GetTAVIURL:-1:url-empty", "id : tavi_auth_workflow, type : EMBEDDED_BROWSER_AUTH_WORKFLOW"}},
      {"another workflow",
       R"({"path": "/v1/workflow/error_notification", "body": "{\"id\": \"MACHINE_OFFLINE\",)"
       R"( \"type\": \"EMBEDDED_BROWSER_WORKFLOW\", \"instanceId\": \"i-2\", \"entryUrl\": \"https://x.test/p?t=1\"}"})",
       "invalid-id/type",
       {"GetTAVIURL:-1:invalid-id/type", "id : MACHINE_OFFLINE, type : EMBEDDED_BROWSER_WORKFLOW"}},
      // The workflow service refuses: the sign-in ends with its data, and says why at once.
      {"no workflow", R"({"path": "/v1/workflow/error_notification", "status": 500})",
       "218 : Data Not Found : Principal", {"GetTAVIURL:218:Data Not Found : Principal", ""}},
      // An answer that is no JSON cannot be read: the wait ends at once, and says so.
      {"not json", R"({"path": "/v1/workflow/error_notification", "body": "<html>not json"})",
       "parsing-failed", {"GetTAVIURL:-1:parsing-failed", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartWrapper());
    // Only the time-out case waits out its limit; the others end on the service's answer,
    // however late a loaded machine delivers it.
    wrapper_->waits.taviUrl = std::string(c.reason) == "Timeout" ? 1000 : 60000;
    ASSERT_NO_FATAL_FAILURE(Script(c.route));
    ingest_->recorder.clear();
    std::string url = "earlier", reason;
    EXPECT_FALSE(wrapper_->getTAVIURL(url, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(ErrorEvents(), (std::vector<Event>{c.event}));
    if (std::string(c.reason) == "invalid-id/type") {
      EXPECT_TRUE(url.empty());
      // Taken as the sign-in page's answer, not as the library's network state.
      EXPECT_EQ(wrapper_->getNetworkState(), 1);
    }
    EXPECT_EQ(InstallerLog().find("https://x.test/p"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(Script(""));
  }
}

TEST_F(WrapperTest, TheWorkflowDocumentIsChecked) {
  struct Case {
    const char* document;
    const char* reason;
  };
  const Case cases[] = {
      {"not json", "parsing-failed"},
      {R"({"id":"tavi_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW"})", "url-empty"},
      {R"({"id":"tavi_auth_workflow","type":"OTHER","entryUrl":"https://a.test/p"})",
       "invalid-id/type"},
      {R"({"id":"other","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","entryUrl":"https://a.test/p"})",
       "invalid-id/type"},
  };
  for (const Case& c : cases) {
    std::string url, reason;
    EXPECT_FALSE(TOLVWrapper::parseWorkflowResultForTAVI(c.document, url, reason)) << c.document;
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_EQ(TOLVWrapper::deviceTokenAddress("https://r.test/cb", "a b&c=d"),
            "https://r.test/cb?device_token=a%20b%26c%3Dd");
  EXPECT_EQ(TOLVWrapper::deviceTokenAddress("https://r.test/cb?s=1", "t.u-v_w"),
            "https://r.test/cb?s=1&device_token=t.u-v_w");
}

TEST_F(WrapperTest, StoringTheDeviceTokenChecksInOrderAndWaitsForItsOwnRequest) {
  ASSERT_TRUE(StartWrapper());
  std::string reason;
  EXPECT_FALSE(wrapper_->storeDeviceToken("", reason));
  EXPECT_EQ(reason, "workflowResult-empty");
  std::string url;
  ASSERT_TRUE(wrapper_->getTAVIURL(url, reason)) << reason;
  EXPECT_FALSE(wrapper_->storeDeviceToken("", reason));
  EXPECT_EQ(reason, "devicetoken-empty");
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{{"StoreDeviceToken:-1:workflowResult-empty", ""},
                                               {"StoreDeviceToken:-1:devicetoken-empty", ""}}));

  // Data notifications of other requests come while the resumed sign-in is slow: none of them
  // ends the wait.
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "delayMs": 1500,
      "contentType": "application/json",
      "body": "{\"access_token\": \"eyJhbGciOiJSUzI1NiJ9.eyJ0eXBlIjoiYWNjZXNzIn0.c2ln\",
      \"refresh_token\": \"eyJhbGciOiJSUzI1NiJ9.eyJ0eXBlIjoicmVmcmVzaCJ9.c2ln\",
      \"token_type\": \"bearer\", \"expires_in\": 86400000,
      \"userId\": \"VELMORA-USER-1@ZorvoID\", \"email\": \"user@velmora-services.invalid\"}"})"));
  const std::string token = PageDeviceToken();
  std::atomic<bool> done{false};
  std::thread others([&] {
    while (!done) {
      wrapper_->_ProfileReadyCallback(987654);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool stored = wrapper_->storeDeviceToken(token, reason);
  done = true;
  others.join();
  EXPECT_TRUE(stored) << reason;
}

TEST_F(WrapperTest, TheProfileFailsOnAnErrorStatusAndOnAProxyWorkflowAtOnce) {
  ASSERT_TRUE(StartWrapper());
  std::string profile = "earlier", reason;
  // Nobody signed in: the access token's status is the failure.
  EXPECT_FALSE(wrapper_->getKAVIXProfile(profile, reason));
  EXPECT_EQ(reason, "218 : Data Not Found : Principal");
  EXPECT_EQ(profile, "earlier");

  ASSERT_NO_FATAL_FAILURE(StorePrincipal());
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "status": 407})"));
  wrapper_->waits.profile = 10000;
  ingest_->recorder.clear();
  EXPECT_FALSE(wrapper_->getKAVIXProfile(profile, reason));
  EXPECT_EQ(reason, "103 : Proxy Authentication Required");
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{{"GetKAVIXProfile:103:Proxy Authentication Required", ""}}));
  EXPECT_EQ(wrapper_->getNetworkState(), 2);
}

TEST_F(WrapperTest, StartUpReportsForEachUserAndFailsWhenNothingCame) {
  // No user: the sign-in workflow.
  EXPECT_TRUE(StartWrapper());
  EXPECT_EQ(wrapper_->getNetworkState(), 1);
  // A second wait finds nothing to wait for.
  EXPECT_TRUE(wrapper_->waitForTOLVReadyCB());

  // A signed-in user: the data notification.
  ASSERT_NO_FATAL_FAILURE(StorePrincipal());
  EXPECT_TRUE(StartWrapper());
  EXPECT_TRUE(wrapper_->isDeviceTokenPresent());

  // A proxy that wants credentials: the proxy workflow, and the state it names.
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "status": 407})"));
  EXPECT_TRUE(StartWrapper());
  EXPECT_EQ(wrapper_->getNetworkState(), 2);

  // No report within the wait, and a wait that fails: false with the event.
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "delayMs": 3000})"));
  wrapper_.reset();
  wrapper_ = std::make_unique<TOLVWrapper>();
  wrapper_->runMode = 1;
  wrapper_->waits.initializeProfile = 500;
  ASSERT_TRUE(wrapper_->initializeTolvWrapper("client-7", "secret-of-client-7", "openid"));
  ingest_->recorder.clear();
  EXPECT_FALSE(wrapper_->waitForTOLVReadyCB());
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{{"InitializeProfile:-1:Timeout", ""}}));

  wrapper_.reset();
  wrapper_ = std::make_unique<TOLVWrapper>();
  wrapper_->runMode = 1;
  wrapper_->waits.initializeProfile = -1;
  ASSERT_TRUE(wrapper_->initializeTolvWrapper("client-7", "secret-of-client-7", "openid"));
  ingest_->recorder.clear();
  EXPECT_FALSE(wrapper_->waitForTOLVReadyCB());
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{{"InitializeProfile:-1:Failure", ""}}));
}

// A close of the window while the start-up waits on an identity service that never answers is
// answered now: the cancel ends the wait at once, as failed and with no error event.
TEST_F(WrapperTest, ACancelEndsTheStartUpWaitOnASilentServiceAtOnce) {
  // A signed-in user: the start-up asks the identity service for a token.
  ASSERT_TRUE(StartWrapper());
  ASSERT_NO_FATAL_FAILURE(StorePrincipal());
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "drop": "silent"})"));
  const size_t before = ServiceRecords("/kavix/token/v1").size();
  wrapper_.reset();
  wrapper_ = std::make_unique<TOLVWrapper>();
  wrapper_->runMode = 1;  // the production waits
  ASSERT_TRUE(wrapper_->initializeTolvWrapper("client-7", "secret-of-client-7", "openid"));
  ingest_->recorder.clear();
  bool ready = true;
  std::thread waiting([&] { ready = wrapper_->waitForTOLVReadyCB(); });
  const bool asked = velmora_test::WaitUntil(
      [&] { return ServiceRecords("/kavix/token/v1").size() > before; }, 10000);
  const auto cancelled = std::chrono::steady_clock::now();
  wrapper_->cancelWaits();
  waiting.join();
  ASSERT_TRUE(asked);
  // Well short of the wait's own bound.
  EXPECT_LT(velmora_test::ElapsedMs(cancelled), wrapper_->waits.initializeProfile / 2);
  EXPECT_FALSE(ready);
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{}));

  // The person goes on and the service answers: the start-up state is asked for again (the cut
  // request still hangs on its silent connection) and its report ends the wait.
  const size_t atTheCut = ServiceRecords("/kavix/token/v1").size();
  wrapper_->resumeWaits();
  ASSERT_NO_FATAL_FAILURE(Script(""));
  EXPECT_TRUE(wrapper_->waitForTOLVReadyCB());
  EXPECT_GT(ServiceRecords("/kavix/token/v1").size(), atTheCut);
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{}));
}

// A close while the store of the device token waits on the token exchange of the library: the
// exchange joins the group the caller's thread names, so the close ends it at once; nothing went
// on, and the store runs whole once the person goes on and the service answers.
TEST_F(WrapperTest, ACloseCutsTheTokenExchangeOfTheStoreAndTheStoreRunsAgain) {
  ASSERT_TRUE(StartWrapper());
  wrapper_->waits.storeDeviceToken = 200000;  // the production wait
  std::string url, reason;
  ASSERT_TRUE(wrapper_->getTAVIURL(url, reason)) << reason;
  const std::string token = PageDeviceToken();
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "drop": "silent"})"));
  const size_t before = ServiceRecords("/kavix/token/v1").size();
  quenta::ServiceWaits close;
  bool stored = true;
  std::thread worker([&] {
    quenta::ServiceWaits::ThreadScope scope(&close);
    stored = wrapper_->storeDeviceToken(token, reason);
  });
  const bool asked = velmora_test::WaitUntil(
      [&] { return ServiceRecords("/kavix/token/v1").size() > before; }, 10000);
  const auto cancelled = std::chrono::steady_clock::now();
  wrapper_->cancelWaits();
  close.cancel();
  worker.join();
  ASSERT_TRUE(asked);
  // Well short of one attempt of the exchange (60 s), let alone its retries.
  EXPECT_LT(velmora_test::ElapsedMs(cancelled), 30000);
  EXPECT_FALSE(stored);
  EXPECT_EQ(reason, "cancelled");
  EXPECT_EQ(ErrorEvents(), (std::vector<Event>{}));
  EXPECT_EQ(InstallerLog().find("success returned from TOLV::ProcessAuthorizationResultSync"),
            std::string::npos);

  wrapper_->resumeWaits();
  close.resume();
  ASSERT_NO_FATAL_FAILURE(Script(""));
  std::thread again([&] {
    quenta::ServiceWaits::ThreadScope scope(&close);
    stored = wrapper_->storeDeviceToken(token, reason);
  });
  again.join();
  EXPECT_TRUE(stored) << reason;
  std::string profile;
  EXPECT_TRUE(wrapper_->getKAVIXProfile(profile, reason)) << reason;
}

// The token exchange of the store fails without refusing the token (a server error, an
// invalid grant): the library keeps the principal and answers success, and the sign-in request
// then answers what the access token answers, never that no principal is stored.
TEST_F(WrapperTest, AStoreWhoseTokenExchangeFailsReportsWhatTheLibraryAnswered) {
  struct Case {
    const char* name;
    const char* route;
  };
  const Case cases[] = {
      {"server error", R"({"path": "/kavix/token/v1", "status": 500})"},
      {"invalid grant", R"({"path": "/kavix/token/v1", "status": 400,
          "contentType": "application/json", "body": "{\"error\": \"invalid_grant\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartWrapper());
    std::string url, reason;
    ASSERT_TRUE(wrapper_->getTAVIURL(url, reason)) << reason;
    const std::string token = PageDeviceToken();
    ASSERT_NO_FATAL_FAILURE(Script(c.route));
    EXPECT_FALSE(wrapper_->storeDeviceToken(token, reason));
    EXPECT_TRUE(wrapper_->isDeviceTokenPresent());
    const auto answered = tolv::TolvAppLib::GetInstance()->KavixAccessToken(false, false).status;
    EXPECT_NE(answered, controller_requests_test::Code(0));
    EXPECT_EQ(reason, "afterProcessAuthorizationResult-failed : " +
                          std::to_string(answered.value()) + " : " + answered.message());
    EXPECT_EQ(reason.find("218"), std::string::npos) << reason;
    ASSERT_NO_FATAL_FAILURE(Script(""));
    tolv::TolvAppLib::GetInstance()->HandleTokenInvalidation();
  }
}

TEST_F(WrapperTest, ASecondCallOfTheSameKindIsRefusedAtOnce) {
  ASSERT_TRUE(StartWrapper());
  const size_t before = ServiceRecords("/v1/workflow/error_notification").size();
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/v1/workflow/error_notification", "delayMs": 1500,
      "body": "{\"id\": \"tavi_auth_workflow\", \"type\": \"EMBEDDED_BROWSER_AUTH_WORKFLOW\",
      \"instanceId\": \"i-9\", \"entryUrl\": \"https://a.test/p\"}"})"));
  std::string firstUrl, firstReason;
  bool first = false;
  std::thread waiting([&] { first = wrapper_->getTAVIURL(firstUrl, firstReason); });
  // The first call's sign-in has asked the workflow service: its wait is registered.
  const bool asked = velmora_test::WaitUntil(
      [&] { return ServiceRecords("/v1/workflow/error_notification").size() > before; }, 10000);
  std::string url, reason;
  const bool second = wrapper_->getTAVIURL(url, reason);
  waiting.join();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(second);
  EXPECT_EQ(reason, "addEntry-failed");
  EXPECT_TRUE(first) << firstReason;
  EXPECT_EQ(firstUrl, "https://a.test/p");
}

// The user profile over the wrapper: what the workflow states and the page bridge call.
class ProfileRun : public UserProfileRun {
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

class ProfileOverWrapperTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_.Change([](platform::Settings& s) {
      s.installerClientSecrets.production = {"fake-secret-1", "fake-web-secret-1"};
    });
    MakeProfile();
  }
  void TearDown() override {
    profile_.reset();
    WrapperTest::TearDown();
  }

  // A started profile of the production environment over the stand-in.
  void MakeProfile() {
    profile_.reset();
    auto run = std::make_unique<ProfileRun>();
    run_ = run.get();
    run_->values.locale = "en_US";
    run_->values.contextId = "ctx 1";
    run_->values.interceptOrigin = kIntercept;
    profile_ = std::make_unique<UserProfileImpl>(std::move(run));
    profile_->setEnvironment("PROD");
    profile_->wrapper().runMode = 1;
    profile_->wrapper().waits = {5000, 5000, 5000, 5000};
    profile_->requests().organizationsTimeoutSeconds = 5;
    profile_->initTolvWrapper();
    profile_->waitForTolvReady();
  }

  ProfileRun* run_ = nullptr;
  std::unique_ptr<UserProfileImpl> profile_;
};

TEST_F(ProfileOverWrapperTest, SignInRoadFromPageToProfile) {
  const size_t organizationsBefore = ServiceRecords("/kavix/organizations/v2").size();
  EXPECT_TRUE(profile_->tolvReady());
  EXPECT_FALSE(profile_->checkIfUserLoggedIn());
  EXPECT_EQ(profile_->storeDeviceTokenAndGetUserProfile().detail, "deviceToken-empty");
  std::string error;
  const std::string url = profile_->getTAVIUrl(error);
  EXPECT_EQ(url.rfind(Host() + "/workflow/page/signin?state=%7B", 0), 0u) << url;
  EXPECT_NE(url.find("&force_marketing_permission=true&ctx_id=ctx%201"), std::string::npos);
  EXPECT_EQ(profile_->snapshot().taviUrl, url);

  const std::string token = PageDeviceToken();
  profile_->update([&](UserProfileData& d) { d.deviceToken = token; });
  const UserProfileResult result = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(result.status, 0) << result.detail;
  UserProfileData data = profile_->snapshot();
  EXPECT_EQ(data.userGuid, "VELMORA-USER-1");
  EXPECT_EQ(data.orgIds, "ORG-A@VelmoraOrg,ORG-B@VelmoraOrg");
  EXPECT_FALSE(data.accessToken.empty());
  EXPECT_EQ(profile_->getNetworkState(false), 1);
  EXPECT_TRUE(profile_->checkIfUserLoggedIn());
  EXPECT_FALSE(profile_->getDeviceId().empty());
  EXPECT_EQ(ServiceRecords("/kavix/organizations/v2").size(), organizationsBefore + 1);

  const std::string log = InstallerLog();
  for (const std::string& secret : {token, data.accessToken, url, std::string("fake-secret-1")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A close while the sign-in asks for the organizations: the step answers at once that it was
// cut, and run again it asks for the organizations without storing the token a second time.
TEST_F(ProfileOverWrapperTest, ACutOrganizationsRequestIsAskedAgainWithoutASecondStore) {
  std::string error;
  ASSERT_FALSE(profile_->getTAVIUrl(error).empty()) << error;
  const std::string token = PageDeviceToken();
  profile_->update([&](UserProfileData& d) { d.deviceToken = token; });
  profile_->requests().organizationsTimeoutSeconds = 60;
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/organizations/v2", "drop": "silent"})"));
  const size_t before = ServiceRecords("/kavix/organizations/v2").size();
  quenta::ServiceWaits close;
  UserProfileResult result;
  std::thread worker([&] {
    quenta::ServiceWaits::ThreadScope scope(&close);
    result = profile_->storeDeviceTokenAndGetUserProfile();
  });
  const bool asked = velmora_test::WaitUntil(
      [&] { return ServiceRecords("/kavix/organizations/v2").size() > before; }, 10000);
  profile_->cancelServiceWaits();
  close.cancel();
  worker.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.detail, "getKAVIXUserProfile-failed : organizations cancelled");

  profile_->resumeServiceWaits();
  close.resume();
  ASSERT_NO_FATAL_FAILURE(Script(""));
  std::thread again([&] {
    quenta::ServiceWaits::ThreadScope scope(&close);
    result = profile_->storeDeviceTokenAndGetUserProfile();
  });
  again.join();
  EXPECT_EQ(result.status, 0) << result.detail;
  EXPECT_EQ(profile_->snapshot().orgIds, "ORG-A@VelmoraOrg,ORG-B@VelmoraOrg");
  EXPECT_EQ(ServiceRecords("/kavix/organizations/v2").size(), before + 2);
  size_t stores = 0;
  const std::string log = InstallerLog();
  for (size_t at = log.find("success returned from TOLV::ProcessAuthorizationResultSync");
       at != std::string::npos;
       at = log.find("success returned from TOLV::ProcessAuthorizationResultSync", at + 1))
    ++stores;
  EXPECT_EQ(stores, 1u);
}

TEST_F(ProfileOverWrapperTest, AFailedSignInPageLeavesNoAddress) {
  std::string error;
  ASSERT_FALSE(profile_->getTAVIUrl(error).empty()) << error;
  struct Case {
    const char* name;
    const char* route;
  };
  const Case cases[] = {
      {"no workflow", R"({"path": "/v1/workflow/error_notification", "status": 500})"},
      {"a page elsewhere over plain http",
       R"({"path": "/v1/workflow/error_notification", "body": "{\"id\": \"tavi_auth_workflow\",)"
       R"( \"type\": \"EMBEDDED_BROWSER_AUTH_WORKFLOW\", \"instanceId\": \"i-3\",)"
       R"( \"entryUrl\": \"http://signin.example.test/p\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Script(c.route));
    error.clear();
    EXPECT_EQ(profile_->getTAVIUrl(error), "");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(profile_->snapshot().taviUrl, "");
  }
}

TEST_F(ProfileOverWrapperTest, ASignedInUserWhoseProfileCannotBeReadIsNotSignedIn) {
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "status": 400,
      "body": "{\"error\": \"invalid_device_token\"}"})"));
  const std::string address = Authorize();
  ASSERT_EQ(profile_->wrapper().getController()
                ->ProcessAuthorizationResultSync(tolv::WorkflowResult("w", "i", "1", "t", address))
                .status,
            controller_requests_test::Code(0));
  EXPECT_FALSE(profile_->checkIfUserLoggedIn());
  // Storing fails with the wrapper's reason appended.
  profile_->update([](UserProfileData& d) { d.deviceToken = "a.b.c"; });
  EXPECT_EQ(profile_->storeDeviceTokenAndGetUserProfile().detail,
            "storeDeviceToken-failed : workflowResult-empty");
}

TEST_F(ProfileOverWrapperTest, ProxyCredentialsGoToTheLibraryAndBack) {
  run_->values.proxyUser = "proxy-user";
  run_->values.proxyPassword = "proxy-password-7";
  profile_->setProxyCredentials();
  EXPECT_TRUE(profile_->getProxyCredentials());
  EXPECT_EQ(run_->storedUser, "proxy-user");
  EXPECT_EQ(run_->storedPassword, "proxy-password-7");
  EXPECT_EQ(InstallerLog().find("proxy-password-7"), std::string::npos);
}

}  // namespace
