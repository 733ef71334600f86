// The installer's road through the controller: a user without a device token is sent the
// sign-in page, the page's redirect hands over a device token, and the request ends signed in.
#include "controller_requests_fixture.h"
#include "signin/identity/TolvuCommands.h"

namespace controller_signin_e2e_test {
namespace {

using controller_requests_test::Calls;
using controller_requests_test::Code;
using controller_requests_test::RequestsFixture;
namespace ctl = zorvo::tolvcontroller;
namespace tolv = zorvo::tolv;

class SignInEndToEnd : public RequestsFixture {};

TEST_F(SignInEndToEnd, ThroughThePageEndsSignedIn) {
  // The helper tool's access-token fetch is the configured library's own, not the fixture's.
  tolv::internal::TolvuCommands::SetIdentityHooks({});
  Calls data, workflow;
  ctl::TolvController& controller = Start(data.Notifier(), workflow.Notifier());
  EXPECT_FALSE(controller.HasDeviceToken());

  const unsigned long id = controller.SignInWithoutSpinner();
  ASSERT_TRUE(workflow.WaitFor(id));
  const Json::Value page = velmora_test::ParseJson(controller.GetWorkflow(id));
  ASSERT_EQ(page["id"].asString(), "tavi_auth_workflow");
  ASSERT_EQ(page["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  EXPECT_EQ(page["entryUrl"].asString().rfind(Host(), 0), 0u);
  EXPECT_TRUE(data.Ids().empty());

  // The page ends at the redirect address with a device token, then reports completion.
  const std::string redirect = Authorize();
  const tolv::WorkflowResult authorized(page["id"].asString(), page["instanceId"].asString(),
                                        page["version"].asString(), page["type"].asString(),
                                        redirect);
  ASSERT_EQ(controller.ProcessAuthorizationResultSync(authorized).status, Code(0));
  controller.ContinueRequestAfterWorkflow(tolv::WorkflowResult(
      page["id"].asString(), page["instanceId"].asString(), page["version"].asString(),
      page["type"].asString(), std::string(kIntercept) + "?workflow_completed=true"));

  ASSERT_TRUE(data.WaitFor(id));
  EXPECT_EQ(controller.GetProfile(id).status, Code(0));
  EXPECT_EQ(ctl::TolvControllerRequestsPeer::AuthState(controller), ctl::SignedIn);
  EXPECT_TRUE(controller.HasDeviceToken());

  // From now on an access token comes from the stored device token.
  Calls tokenData;
  const unsigned long tokenId = controller.GetKavixAccessToken(tokenData.Notifier(), nullptr,
                                                               false);
  ASSERT_TRUE(tokenData.WaitFor(tokenId));
  const auto token = controller.GetKavixAccessToken(tokenId);
  ASSERT_EQ(token.status, Code(0));
  const Json::Value document = velmora_test::ParseJson(token.result->response);
  EXPECT_FALSE(document["access_token"].asString().empty());
  EXPECT_EQ(document["userId"].asString(), "VELMORA-USER-1@ZorvoID");
  EXPECT_EQ(document["authId"].asString(), "VELMORA-USER-1@ZorvoID");
  EXPECT_TRUE(document["serviceAccounts"].isArray());

  controller_.reset();
  EXPECT_EQ(data.CountOf(id), 1u);
  EXPECT_EQ(workflow.CountOf(id), 1u);
}

}  // namespace
}  // namespace controller_signin_e2e_test
