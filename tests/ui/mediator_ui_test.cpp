// The main window's mediator without a toolkit: translations, the page's start-up data, where
// page actions go, pause accounting, the page's state after a reload and a page that never
// comes up.

#include <gtest/gtest.h>
#include <json/value.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "MainThread.h"
#include "SafeJson.h"
#include "WindowTestFixture.h"
#include "platform/Display.h"

namespace {

namespace WS = WorkflowState;
using velmora_test::WindowTest;

class MediatorUITest : public WindowTest {
 protected:
  // A bundle whose translations folder holds these files (name -> text).
  std::string MakeBundle(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string resources = bundle_.path() + "/Install.app/Contents/Resources";
    velmora_test::MakeFolders(resources + "/translations");
    for (const auto& file : files) {
      // Names are relative to Resources, not to the translations folder, so "x.json" lands beside
      // that folder, where a "../x" locale would look.
      const std::string path = resources + "/" + file.first;
      // Creates the parent of nested names too, such as "translations/translations/fr_FR.json".
      velmora_test::MakeFolders(path.substr(0, path.rfind('/')));
      // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
      EXPECT_TRUE(velmora_test::WriteFile(path, file.second));
    }
    return bundle_.path() + "/Install.app";
  }
  Json::Value Payload(std::string& title) { return mediator_->buildInitializePayload(title); }

  velmora_test::TempDir bundle_{"mediator-ui-bundle"};
  velmora_test::ScopedSettings settings_{[](platform::Settings& s) {
    // URLs are handed to a program that does nothing and succeeds, so a test with an "openurl"
    // action starts no browser.
    s.tools["opener"] = "/bin/true";
  }};
};

TEST_F(MediatorUITest, OnlyLocaleNamesPickATableElseEnglish) {
  const std::string english = R"({"vli.window.title": "English", "vli.only": "en"})";
  const std::string french = R"({"vli.window.title": "Francais"})";
  struct Case {
    const char* locale;
    bool withEnglish;
    const char* locale_after;
    const char* title;
  };
  // A locale is used only if it has the form of a locale name and its table exists. In any other
  // case the context's locale itself is changed to "en_US", even when no English table is there;
  // the title then comes from a built-in default.
  const Case cases[] = {
      {"fr_FR", true, "fr_FR", "Francais"},
      {"xx_YY", true, "en_US", "English"},
      {"../x", true, "en_US", "English"},          // a file outside the folder
      {"translations/fr_FR", true, "en_US", "English"},
      {"fr_fr", true, "en_US", "English"},
      {"fr_FR.json#", true, "en_US", "English"},
      {"xx_YY", false, "en_US", "Zorvo Velmora"},  // no table at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // The files that the bad locale names would reach do exist. Refusing "../x" or
    // "translations/fr_FR" thus proves a check of the name and not just a failed open.
    std::vector<std::pair<std::string, std::string>> files = {
        {"translations/fr_FR.json", french}, {"x.json", R"({"vli.window.title": "Outside"})"},
        {"translations/translations/fr_FR.json", french}};
    if (c.withEnglish) files.push_back({"translations/en_US.json", english});
    const std::string bundle = MakeBundle(files);
    MakeWindowContext(bundle);
    context_->locale = c.locale;
    // As the context does it: through the base class, with its own locale.
    context_->viewMediator->loadTranslations(context_->locale);
    EXPECT_EQ(context_->locale, c.locale_after);

    std::string title;
    const Json::Value payload = Payload(title);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(payload["locale"].asString(), c.locale_after);
    // Only the last row makes the right side true: no English table and the default title, which
    // starts with 'Z'. There the map must be null, and in the other rows it must not be.
    EXPECT_EQ(payload["localizationStringMap"].isNull(), !c.withEnglish && c.title[0] == 'Z');
    ApplicationContext::destroyInstance();
    // The next round builds the bundle at the same path; a leftover en_US.json would spoil the row
    // that expects no table.
    velmora_test::RemoveTree(bundle_.path() + "/Install.app");
  }
}

// A link or a FIFO planted in place of a table is no table: it is refused without blocking and
// English is used.
TEST_F(MediatorUITest, LinkOrFifoInPlaceOfATableIsRefusedWithoutBlocking) {
  const std::string english = R"({"vli.window.title": "English"})";
  const std::string outside = bundle_.path() + "/outside.json";
  ASSERT_TRUE(velmora_test::WriteFile(outside, R"({"vli.window.title": "Outside"})"));
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    // Only the English table is a regular file. The French name is then taken by the link or the
    // FIFO, so falling back shows that the planted entry was not read.
    const std::string bundle = MakeBundle({{"translations/en_US.json", english}});
    const std::string table = bundle + "/Contents/Resources/translations/fr_FR.json";
    std::unique_ptr<velmora_test::FifoTrap> trap;
    ASSERT_TRUE(velmora_test::PlantFifoOrLink(fifo, table, outside, &trap));
    MakeWindowContext(bundle);
    context_->locale = "fr_FR";
    context_->viewMediator->loadTranslations(context_->locale);
    // The trap is set only for the FIFO. A reader opening a FIFO without a writer would otherwise
    // wait forever, and Stop tells whether that happened.
    if (trap) {
      EXPECT_EQ(trap->Stop(), 0) << "the mediator blocked on the FIFO";
    }
    EXPECT_EQ(context_->locale, "en_US");
    std::string title;
    Payload(title);
    // "Outside" as the title would mean that the link had been followed.
    EXPECT_EQ(title, "English");
    ApplicationContext::destroyInstance();
    trap.reset();
    velmora_test::RemoveTree(bundle_.path() + "/Install.app");
  }
}

