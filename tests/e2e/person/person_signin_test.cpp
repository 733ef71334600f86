// Signing in without a sign-in service, as a person meets it (none configured, or the services
// down): the installer tries the sign-in page three times by itself, then says the network
// failed; "Retry" tries again and ends in the same alert; "Quit installation" asks whether to
// quit. No wait runs out its time: every step is bounded well below it. A device token the
// service refuses as the sign-in stores it ends in the same alert.
#include <algorithm>

#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonSignInRoad : public PersonFixture {
 protected:
  size_t Restarts() { return LogLines({"starting the sign-in again"}).size(); }

  void AwaitNetworkAlert(const std::string& step) {
    ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                  "the network alert"));
    const Json::Value look = Look(step);
    std::printf("[ person ] %s %s: dialog over screen \"%s\", primary \"%s\"\n", locale_.c_str(),
                step.c_str(), State()->screen.c_str(), look["primary"]["id"].asString().c_str());
  }
};

class PersonSignInTest : public PersonSignInRoad, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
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

class PersonRefusedTokenTest : public PersonSignInRoad, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

// The sign-in page hands over a device token that the identity service then refuses: nothing
// stays stored, and the page says the sign-in failed instead of going on as signed in.
TEST_F(PersonRefusedTokenTest, RefusedDeviceTokenShowsTheSignInFailed) {
  BundleOptions options;
  options.asRoot = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  Json::Value refused;
  refused["path"] = "/kavix/token/v1";
  refused["status"] = 400;
  refused["contentType"] = "application/json";
  refused["body"] = R"({"error":"access_denied"})";
  Json::Value routes(Json::arrayValue);
  routes.append(refused);
  std::string error;
  ASSERT_TRUE(signIn_->AddRoutes(routes, &error)) << error;

  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(AwaitNetworkAlert("signin-token-refused"));
  // The page signed in, and the token it brought was refused when the sign-in stored it.
  const std::vector<std::string> asked = AskedOfTheServices();
  const auto at = [&asked](const std::string& request) {
    return std::find(asked.begin(), asked.end(), request) - asked.begin();
  };
  const std::string order = ::testing::PrintToString(asked);
  EXPECT_LT(at("GET /workflow/page/signin"), at("GET /kavix/authorize/v1")) << order;
  EXPECT_LT(at("GET /kavix/authorize/v1"), at("POST /kavix/token/v1")) << order;
  EXPECT_EQ(asked.end(), std::find(asked.begin(), asked.end(), "GET /kavix/organizations/v2"))
      << order;
  // The store step itself failed with the refusal; the sign-in request was not resumed as if
  // the token had been kept.
  EXPECT_FALSE(LogLines({"StoreDeviceToken API failed with 220 code"}).empty()) << Log();
  EXPECT_TRUE(LogLines({"success returned from TOLV::ProcessAuthorizationResultSync"}).empty())
      << Log();
  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
