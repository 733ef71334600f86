// Every message the installer's senders give the page, replayed against the bundle's page in
// English and in German: each shows what it should, sends back only what it should, logs no
// error, cuts no text and shows no untranslated key. Then the page's start.
#include <map>
#include <set>

#include "PageFixture.h"

namespace velmora_test {
namespace {

// What the lines the catalogue cannot make yet look like.
std::vector<Json::Value> HandMadeLines() {
  // A line has the same three members as the catalogue's own lines: "example" labels the trace,
  // "name" is the message sent and "data" is its text. That is why these can be appended to the
  // catalogue and replayed by the same loop.
  auto line = [](const std::string& example, const std::string& name, const std::string& data) {
    Json::Value value;
    value["example"] = example;
    value["name"] = name;
    value["data"] = data;
    return value;
  };
  // The two updateProgress lines cover both forms of a number: text such as "12.500000" and "0",
  // and plain JSON such as 42.6 and 3. showProgressScreen comes before them, so they are replayed
  // on the screen they update.
  return {
      line("showProgressScreen", "showProgressScreen", ""),
      line("updateProgress texts", "updateProgress",
           R"({"slowDownProgress":false,"isToastTimerNeeded":false,"progressTitle":"vli.installation.title",)"
           R"("progressDescription":"vli.installation.preparing","progress":"12.500000",)"
           R"("minutesLeftMin":"0","minutesLeftMax":"0"})"),
      line("updateProgress numbers", "updateProgress",
           R"({"slowDownProgress":true,"isToastTimerNeeded":false,"progressTitle":"vli.installation.installing",)"
           R"("progressDescription":"vli.installation.desktopApp","progress":42.6,)"
           R"("minutesLeftMin":3,"minutesLeftMax":5})"),
      line("showSameInstallerAlreadyRunningExperience", "showSameInstallerAlreadyRunningExperience", ""),
  };
}

// Messages that change the screen, with the name the page reports for it, which is also the part
// of the element id after "screen-". A message missing here is expected to leave the screen as it
// was, so a new one that switches screens needs an entry.
const std::map<std::string, std::string> kScreens = {
    {"showSpinnerScreen", "spinner"},       {"showReconnectScreen", "reconnect"},
    {"showResumeScreen", "resume"},         {"showQuittingScreen", "quitting"},
    {"showWelcomeScreen", "welcome"},       {"showWebSSOPollingScreen", "webSSOPolling"},
    {"showTAVIScreen", "signIn"},           {"showMainScreen", "main"},
    {"showProgressScreen", "progress"},     {"showLaunchingScreen", "launching"},
    {"showGDPRScreen", "privacy"},          {"showHRVProgress", "hrvProgress"},
    {"showHRVComplete", "hrvComplete"},     {"loadSurvey", "survey"},
    {"loadOnboarding", "onboarding"},       {"showOnboardingSpinner", "onboardingSpinner"},
};

// Messages with a fixed dialog; the value is also the end of its "#dialog-" id. showErrorAlert is
// left out because its dialog depends on its data, which AlertDialog works out.
const std::map<std::string, std::string> kDialogs = {
    {"showProxyAlert", "proxy"},
    {"showQuitConfirmation", "quitConfirmation"},
    {"showHRVQuitConfirm", "hrvQuitConfirm"},
    {"showInstallComplete", "installComplete"},
    {"showSameInstallerAlreadyRunningExperience", "sameInstaller"},
};

// Flags come as JSON booleans or as the text "true". A missing member, a number or another
// spelling such as "True" counts as false.
bool IsTrue(const Json::Value& v) { return v.isBool() ? v.asBool() : v.isString() && v.asString() == "true"; }

// The incompatibility flag wins over dialogType, and a missing or unknown type falls back to
// "error". So {"dialogType":"confirmation"} gives "confirmation", but with
// showIncompatibilityDetails set it gives "incompatibility".
std::string AlertDialog(const Json::Value& alert) {
  if (IsTrue(alert["showIncompatibilityDetails"])) return "incompatibility";
  const std::string type = alert["dialogType"].asString();
  return type == "confirmation" || type == "information" ? type : "error";
}

// The messages a line may make the page send back.
std::multiset<std::string> ExpectedReplies(const std::string& name) {
  // A multiset makes a reply sent twice fail while its order does not matter. A name without an
  // entry must make the page send nothing.
  if (name == "initMessagingClient") return {"chatClientInitialized"};
  if (name == "showInstallCompleteToast") return {"sendToastAnalytics"};
  if (name == "loadSurvey") return {"surveyRendered"};
  if (name == "loadOnboarding") return {"onboardingRendered"};
  return {};
}

// The parameter is a locale name. It picks the page's language and the translation table, and
// becomes the end of the test's name.
class CatalogueTest : public PageTest, public ::testing::WithParamInterface<const char*> {};

// The lines are replayed into one page with no reload between them, so the expected screen and
// dialog are carried from line to line. The order of the catalogue therefore matters: a line is
// judged on top of what the earlier ones left.
TEST_P(CatalogueTest, EveryMessageShowsItsScreenCleanly) {
  const std::string locale = GetParam();
  ASSERT_TRUE(host_->Fresh(locale));
  ASSERT_TRUE(TranslationTable(locale).isObject()) << "no translation table for " << locale;
  std::vector<Json::Value> lines = CatalogueLines();  // a copy: hand-made lines follow
  // With an empty catalogue the loop would still run over the four hand-made lines and prove very
  // little.
  ASSERT_GT(lines.size(), 40u) << "the catalogue did not print";
  for (const Json::Value& extra : HandMadeLines()) lines.push_back(extra);

  std::string screen = "spinner", dialog;
  bool toastShown = false;
  for (const Json::Value& line : lines) {
    const std::string name = line["name"].asString();
    std::string data = line["data"].asString();
    SCOPED_TRACE(locale + ": " + line["example"].asString());
    if (name == "initialize" || name == "reinitialize") {
      // The native side hands over the table of the locale it runs in.
      Json::Value init = ParseJson(data);
      // Both members are replaced together, whatever the catalogue printed, so the locale and its
      // texts cannot disagree. The other members go through as they were.
      init["locale"] = locale;
      init["localizationStringMap"] = TranslationTable(locale);
      data = Compact(init);
    }
    host_->Send(name, data);
    host_->Settle();

    // Without an entry the previous screen stays expected: updateProgress after showProgressScreen
    // must still report "progress".
    if (kScreens.count(name)) screen = kScreens.at(name);
    // Quitting is the one screen change that closes a dialog. After showProxyAlert, a
    // showMainScreen is expected to give the screen "main" with the dialog "proxy" still open.
    if (name == "showQuittingScreen") dialog.clear();
    if (kDialogs.count(name)) dialog = kDialogs.at(name);
    if (name == "showErrorAlert") dialog = AlertDialog(ParseJson(data));
    const Json::Value state = host_->State();
    EXPECT_EQ(screen, state["screen"].asString());
    EXPECT_EQ(dialog, state["dialog"].asString());
    // The reported name and what is really visible are checked apart, because a page could update
    // the one and forget the other. Exactly one screen may show, and the next check reads element
    // 0, so a wrong count has to stop the test.
    ASSERT_EQ(1u, state["shownScreens"].size()) << Compact(state);
    EXPECT_EQ("screen-" + screen, state["shownScreens"][0].asString());
    if (!dialog.empty()) {
      // The four alert kinds share one element: "confirmation" is looked up as #dialog-alert,
      // while "proxy" is looked up as #dialog-proxy.
      const bool alert = dialog == "error" || dialog == "confirmation" || dialog == "information" ||
                         dialog == "incompatibility";
      const std::string root = alert ? "#dialog-alert" : "#dialog-" + dialog;
      EXPECT_TRUE(host_->Shown(root)) << dialog;
      // A modal dialog named by its visible title.
      EXPECT_EQ(true, host_->Eval("(function(){var d = document.querySelector('" + root + "');"
                                  " if (!d || d.getAttribute('role') !== 'dialog' ||"
                                  " d.getAttribute('aria-modal') !== 'true') return false;"
                                  " var t = document.getElementById(d.getAttribute('aria-labelledby'));"
                                  " return !!t && __check.shown(t) && t.textContent.trim() !== '';})()")
                          .asBool())
          << root;
    }
    // The 40 below is the height of the top bar in pixels, which the dialogs test also pins. An
    // element of this screen that reaches lower would be hidden behind the native view, so the
    // count must be 0.
    if (screen == "signIn" && dialog.empty()) {
      // The native sign-in view covers everything below the top bar.
      EXPECT_EQ(0, host_->Eval("Array.from(document.querySelectorAll('#screen-signIn *'))"
                               ".filter(function (e) { return __check.shown(e) &&"
                               " e.getBoundingClientRect().bottom > 40; }).length")
                       .asInt());
    }
    // Both directions matter: a note has to be hidden when its flag is false or missing, not just
    // visible when it is true.
    if (name == "showWelcomeScreen") {
      const Json::Value flags = ParseJson(data);
      EXPECT_EQ(IsTrue(flags["showElevationInfo"]), host_->Shown("#welcome-elevation-note"));
      EXPECT_EQ(IsTrue(flags["showSSOInfo"]), host_->Shown("#welcome-sso-note"));
    }
    if (name == "showGDPRScreen") {
      // One flag governs both links, so they appear and disappear together.
      const bool notice = IsTrue(ParseJson(data)["showPIINotice"]);
      EXPECT_EQ(notice, host_->Shown("#privacy-learn-more"));
      EXPECT_EQ(notice, host_->Shown("#privacy-account-prefs"));
    }
    if (name == "updateUserProfile") {
      EXPECT_EQ(ParseJson(data)["email"].asString(), host_->Text("#topbar-email"));
    }
    // Shown would be false for the item while its menu is closed. The script therefore asks for
    // the item's own hidden attribute and computed display, which a closed parent does not change.
    if (name == "initMessagingClient") {
      // The chat item is in the help menu, which is closed.
      EXPECT_EQ(false, host_->Eval("(function(){var e = document.querySelector('#help-chat');"
                                   " return !e || e.hidden || getComputedStyle(e).display === 'none';})()")
                           .asBool());
    }
    if (name == "vcRedistInstallationStart") {
      EXPECT_TRUE(host_->Shown("#progress-note"));
      EXPECT_NE("", host_->Text("#progress-note"));
    }
    // The flag proves after the loop that the catalogue still holds this message; without it these
    // checks could be skipped unnoticed.
    if (name == "showInstallCompleteToast") {
      EXPECT_EQ("installComplete", state["toast"].asString());
      toastShown = true;
    }

    // Taking the replies after each line empties the queue, so a reply is charged to the line that
    // caused it and not to the next one.
    const std::vector<PageMessage> replies = host_->Take();
    std::multiset<std::string> names;
    for (const PageMessage& m : replies) names.insert(m.name);
    EXPECT_EQ(ExpectedReplies(name), names);
    for (const PageMessage& m : replies) {
      if (m.name == "chatClientInitialized") { EXPECT_EQ("initialized", m.data); }
      // The data is compared as parsed JSON, so spacing and member order do not count, but an
      // extra or missing member fails.
      if (m.name == "sendToastAnalytics") {
        EXPECT_EQ(ParseJson(R"({"event.value":"installComplete","event.type":"render",)"
                            R"("event.subType":"toast","content.action":""})"),
                  ParseJson(m.data));
      }
    }
    // These failures do not stop the walk, so one run reports the problems of many lines, each
    // under the trace with its locale and example.
    for (const std::string& error : host_->TakeErrors()) ADD_FAILURE() << "page error: " << error;
    for (const std::string& problem : host_->Problems()) ADD_FAILURE() << problem;
  }
  EXPECT_TRUE(toastShown);
}

// The locale is used as the test's name suffix, where GoogleTest accepts letters, digits and
// underscores. "de_DE" works as it is; a name with a hyphen would have to be changed first.
INSTANTIATE_TEST_SUITE_P(Locales, CatalogueTest, ::testing::Values("en_US", "de_DE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The progress UI takes its numbers as texts or as numbers, and the minutes only when known.
TEST_F(PageTest, ProgressTakesTextsAndNumbers) {
  host_->Send("showProgressScreen", "");
  struct Case {
    std::string data;
    std::string valueNow;
    bool slow;
    bool minutes;
  };
  // The bar's value is the rounded percentage: "12.400000" gives 12 and 42.6 gives 43. Minutes of
  // "0" and "0" mean the time is not known, so that line stays hidden. The slow flag works as a
  // boolean and as the text "true".
  const Case cases[] = {
      {R"({"slowDownProgress":false,"isToastTimerNeeded":false,"progressTitle":"vli.installation.title",)"
       R"("progressDescription":"vli.installation.preparing","progress":"12.400000","minutesLeftMin":"0",)"
       R"("minutesLeftMax":"0"})", "12", false, false},
      {R"({"slowDownProgress":"true","progress":42.6,"minutesLeftMin":3,"minutesLeftMax":5,)"
       R"("progressTitle":"vli.installation.installing","progressDescription":"vli.installation.desktopApp"})",
       "43", true, true},
      {R"({"slowDownProgress":true,"progress":"99.000000","minutesLeftMin":"1","minutesLeftMax":"2",)"
       R"("progressTitle":"vli.installation.title","progressDescription":"vli.installation.finishing"})",
       "99", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    host_->Send("updateProgress", c.data);
    host_->Settle();
    EXPECT_EQ("progress", host_->State()["screen"].asString());
    EXPECT_EQ(c.valueNow, host_->Eval("document.querySelector('#progress-bar').getAttribute('aria-valuenow')")
                              .asString());
    // The number is searched for inside the text, so a percent sign or spacing around it does not
    // matter.
    EXPECT_NE(std::string::npos, host_->Text("#progress-percent").find(c.valueNow));
    EXPECT_EQ(c.slow, host_->Eval("document.querySelector('#progress-bar').classList.contains('slow')").asBool());
    EXPECT_EQ(c.minutes, host_->Shown("#progress-minutes"));
    // The expected title is built as the page builds it: the key is looked up in the table, then
    // "{appName}", nine characters long, is replaced by the product name.
    const Json::Value title = ParseJson(c.data)["progressTitle"];
    std::string shown = TranslationTable("en_US")[title.asString()].asString();
    const size_t app = shown.find("{appName}");
    if (app != std::string::npos) shown.replace(app, 9, "Velmora");
    EXPECT_EQ(shown, host_->Text("#progress-title"));
  }
  // Progress updates are one-way: after three of them the page has sent nothing back.
  EXPECT_TRUE(host_->Take().empty());
}

// The titles and descriptions the installer's progress messages carry are in both tables.
TEST_F(PageTest, ProgressKeysOfTheInstallerAreTranslated) {
  const char* keys[][2] = {
      {"vli.installation.title", "vli.installation.desc.init"},
      {"vli.installation.title", "vli.installation.desc.vld"},
      {"vli.installation.title", "vli.installation.desc.packages"},
      {"vli.installation.title.product", "vli.installation.desc.product"},
      {"vli.installation.title.product", "vli.installation.desc.complete"},
  };
  // A fresh page per locale keeps the first language's texts from standing in for the second's.
  for (const char* locale : {"en_US", "de_DE"}) {
    ASSERT_TRUE(host_->Fresh(locale));
    host_->Send("showProgressScreen", "");
    for (const auto& pair : keys) {
      SCOPED_TRACE(std::string(locale) + " " + pair[0] + " " + pair[1]);
      Json::Value progress;
      progress["slowDownProgress"] = false;
      progress["isToastTimerNeeded"] = false;
      progress["progressTitle"] = pair[0];
      progress["progressDescription"] = pair[1];
      progress["progress"] = "50.000000";
      progress["minutesLeftMin"] = "1";
      progress["minutesLeftMax"] = "3";
      host_->SendJson("updateProgress", progress);
      host_->Settle();
      // A key that the table lacks is shown as the key itself, so a text equal to the key means
      // the translation is missing.
      EXPECT_NE(pair[0], host_->Text("#progress-title"));
      EXPECT_NE(pair[1], host_->Text("#progress-description"));
      for (const std::string& problem : host_->Problems()) ADD_FAILURE() << problem;
    }
  }
}

// Before "initialize" only the spinner shows; a message that came early is applied after it; a
// reload of the same view says the page was there before.
TEST_F(PageTest, StartsWithTheSpinnerAndKeepsEarlyMessages) {
  // Load is used because this test has to meet the page before "initialize" reaches it. The string
  // receives the name of the message with which the page announced itself.
  std::string started;
  ASSERT_TRUE(host_->Load(&started));
  EXPECT_EQ("documentReady", started);
  host_->Take();
  // This message is sent once, before the page has its texts, and is not repeated later.
  host_->Send("showWelcomeScreen", R"({"showElevationInfo":true,"showSSOInfo":false})");
  host_->Settle();
  Json::Value state = host_->State();
  EXPECT_EQ("spinner", state["screen"].asString());
  ASSERT_EQ(1u, state["shownScreens"].size());
  EXPECT_EQ("screen-spinner", state["shownScreens"][0].asString());
  EXPECT_FALSE(host_->Shown("#welcome-continue"));

  // The welcome screen can now come only from the early message. The two notes show that its data
  // was kept as well: elevation on, SSO off.
  host_->Send("initialize", Compact(InitializeData("de_DE")));
  ASSERT_TRUE(host_->WaitFor("document.body.dataset.screen === 'welcome'"));
  // The document's language is the first part of the locale: "de_DE" gives "de".
  EXPECT_EQ("de", host_->Eval("document.documentElement.lang").asString());
  EXPECT_EQ("de_DE", host_->Eval("document.body.dataset.locale").asString());
  EXPECT_TRUE(host_->Shown("#welcome-elevation-note"));
  EXPECT_FALSE(host_->Shown("#welcome-sso-note"));

  ASSERT_TRUE(host_->Reload(&started));
  EXPECT_EQ("documentExpired", started);
  const std::vector<PageMessage> sent = host_->Take();
  EXPECT_EQ(std::vector<std::string>{"documentExpired"}, Names(sent));
  // A reload loses the screen, so the page waits on the spinner again even though it had shown the
  // welcome screen before.
  EXPECT_EQ("spinner", host_->State()["screen"].asString());
  // The second locale differs from the first, so the wait cannot be met by something left from
  // before the reload.
  host_->Send("reinitialize", Compact(InitializeData("en_US")));
  ASSERT_TRUE(host_->WaitFor("document.body.dataset.locale === 'en_US'"));
  EXPECT_EQ("en", host_->Eval("document.documentElement.lang").asString());
}

// A name the page does not know changes nothing and is no error.
TEST_F(PageTest, UnknownNamesAreIgnored) {
  // The test starts from a screen other than the spinner, so a page that reset itself on a strange
  // name would be noticed.
  host_->Send("showWelcomeScreen", R"({"showElevationInfo":false,"showSSOInfo":false})");
  // "__proto__" and "constructor" exist on ordinary JavaScript objects, so a plain property lookup
  // by message name would find something for them. The data is valid JSON, which leaves the name
  // as the one thing to reject.
  for (const char* name : {"noSuchMessage", "updateZVLProgress", "", "__proto__", "constructor"})
    host_->Send(name, "{\"x\":1}");
  host_->Settle();
  EXPECT_EQ("welcome", host_->State()["screen"].asString());
  EXPECT_EQ("", host_->State()["dialog"].asString());
  EXPECT_TRUE(host_->Take().empty());
}

}  // namespace
}  // namespace velmora_test
