// The interactive road with a sign-in service, as a person meets it: Continue on the welcome
// screen, the elevation through the test authority, the sign-in page that signs in by itself,
// the privacy notice, then the main screen. A second run of a user signed in by the first one
// shows no sign-in page.
#include <algorithm>

#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonSignedInTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

TEST_F(PersonSignedInTest, SignsInThroughThePageAndAcceptsThePrivacyNotice) {
  BundleOptions options;
  options.elevation = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  Look("privacy-notice");
  // The user's process signed in: the sign-in page led to the authorize route, whose device
  // token came back through the intercept origin; the device grant and the organizations
  // followed.
  std::vector<std::string> asked;
  for (const Json::Value& request : signIn_->Requests())
    asked.push_back(request["method"].asString() + " " + request["path"].asString());
  const auto at = [&asked](const std::string& request) {
    return static_cast<long>(std::find(asked.begin(), asked.end(), request) - asked.begin());
  };
  const long end = static_cast<long>(asked.size());
  EXPECT_LT(at("GET /workflow/page/signin"), at("GET /kavix/authorize/v1")) << ::testing::PrintToString(asked);
  EXPECT_LT(at("GET /kavix/authorize/v1"), at("POST /kavix/token/v1")) << ::testing::PrintToString(asked);
  EXPECT_LT(at("POST /kavix/token/v1"), at("GET /kavix/organizations/v2")) << ::testing::PrintToString(asked);
  EXPECT_LT(at("GET /kavix/organizations/v2"), end) << ::testing::PrintToString(asked);

  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) {
    return state.screen == "main" || state.screen == "progress";
  }, "the main screen"));
  EXPECT_TRUE(AwaitLog({"| Admin |", "Performing operations for state: DOWNLOAD_ZVL_APPLICATION_XML"}))
      << Log();
  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

// The first run signs in and is quit at the privacy notice, before anything is downloaded; the
// second run goes from the welcome to the privacy notice with no sign-in page: the stored device
// token gives the access token.
TEST_F(PersonSignedInTest, SecondRunOfTheSignedInUserShowsNoSignInPage) {
  BundleOptions options;
  options.elevation = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  ASSERT_NO_FATAL_FAILURE(Quit("signed in"));
  const size_t firstRun = signIn_->Requests().size();

  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  Look("signed-in-second-run");
  const std::vector<Json::Value> requests = signIn_->Requests();
  std::vector<std::string> asked;
  for (size_t i = firstRun; i < requests.size(); ++i)
    asked.push_back(requests[i]["method"].asString() + " " + requests[i]["path"].asString());
  const std::string order = ::testing::PrintToString(asked);
  EXPECT_EQ(asked.end(), std::find(asked.begin(), asked.end(), "GET /workflow/page/signin")) << order;
  EXPECT_EQ(asked.end(), std::find(asked.begin(), asked.end(), "GET /kavix/authorize/v1")) << order;
  EXPECT_NE(asked.end(), std::find(asked.begin(), asked.end(), "POST /kavix/token/v1")) << order;
  // The run said so to analytics.
  bool reported = false;
  for (size_t i = firstRun; i < requests.size(); ++i)
    reported |= requests[i]["path"].asString() == "/ingest/" &&
                requests[i]["body"].asString().find("btx-already-signed-in") != std::string::npos;
  EXPECT_TRUE(reported) << order;
  ASSERT_NO_FATAL_FAILURE(Quit("signed in"));
  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
