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
    BundleOptions options;
    options.elevation = true;
    options.signIn = true;
    ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  }

  // A run as far as the privacy notice: the welcome's Continue, then whatever sign-in it needs.
  void RunToThePrivacyNotice() {
    ASSERT_NO_FATAL_FAILURE(Start("en_US"));
    ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
    ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
    ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  }
};

TEST_F(PersonSignedInTest, SignsInThroughThePageAndAcceptsThePrivacyNotice) {
  ASSERT_NO_FATAL_FAILURE(RunToThePrivacyNotice());
  Look("privacy-notice");
  // The user's process signed in through the page.
  ExpectSignInThroughThePage(AskedOfTheServices());

  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  // The survey takes the main screen's place as soon as the content service answers: on a busy
  // machine that may be before the first look.
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) {
    return state.screen == "main" || state.screen == "progress" || state.screen == "survey";
  }, "the main screen"));
  EXPECT_TRUE(AwaitLog({"| Setup |", "Performing operations for state: SHOW_MAIN_SCREEN"})) << Log();
  EXPECT_TRUE(AwaitLog({"| Admin |", "Performing operations for state: DOWNLOAD_ZVL_APPLICATION_XML"}))
      << Log();
  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

// The first run signs in and is quit at the privacy notice, before anything is downloaded; the
// second run goes from the welcome to the privacy notice with no sign-in page: the stored device
// token gives the access token.
TEST_F(PersonSignedInTest, SecondRunOfTheSignedInUserShowsNoSignInPage) {
  ASSERT_NO_FATAL_FAILURE(RunToThePrivacyNotice());
  ASSERT_NO_FATAL_FAILURE(Quit("signed in"));
  const size_t firstRun = signIn_->Requests().size();

  ASSERT_NO_FATAL_FAILURE(RunToThePrivacyNotice());
  Look("signed-in-second-run");
  const std::vector<Json::Value> requests = signIn_->Requests();
  const std::vector<std::string> asked = AskedOfTheServices(firstRun);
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