TEST_F(MediatorUITest, InitializeCarriesTextsAndBooleansAsThePageExpects) {
  // The placeholder appears twice, to check that the product name replaces both and not just the
  // first.
  const std::string bundle =
      MakeBundle({{"translations/en_US.json", R"({"vli.window.title": "Install {appName} now {appName}"})"}});
  MakeWindowContext(bundle);
  context_->configXml.setValue("productName", "Suite");
  // Given in lower case here and expected as "KVLC" below; the environment is raised to upper case
  // in the same way.
  context_->configXml.setValue("sapCode", "kvlc");
  context_->configXml.setValue("environment", "prod");
  context_->isTestWorkflow = true;
  context_->installMode = 1;
  context_->locale = "en_US";
  mediator_->loadTranslations(context_->locale);

  for (double scale : {1.0, 2.0}) {
    platform::SetScreenScaleFactor(scale);
    std::string title;
    const Json::Value p = Payload(title);
    EXPECT_EQ(title, "Install Suite now Suite");
    // Some flags reach the page as the texts "true" and "false", others as real booleans.
    // Comparing with a Json::Value checks the type as well, so turning one form into the other
    // fails here even if it reads the same.
    EXPECT_EQ(p["isHighDpi"], Json::Value(scale > 1.0 ? "true" : "false"));
    EXPECT_EQ(p["platform"], Json::Value("mac"));
    EXPECT_EQ(p["applicationName"], Json::Value("Suite"));
    EXPECT_EQ(p["sapCode"], Json::Value("KVLC"));
    EXPECT_EQ(p["environment"], Json::Value("PROD"));
    EXPECT_EQ(p["isTestWorkflow"], Json::Value("true"));
    EXPECT_EQ(p["autoDeleteAfterInstall"], Json::Value("false"));
    EXPECT_EQ(p["isVLDOnly"], Json::Value(true));
    EXPECT_EQ(p["inAppInstaller"], Json::Value(false));
    EXPECT_EQ(p["surveyTestFlag"], Json::Value(false));
    EXPECT_TRUE(p["localizationStringMap"].isObject());
  }
  // The scale factor is global to the process and would otherwise stay at 2.0 for later tests.
  platform::SetScreenScaleFactor(1.0);
}

