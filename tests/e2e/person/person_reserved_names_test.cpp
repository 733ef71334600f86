// Roads whose services are not configured, with every name the installer's processes look up
// written down by a resolver of the road's own: the built-in addresses of the services lie under
// the reserved domain "invalid", and no such name is ever looked up. The pages that would need
// one fail as "not configured" first, and the person meets the network alert as with any
// service that cannot be reached.
#include "PersonFixture.h"
#include "ResolverWatch.h"

namespace velmora_test {
namespace {

class PersonReservedNamesTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Before anything of the road starts: the X server, the stand-ins and the installer are in
    // the resolver's network and mounts.
    if (!resolver_.Start(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(resolver_.HearsLookUps()) << "the road's resolver hears nothing";
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
    // WebKit asks in its own way: the road counts once a web view's own look-up is heard.
    const std::string control = resolver_.ControlName();
    const ProgramRun lookUp = RunProgram(WEBVIEW_LOOKUP_PATH, {"http://" + control + "/"});
    ASSERT_EQ(0, lookUp.status) << lookUp.output;
    ASSERT_TRUE(resolver_.Heard(control)) << "the road's resolver hears no web view";
  }

  void ExpectNoReservedNameLookedUp() {
    EXPECT_EQ(std::vector<std::string>{}, ReservedNames(resolver_.Names()))
        << "all names looked up: " << ::testing::PrintToString(resolver_.Names());
  }

  void AwaitNetworkAlert(const std::string& step) {
    ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                  "the network alert"));
    Look(step);
  }

  ResolverRecorder resolver_;
};

// Every service at the stand-in but the one whose page signs in: the network check passes, and
// the sign-in page's address would be the built-in one. It fails as not configured before any
// view loads it; after its tries the person meets the network alert.
TEST_F(PersonReservedNamesTest, SignInPageNotConfiguredEndsInTheNetworkAlertWithoutLookingUpItsName) {
  BundleOptions options;
  options.asRoot = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_TRUE(AmendSettings(bundle_, [](Json::Value& settings) {
    settings["services"].removeMember("workflowHost");
  }));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(AwaitNetworkAlert("reserved-signin-network-alert"));
  ASSERT_NO_FATAL_FAILURE(Quit("reserved-signin"));
  ExpectNoReservedNameLookedUp();
}

// The sign-in page at the stand-in sends the view on to a host under "invalid": the view refuses
// the redirect before WebKit looks the name up, and the page fails as one whose host cannot be
// reached, which asks the person for the proxy's credentials.
TEST_F(PersonReservedNamesTest, SignInPageLeadingToAReservedHostAsksForTheProxyWithoutLookingUpItsName) {
  BundleOptions options;
  options.asRoot = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  Json::Value redirect;
  redirect["path"] = "/workflow/page/signin";
  redirect["redirect"] = "https://sign-in-page.velmora-services.invalid/kavix/authorize/v1";
  Json::Value routes(Json::arrayValue);
  routes.append(redirect);
  std::string error;
  ASSERT_TRUE(signIn_->AddRoutes(routes, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "proxy"; },
                                "the proxy dialog"));
  Look("reserved-signin-redirect-proxy");
  ASSERT_NO_FATAL_FAILURE(Quit("reserved-signin-redirect"));
  ExpectNoReservedNameLookedUp();
}

// Web single sign-on with no services: the delegation's addresses cannot be asked for, the
// sign-in falls back to the page, whose address is a built-in one as well.
TEST_F(PersonReservedNamesTest, WebSignOnWithNoServicesEndsInTheNetworkAlertWithoutLookingUpTheirNames) {
  BundleOptions options;
  options.elevation = true;
  options.configValues = {{"userGuid", "5D1F0A7C3B2E4A6F8C9D0E1F@WebUser"}, {"browser", "Firefox"}};
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  const std::string browser = dir_.path() + "/browser.sh";
  ASSERT_TRUE(WriteFile(browser, "#!/bin/sh\nexit 0\n", 0755));
  ASSERT_TRUE(AmendSettings(bundle_, [&browser](Json::Value& settings) {
    settings["tools"]["firefox"] = browser;
  }));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(AwaitNetworkAlert("reserved-web-sso-network-alert"));
  ASSERT_NO_FATAL_FAILURE(Quit("reserved-web-sso"));
  ExpectNoReservedNameLookedUp();
}

// The sign-in's own services at the stand-in and nothing else: the install from the ESD runs
// through the survey's and the onboarding's requests, the analytics, the log upload and the
// health check, all at their built-in addresses.
TEST_F(PersonReservedNamesTest, InstallWithOnlyTheSignInServicesLooksUpNoneOfTheOthers) {
  BundleOptions options;
  options.esd = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_TRUE(AmendSettings(bundle_, [](Json::Value& settings) {
    Json::Value services;
    for (const char* key : {"identity", "workflowHost", "signinIntercept"})
      services[key] = settings["services"][key];
    settings["services"] = services;
  }));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  ASSERT_TRUE(Reaped(180000)) << "the installer still runs after 3 minutes\n" << Log();
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_) << Log();
  EXPECT_FALSE(LogLines({"the service is not configured"}).empty()) << Log();
  ExpectNoReservedNameLookedUp();
}

}  // namespace
}  // namespace velmora_test
