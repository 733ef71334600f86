// The messages the mediator sends to the page: the data each builds, the buttons and feedback
// choices it picks, and what it records (screen, wait for the user, analytics) on the way.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "RecordingContextTest.h"
#include "SafeJson.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "platform/JsonText.h"

namespace {

// Exercises the mediator base class's senders through a subclass that stores messages instead of
// passing them to a page. Each stored message also holds the workflow's screen and pending action
// as they were when it was sent, so the tests can check what was recorded before the message went.
// A test calls a sender, takes the stored messages out, and then compares name and data, either as
// exact text or as JSON brought to one form. Analytics are read back from the recorders of the
// factory's wrappers. The tests with a context must call MakeContext() before they use it; the
// last one runs without any.
struct Sent {
  std::string name;
  std::string data;
  int32_t screen = -1;    // the workflow's screen when it was sent
  int32_t uiAction = -1;  // the workflow's pending action when it was sent
};

// The base's senders with a page that only listens; translated addresses from a table.
class ListeningMediator : public ViewMediatorBase {
 public:
  // The wait belongs in this destructor: once its body ends, the override below and the members
  // mutex_ and sent_ are gone, so a request still running could no longer send into this object.
  ~ListeningMediator() override { waitForElevationRequest(); }

  // The workflow is read here, during the send, because a later look would not show whether the
  // sender recorded its screen before or after the message. Without a context both numbers stay at
  // -1.
  void sendMessageToView(const std::string& name, const std::string& data) override {
    Sent message;
    message.name = name;
    message.data = data;
    if (ApplicationContext* context = ApplicationContext::instanceIfAny()) {
      message.screen = context->workflowManager->currentScreen();
      message.uiAction = context->workflowManager->currentUIAction();
    }
    // Taken only after the workflow has been read, so no call into other classes runs while mutex_
    // is held.
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(message);
  }
  void handleMessageFromView(const std::string&, const std::string&) override {}
  std::string getLocalizedURL(const std::string& key) override {
    // An unknown key gives an empty address, which is how a test plays a mediator that has no
    // translation.
    auto found = urls.find(key);
    return found == urls.end() ? "" : found->second;
  }

  // The messages sent since the last take.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sent> taken;
    // Swapping under the lock empties the store in one step: a message arriving meanwhile falls
    // into this batch or the next, not into both and not into neither.
    taken.swap(sent_);
    return taken;
  }
  // The one message sent since the last take; its name tells how many there were otherwise.
  Sent single() {
    // Empties the store even when the count is wrong, so one failure does not spill into the next
    // check. Two messages give a Sent named "<2 messages>" with empty data, and the failed name
    // comparison then prints the count.
    std::vector<Sent> taken = take();
    if (taken.size() == 1) return taken.front();
    Sent none;
    none.name = "<" + std::to_string(taken.size()) + " messages>";
    return none;
  }

  // Filled directly by the tests; an entry left from one case would change the buttons of the
  // next.
  std::map<std::string, std::string> urls;

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A parse failure is reported with the offending text but does not end the test, since a function
// that returns a value cannot use the ASSERT macros.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(safejson::Parse(text, &root, true)) << text;
  return root;
}

// "name(a|b|...)" for each recorded call.
std::vector<std::string> Describe(const std::vector<seams::RecordedCall>& calls) {
  std::vector<std::string> texts;
  for (const auto& call : calls) {
    std::string text = call.name + "(";
    // The bar goes before each argument but the first, so empty arguments remain visible:
    // "sendEvent(|Workflow|render|feedback||)" has six, of which the first and the last two are
    // empty.
    for (size_t i = 0; i < call.args.size(); ++i) text += (i ? "|" : "") + call.args[i];
    texts.push_back(text + ")");
  }
  return texts;
}

// Expected objects are written as JSON text; compared whole, whatever the member order.
std::string Normal(const std::string& json) { return platform::CompactJson(Parse(json)); }

// There is no "secondaryButtonStr" here, although the secondary action is present. Whole objects
// are compared, so a sender that added the member, even empty, would fail.
const char kKind0[] =
    R"({"primaryButtonActionStr":"onQuit","primaryButtonStr":"quitInstallation",)"
    R"("secondaryButtonActionStr":"onQuit","showQuitConfirm":"false"})";
