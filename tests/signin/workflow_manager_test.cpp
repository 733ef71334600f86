/*
 * Drives the workflow manager against a scripted HTTP service and checks the status, the returned
 * workflow and the requests that went out. A test sets up the principal store and the scripted
 * replies, calls the manager, then counts token fetches and workflow posts. Those counts grow
 * through a test, so later expectations include its earlier calls. Whether a 401 is tried again
 * depends on the token having come from the identity cache, which is why some tests fill or clear
 * it first. The last test checks the status tables alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "WorkflowFixture.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/identity/WorkflowEntity.h"

namespace workflow_test {
namespace {

const char kManage[] = "/v1/workflow/manage_account";
const char kError[] = "/v1/workflow/error_notification";
const char kToken[] = "/kavix/token/v1";

class WorkflowManagerTest : public WorkflowFixture {
 protected:
  // One RequestWorkflow that fetches a token and leaves it in the identity cache.
  void FillTokenCache() {
    // The counts pin the starting point for callers: one fetch and one post are already recorded.
    // An ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    std::string workflow;
    ASSERT_EQ(Manager()->RequestWorkflow(workflow), 0);
    ASSERT_EQ(On(kToken).size(), 1u);
    ASSERT_EQ(On(kManage).size(), 1u);
  }
  // Prints the text when it does not parse, so the failure shows what the manager handed back.
  static std::unique_ptr<tolv::WorkflowEntity> Parsed(const std::string& text) {
    bool ok = false;
    auto workflow = tolv::WorkflowEntity::Parse(text, ok);
    EXPECT_TRUE(ok) << text;
    return workflow;
  }
};

// The token-then-post flow and the three other operations against the stand-in.
TEST_F(WorkflowManagerTest, FourOperationsReachTheService) {
  SignIn();
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  std::string workflow;
  ASSERT_EQ(manager->RequestWorkflow(workflow), 0);
  EXPECT_EQ(Parsed(workflow)->GetId(), "manage_account_workflow");
  ASSERT_EQ(On(kToken).size(), 1u);
  EXPECT_EQ(FormField(On(kToken)[0], "device_token"), kDeviceToken);
  EXPECT_EQ(FormField(On(kToken)[0], "device_id"), "identity-device-id-1");
  const Json::Value post = On(kManage).at(0);
  // Kept for comparison with the error notification below, which must carry the very same token.
  const std::string bearer = post["headers"]["Authorization"].asString();
  // rfind with position 0 can match only at the start, so this is a prefix test. A base64url token
  // whose JSON header opens with a brace and a quote begins with "ey".
  EXPECT_EQ(bearer.rfind("Bearer ey", 0), 0u) << bearer;
  const Json::Value body = kavix_test::ParseJson(post["body"].asString());
  EXPECT_EQ(body["appDetails"]["tolvAppId"].asString(), "VelmoraInstaller1");
  EXPECT_EQ(body["deviceDetails"]["osVersion"].asString(), "10.15.7");
  EXPECT_TRUE(body["deviceDetails"]["currentTimestamp"].isUInt64());
  EXPECT_EQ(body["deviceDetails"]["embeddedBrowserVersion"].asString().rfind("WK-", 0), 0u);

  // The cached token goes with the error notification.
  ASSERT_EQ(manager->RequestErrorNotificationWorkflow("500", "free text", workflow), 0);
  EXPECT_EQ(On(kError).at(0)["headers"]["Authorization"].asString(), bearer);
  // Still one fetch, so the equal bearer above came from the cache and not from a second request.
  EXPECT_EQ(On(kToken).size(), 1u);

  ASSERT_EQ(manager->RequestWorkflowWithAuthDetails("alt-client", "alt-scope", workflow), 0);
  EXPECT_EQ(Parsed(workflow)->GetId(), "alternate_user_workflow");
  const Json::Value alternate = On("/v1/workflow/auth/alternate_user").at(0);
  // The client id passed in travels as the API key and the scope goes in the body. No user token
  // is involved, hence no Authorization header.
  EXPECT_EQ(alternate["headers"]["X-Api-Key"].asString(), "alt-client");
  EXPECT_FALSE(alternate["headers"].isMember("Authorization"));
  EXPECT_EQ(
      kavix_test::ParseJson(alternate["body"].asString())["authDetails"]["kavixScope"].asString(),
      "alt-scope");

  const tolv::EmbeddedBrowserAuthResult result("r-1", "1", 3, "bearer-from-page-77", false, {});
  // The token from the browser result goes out in its own header, x-user-token.
  ASSERT_EQ(manager->SubmitWorkflowResult(result, workflow), 0);
  EXPECT_EQ(Parsed(workflow)->GetId(), "adhoc_workflow");
  EXPECT_EQ(On("/workflow/adhoc/v1").at(0)["headers"]["x-user-token"].asString(),
            "bearer-from-page-77");
}

TEST_F(WorkflowManagerTest, CachedTokenAnswered401IsRetriedOnceWithAFreshToken) {
  SignIn();
  // Without a cached token the first 401 would be final, as the next test shows.
  ASSERT_NO_FATAL_FAILURE(FillTokenCache());
  ASSERT_NO_FATAL_FAILURE(Script(
      Route(kManage,
            R"("replies": [{"status": 401}, {"status": 200, "body": "{\"id\": \"second\"}"}])")));
  std::string workflow;
  // Two posts happen inside this one call: the first reply is 401, the second is the 200 whose id
  // is read below.
  EXPECT_EQ(Manager()->RequestWorkflow(workflow), 0);
  EXPECT_EQ(Parsed(workflow)->GetId(), "second");
  EXPECT_EQ(On(kToken).size(), 2u);
  const auto posts = On(kManage);
  // Post 0 filled the cache, post 1 used the cached token and got 401, and post 2 carried the
  // fresh one. The headers of the last two must therefore differ.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[1]["headers"]["Authorization"], posts[2]["headers"]["Authorization"]);

  // 401 again after the retry: 104, still only one more fetch and one more post.
  ASSERT_NO_FATAL_FAILURE(Script(Route(kManage, R"("status": 401)")));
  EXPECT_EQ(Manager()->RequestWorkflow(workflow), 104);
  // The previous call left its fresh token in the cache, so this one may retry too: fetches go
  // from 2 to 3 and posts from 3 to 5.
  EXPECT_EQ(On(kToken).size(), 3u);
  EXPECT_EQ(On(kManage).size(), 5u);
}

TEST_F(WorkflowManagerTest, FreshTokenAnswered401IsNotRetried) {
  SignIn();
  ASSERT_NO_FATAL_FAILURE(Script(Route(kManage, R"("status": 401)")));
  std::string workflow;
  // Nothing is cached yet, so the token is fetched within this call. A new token that is refused
  // would gain nothing from another fetch.
  EXPECT_EQ(Manager()->RequestWorkflow(workflow), 104);
  EXPECT_EQ(On(kToken).size(), 1u);
  EXPECT_EQ(On(kManage).size(), 1u);
}

// The shutdown check is made when the retry is due, not when the call starts.
TEST_F(WorkflowManagerTest, ShutdownDuringTheFirstPostStopsTheRetry) {
  SignIn();
  ASSERT_NO_FATAL_FAILURE(FillTokenCache());
  ASSERT_NO_FATAL_FAILURE(Script(Route(kManage, R"("status": 401, "delayMs": 1500)") + ", " +
                                 Route(kError, R"("status": 401)")));
  // Runs beside the request because RequestWorkflow blocks until its reply. The second recorded
  // post is the one in flight, the first being from FillTokenCache, and the 1500 ms delay leaves
  // time to change the state before the 401 arrives.
  std::thread shutdown([this] {
    velmora_test::WaitUntil([this] { return On(kManage).size() == 2; }, 10000);
    tolv::SetLibraryState(tolv::kShutdownState, true);
  });
  std::string workflow;
  const int32_t status = Manager()->RequestWorkflow(workflow);
  shutdown.join();
  // Joined first, so the state change is done before the results are judged. The 401 is reported,
  // with no further fetch or post.
  EXPECT_EQ(status, 104);
  EXPECT_EQ(On(kManage).size(), 2u);
  EXPECT_EQ(On(kToken).size(), 1u);

  // The error notification likewise gives its 401 back without a second post.
  auto manager = std::unique_ptr<tolv::INUWorkflowMgr>(
      new tolv::NUWorkflowMgr(std::unique_ptr<tolv::INUWorkflowContext>(
          new tolv::NUWorkflowContext(std::vector<std::string>(18)))));
  // This call gives the 401 back as 2, where RequestWorkflow gave 104; the workflow table in the
  // last test pairs those two numbers.
  EXPECT_EQ(manager->RequestErrorNotificationWorkflow("500", "m", workflow), 2);
  EXPECT_EQ(On(kError).size(), 1u);
  EXPECT_EQ(On(kToken).size(), 1u);
}

TEST_F(WorkflowManagerTest, IdentityAnswersEndTheSignInOrHandBackTheJumpWorkflow) {
  struct Case {
    const char* name;
    const char* tokenReply;
    int32_t status;
    // True when the store must still report status 0 after the call, meaning the answer did not
    // end the sign-in.
    bool principalLeft;
  };
  const Case cases[] = {
      {"access denied", R"("status": 400, "body": "{\"error\": \"access_denied\"}")", 220, false},
      {"password changed",
       R"("status": 400, "body": "{\"error\": \"ride_ZorvoID_acct_password_update\"}")", 220,
       false},
      {"jump",
       R"("status": 400, "body": "{\"error\": \"ride_ZorvoID_acct_terms\", \"jump\": \"https://jump.invalid/terms\"}")",
       233, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case, since the one before may have removed the principal. The caches are
    // cleared so that the call has to ask the token route.
    SignIn();
    ClearIdentityCaches();
    ASSERT_NO_FATAL_FAILURE(Script(Route(kToken, c.tokenReply)));
    // Filled beforehand to show that the manager overwrites or empties it.
    std::string workflow = "stale";
    EXPECT_EQ(Manager()->RequestWorkflow(workflow), c.status);
    {
      std::lock_guard<std::mutex> lock(store_->mutex);
      EXPECT_EQ(store_->status == 0, c.principalLeft);
    }
    if (c.status == 233) {
      // Although the status is not 0, the caller gets a usable workflow built around the jump
      // address.
      EXPECT_EQ(Parsed(workflow)->GetEntryUrl(), "https://jump.invalid/terms");
    } else {
      EXPECT_EQ(workflow, "");
    }
    // Each of these answers ends the call at the token step, before a workflow post.
    EXPECT_TRUE(On(kManage).empty());
  }
}

TEST_F(WorkflowManagerTest, WithoutAPrincipal) {
  struct Case {
    const char* name;
    int32_t status;
    const char* deviceToken;
    int32_t result;
  };
  // A missing principal and an empty device token both count as success with no workflow to show,
  // while a store that cannot be read gives an error.
  const Case cases[] = {
      {"no principal", 6, "", 0},
      {"empty device token", 0, "", 0},
      {"unreadable store", 2, "", 239},
      {"store timed out", 9, "", 106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Held in its own block, so the lock is released before the manager is called.
      std::lock_guard<std::mutex> lock(store_->mutex);
      store_->status = c.status;
      store_->deviceToken = c.deviceToken;
    }
    std::string workflow = "stale";
    EXPECT_EQ(Manager()->RequestWorkflow(workflow), c.result);
    EXPECT_EQ(workflow, "");
  }
  // Checked once after the loop and so covers all four cases: none of them reached the network.
  EXPECT_TRUE(Records().empty());

  // The sign-in workflow still comes, asked for without a user token.
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->status = 6;
  }
  std::string workflow;
  ASSERT_EQ(Manager()->RequestErrorNotificationWorkflow("218", "no device token", workflow), 0);
  const auto posts = On(kError);
  ASSERT_EQ(posts.size(), 1u);
  // With no principal there is no token to send, and the request goes out without the header.
  EXPECT_FALSE(posts[0]["headers"].isMember("Authorization"));
  EXPECT_EQ(
      kavix_test::ParseJson(posts[0]["body"].asString())["errorDetails"]["errorMessage"].asString(),
      "no device token");
  auto signIn = Parsed(workflow);
  ASSERT_NE(signIn, nullptr);
  EXPECT_EQ(signIn->GetId(), "tavi_auth_workflow");
  EXPECT_EQ(signIn->GetType(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  EXPECT_FALSE(signIn->GetInstanceId().empty());
  // The slash is part of the prefix, so a longer host name that merely starts with the same text
  // does not pass.
  EXPECT_EQ(signIn->GetEntryUrl().rfind(Host() + "/", 0), 0u);
  EXPECT_EQ(signIn->GetInterceptUrl().rfind(std::string(kIntercept) + "/", 0), 0u);
}

TEST_F(WorkflowManagerTest, WithoutConfigurationNothingGoesOut) {
  SignIn();
  tolv::TolvLibFactory::ResetLibrary();
  EXPECT_EQ(Manager(), nullptr);
  // Built directly on a null context, because the usual way to get a manager returns null here.
  // The calls below must cope with having no context.
  tolv::NUWorkflowMgr manager(nullptr);
  // Read after both attempts to get a manager, so that only the five calls below can change it.
  const int made = store_->managersMade;
  std::string workflow = "stale";
  EXPECT_EQ(manager.RequestWorkflow(workflow), 503);
  EXPECT_EQ(manager.RequestErrorNotificationWorkflow("218", "m", workflow), 503);
  EXPECT_EQ(manager.RequestWorkflowWithAuthDetails("c", "s", workflow), 503);
  const tolv::EmbeddedBrowserAuthResult result("r", "1", 3, "t", false, {});
  EXPECT_EQ(manager.SubmitWorkflowResult(result, workflow), 503);
  std::string token, identifier;
  EXPECT_EQ(manager.GetPrincipalIdentity(token, identifier), 503);
  EXPECT_EQ(token, "");
  EXPECT_EQ(store_->managersMade, made);  // refused before anything was built
  EXPECT_TRUE(Records().empty());
}

// The first two tables end in workflow statuses, and each such result is a key of the last table.
// Kavix 11, for example, gives 2, and 2 gives 104; Kavix 18 gives 7, and 7 gives 233.
TEST(WorkflowStatusMapsTest, Tables) {
  const std::vector<std::pair<int32_t, int32_t>> kavix = {
      {0, 0},   {1, 28}, {2, 1},   {5, 1},   {6, 28}, {7, 27}, {8, 27},  {9, 3},
      {10, 27}, {11, 2}, {12, 30}, {17, 30}, {18, 7}, {41, 7}, {42, 30}, {43, 7}};
  for (const auto& entry : kavix)
    EXPECT_EQ(tolv::MapKavixStatusToWorkflowStatus(entry.first), entry.second) << entry.first;
  // Several inputs share one result: 1, 3, 4, 8, 11 and 255 all give 6, so the original code
  // cannot be recovered from it.
  const std::vector<std::pair<int32_t, int32_t>> qarn = {
      {0, 0}, {1, 6}, {2, 2}, {3, 6}, {4, 6}, {5, 3}, {6, 27}, {7, 5}, {8, 6}, {11, 6}, {255, 6}};
  for (const auto& entry : qarn)
    EXPECT_EQ(tolv::MapQarnStatusToWorkflowStatus(entry.first), entry.second) << entry.first;
  // This mapping goes straight to the final numbers, without the workflow step: 6 gives 218.
  const std::vector<std::pair<int32_t, int32_t>> principal = {
      {0, 0}, {1, 240}, {3, 237}, {5, 238}, {6, 218}, {8, 5}, {11, 103}, {12, 501}};
  for (const auto& entry : principal)
    EXPECT_EQ(tolv::MapPrincipalStatusToTolvStatus(entry.first), entry.second) << entry.first;
  const std::vector<std::pair<int32_t, int32_t>> workflow = {
      {0, 0},   {1, 229}, {2, 104},  {3, 103},  {4, 230},  {5, 231},
      {6, 232}, {7, 233}, {27, 102}, {28, 503}, {29, 501}, {30, 503}};
  // The key goes into the message, because the loop would otherwise show only the two differing
  // results.
  for (const auto& entry : workflow)
    EXPECT_EQ(tolv::TolvCommonLib::MapWorkflowStatus(entry.first), entry.second) << entry.first;
}

}  // namespace
}  // namespace workflow_test
