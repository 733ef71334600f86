// The interactive road behind a proxy that wants credentials, as a person meets it: every
// request of the installer, its sign-in library and its web views goes through the proxy, which
// answers 407 until the credentials come; the installer asks for them, the person types them and
// logs in, and the run goes on and signs in at the identity stand-in through the proxy.
#include <algorithm>

#include "PersonFixture.h"
#include "RoadRecords.h"

namespace velmora_test {
namespace {

constexpr char kProxyUser[] = "velmora-proxy-user";
constexpr char kProxyPassword[] = "Pr0xy-Pass-7Qz41";

class PersonProxyTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  // The proxy: the project's stand-in in its proxy mode, reaching the identity stand-in only.
  void StartProxy() {
    const std::string script = dir_.path() + "/proxy.json";
    Json::Value value;
    value["proxy"]["user"] = kProxyUser;
    value["proxy"]["password"] = kProxyPassword;
    value["routes"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(WriteFile(script, Json::writeString(Json::StreamWriterBuilder(), value)));
    std::string error;
    ASSERT_TRUE(proxy_.Start(VELMORA_SERVICES_PATH,
                             {"--script", script, "--record", ProxyRecord(), "--exit-on-stdin-eof"},
                             &error))
        << error;
  }

  std::string ProxyRecord() const { return dir_.path() + "/proxy-records.jsonl"; }

  // Text typed as key presses into the field the selector finds. xdotool returns before the page
  // has taken every key (the view hands them on one by one), and a click can reach the page ahead
  // of keys still waiting: the login would send part of the text. So the field must hold it all.
  void TypeInto(const std::string& selector, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(Click(selector));
    const std::string window = Window();
    ASSERT_FALSE(window.empty()) << "no installer window";
    ASSERT_EQ(0, RunProgram("/usr/bin/xdotool", {"windowfocus", "--sync", window}).status);
    ASSERT_EQ(0, RunProgram("/usr/bin/xdotool", {"type", "--delay", "40", text}).status);
    // Its length only: the script names no secret.
    const std::string length = "(function () { var e = document.querySelector(" +
                               Json::valueToQuotedString(selector.c_str()) +
                               "); return e ? e.value.length : -1; })()";
    int held = -1;
    const bool whole = WaitUntil(
        [&] {
          const auto value = driver_.run("main", length);
          held = value && value->isInt() ? value->asInt() : -1;
          return held == static_cast<int>(text.size());
        },
        30000, 50);
    ASSERT_TRUE(whole) << selector << " holds " << held << " of the " << text.size()
                       << " characters typed";
  }

  ServiceProcess proxy_;
};

TEST_F(PersonProxyTest, AsksForProxyCredentialsThenSignsInThroughTheProxy) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  BundleOptions options;
  options.elevation = true;
  options.signIn = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  const int port = proxy_.port();
  ASSERT_TRUE(AmendSettings(bundle_, [port](Json::Value& settings) {
    settings["proxy"]["host"] = "127.0.0.1";
    settings["proxy"]["port"] = port;
    settings["proxy"]["kind"] = "http";
  }));

  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(
      Await([](const PageState& state) { return state.dialog == "proxy"; }, "the proxy alert"));
  Look("proxy-alert");
  // The installer met the proxy and got nothing past it: nobody knew the credentials yet.
  const std::string credentials =
      "Basic " + Base64Of(std::string(kProxyUser) + ":" + kProxyPassword);
  const std::vector<Json::Value> before = ReadRecords(ProxyRecord());
  EXPECT_FALSE(before.empty());
  for (const Json::Value& record : before)
    EXPECT_NE(credentials, record["headers"]["Proxy-Authorization"].asString()) << record;
  EXPECT_TRUE(signIn_->Requests().empty())
      << ::testing::PrintToString(RequestLines(signIn_->Requests()));

  ASSERT_NO_FATAL_FAILURE(TypeInto("#proxy-user", kProxyUser));
  ASSERT_NO_FATAL_FAILURE(TypeInto("#proxy-password", kProxyPassword));
  ASSERT_NO_FATAL_FAILURE(Click("#proxy-login"));

  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  Look("proxy-welcome");
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  Look("proxy-privacy-notice");

  // The sign-in went through the proxy with the credentials given.
  bool tunnelled = false;
  for (const Json::Value& record : ReadRecords(ProxyRecord()))
    tunnelled = tunnelled || (record["method"].asString() == "CONNECT" &&
                              record["headers"]["Proxy-Authorization"].asString() == credentials);
  EXPECT_TRUE(tunnelled) << "no tunnel with the credentials given";
  const std::vector<std::string> asked = RequestLines(signIn_->Requests());
  const auto at = [&asked](const std::string& request) {
    return static_cast<long>(std::find(asked.begin(), asked.end(), request) - asked.begin());
  };
  const long end = static_cast<long>(asked.size());
  EXPECT_LT(at("GET /workflow/page/signin"), at("GET /kavix/authorize/v1")) << ::testing::PrintToString(asked);
  EXPECT_LT(at("GET /kavix/authorize/v1"), at("POST /kavix/token/v1")) << ::testing::PrintToString(asked);
  EXPECT_LT(at("POST /kavix/token/v1"), end) << ::testing::PrintToString(asked);

  // The road's events reached the stand-in through the proxy once the credentials were given.
  const RoadEvents events = AwaitEventsAtTheServices("btx-login");
  for (const char* name : {"btx-welcome", "btx-welcome-continue-clicked", "btx-login"}) {
    EXPECT_TRUE(RoadEvents::Has(events.tracked, name))
        << name << " not among " << ::testing::PrintToString(events.tracked);
    EXPECT_TRUE(RoadEvents::Has(events.ingested, name))
        << name << " not among " << ::testing::PrintToString(events.ingested);
  }

  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", "quitConfirmation"}));
  ASSERT_NO_FATAL_FAILURE(ClickToQuit("#quit-yes", "proxy-quitting"));
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("proxy", 0));

  // The password, as typed or as the proxy header carries it, is in no log and no event.
  const std::string home = root_ + "/Users/" + user_->name;
  const std::string encoded = Base64Of(std::string(kProxyUser) + ":" + kProxyPassword);
  const std::string analytics = AnalyticsBodies(signIn_->Requests());
  for (const std::string& secret : {std::string(kProxyPassword), encoded}) {
    EXPECT_EQ(std::string::npos, Log().find(secret)) << secret;
    EXPECT_EQ(std::string::npos, LibraryLogs(home).find(secret)) << secret;
    EXPECT_EQ(std::string::npos, analytics.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, ReadFile(console_).find(secret)) << secret;
  }
  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