const char kKind1[] =
    R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"retry",)"
    R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
    R"("showQuitConfirm":"true"})";

class SendersTest : public velmora_test::RecordingContextTest {
 protected:
  // Needs MakeContext() first, as it writes into the context's features. The codes are separated
  // by bars: with "100|715" the dialogs below offer HRV for error 100 or 715 but not for 999.
  void EnableHrv(const std::string& codes, bool prechecked) {
    FeaturesData& features = *context_->featuresData;
    features.hrvEnabled = true;
    features.hrvManifestUrl = "https://hrv.example/manifest";
    features.hrvErrorCodeList = codes;
    features.hrvPrecheckConsent = prechecked;
  }
  std::vector<std::string> IngestEvents() const {
    // A wrapper that does not exist yet counts as no calls, so a test may ask before anything has
    // been reported.
    return factory_->ingestWrapper ? Describe(factory_->ingestWrapper->recorder.calls())
                                   : std::vector<std::string>{};
  }
  std::vector<std::string> QtrEvents() const {
    return factory_->qtrWrapper ? Describe(factory_->qtrWrapper->recorder.calls())
                                : std::vector<std::string>{};
  }

  // Built with the fixture, before a test body calls MakeContext(), which is why the override
  // looks the context up anew for each message.
  ListeningMediator view_;
};