TEST_F(MediatorUITest, LocalizedUrlsTakeTheStageKeyAndTheProductCode) {
  const std::string bundle = MakeBundle(
      {{"translations/en_US.json",
        R"({"vli.url.help": "https://p/{productName}/h?{productName}", "vli.url.help.stage": "https://s/{productName}"})"}});
  struct Case {
    const char* environment;
    const char* expected;
  };
  // Both "stg" and "stage" select the key with the ".stage" ending; "prod" uses the plain one.
  const Case cases[] = {{"prod", "https://p/PHSP/h?PHSP"}, {"stg", "https://s/PHSP"}, {"stage", "https://s/PHSP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    MakeWindowContext(bundle);
    context_->configXml.setValue("sapCode", "phsp");
    // A decoy: the {productName} placeholder in URLs takes the upper-cased sapCode, so this text
    // must not appear in the address.
    context_->configXml.setValue("productName", "Not This");
    context_->configXml.setValue("environment", c.environment);
    context_->locale = "en_US";
    mediator_->loadTranslations(context_->locale);
    std::string title;
    Payload(title);
    // The short name is completed to the table key, here "vli.url.help" or "vli.url.help.stage".
    EXPECT_EQ(mediator_->getLocalizedURL("help"), c.expected);
    // An unknown name gives an empty address, not the bare key.
    EXPECT_EQ(mediator_->getLocalizedURL("missing"), "");
    ApplicationContext::destroyInstance();
  }
}

TEST_F(MediatorUITest, ChildActionsOfAnAdministratorStateGoToTheElevatedProcess) {
  MakeWindowContext();
  // Together with the workflow state set next, this puts the process in the role that has to pass
  // actions on. Only the workflow's own actions are forwarded; opening a URL stays local.
  context_->isAdmin = false;
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  struct Case {
    const char* name;
    bool forwarded;
  };
  const Case cases[] = {{"cancelButtonClicked", true}, {"retryClicked", true}, {"openurl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the count below is that of one message.
    factory_->messageGateway->recorder.clear();
    mediator_->handleMessageFromView(c.name, c.name == std::string("openurl") ? "https://www.zorvo.com" : "");
    EXPECT_EQ(factory_->messageGateway->recorder.count("sendMessageToOtherViewMediator"),
              c.forwarded ? 1u : 0u);
    // The trace line is written only where the message is handled, so a forwarded action must not
    // leave one here. Its absence shows that the action was not processed in both places.
    EXPECT_EQ(capture_.Logged(10, std::string("Processing message from view: ") + c.name +
                                      (c.forwarded ? " data:" : " data:https://www.zorvo.com")),
              !c.forwarded);
  }
}

// Text from the page goes into the log as literal text, bounded, within its own line: a line
// feed or an escape sequence in it cannot start a line or touch a terminal. "logMessage" is the
// page's own line at level 10, tag "MainJs".
TEST_F(MediatorUITest, PageTextStaysWithinOneBoundedLiteralLine) {
  MakeWindowContext();
  struct Case {
    std::string name;
    std::string data;
    const char* tag;
    uint64_t level;
    std::string logged;
  };
  // Control characters become a backslash, "x" and two hex digits, so a line feed is logged as
  // "\x0a". Text with "%n" must come out unchanged, which fails if it is ever used as a format
  // string. Of 10000 characters the first 4000 are kept, followed by three dots. The message name
  // needs the same treatment as the data, as the "no-such" row shows.
  const Case cases[] = {
      {"logMessage", "page error: TypeError: x is null at main.js:12", "MainJs", 10,
       "page error: TypeError: x is null at main.js:12"},
      {"logMessage", "%s%n%x", "MainJs", 10, "%s%n%x"},
      {"logMessage", "first\n2024-01-01 [ERROR] forged\r\x1b[2K", "MainJs", 10,
       "first\\x0a2024-01-01 [ERROR] forged\\x0d\\x1b[2K"},
      {"logMessage", std::string(10000, 'x'), "MainJs", 10, std::string(4000, 'x') + "..."},
      // The dispatcher's trace line of a message it does not know, and of plain data.
      {"no-such\nmessage", "a\nb\x1b", "ViewMediatorBase", 10,
       "Processing message from view: no-such\\x0amessage data:a\\x0ab\\x1b"},
      {"sendToastAnalytics", R"({"event":{"value":"v\nforged","type":"click","subType":"toast"}})",
       "ViewMediatorUI", 30,
       "Inside sendToastAnalytics, json data parsing SUCCESS | eventValue: v\\x0aforged | eventType: "
       "click | eventSubType: toast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data.substr(0, 30));
    // The log keeps growing over the cases, so each one looks only at lines from here on.
    const size_t mark = capture_.Lines().size();
    mediator_->handleMessageFromView(c.name, c.data);
    const std::vector<velmora_test::LogLine> all = capture_.Lines();
    std::vector<std::string> tagged;
    for (size_t i = mark; i < all.size(); ++i) {
      // Checked for each new line whatever its tag, so another component logging the same text raw
      // is caught too.
      EXPECT_EQ(all[i].message.find_first_of("\n\r\x1b"), std::string::npos) << all[i].message;
      if (all[i].tag == c.tag && all[i].level == c.level) tagged.push_back(all[i].message);
    }
    // Exactly one match: a missing line and a repeated one both fail, while other lines with the
    // same tag and level are allowed.
    EXPECT_EQ(std::count(tagged.begin(), tagged.end(), c.logged), 1) << ::testing::PrintToString(tagged);
  }
}

TEST_F(MediatorUITest, AnAlertsTimeOnScreenIsCountedOnce) {
  MakeWindowContext();
  CreateViews();
  struct Step {
    int64_t at;
    bool isAlert;  // else the page's answer
    const char* name;
    int32_t paused;
  };
  // The first alert is open from 1000 to 1012, which adds 12. The answer at 1020 finds no open
  // alert and adds nothing. The second alert opens at 1030; another one at 1031 neither restarts
  // nor doubles the count, so the answer at 1035 adds 5 and makes 17. Time is added when the
  // answer comes, so an open alert still shows the old sum.
  const Step steps[] = {
      {1000, true, "showErrorAlert", 0},   {1012, false, "retryClicked", 12},
      {1020, false, "retryClicked", 12},   {1030, true, "showProxyAlert", 12},
      {1031, true, "showErrorAlert", 12},  {1035, false, "proxyAlertLoginButtonClicked", 17},
      {1040, false, "quitConfirmationNoClicked", 17},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name + std::string(" at ") + std::to_string(s.at));
    // The pause is measured with the fixture's clock, so the steps need no real waiting.
    now_ = s.at;
    if (s.isAlert) mediator_->sendMessageToView(s.name, "{}");
    else mediator_->handleMessageFromView(s.name, "");
    EXPECT_EQ(mediator_->pausedSeconds(), s.paused);
  }
  // Every alert is shown in front, in the main view.
  EXPECT_TRUE(backend_.called("activate"));
}

TEST_F(MediatorUITest, ProgressValuesNeverReachThePage) {
  MakeWindowContext();
  CreateViews();
  // Three calls lead to two page messages: the value and the weight together produce a single
  // "updateProgress".
  mediator_->updateZVLProgress(40);
  mediator_->updateInstallWeightage("{}");
  mediator_->showProgressScreen();
  // The page gets the sum, not the reporters' values or weights.
  EXPECT_EQ(PageNames(), (std::vector<std::string>{"updateProgress", "showProgressScreen"}));
}

// A reloaded page gets the screen it showed and the dialog still waiting for an answer.
TEST_F(MediatorUITest, AReloadedPageGetsItsScreenAndOpenDialogBack) {
  struct Case {
    const char* reload;
    const char* dialog;
    const char* answer;  // null: still open
    const char* start;
  };
  // The kind of reload decides the first message: "documentReady" sends "initialize" even when the
  // page was ready before, and "documentExpired" sends "reinitialize". The last row answers its
  // dialog first, so that dialog must not come back.
  const Case cases[] = {
      {"documentExpired", "showErrorAlert", nullptr, "reinitialize"},
      {"documentReady", "showQuitConfirmation", nullptr, "initialize"},
      {"documentExpired", "showProxyAlert", nullptr, "reinitialize"},
      {"documentExpired", "showQuitConfirmation", "quitConfirmationNoClicked", "reinitialize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reload) + " " + c.dialog);
    MakeWindowContext();
    KeepWorkflowIdle();
    CreateViews();
    mediator_->handleMessageFromView("documentReady", "");
    mediator_->sendMessageToView("showWelcomeScreen", R"({"w":1})");
    mediator_->sendMessageToView(c.dialog, R"({"d":1})");
    if (c.answer != nullptr) mediator_->handleMessageFromView(c.answer, "");
    // Everything sent up to here belongs to the first load; only messages after this mark are the
    // replay.
    const size_t before = MainView()->messages().size();

    mediator_->handleMessageFromView(c.reload, "");
    const auto all = MainView()->messages();
    std::vector<std::pair<std::string, std::string>> after(all.begin() + before, all.end());
    // The order counts: start-up data, spinner, last screen, then the open dialog on top. The
    // start-up payload is not judged, so the expected value borrows the actual one, and the empty
    // check keeps after[0] from being read when nothing was sent.
    std::vector<std::pair<std::string, std::string>> expected = {
        {c.start, after.empty() ? "" : after[0].second},
        {"showSpinnerScreen", ""},
        {"showWelcomeScreen", R"({"w":1})"}};
    if (c.answer == nullptr) expected.push_back({c.dialog, R"({"d":1})"});
    EXPECT_EQ(after, expected);
    ApplicationContext::destroyInstance();
  }
}

TEST_F(MediatorUITest, APageThatFailsToComeUpEndsInTheStartupDialog) {
  struct Case {
    const char* what;
    bool readyFirst;
    int32_t code;  // 0: no load error, the page stays silent
    bool fails;
  };
  // The dialog appears if the page fails before it was ready, through a load error or by running
  // out of time. Code -999 counts as a refused navigation and has no effect, and an error after
  // the page was ready no longer brings up the dialog.
  const Case cases[] = {
      {"load error", false, -1100, true},
      {"refused navigation", false, -999, false},
      {"error after ready", true, -1100, false},
      {"never ready", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.clear();
    const size_t linesBefore = capture_.Lines().size();
    MakeWindowContext();
    KeepWorkflowIdle();
    // The silent page gets 20 ms so the time limit strikes soon. The other rows get a minute, so
    // the timer cannot bring up the dialog in place of the load error under test. It is set before
    // the views are created, when the page starts to load.
    mediator_->documentReadyTimeout = std::chrono::milliseconds(c.code == 0 ? 20 : 60000);
    CreateViews();
    if (c.readyFirst) mediator_->handleMessageFromView("documentReady", "");
    if (c.code != 0) MainView()->injectLoadError(2, "file:///bundle/index.html", c.code);
    // Polls for up to five seconds, 500 times 10 ms, and only where the dialog is expected; the
    // other rows are checked at once.
    for (int i = 0; i < 500 && c.fails && !backend_.called("showStartupFailure"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(backend_.called("showStartupFailure"), c.fails);
    if (c.fails) {
      EXPECT_EQ(backend_.failure, "The installer's window could not be shown.");
    }
    bool critical = false;
    const auto lines = capture_.Lines();
    for (size_t i = linesBefore; i < lines.size(); ++i) critical = critical || lines[i].level == 50;
    // Any real load error is logged as critical; a refused navigation is not one.
    EXPECT_EQ(critical, c.fails || (c.code != 0 && c.code != -999));
    ApplicationContext::destroyInstance();
  }
}

}  // namespace
