// The interactive road with a sign-in service, as a person meets it: Continue on the welcome
// screen, the elevation through the test authority, the sign-in page that signs in by itself,
// the privacy notice, then the main screen.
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
  // The user's process signed in: the code exchanged, the profile read with the token.
  std::vector<std::string> asked;
  for (const Json::Value& request : signIn_->Requests())
    asked.push_back(request["method"].asString() + " " + request["path"].asString());
  EXPECT_EQ((std::vector<std::string>{"GET /auto/signin", "POST /auto/token", "GET /auto/profile"}),
            asked);
  EXPECT_FALSE(LogLines({"| Setup |", "Read the profile of user stand-in-user-id"}).empty()) << Log();

  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) {
    return state.screen == "main" || state.screen == "progress";
  }, "the main screen"));
  EXPECT_TRUE(AwaitLog({"| Admin |", "Performing operations for state: DOWNLOAD_ZVL_APPLICATION_XML"}))
      << Log();
  // No token or code reached the log.
  const std::string log = Log();
  for (const char* secret : {SignInStandIn::kCode, SignInStandIn::kCodeToken, "stand-in-access-token"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