TEST_F(SendersTest, ButtonsOfEachKind) {
  MakeContext();
  struct Case {
    int32_t kind;
    std::string catalogueUrl;  // the product catalogue's system-requirements address
    bool translated;           // the mediator translates addresses
    std::string expected;
  };
  // Kept without the closing brace, and in the rows without the opening one, so that a row can add
  // "confirmActionUrl" or leave it out.
  const std::string kind3 =
      R"("confirmActionAnalyticsDesc":"systemRequirements","primaryButtonActionStr":"onConfirm",)"
      R"("primaryButtonStr":"systemReq","secondaryButtonActionStr":"onQuit",)"
      R"("secondaryButtonStr":"quitInstallation","showQuitConfirm":"false")";
  const std::string kind5 =
      R"("confirmActionAnalyticsDesc":"download-installer","primaryButtonActionStr":"onConfirm",)"
      R"("primaryButtonStr":"download","secondaryButtonActionStr":"onQuit",)"
      R"("secondaryButtonStr":"quitInstallation","showQuitConfirm":"false")";
  // The three rows of kind 3 fix an order: the catalogue's address wins, then the translated one,
  // and with neither the member is left out rather than sent empty. Kind 5 ignores the catalogue:
  // with both addresses on offer it still takes the translated download one. Kinds 8, 9 and -1 get
  // the same buttons as kind 0.
  const std::vector<Case> cases = {
      {0, "", true, kKind0},
      {1, "", true, kKind1},
      {2, "", true,
       R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue",)"
       R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
       R"("showQuitConfirm":"true"})"},
      {3, "https://catalogue.example/req", true,
       "{" + kind3 + R"(,"confirmActionUrl":"https://catalogue.example/req"})"},
      {3, "", true, "{" + kind3 + R"(,"confirmActionUrl":"https://local.example/req"})"},
      {3, "", false, "{" + kind3 + "}"},
      {4, "", true,
       R"({"confirmActionAnalyticsDesc":"installVelmora","primaryButtonActionStr":"onQuit",)"
       R"("primaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onConfirm",)"
       R"("secondaryButtonStr":"installVelmora","showQuitConfirm":"false"})"},
      {5, "https://catalogue.example/req", true,
       "{" + kind5 + R"(,"confirmActionUrl":"https://local.example/dl"})"},
      {5, "", false, "{" + kind5 + "}"},
      {6, "", true,
       R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue",)"
       R"("secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})"},
      {7, "", true,
       R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continueInstall",)"
       R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quit",)"
       R"("showQuitConfirm":"false"})"},
      {8, "", true, kKind0},
      {9, "", true, kKind0},
      {-1, "", true, kKind0},
  };
  for (const auto& c : cases) {
    // Set in each round, also to the empty string, because the products data is shared by all rows
    // and an address from an earlier row would otherwise win in a later one.
    factory_->productsData->systemRequirementURL = c.catalogueUrl;
    view_.urls.clear();
    if (c.translated)
      view_.urls = {{"systemRequirements", "https://local.example/req"},
                    {"download.installer", "https://local.example/dl"}};
    // The buttons are returned and not sent, so nothing has to be taken from the view here.
    EXPECT_EQ(Normal(c.expected), platform::CompactJson(view_.buildAlertButtons(c.kind)))
        << "kind " << c.kind << " catalogue '" << c.catalogueUrl << "'";
  }
}

TEST_F(SendersTest, QuitFeedbackChoicesFollowTheScreen) {
  MakeContext();
  // This list is the longer one below without "InstallDifferentApp"; the comparison also covers
  // the order of the choices.
  const std::vector<std::string> stuck = {"InstallerStuck", "TakingTooLong", "ChangedMind",
                                          "SomethingElse"};
  const std::vector<std::string> early = {"InstallerStuck", "TakingTooLong",
                                          "InstallDifferentApp", "ChangedMind", "SomethingElse"};
  // Number 2 is absent from this table; the welcome screen, whose choices depend on two flags, has
  // a table of its own further down.
  const std::map<int32_t, std::vector<std::string>> byScreen = {
      {0, early},
      {1, early},
      {3, early},
      {4, {"NoZorvoID", "CantRememberZorvoID", "InstallDifferentApp", "ChangedMind",
           "SomethingElse"}},
      {5, early},
      {6, stuck},
      {7, stuck},
      {8, early},
      {9, stuck},
      {10, {"NoDataCollected", "ChangedMind", "SomethingElse"}},
      {11, stuck},
      {12, stuck},
      {13, stuck},
  };
  // Goes through the real message rather than a helper, and takes it out of the view, so each call
  // expects exactly one new message.
  auto options = [&] {
    view_.showQuitConfirmationFeedback();
    const Json::Value data = Parse(view_.single().data);
    std::vector<std::string> texts;
    for (const auto& option : data["feedbackOptions"]) texts.push_back(option.asString());
    return texts;
  };
  // Elsewhere than on the welcome screen the welcome flags change nothing.
  for (const auto& entry : byScreen) {
    // Bit 0 stands for web sign-on and bit 1 for the elevation notice: 2 means no web sign-on with
    // the notice shown. The 13 screens with 4 combinations each make 52 checks.
    for (int flags = 0; flags < 4; ++flags) {
      view_.webSSOMode = (flags & 1) != 0;
      view_.showElevationInfo = (flags & 2) != 0;
      workflow_->setCurrentScreen(entry.first);
      EXPECT_EQ(entry.second, options()) << "screen " << entry.first << " flags " << flags;
    }
  }

  struct Welcome {
    bool elevation;
    bool webSSO;
    std::vector<std::string> expected;
  };
  // With both flags set the choices are not simply joined, which would give seven: "NoPermissions"
  // and "ChangedMind" are dropped and five remain, as many as with either flag alone.
  const std::vector<Welcome> welcome = {
      {false, false, {"InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {true, false,
       {"DontKnowAdmin", "NoPermissions", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {false, true,
       {"NoZorvoID", "CantRememberZorvoID", "InstallDifferentApp", "ChangedMind",
        "SomethingElse"}},
      {true, true,
       {"NoZorvoID", "CantRememberZorvoID", "DontKnowAdmin", "InstallDifferentApp",
        "SomethingElse"}},
  };
  for (const auto& w : welcome) {
    // The welcome screen itself records the screen and the flags the choices depend on.
    workflow_->setCurrentScreen(WorkflowScreen::NO_SCREEN);
    view_.showWelcomeScreen(w.elevation, w.webSSO);
    // Removes the welcome message; otherwise options() would find two messages and try to parse
    // the empty data of the placeholder.
    view_.take();
    EXPECT_EQ(w.expected, options()) << "elevation " << w.elevation << " webSSO " << w.webSSO;
  }
}

TEST_F(SendersTest, QuitConfirmationObject) {
  MakeContext();
  // This sender is given no error code, so the list of codes does not narrow the result:
  // "enableHrv" is true as soon as the feature is on.
  EnableHrv("201|715", false);
  workflow_->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  view_.showQuitConfirmationFeedback();
  const Sent sent = view_.single();
  EXPECT_EQ("showQuitConfirmation", sent.name);
  // Written compactly, members by name, with a final line feed.
  EXPECT_EQ(
      R"({"feedbackOptions":["InstallerStuck","TakingTooLong","ChangedMind","SomethingElse"],)"
      R"("hrvData":{"enableHrv":true,"hrvConsentPrechecked":false},"isMessageFromNative":"true",)"
      R"("showQuitConfirmationFeedback":true})"
      "\n",
      sent.data);
  // The recorder notes the lookup of the workflow name as well as the event, so the expected list
  // holds both, in the order they were called.
  EXPECT_EQ((std::vector<std::string>{"getWorkflowName()",
                                      "sendEvent(|Workflow|render|feedback||)"}),
            IngestEvents());
}

TEST_F(SendersTest, MembersOfEachDialog) {
  MakeContext();
  // Consent is prechecked here so that the rows can show where that setting is passed on and where
  // it is not.
  EnableHrv("100|715", true);
  struct Case {
    const char* what;
    std::function<void(ViewMediatorBase&)> show;
    std::string expected;
  };
  // All these dialogs travel as "showErrorAlert" and differ only in their members. "enableHrv" is
  // true for the codes 100 and 715, which are on the list, and false for 999, an empty code, or a
  // dialog without one. The consent setting is passed on regardless of the code, except by the
  // information dialog, which reports false. Empty fixes and an empty additional description are
  // left out, while an empty code, parameter, title or link is still sent as "".
  const std::vector<Case> cases = {
      {"error alert with fixes and description",
       [](ViewMediatorBase& v) {
         // The boolean argument arrives as the text "true" in "appendParamsAtEnd", whereas the
         // members of "hrvData" are real JSON booleans; a page that reads them depends on the
         // difference.
         v.showErrorAlert("vli.err", 1, "100", "param", "vli.err.title", "https://more.example",
                          true, {"fix.one", "fix.two"}, "extra");
       },
       R"({"additionalErrorDescription":"extra","appendChatClientLink":"true",)"
       R"("appendParamsAtEnd":"true","buttonsData":)" + std::string(kKind1) +
           R"(,"errorCode":"100","errorFixes":["fix.one","fix.two"],"errorParam":"param",)"
           R"("errorTitle":"vli.err.title","errorType":"vli.err",)"
           R"("hrvData":{"enableHrv":true,"hrvConsentPrechecked":true},)"
           R"("moreInfoLink":"https://more.example"})"},
      {"bare error alert",
       [](ViewMediatorBase& v) { v.showErrorAlert("vli.err", 0, "", "", "", "", false, {}, ""); },
       R"({"appendChatClientLink":"true","appendParamsAtEnd":"false","buttonsData":)" +
           std::string(kKind0) +
           R"(,"errorCode":"","errorParam":"","errorTitle":"","errorType":"vli.err",)"
           R"("hrvData":{"enableHrv":false,"hrvConsentPrechecked":true},"moreInfoLink":""})"},
      {"confirmation",
       [](ViewMediatorBase& v) { v.showConfirmationDialog("vli.conf", "vli.conf.title", "p", 1); },
       R"({"buttonsData":)" + std::string(kKind1) +
           R"(,"dialogType":"confirmation","errorParam":"p","errorTitle":"vli.conf.title",)"
           R"("errorType":"vli.conf","hrvData":{"enableHrv":false,"hrvConsentPrechecked":true}})"},
      {"information",
       [](ViewMediatorBase& v) { v.showInformationDialog("vli.info", "vli.info.title", 0); },
       R"({"buttonsData":)" + std::string(kKind0) +
           R"(,"dialogType":"information","errorTitle":"vli.info.title","errorType":"vli.info",)"
           R"("hrvData":{"enableHrv":false,"hrvConsentPrechecked":false}})"},
      {"incompatibility with fixes",
       [](ViewMediatorBase& v) {
         v.showIncompatibilityDialog("vli.inc", "vli.inc.title", "715", 0, {"fix.os"});
       },
       R"({"buttonsData":)" + std::string(kKind0) +
           R"(,"errorCode":"715","errorFixes":["fix.os"],"errorTitle":"vli.inc.title",)"
           R"("errorType":"vli.inc","hrvData":{"enableHrv":true,"hrvConsentPrechecked":true},)"
           R"("showIncompatibilityDetails":"true"})"},
      {"incompatibility without fixes",
       [](ViewMediatorBase& v) {
         v.showIncompatibilityDialog("vli.inc", "vli.inc.title", "999", 1, {});
       },
       R"({"buttonsData":)" + std::string(kKind1) +
           R"(,"errorCode":"999","errorTitle":"vli.inc.title","errorType":"vli.inc",)"
           R"("hrvData":{"enableHrv":false,"hrvConsentPrechecked":true},)"
           R"("showIncompatibilityDetails":"true"})"},
  };
  for (const auto& c : cases) {
    c.show(view_);
    // Taken before the next dialog is shown, so each row proves that its sender sends one message
    // and no more.
    const Sent sent = view_.single();
    EXPECT_EQ("showErrorAlert", sent.name) << c.what;
    EXPECT_EQ(Normal(c.expected), platform::CompactJson(Parse(sent.data))) << c.what;
  }
}

// Each sender's message, the data as sent, and the screen recorded before it went.
TEST_F(SendersTest, EachSenderSendsItsMessage) {
  MakeContext();
  // Set before the table runs, because updateUserProfile() reads the address from the profile when
  // it sends.
  factory_->userProfile->email = "user@example.com";
  // A marker put back before each row. A row that expects it proves that the sender left the
  // screen alone; a row with a named screen proves that the screen was set before the message
  // left.
  constexpr int32_t kBefore = 99;
  struct Case {
    std::function<void(ViewMediatorBase&)> send;
    std::string name;
    std::string data;
    int32_t screen;
  };
  // Status numbers 0 to 3 select four messages, and 7 and -1, outside that range, fall back to the
  // spinner. Objects built by the mediator end with a line feed, while text handed in by the
  // caller, such as the survey, goes out unchanged. Numbers are sent as plain decimal text.
  const std::vector<Case> cases = {
      {[](ViewMediatorBase& v) { v.showStatusScreen(0); }, "showSpinnerScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showStatusScreen(1); }, "showReconnectScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showStatusScreen(2); }, "showResumeScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showStatusScreen(3); }, "showQuittingScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showStatusScreen(7); }, "showSpinnerScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showStatusScreen(-1); }, "showSpinnerScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showWelcomeScreen(true, false); }, "showWelcomeScreen",
       "{\"showElevationInfo\":true,\"showSSOInfo\":false}\n", WorkflowScreen::WELCOME_SCREEN},
      {[](ViewMediatorBase& v) { v.showWebSSOPollingScreen(); }, "showWebSSOPollingScreen", "",
       kBefore},
      {[](ViewMediatorBase& v) { v.showTAVIScreen(); }, "showTAVIScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showMainScreen(); }, "showMainScreen", "",
       WorkflowScreen::MAIN_SCREEN},
      {[](ViewMediatorBase& v) { v.showProgressScreen(); }, "showProgressScreen", "", kBefore},
      {[](ViewMediatorBase& v) { v.showLaunchingScreen(); }, "showLaunchingScreen", "",
       WorkflowScreen::LAUNCH_SCREEN},
      {[](ViewMediatorBase& v) { v.showPIINotice(true); }, "showGDPRScreen",
       "{\"showPIINotice\":true}\n", kBefore},
      {[](ViewMediatorBase& v) { v.updateUserProfile(); }, "updateUserProfile",
       "{\"email\":\"user@example.com\"}\n", kBefore},
      {[](ViewMediatorBase& v) { v.loadSurvey("{\"survey\":1}"); }, "loadSurvey",
       "{\"survey\":1}", kBefore},
      {[](ViewMediatorBase& v) { v.loadOnboarding("{\"cards\":[]}"); }, "loadOnboarding",
       "{\"cards\":[]}", kBefore},
      {[](ViewMediatorBase& v) { v.showOnboardingSpinner(); }, "showOnboardingSpinner", "",
       kBefore},
      {[](ViewMediatorBase& v) { v.showHRVProgress(); }, "showHRVProgress", "", kBefore},
      {[](ViewMediatorBase& v) { v.showHRVComplete(); }, "showHRVComplete", "", kBefore},
      {[](ViewMediatorBase& v) { v.showHRVQuitConfirm(); }, "showHRVQuitConfirm", "", kBefore},
      {[](ViewMediatorBase& v) { v.updateZVLInstallWeightage(35); }, "updateZVLInstallWeightage",
       "35", kBefore},
      {[](ViewMediatorBase& v) { v.updateInstallWeightage("{\"zvlWeightage\":\"35\"}"); },
       "updateInstallWeightage", "{\"zvlWeightage\":\"35\"}", kBefore},
      {[](ViewMediatorBase& v) { v.updateZVLProgress(100); }, "updateZVLProgress", "100",
       kBefore},
      {[](ViewMediatorBase& v) { v.updateVCRedistInitProgress(); }, "updateVCRedistInitProgress",
       "", kBefore},
      {[](ViewMediatorBase& v) { v.updateProductProgress(7); }, "updateProductProgress", "7",
       kBefore},
      {[](ViewMediatorBase& v) { v.updateAsyncProgress(0); }, "updateAsyncProgress", "0",
       kBefore},
      {[](ViewMediatorBase& v) { v.updateZdsInitProgress(); }, "updateZdsInitProgress", "",
       kBefore},
      {[](ViewMediatorBase& v) { v.updateProductExtractProgress(); },
       "updateProductExtractProgress", "", kBefore},
  };
  // One message each: the progress parts go under their own names, never as the main window's
  // "updateProgress".
  for (const auto& c : cases) {
    workflow_->setCurrentScreen(kBefore);
    c.send(view_);
    const Sent sent = view_.single();
    EXPECT_EQ(c.name, sent.name);
    EXPECT_EQ(c.data, sent.data) << c.name;
    EXPECT_EQ(c.screen, sent.screen) << c.name;
  }
  // Both flags come from the showWelcomeScreen(true, false) row; none of the senders after it in
  // the table may change them.
  EXPECT_TRUE(view_.showElevationInfo);
  EXPECT_FALSE(view_.webSSOMode);

  // The messaging client's object is the context's own, as it writes it.
  view_.initMessagingClient();
  const Sent client = view_.single();
  EXPECT_EQ("initMessagingClient", client.name);
  // Compared with what the context's object writes now, so this test does not need to change when
  // the object gains a member.
  EXPECT_EQ(context_->getMessagingClientConfig()->toJsonString(), client.data);
}

TEST_F(SendersTest, MainScreenAndProxyAlertReportThemselves) {
  MakeContext();
  view_.showMainScreen();
  // Clears the main screen's message, so that the single() after the alert counts only the alert.
  view_.take();
  EXPECT_EQ(std::vector<std::string>{"sendEvent(btx-window-load|VLI Install|render|screen||)"},
            IngestEvents());

  // The answer is true here with a context and, in the last test, without one.
  EXPECT_TRUE(view_.showProxyAlert());
  const Sent sent = view_.single();
  EXPECT_EQ("showProxyAlert", sent.name);
  EXPECT_EQ("", sent.data);
  // The alert waits for the user before the page can answer it.
  EXPECT_EQ(UIAction::kWaitingForUser, sent.uiAction);
  // The recorder is not cleared between the two calls, so this list spans the main screen and the
  // alert in the order they reported.
  EXPECT_EQ((std::vector<std::string>{"sendServiceEvent(btx-window-load)",
                                      "sendProxyModeEvent()"}),
            QtrEvents());
  EXPECT_TRUE(capture_.Logged(30, "Inside showProxyAlert"));
}

TEST_F(SendersTest, InstallCompleteWidgetIsHiddenForRestrictedLocales) {
  MakeContext();
  struct Case {
    std::string locale;
    bool shown;
  };
  // The locale must match in full: "zh_CN" and "zh_TW" are restricted, but "zh_HK" and the bare
  // "zh" still get the widget.
  const std::vector<Case> cases = {
      {"zh_CN", false}, {"zh_TW", false}, {"zh_HK", true}, {"en_US", true}, {"zh", true}};
  const std::string skipped =
      "Inside showInstallCompleteWidget. Skip showing installCompleteWidget for "
      "restrictedLocales: ";
  for (const auto& c : cases) {
    context_->locale = c.locale;
    // Leaves only this round's event for the comparison below. In the first round the wrapper may
    // not exist yet.
    if (factory_->ingestWrapper) factory_->ingestWrapper->recorder.clear();
    view_.showInstallCompleteWidget("{\"app\":\"X\"}");
    // Uses take() and not single(), because no message at all is the right result for a restricted
    // locale.
    const std::vector<Sent> sent = view_.take();
    if (c.shown) {
      // Must stop the test on failure, since the next two lines read the first element.
      ASSERT_EQ(1u, sent.size()) << c.locale;
      EXPECT_EQ("showInstallComplete", sent[0].name);
      EXPECT_EQ("{\"app\":\"X\"}", sent[0].data);
    } else {
      EXPECT_TRUE(sent.empty()) << c.locale;
    }
    // The log line ends with the locale, which tells this round's line from those of earlier
    // rounds.
    EXPECT_EQ(!c.shown, capture_.Logged(30, skipped + c.locale)) << c.locale;
    // The analytics event follows in every case.
    EXPECT_EQ(std::vector<std::string>{"sendEvent(|UserSignals:VLD-Installed|render|modal||)"},
              IngestEvents())
        << c.locale;
  }
}

// A mediator used where no context exists (early start-up, the tool): neutral values, no
// analytics, nothing recorded.
TEST(SendersWithoutContextTest, NeutralValues) {
  // A context left over by another test would make the checks below meaningless, so the test ends
  // here if there is one.
  ASSERT_EQ(nullptr, ApplicationContext::instanceIfAny());
  ListeningMediator view;
  // Kind 3 has neither a catalogue nor a translated address here, so its buttons carry no
  // "confirmActionUrl". Code 715 does not turn HRV on, as there are no features to list it.
  view.showErrorAlert("vli.err", 3, "715", "", "", "", false, {}, "");
  EXPECT_EQ(Normal(R"({"appendChatClientLink":"true","appendParamsAtEnd":"false",)"
                   R"("buttonsData":{"confirmActionAnalyticsDesc":"systemRequirements",)"
                   R"("primaryButtonActionStr":"onConfirm","primaryButtonStr":"systemReq",)"
                   R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
                   R"("showQuitConfirm":"false"},"errorCode":"715","errorParam":"",)"
                   R"("errorTitle":"","errorType":"vli.err",)"
                   R"("hrvData":{"enableHrv":false,"hrvConsentPrechecked":false},)"
                   R"("moreInfoLink":""})"),
            platform::CompactJson(Parse(view.single().data)));
  view.updateUserProfile();
  // The member is still sent, with an empty value, and the client configuration below becomes an
  // empty object; the page gets valid JSON in both cases.
  EXPECT_EQ("{\"email\":\"\"}\n", view.single().data);
  view.initMessagingClient();
  EXPECT_EQ("{}\n", view.single().data);
  view.showQuitConfirmationFeedback();
  // Without a workflow to ask for the screen, the choices are the five that screen 0 gets.
  EXPECT_EQ(Normal(R"({"feedbackOptions":["InstallerStuck","TakingTooLong","InstallDifferentApp",)"
                   R"("ChangedMind","SomethingElse"],)"
                   R"("hrvData":{"enableHrv":false,"hrvConsentPrechecked":false},)"
                   R"("isMessageFromNative":"true","showQuitConfirmationFeedback":true})"),
            platform::CompactJson(Parse(view.single().data)));
  EXPECT_TRUE(view.showProxyAlert());
  EXPECT_EQ("showProxyAlert", view.single().name);
  view.showMainScreen();
  EXPECT_EQ("showMainScreen", view.single().name);
  // With no locale to compare, the widget is shown.
  view.showInstallCompleteWidget("");
  EXPECT_EQ("showInstallComplete", view.single().name);
  // Makes sure that none of the calls above created a context as a side effect.
  EXPECT_EQ(nullptr, ApplicationContext::instanceIfAny());
}

}  // namespace
