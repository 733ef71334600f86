// Signing in without a sign-in service, as a person meets it (none configured, or the services
// down): the installer tries the sign-in page three times by itself, then says the network
// failed; "Retry" tries again and ends in the same alert; "Quit installation" asks whether to
// quit. No wait runs out its time: every step is bounded well below it.
#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonSignInTest : public PersonFixture, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  size_t Restarts() { return LogLines({"starting the sign-in again"}).size(); }

  void AwaitNetworkAlert(const std::string& step) {
    ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                  "the network alert"));
    const Json::Value look = Look(step);
    std::printf("[ person ] %s %s: dialog over screen \"%s\", primary \"%s\"\n", locale_.c_str(),
                step.c_str(), State()->screen.c_str(), look["primary"]["id"].asString().c_str());
  }
};

TEST_P(PersonSignInTest, NoSignInServiceEndsInTheNetworkAlertAfterThreeTries) {
  const bool servicesDown = GetParam();
  BundleOptions options;
  options.asRoot = true;
  options.signIn = servicesDown;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  // Every service of the sign-in layer and the analytics named, none answering.
  if (servicesDown) signIn_->Stop();
  // Root needs no administrator rights: no welcome, the sign-in starts at once.
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(AwaitNetworkAlert("signin-network-alert"));
  // Three silent tries after the first one, then the alert.
  EXPECT_EQ(3u, Restarts()) << Log();

  ASSERT_NO_FATAL_FAILURE(Click("#alert-primary"));
  for (int waited = 0; waited <= 10000 && Restarts() < 6; waited += 100) usleep(100 * 1000);
  ASSERT_NO_FATAL_FAILURE(AwaitNetworkAlert("signin-network-alert-retried"));
  EXPECT_EQ(6u, Restarts()) << Log();

  ASSERT_NO_FATAL_FAILURE(Click("#alert-secondary"));
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "quitConfirmation"; },
                                "the quit confirmation"));
  Look("signin-quit-confirmation");
  ExpectNoPageErrors();
}

INSTANTIATE_TEST_SUITE_P(Services, PersonSignInTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Down" : "NotConfigured");
                         });

}  // namespace
}  // namespace velmora_test
