// Sign-in views on WebKitGTK against the identity stand-in: every way a page can lead to the
// intercept origin ends in one load-complete with that address, and nothing ever reaches it.
#include <pwd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

#include "SignInStandIn.h"
#include "StandInUserProfile.h"
#include "WindowFixture.h"

namespace velmora_test {
namespace {

class SignInViewTest : public WindowTest {
 protected:
  static void SetUpTestSuite() {
    WindowTest::SetUpTestSuite();
    StartSuiteStandIn("signin-view", folder_, standIn_);
  }
  static void TearDownTestSuite() { StopSuiteStandIn(folder_, standIn_); }

  void SetUp() override {
    WindowTest::SetUp();
    settings_ = std::make_unique<ScopedSettings>([](platform::Settings& s) { standIn_->Apply(s); });
  }
  void TearDown() override {
    WindowTest::TearDown();
    settings_.reset();
  }

  // Where the browser opener records the addresses it is given (a root process opens as the
  // console user, who writes into its own home).
  std::string OpenerRecord() {
    std::string folder = dir_.path();
    if (geteuid() == 0) {
      EXPECT_NE(nullptr, getpwnam(ConsoleUserName().c_str())) << "needs the test console user";
      folder = TempRoot() + "/Users/" + ConsoleUserName();
    }
    const std::string record = folder + "/signin-opened-" + std::to_string(getpid());
    unlink(record.c_str());
    return record;
  }

  GtkWebViewDelegate* SignInView(ViewRecord* record, bool intercept = true) {
    return MakeView(false, record, "", "", intercept ? standIn_->interceptOrigin() : "");
  }

  static TempDir* folder_;
  static SignInStandIn* standIn_;
  std::unique_ptr<ScopedSettings> settings_;
};

TempDir* SignInViewTest::folder_ = nullptr;
SignInStandIn* SignInViewTest::standIn_ = nullptr;

TEST_F(SignInViewTest, EveryWayToTheInterceptOriginIsHandedOverOnceAndNeverLoaded) {
  struct Case {
    std::string path;
    std::string outcome;  // empty: the page leads nowhere
  };
  std::vector<Case> cases = {
      {"/signin/link", "token"},       {"/signin/iframe", "token"},
      {"/signin/open", "token"},       {"/signin/form", "token"},
      {"/signin/img", ""},             {"/signin/img-iframe", "planted"},
      {"/signin", ""},                 {"/page", ""},
      {"/signin/blank", "token"},      {"/signin/userinfo", ""},
  };
  // Windows a script opens never reach the browser.
  const std::string opened = OpenerRecord();
  const std::string opener = dir_.path() + "/opener";
  ASSERT_TRUE(WriteFile(opener, "#!/bin/sh\necho \"[$1]\" >> '" + opened + "'\n", 0755));
  settings_->Change([&](platform::Settings& s) { s.tools["opener"] = opener; });
  for (const auto& [name, address] : standIn_->outcomes()) {
    if (name == "planted") continue;
    cases.push_back({"/signin/script/" + name, name});
    cases.push_back({"/signin/redirect/" + name, name});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string page = standIn_->Url(c.path);
    const std::string outcome = standIn_->Outcome(c.outcome);
    ViewRecord record;
    GtkWebViewDelegate* view = SignInView(&record);
    ASSERT_TRUE(view->setUrl(page));
    // A loaded machine stretches every load of a case many times over: the bound only catches
    // a hang.
    ASSERT_TRUE(SpinUntil([&] {
      return !record.errors.empty() ||
             std::count(record.completed.begin(), record.completed.end(),
                        outcome.empty() ? page : outcome) > 0;
    }, 300));
    SpinFor(c.outcome.empty() ? 800 : 400);
    EXPECT_TRUE(record.errors.empty());
    EXPECT_TRUE(record.warnings.empty());
    if (outcome.empty())
      EXPECT_EQ(std::vector<std::string>{page}, record.completed);
    else
      EXPECT_EQ(1, std::count(record.completed.begin(), record.completed.end(), outcome));
    // Besides the outcome, only the page's own load completes.
    for (const std::string& url : record.completed)
      if (url != outcome) {
        EXPECT_EQ(page, url);
      }
    views_.clear();
  }
  EXPECT_TRUE(standIn_->InterceptRequests().empty());
  EXPECT_FALSE(Exists(opened));
}

TEST_F(SignInViewTest, ProviderPageRedirectIsHandedOver) {
  ViewRecord record;
  GtkWebViewDelegate* view = SignInView(&record);
  const std::string expected = standIn_->interceptOrigin() + "/?device_token=provider-device-token";
  ASSERT_TRUE(view->setUrl(standIn_->providerOrigin() + "/provider/redirect"));
  ASSERT_TRUE(SpinUntil([&] { return !record.completed.empty() || !record.errors.empty(); }));
  SpinFor(300);
  EXPECT_TRUE(record.errors.empty());
  EXPECT_EQ(std::vector<std::string>{expected}, record.completed);
  EXPECT_TRUE(standIn_->InterceptRequests().empty());
}

TEST_F(SignInViewTest, UntrustedCertificateIsALoadError) {
  ViewRecord record;
  GtkWebViewDelegate* view = SignInView(&record);
  const std::string page = standIn_->UntrustedUrl("/signin/script/token");
  ASSERT_TRUE(view->setUrl(page));
  ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty(); }));
  SpinFor(300);
  EXPECT_EQ((std::vector<std::tuple<int, std::string, int>>{{2, page, -1202}}), record.errors);
  EXPECT_TRUE(record.completed.empty());
}

