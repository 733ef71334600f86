// The interactive road with web single sign-on, as a person meets it: the bundle names a web
// user and a browser, the welcome says the sign-in continues in the browser, Continue asks the
// delegation service for its two addresses, the browser (a stand-in that writes down what it was
// given) gets the external one, the installer's view waits on the internal one until the code
// arrives at the intercept origin, and the code becomes a device token: signed in.
#include <algorithm>

#include "PersonFixture.h"
#include "RoadRecords.h"
#include "foundation/StringUtils.h"
#include "signin/controller/WorkflowAddress.h"

namespace velmora_test {
namespace {

// The decoded value of a query parameter ("" when absent).
std::string QueryParameter(const std::string& query, const std::string& name) {
  std::string value;
  if (!zorvo::tolvcontroller::FindQueryParameter("?" + query, name, &value)) return "";
  quenta::ReplaceAll(value, "+", " ");
  return StringUtils::UnescapeURLString(value) ? value : "";
}

class PersonWebSSOTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  std::string BrowserRecord() const { return dir_.path() + "/shared/browser.txt"; }
};

TEST_F(PersonWebSSOTest, OpensTheExternalAddressInTheBrowserAndSignsInWithTheCode) {
  BundleOptions options;
  options.elevation = true;
  options.signIn = true;
  // A context id with characters that must not reach an address as they stand.
  options.configValues = {{"userGuid", "5D1F0A7C3B2E4A6F8C9D0E1F@WebUser"},
                          {"browser", "Firefox"},
                          {"contextID", "web sso/ctx&amp;1"}};
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  // The browser: a program that writes down its arguments, where the user's process can write.
  const std::string browser = dir_.path() + "/browser.sh";
  ASSERT_TRUE(WriteFile(browser,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + BrowserRecord() + "'\n", 0755));
  ASSERT_TRUE(AmendSettings(bundle_, [&browser](Json::Value& settings) {
    settings["tools"]["firefox"] = browser;
  }));

  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  // The welcome in web sign-on mode: its note says the sign-in goes on in the browser.
  const auto note = driver_.run(
      "main", "(function () { var e = document.getElementById('welcome-sso-note');"
              " return !!e && e.getClientRects().length > 0; })()");
  ASSERT_TRUE(note) << driver_.lastError();
  EXPECT_TRUE(note->asBool()) << "the welcome does not show the web sign-on note";
  Look("web-sso-welcome");

  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  Look("web-sso-privacy-notice");

  // The delegation service was asked for the two addresses of this installer and this locale,
  // with the intercept origin as the way back.
  const std::vector<Json::Value> requests = signIn_->Requests();
  const auto urls = std::find_if(requests.begin(), requests.end(), [](const Json::Value& r) {
    return r["method"].asString() == "GET" &&
           r["path"].asString() == "/morv/delegation/browser/v1/urls";
  });
  ASSERT_NE(urls, requests.end()) << ::testing::PrintToString(RequestLines(requests));
  const std::string query = (*urls)["query"].asString();
  EXPECT_FALSE(QueryParameter(query, "client_id").empty()) << query;
  EXPECT_EQ(signIn_->interceptOrigin() + "/", QueryParameter(query, "redirect_uri")) << query;
  EXPECT_EQ("en_US", QueryParameter(query, "locale")) << query;
  // Every value is escaped: no raw separator of the intercept origin is in the query.
  EXPECT_EQ(std::string::npos, query.find("://")) << query;

  // The browser got the external address the service gave, with the context id escaped as one
  // query value: nothing else, and only once.
  std::vector<std::string> opened;
  WaitUntil([&] { return !ReadFile(BrowserRecord()).empty(); }, 10000);
  std::istringstream lines(ReadFile(BrowserRecord()));
  for (std::string line; std::getline(lines, line);) opened.push_back(line);
  const std::string external = signIn_->origin() +
                               "/morv/delegation/browser/v1/external?client_id=" +
                               QueryParameter(query, "client_id") + "&ctx_id=web%20sso%2Fctx%261";
  EXPECT_EQ(std::vector<std::string>{external}, opened);
  // The default opener was not used besides.
  EXPECT_EQ("", ReadFile(opened_));

  // The view waited on the internal address, whose code the installer traded for a device
  // token; the profile and organizations followed.
  const std::vector<std::string> asked = RequestLines(signIn_->Requests());
  const auto at = [&asked](const std::string& request) {
    return static_cast<long>(std::find(asked.begin(), asked.end(), request) - asked.begin());
  };
  const long end = static_cast<long>(asked.size());
  EXPECT_LT(at("GET /morv/delegation/browser/v1/urls"), at("GET /morv/delegation/browser/v1/wait"))
      << ::testing::PrintToString(asked);
  EXPECT_LT(at("GET /morv/delegation/browser/v1/wait"), at("POST /kavix/token/v1"))
      << ::testing::PrintToString(asked);
  EXPECT_LT(at("POST /kavix/token/v1"), end) << ::testing::PrintToString(asked);
  // No sign-in page of the device road was loaded.
  EXPECT_EQ(end, at("GET /workflow/page/signin")) << ::testing::PrintToString(asked);

  // The road's events at the stand-in, at the event tracking and at the ingest: the web
  // sign-on welcome and the sign-in through the browser.
  const RoadEvents events = AwaitEventsAtTheServices("btx-login");
  for (const char* name : {"btx-welcome", "btx-welcome-continue-clicked", "btx-login"})
    EXPECT_TRUE(RoadEvents::Has(events.tracked, name))
        << name << " not among " << ::testing::PrintToString(events.tracked);
  for (const char* name : {"btx-webSSO-welcome", "btx-welcome", "btx-welcome-continue-clicked",
                           "btx-login"})
    EXPECT_TRUE(RoadEvents::Has(events.ingested, name))
        << name << " not among " << ::testing::PrintToString(events.ingested);
  for (const char* name : {"btx-webSSO-skipped", "btx-webSSO-getUrls-failed"}) {
    EXPECT_FALSE(RoadEvents::Has(events.tracked, name)) << ::testing::PrintToString(events.tracked);
    EXPECT_FALSE(RoadEvents::Has(events.ingested, name)) << ::testing::PrintToString(events.ingested);
  }

  // Signed in; the run ends here as a person ends it: close, yes.
  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", "quitConfirmation"}));
  ASSERT_NO_FATAL_FAILURE(ClickToQuit("#quit-yes", "web-sso-quitting"));
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("web-sso", 0));

  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
