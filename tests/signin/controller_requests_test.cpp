// The sign-in and access-token requests against the identity and workflow stand-in.
#include <atomic>
#include <thread>

#include "controller_requests_fixture.h"
#include "controller_triggers_peer.h"

namespace controller_requests_test {
namespace {

using Peer = ctl::TolvControllerRequestsPeer;

Json::Value Parse(const std::string& text) { return velmora_test::ParseJson(text); }

// A user without a device token is sent the sign-in workflow by the workflow service.
TEST_F(RequestsFixture, NoDeviceTokenGetsTheSignInWorkflow) {
  Calls data, workflow;
  ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
  const unsigned long id = controller.SignInWithoutSpinner();
  ASSERT_TRUE(workflow.WaitFor(id));
  EXPECT_TRUE(data.Ids().empty());

  const auto asked = ServiceRecords("/v1/workflow/error_notification");
  ASSERT_EQ(asked.size(), 1u);
  const Json::Value details = Parse(asked[0]["body"].asString())["errorDetails"];
  EXPECT_EQ(details["errorCode"].asString(), "218");
  const std::string message = details["errorMessage"].asString();
  const std::string ending = ":Data Not Found : Principal";
  ASSERT_GE(message.size(), ending.size());
  EXPECT_EQ(message.substr(message.size() - ending.size()), ending);

  const Json::Value document = Parse(controller.GetWorkflow(id));
  EXPECT_EQ(document["id"].asString(), "tavi_auth_workflow");
  EXPECT_EQ(controller.GetProfile(id).status, Code(218));
  // Only the entry address's scheme and host reach the log.
  const std::string log = ControllerLog();
  EXPECT_NE(log.find("entry: " + Host()), std::string::npos);
  EXPECT_EQ(log.find(document["entryUrl"].asString()), std::string::npos);
}

// A proxy that wants credentials: the locally written workflow, a fresh instance id each time,
// "again" the second time, and an e-mail that cannot break the document or its query.
TEST_F(RequestsFixture, ProxyRequiredGivesTheProxyWorkflow) {
  Calls data, workflow, ownData, ownWorkflow;
  ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
  ASSERT_NO_FATAL_FAILURE(StoreDeviceToken());
  Peer::SetEmail(controller, "a\"b&c=d@x.example");
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/kavix/token/v1", "status": 407})"));

  const unsigned long id =
      controller.GetKavixAccessToken(ownData.Notifier(), ownWorkflow.Notifier(), false);
  ASSERT_TRUE(ownWorkflow.WaitFor(id));
  const Json::Value first = Parse(controller.GetWorkflow(id));
  EXPECT_EQ(first["id"].asString(), "PROXY_AUTH_REQUIRED_SYSTEM_PREF");
  EXPECT_EQ(first["type"].asString(), "LOCALLY_STORED_WORKFLOW");
  EXPECT_EQ(first["workflowIdCode"].asInt(), 24);
  EXPECT_EQ(first["version"].asInt(), 1);
  EXPECT_EQ(first["entryQueryString"].asString(),
            "?workflow=PROXY_AUTH_REQUIRED_SYSTEM_PREF&locale=en_US&application=Installer"
            "&email=a%22b%26c%3dd%40x.example");
  EXPECT_EQ(controller.GetKavixAccessToken(id).status, Code(103));

  // Retried from its page: the same request meets the proxy again.
  controller.ContinueRequestAfterWorkflow(tolv::WorkflowResult(
      "PROXY_AUTH_REQUIRED_SYSTEM_PREF", first["instanceId"].asString(), "1",
      "LOCALLY_STORED_WORKFLOW", "tolv_lib://locally_stored_workflow?retry_request=true"));
  ASSERT_TRUE(ownWorkflow.WaitFor(id, 2));
  const Json::Value second = Parse(controller.GetWorkflow(id));
  EXPECT_NE(second["instanceId"].asString(), first["instanceId"].asString());
  EXPECT_FALSE(second["instanceId"].asString().empty());
  const std::string query = second["entryQueryString"].asString();
  EXPECT_EQ(query.substr(query.size() - 11), "&again=true");
  // No data notification for a proxy workflow; the controller's notifiers are not used.
  EXPECT_TRUE(ownData.Ids().empty());
  EXPECT_TRUE(data.Ids().empty());
  EXPECT_TRUE(workflow.Ids().empty());
}

// A user without a device token behind a proxy that wants credentials: the workflow service
// cannot be asked, and the proxy workflow comes instead, so that the credentials are asked for.
TEST_F(RequestsFixture, NoDeviceTokenBehindAProxyGetsTheProxyWorkflow) {
  Calls data, workflow;
  ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/v1/workflow/error_notification", "status": 407})"));
  const unsigned long id = controller.SignInWithoutSpinner();
  ASSERT_TRUE(workflow.WaitFor(id));
  EXPECT_TRUE(data.Ids().empty());
  EXPECT_EQ(ServiceRecords("/v1/workflow/error_notification").size(), 1u);
  const Json::Value document = Parse(controller.GetWorkflow(id));
  EXPECT_EQ(document["id"].asString(), "PROXY_AUTH_REQUIRED_SYSTEM_PREF");
  EXPECT_EQ(document["type"].asString(), "LOCALLY_STORED_WORKFLOW");
  EXPECT_EQ(controller.GetProfile(id).status, Code(218));
}