// A page on a host under the reserved domain (a service's built-in address) fails as a name that
// cannot be resolved, in a sign-in view and in a plain one, and WebKit is never given it: WebKit
// would look the name up itself.
TEST_F(SignInViewTest, PageOnAReservedHostFailsAsNotConfiguredBeforeWebKitSeesIt) {
  for (const bool intercept : {true, false}) {
    for (const char* address :
         {"https://workflow.velmora-services.invalid/workflow/page/signin",
          "https://user@Sign-In.Example.INVALID./page", "http://page.invalid:8443/"}) {
      const std::string page = address;
      SCOPED_TRACE(page + (intercept ? " (sign-in view)" : " (plain view)"));
      ViewRecord record;
      GtkWebViewDelegate* view = SignInView(&record, intercept);
      ASSERT_TRUE(view->setUrl(page));
      ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty(); }));
      SpinFor(300);
      EXPECT_EQ((std::vector<std::tuple<int, std::string, int>>{{1, page, -1004}}), record.errors);
      EXPECT_TRUE(record.completed.empty());
      EXPECT_EQ(nullptr, webkit_web_view_get_uri(static_cast<WebKitWebView*>(view->getWebView())));
      views_.clear();
    }
  }
}

// Without an intercept origin the page goes where it leads: the recorder sees it, so its
// silence in the other tests means something.
TEST_F(SignInViewTest, ViewWithoutInterceptOriginFollowsThePage) {
  const size_t before = standIn_->InterceptRequests().size();
  ViewRecord record;
  GtkWebViewDelegate* view = SignInView(&record, false);
  const std::string page = standIn_->Url("/signin/redirect/code");
  ASSERT_TRUE(view->setUrl(page));
  ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty() || !record.completed.empty(); }));
  SpinFor(300);
  const std::vector<Json::Value> requests = standIn_->InterceptRequests();
  ASSERT_EQ(before + 1, requests.size());
  EXPECT_EQ("code=stand-in-auth-code", requests.back()["query"].asString());
}

// The profile the end-to-end tests sign in with exchanges its code over the stand-in's https.
TEST_F(SignInViewTest, StandInProfileExchangesTheCodeAtTheTokenRoute) {
  StandInUserProfile profile(standIn_->origin());
  std::string error;
  EXPECT_EQ(standIn_->Url("/signin"), profile.getTAVIUrl(error));
  ASSERT_TRUE(profile.fetchDeviceTokenFromAuthCode(SignInStandIn::kCode));
  EXPECT_EQ(SignInStandIn::kCodeToken, profile.deviceToken);
  const std::vector<Json::Value> requests = standIn_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("POST", requests.back()["method"].asString());
  EXPECT_EQ("/token", requests.back()["path"].asString());
  EXPECT_EQ(std::string("code=") + SignInStandIn::kCode, requests.back()["body"].asString());
}

}  // namespace
}  // namespace velmora_test