// A lost device token: the data notification with its status, then the auth-state check's
// trigger. Fetching that request as a profile gives a status instead of an exception.
TEST_F(RequestsFixture, LostDeviceTokenNotifiesThenTriggersTheCheck) {
  struct Row {
    bool stored;
    const char* tokenRoute;
    int status;
  } rows[] = {
      {false, "", 218},
      {true,
       R"({"path": "/kavix/token/v1", "status": 400,
           "body": "{\"error\": \"ride_ZorvoID_acct_password_update\"}"})",
       220},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Calls data, ownData;
    ctl::TolvController& controller = Start(data.Notifier(), nullptr);
    if (row.stored) {
      ASSERT_NO_FATAL_FAILURE(StoreDeviceToken());
    }
    ASSERT_NO_FATAL_FAILURE(Script(row.tokenRoute));
    const unsigned long id = controller.GetKavixAccessToken(ownData.Notifier(), nullptr, false);
    ASSERT_TRUE(ownData.WaitFor(id));
    EXPECT_EQ(controller.GetKavixAccessToken(id).status, Code(row.status));
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] { return ctl::TolvControllerTriggersPeer::PendingTrigger(controller) == 1; }, 20000));
    EXPECT_TRUE(data.Ids().empty());

    ProfileResult wrongKind;
    EXPECT_NO_THROW(wrongKind = controller.GetProfile(id));
    EXPECT_EQ(wrongKind.status, Code(7));
    EXPECT_EQ(wrongKind.result, nullptr);
    EXPECT_EQ(controller.GetWorkflow(id), "");
  }
}

// Only a change of device-token presence is reported.
TEST_F(RequestsFixture, DeviceTokenPresenceReportsOnlyChanges) {
  ctl::TolvController& controller = Start(nullptr, nullptr);
  std::atomic<int> events{0};
  Peer::CountProfileEvents(controller, &events);
  controller.HasDeviceToken();  // whatever an earlier test left, absent from here on
  events = 0;
  ASSERT_NO_FATAL_FAILURE(StoreDeviceToken());
  EXPECT_TRUE(controller.HasDeviceToken());
  EXPECT_EQ(events.load(), 1);
  ASSERT_TRUE(controller.GetAppLib().HandleTokenInvalidation());
  EXPECT_FALSE(controller.HasDeviceToken());
  EXPECT_FALSE(controller.HasDeviceToken());
  EXPECT_EQ(events.load(), 2);
  const std::string log = ControllerLog();
  const size_t onTrue = log.find("HasDeviceToken: deviceToken is True");
  ASSERT_NE(onTrue, std::string::npos);
  const size_t onFalse = log.find("HasDeviceToken: deviceToken is False", onTrue);
  ASSERT_NE(onFalse, std::string::npos);
  EXPECT_NE(log.find("HasDeviceToken: deviceToken is False", onFalse + 1), std::string::npos);

  const auto deviceId = controller.GetDeviceIdForKavix();
  EXPECT_EQ(deviceId.status, Code(0));
  EXPECT_FALSE(deviceId.deviceId.empty());
}

// A sign-in resumed after its page while the session holds no principal still ends with a
// failure result and one notification.
TEST_F(RequestsFixture, ResumedSignInWithoutSessionPrincipalFails) {
  Calls data, workflow;
  ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
  const unsigned long id = controller.SignInWithoutSpinner();
  ASSERT_TRUE(workflow.WaitFor(id));
  const Json::Value document = Parse(controller.GetWorkflow(id));
  controller.ContinueRequestAfterWorkflow(
      tolv::WorkflowResult(document["id"].asString(), document["instanceId"].asString(), "1",
                           document["type"].asString(),
                           std::string(kIntercept) + "?workflow_completed=true"));
  ASSERT_TRUE(data.WaitFor(id));
  EXPECT_EQ(controller.GetProfile(id).status, Code(218));
  // One notification only, and the session did not become signed in.
  controller_.reset();
  EXPECT_EQ(data.CountOf(id), 1u);
}

// Many callers at once: each notifier once per request, each fetch that request's own result.
// Every other request is a real one over the stored device token; the rest carry a token
// document of their own through the same result path.
TEST_F(RequestsFixture, ManyConcurrentAccessTokenRequests) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 200;
  ctl::TolvController& controller = Start(nullptr, nullptr);
  ASSERT_NO_FATAL_FAILURE(StoreDeviceToken());
  // The identity connector's cache answers from here on.
  ASSERT_EQ(controller.GetAppLib().KavixAccessToken(false, true).status, Code(0));
  Calls data;
  std::vector<std::vector<unsigned long>> ids(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          ids[t].push_back(controller.GetKavixAccessToken(data.Notifier(), nullptr, false));
          continue;
        }
        ids[t].push_back(controller.ExecuteRequest<TokenResult>(
            ctl::RequestDataAPI::AccessToken, data.Notifier(), nullptr,
            [&controller](unsigned long id) {
              auto token = std::make_shared<tolv::GetKavixAccessTokenApiResult>();
              token->response = "{\"access_token\": \"token-" + std::to_string(id) + "\"}";
              controller.ProcessKavixResult(id, TokenResult(Code(0), token));
            }));
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return data.Ids().size() >= kThreads * kPerThread; }, 100000));
  for (const auto& list : ids) {
    for (size_t i = 0; i < list.size(); ++i) {
      const unsigned long id = list[i];
      ASSERT_EQ(data.CountOf(id), 1u) << id;
      const TokenResult fetched = controller.GetKavixAccessToken(id);
      ASSERT_EQ(fetched.status, Code(0)) << id;
      const std::string token = ctl::TolvController::ReadAccessToken(fetched.result->response);
      if (i % 2 == 0) {
        ASSERT_FALSE(token.empty()) << id;
      } else {
        ASSERT_EQ(token, "token-" + std::to_string(id));
      }
    }
  }
  EXPECT_EQ(data.Ids().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace controller_requests_test
