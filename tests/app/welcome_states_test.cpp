// The welcome, sign-in and privacy-notice states, one step at a time, and the privacy-notice
// preference file in the console user's Application Support folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <map>
#include <memory>
#include "platform/StdRegex.h"
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "PathUtils.h"
#include "RecordedCallPrinter.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowManager.h"
#include "XMLParser.h"


namespace {

namespace WS = WorkflowState;
using seams::RecordedCall;
using velmora_test::ScopedSettings;

// Drives the workflow through its welcome, sign-in, privacy-notice and main-screen states against
// fakes that record their calls. A test sets the inputs on the context and the fakes, puts the
// workflow in a state, runs a step, and compares the next state and the recorded calls with what
// it expects. The fakes keep recording until they are cleared or rebuilt, so loops over cases must
// do one or the other. The notice preference is a real file on disk and is removed before and
// after each test.
const char kUserGuid[] = "G-1234";
// The order matters: the test of the saved file compares its keys with this list as a whole.
const std::vector<std::string> kPrefsKeys = {"piiNoticeShown", "piiNoticeVersion", "timestamp",
                                             "zorvoID",        "userGuid",         "locale",
                                             "consentButtonLabel"};

// Builds an expected call with all six arguments. An event without extra data still carries an
// empty sixth one, and without it the comparison of whole calls would fail.
RecordedCall Event(const std::string& context, const std::string& subcategory,
                   const std::string& type, const std::string& subtype, const std::string& value,
                   const std::string& extra = "") {
  return {"sendEvent", {context, subcategory, type, subtype, value, extra}};
}

RecordedCall Call(const std::string& name, std::vector<std::string> args = {}) {
  return {name, std::move(args)};
}

class WelcomeStatesTest : public velmora_test::RecordingContextTest {
 protected:
  // An ASSERT inside Build leaves only Build. The wrapper makes SetUp stop as well, so a
  // half-built context is reported here.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Build()); }
  // The file lies outside the fakes and would outlive them; left in place, an accepted notice
  // would change the road taken by the next test.
  void TearDown() override {
    RemovePrefs();
    RecordingContextTest::TearDown();
  }

  // A new context of fresh fakes (an administrator's, as the defaults).
  void Remake() {
    // The old context has to go before Build makes another. References to its fakes must not be
    // kept across this call.
    ApplicationContext::destroyInstance();
    ASSERT_NO_FATAL_FAILURE(Build());
  }
  // Leaves a context with empty view recordings, known user data and no preference file. The
  // wrappers are requested before their factory pointers are checked, because those pointers are
  // needed by every helper below.
  void Build() {
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    View().recorder.clear();  // the translations loaded at start-up
    QTRWrapper::getInstance();
    IngestWrapper::getInstance();
    ASSERT_NE(factory_->qtrWrapper, nullptr);
    ASSERT_NE(factory_->ingestWrapper, nullptr);
    // The locale, e-mail and user id set here come back in the saved file and in the notice event,
    // where tests compare them literally.
    context_->locale = "fr_FR";
    Profile().email = "ana@example.com";
    Profile().userId = "U-77@AdobeID";
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::UserAppSupport, appSupport_));
    prefsPath_ = appSupport_ + "/Zorvo/PII/com.zorvo.pii.prefs";
    // Clears what a run that ended before its TearDown may have left behind.
    RemovePrefs();
  }

  // The helpers go through factory_ on each call, so after Remake they reach the new fakes.
  RecordingUserProfile& Profile() { return *factory_->userProfile; }
  RecordingViewMediator& View() { return *factory_->viewMediator; }
  RecordingMessageGateway& Gateway() { return *factory_->messageGateway; }
  std::vector<RecordedCall> Ingest() const { return factory_->ingestWrapper->recorder.calls(); }
  std::vector<RecordedCall> Qtr() const { return factory_->qtrWrapper->recorder.calls(); }
  std::vector<RecordedCall> ViewCalls() const { return factory_->viewMediator->recorder.calls(); }
  // Empties the recordings only. Values set on the fakes, such as loggedIn or webSSOMode, stay as
  // they are, so each case must set all those it depends on.
  void ClearRecorders() {
    factory_->ingestWrapper->recorder.clear();
    factory_->qtrWrapper->recorder.clear();
    factory_->viewMediator->recorder.clear();
    factory_->messageGateway->recorder.clear();
    factory_->userProfile->recorder.clear();
    factory_->uiBridge->recorder.clear();
  }

  // Enters a state directly, without the states that normally lead to it. Flags those would have
  // set, such as isUserSignedIn, must be set by the test.
  void Step(int32_t state) {
    workflow_->setCurrentState(state);
    workflow_->workflowStep();
  }

  // The file operations of the test as the console user, the way the installer makes them.
  void AsConsoleUser(const std::function<void()>& action) {
    if (auto user = velmora_test::TestUser(velmora_test::ConsoleUserName()))
      velmora_test::RunAsUser(*user, action);
    else
      action();
  }
  // The folders come first, since the file cannot be created without them. Mode 0644 makes the
  // file readable by others, which the rewrite test needs as its starting point.
  void WritePrefs(const std::string& content) {
    AsConsoleUser([&] {
      velmora_test::MakeFolders(appSupport_ + "/Zorvo/PII");
      ASSERT_TRUE(velmora_test::WriteFile(prefsPath_, content, 0644));
    });
  }
  // Removes the whole PII folder rather than the file alone, so that a link or a folder a test put
  // at the file's path goes too.
  void RemovePrefs() { velmora_test::RemoveTree(appSupport_ + "/Zorvo/PII"); }

  std::string appSupport_;
  std::string prefsPath_;
};

// ---- SHOW_WELCOME_SCREEN ----

struct WelcomeCase {
  const char* name;
  bool isAdmin;
  bool signedIn;
  // Whether the configuration carries a user guid; this alone decides whether a web sign-in is on
  // offer.
  bool userGuid;
  bool browser;
  // The expected events in the order they are sent, as the lists are compared whole.
  std::vector<RecordedCall> ingest;
  std::vector<std::string> qtrEvents;
  bool welcomeShown;
  // This and showSSOInfo are the two arguments expected by showWelcomeScreen; they are not looked
  // at when the screen is not shown.
  bool showElevationInfo;
  bool showSSOInfo;
  int32_t next;
};

// The table follows three rules. The welcome screen is skipped only for an administrator who has
// no web sign-in to be offered. The elevation hint is shown exactly to users who are not
// administrators. The web hint needs a guid, a browser and a user not yet signed in.
TEST_F(WelcomeStatesTest, WelcomeRoadByRightsSignInAndWebOffer) {
  const RecordedCall signedOnDevice = Event("btx-already-signed-in", "Elevation+SSO", "check",
                                            "signed-on-device", "yes");
  const RecordedCall notOnDevice = Event("", "Elevation+SSO", "check", "signed-on-device", "no");
  const RecordedCall onWeb = Event("", "Elevation+SSO", "check", "signed-on-web", "yes");
  const RecordedCall notOnWeb = Event("", "Elevation+SSO", "check", "signed-on-web", "no");
  const RecordedCall ssoWelcome =
      Event("btx-webSSO-welcome", "Elevation+SSO", "check", "sso-experience", "yes");
  const RecordedCall ssoSkipped =
      Event("btx-webSSO-skipped", "Elevation+SSO", "check", "sso-experience", "skipped",
            "event.error_desc=browser-not-installed;event.error_type=yrt");
  const RecordedCall welcomeSkipped =
      Event("btx-welcome-skipped", "Elevation+SSO", "check", "sso-experience", "no");
  const RecordedCall welcome = Event("btx-welcome", "Elevation+SSO", "render", "welcome-page", "");

  // Take "user web offer without browser": not signed in on the device, but the guid makes the
  // offer, so signed-on-web is "yes". The missing browser turns the offer into "skipped" with its
  // reason. The welcome screen still appears, because this user needs the elevation hint, and the
  // web hint is off.
  const WelcomeCase cases[] = {
      {"admin signed in with web offer", true, true, true, true, {signedOnDevice},
       {"btx-already-signed-in"}, false, false, false, WS::START_SIGNIN_WORKFLOW},
      {"user signed in", false, true, false, true, {signedOnDevice, welcome},
       {"btx-already-signed-in", "btx-welcome"}, true, true, false, WS::SHOWING_WELCOME_SCREEN},
      {"admin web offer with browser", true, false, true, true,
       {notOnDevice, onWeb, ssoWelcome, welcome}, {"btx-welcome"}, true, false, true,
       WS::SHOWING_WELCOME_SCREEN},
      {"user web offer with browser", false, false, true, true,
       {notOnDevice, onWeb, ssoWelcome, welcome}, {"btx-welcome"}, true, true, true,
       WS::SHOWING_WELCOME_SCREEN},
      {"admin web offer without browser", true, false, true, false,
       {notOnDevice, onWeb, ssoSkipped}, {"btx-webSSO-skipped"}, false, false, false,
       WS::START_SIGNIN_WORKFLOW},
      {"user web offer without browser", false, false, true, false,
       {notOnDevice, onWeb, ssoSkipped, welcome}, {"btx-webSSO-skipped", "btx-welcome"}, true,
       true, false, WS::SHOWING_WELCOME_SCREEN},
      {"admin without web offer", true, false, false, true,
       {notOnDevice, notOnWeb, welcomeSkipped}, {"btx-welcome-skipped"}, false, false, false,
       WS::START_SIGNIN_WORKFLOW},
      {"user without web offer", false, false, false, true,
       {notOnDevice, notOnWeb, welcomeSkipped, welcome}, {"btx-welcome-skipped", "btx-welcome"},
       true, true, false, WS::SHOWING_WELCOME_SCREEN},
  };
  // Parsed once for all rows; the gateway is later expected to receive the argument as "pipe=abc",
  // without its dashes.
  const char* const argv[] = {"Install", "--pipe=abc"};
  ASSERT_TRUE(context_->commandLineArgs.ParseCommandLine(2, argv));
  for (const WelcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecorders();
    context_->isAdmin = c.isAdmin;
    // The configuration lives through the whole loop, so a row without a guid must overwrite the
    // previous one with an empty value.
    context_->configXml.setValue("userGuid", c.userGuid ? kUserGuid : "");
    Profile().loggedIn = c.signedIn;
    factory_->uiBridge->browserInstalled = c.browser;
    factory_->uiBridge->browserReason = "browser-not-installed";
    // Starts as the opposite of the expected value, so the check after the step proves that the
    // state wrote the flag.
    workflow_->isUserSignedIn = !c.signedIn;

    Step(WS::SHOW_WELCOME_SCREEN);

    EXPECT_EQ(workflow_->currentState(), c.next);
    EXPECT_EQ(workflow_->isUserSignedIn.load(), c.signedIn);
    // The proxy credentials go to the sign-in library before it is asked.
    EXPECT_EQ(Profile().recorder.calls(), (std::vector<RecordedCall>{
                                              Call("setProxyCredentials"),
                                              Call("checkIfUserLoggedIn")}));
    EXPECT_EQ(Ingest(), c.ingest);
    std::vector<RecordedCall> qtr;
    for (const auto& name : c.qtrEvents) qtr.push_back(Call("sendServiceEvent", {name}));
    EXPECT_EQ(Qtr(), qtr);
    // The browser is asked only about a web offer to a user not yet signed in.
    EXPECT_EQ(factory_->uiBridge->recorder.count("checkBrowserInstalled"),
              !c.signedIn && c.userGuid ? 1u : 0u);
    std::vector<RecordedCall> view;
    if (c.welcomeShown)
      view.push_back(Call("showWelcomeScreen", {c.showElevationInfo ? "true" : "false",
                                                c.showSSOInfo ? "true" : "false"}));
    EXPECT_EQ(ViewCalls(), view);
    std::vector<RecordedCall> gateway;
    // The gateway is started in this step only when the workflow goes straight on to sign-in.
    // While the welcome screen waits for the user, no gateway call may have been made.
    if (!c.welcomeShown) gateway.push_back(Call("InitMessageGateway", {"pipe=abc"}));
    EXPECT_EQ(Gateway().recorder.calls(), gateway);
    EXPECT_EQ(workflow_->errorCode(), 0);
  }
}

// The guid makes the web offer, and the offer brings the browser question. It must be the only
// call to the bridge and carry the argument "true".
TEST_F(WelcomeStatesTest, BrowserCheckGetsAHelper) {
  context_->configXml.setValue("userGuid", kUserGuid);
  Step(WS::SHOW_WELCOME_SCREEN);
  EXPECT_EQ(factory_->uiBridge->recorder.calls(),
            (std::vector<RecordedCall>{Call("checkBrowserInstalled", {"true"})}));
}

// An administrator without a web offer skips the welcome screen, so the gateway is started within
// this very step and its failure surfaces here. The workflow stays in the state, waits for the
// user and offers no recovery.
TEST_F(WelcomeStatesTest, GatewayThatCannotStartIsErrorOne) {
  Gateway().initResult = false;
  // The reason is appended to "OtherProcessInactive" as it stands, hence its leading dash.
  Gateway().setFailureReason("-processLaunchFailed");
  Step(WS::SHOW_WELCOME_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_WELCOME_SCREEN);
  EXPECT_EQ(workflow_->errorText(), "OtherProcessInactive-processLaunchFailed");
  EXPECT_EQ(workflow_->alertText(), "P1");
  EXPECT_FALSE(workflow_->isRecoverable());
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
  EXPECT_TRUE(capture_.Logged(50, "Some error occured in initializing MessageGateway."));
  ASSERT_EQ(View().recorder.count("showErrorAlert"), 1u);
  EXPECT_EQ(View().recorder.calls().back().args[0], "vli.error.init.generic");
  EXPECT_EQ(View().recorder.count("showWelcomeScreen"), 0u);
}

// Runs two steps without setting the state in between: the first must leave both the next state
// and the signed-in flag that the second one relies on to pass over the sign-in page.
TEST_F(WelcomeStatesTest, SignedInAdministratorGoesStraightToThePrivacyNotice) {
  Profile().loggedIn = true;
  workflow_->setCurrentState(WS::SHOW_WELCOME_SCREEN);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::START_SIGNIN_WORKFLOW);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_GDPR_SCREEN);
  EXPECT_EQ(View().recorder.count("showWelcomeScreen"), 0u);
  EXPECT_EQ(View().recorder.count("showSignInView"), 0u);
}

// ---- START_SIGNIN_WORKFLOW ----

TEST_F(WelcomeStatesTest, SignInPageForAUserNotSignedIn) {
  // Set by hand, because the welcome state that normally finds this out is not run here.
  workflow_->isUserSignedIn = false;
  Step(WS::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_SIGNIN_SCREEN);
  EXPECT_EQ(ViewCalls(), (std::vector<RecordedCall>{Call("showStatusScreen", {"0"}),
                                                     Call("showSignInView")}));
  EXPECT_TRUE(Ingest().empty());
  // A waiting state: the next step runs nothing.
  workflow_->workflowStep();
  EXPECT_EQ(View().recorder.count("showSignInView"), 1u);
}

// With no page shown, the login is reported at once, with the view type "none" and the guid from
// the configuration rather than the id in the profile.
TEST_F(WelcomeStatesTest, SignedInUserSkipsTheSignInPage) {
  context_->configXml.setValue("userGuid", kUserGuid);
  workflow_->isUserSignedIn = true;
  Step(WS::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_GDPR_SCREEN);
  EXPECT_TRUE(ViewCalls().empty());
  EXPECT_EQ(Ingest(), (std::vector<RecordedCall>{Event("", "Internal", "status", "user-login",
                                                       kUserGuid, "ui.view_type=none")}));
}

// ---- SIGNIN_COMPLETE ----

struct LoginCase {
  const char* name;
  // Takes precedence over social: when both are set, the login is reported as "sso" from the
  // "browser".
  bool web;
  bool social;
  const char* viewType;
  RecordedCall loginEvent;
};

// Each sign-in sends two events in a fixed order, first the status with the view type, then the
// login with its method. A social sign-in, for example, gives "ui.view_type=device" followed by
// "social-tavi".
TEST_F(WelcomeStatesTest, SignInCompleteReportsHowTheUserSignedIn) {
  const LoginCase cases[] = {
      {"web", true, false, "browser", Event("btx-login", "SSO", "success", "signin", "sso")},
      {"web and social", true, true, "browser",
       Event("btx-login", "SSO", "success", "signin", "sso")},
      {"social", false, true, "device",
       Event("btx-login", "TAVI", "success", "signin", "social-tavi")},
      {"plain", false, false, "device", Event("btx-login", "TAVI", "success", "signin", "tavi")},
  };
  context_->configXml.setValue("userGuid", kUserGuid);
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would also find the calls of the first, and the comparisons of
    // whole lists would fail.
    ClearRecorders();
    View().webSSOMode = c.web;
    View().socialSignInStarted = c.social;
    Step(WS::SIGNIN_COMPLETE);
    EXPECT_EQ(workflow_->currentState(), WS::SHOW_GDPR_SCREEN);
    EXPECT_EQ(Profile().recorder.calls(),
              (std::vector<RecordedCall>{Call("storeDeviceTokenAndGetUserProfile")}));
    EXPECT_EQ(Qtr(), (std::vector<RecordedCall>{Call("sendServiceEvent", {"btx-login"})}));
    EXPECT_EQ(Ingest(),
              (std::vector<RecordedCall>{
                  Event("", "Internal", "status", "user-login", kUserGuid,
                        std::string("ui.view_type=") + c.viewType),
                  c.loginEvent}));
  }
}

// Away from the sign-in screen a failed profile read raises a recoverable alert. The workflow
// already stands in the sign-in state by then, so a retry has a page to go back to, and no login
// is reported.
TEST_F(WelcomeStatesTest, ProfileNotFetchedShowsTheNetworkAlert) {
  Profile().profileResult = {-1, "getKAVIXUserProfile-failed"};
  workflow_->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  Step(WS::SIGNIN_COMPLETE);
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_SIGNIN_SCREEN);
  EXPECT_EQ(workflow_->errorDetail(), "getKAVIXUserProfile-failed");
  EXPECT_EQ(workflow_->errorText(), "CDN_SERVER_SUCCESS");
  EXPECT_EQ(workflow_->alertText(), "P206");
  EXPECT_TRUE(workflow_->isRecoverable());
  EXPECT_EQ(View().recorder.count("showErrorAlert"), 1u);
  EXPECT_TRUE(Qtr().empty());
  EXPECT_TRUE(Ingest().empty());

  // Retry reloads the sign-in page from the state the failure left.
  workflow_->setCurrentUIAction(UIAction::kRetry);
  workflow_->workflowStep();
  EXPECT_EQ(View().recorder.count("showSignInView"), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_SIGNIN_SCREEN);
}

// The counterpart of the alert case: only the current screen differs. On the sign-in screen the
// page is reloaded quietly and the retry counter goes up to 1, with no alert.
TEST_F(WelcomeStatesTest, ProfileNotFetchedOnTheSignInScreenReloadsIt) {
  Profile().profileResult = {-1, "deviceToken-empty"};
  workflow_->setCurrentScreen(WorkflowScreen::TAVI_SCREEN);
  Step(WS::SIGNIN_COMPLETE);
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_SIGNIN_SCREEN);
  EXPECT_EQ(View().recorder.count("showSignInView"), 1u);
  EXPECT_EQ(View().recorder.count("showErrorAlert"), 0u);
  EXPECT_EQ(workflow_->networkRetryCount.load(), 1);
  EXPECT_EQ(workflow_->alertText(), "");
}

// ---- SHOW_GDPR_SCREEN and the preference file ----

class WelcomeNoticeTest : public WelcomeStatesTest {
 protected:
  // The base set-up runs first because it creates the context and the view that are changed here.
  void SetUp() override {
    WelcomeStatesTest::SetUp();
    // The feature service: nobody listens on the loopback port, so the fetch fails at once.
    settings_.Change([](platform::Settings& settings) { settings.allowLoopbackHttp = true; });
    context_->configXml.setValue("featureServiceUrl", "http://127.0.0.1:1/features");
    // Confirms that the address is accepted from the configuration; otherwise the tests would run
    // without a fetch being tried at all.
    ASSERT_EQ(context_->configXml.getFeatureServiceUrl(), "http://127.0.0.1:1/features");
    // Two different labels, so a test can tell which one was used: the click event carries
    // "J'accepte", while the file stores "Continuer".
    View().translations["vli.common.continue"] = "Continuer";
    View().translations["vli.welcome.gdpr.continue"] = "J'accepte";
  }

  // Looks the property up by its key, not its position. A missing key fails the test without
  // ending it and returns an empty string.
  std::string PrefsValue(XMLParser& parser, const std::string& key) {
    std::string value;
    EXPECT_TRUE(parser.stringValueForXQuery(
        "/prefs/property[@key=" + XMLParser::QuoteXPathLiteral(key) + "]", value))
        << key;
    return value;
  }

  ScopedSettings settings_;
};

// A saved YES settles the matter before the account type is asked for, which the last check
// confirms. The profile and messaging calls are still made, as on the roads without a saved
// notice.
TEST_F(WelcomeNoticeTest, AcceptedNoticeGoesOnToTheMainScreen) {
  WritePrefs("<prefs><property key=\"piiNoticeShown\">YES</property></prefs>");
  Step(WS::SHOW_GDPR_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(ViewCalls(), (std::vector<RecordedCall>{Call("updateUserProfile"),
                                                     Call("initMessagingClient")}));
  EXPECT_EQ(Ingest(), (std::vector<RecordedCall>{
                          Event("", "PII", "check", "pii-accepted-on-device", "yes")}));
  EXPECT_EQ(Qtr(), (std::vector<RecordedCall>{Call(
                       "sendPiiNoticeEvent", {"locale=fr_FR;zorvoID=ana@example.com", "true"})}));
  // The feature flags were asked for (and could not be had).
  EXPECT_TRUE(capture_.Logged(40, "Could not get FeaturesData data since it is empty"));
  EXPECT_EQ(Profile().recorder.count("isType1Account"), 0u);
}

// Showing the notice writes nothing. The file appears only once the user has confirmed, so a user
// who leaves at this point is asked again.
TEST_F(WelcomeNoticeTest, TypeOneAccountIsShownTheNotice) {
  Profile().type1Account = true;
  Step(WS::SHOW_GDPR_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_GDPR_SCREEN);
  EXPECT_EQ(workflow_->currentScreen(), WorkflowScreen::GDPR_SCREEN);
  EXPECT_EQ(ViewCalls(),
            (std::vector<RecordedCall>{Call("updateUserProfile"), Call("initMessagingClient"),
                                       Call("showPIINotice", {"true"})}));
  EXPECT_EQ(Ingest(), (std::vector<RecordedCall>{
                          Event("", "PII", "check", "pii-accepted-on-device", "no")}));
  EXPECT_TRUE(Qtr().empty());
  EXPECT_FALSE(velmora_test::Exists(prefsPath_));
}

// Skipping is reported as "skipped", not as accepted, and leaves no file, so a later run decides
// afresh from the account type.
TEST_F(WelcomeNoticeTest, OtherAccountsSkipTheNoticeAndWriteNothing) {
  Profile().type1Account = false;
  Step(WS::SHOW_GDPR_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(View().recorder.count("showPIINotice"), 0u);
  EXPECT_EQ(Ingest(), (std::vector<RecordedCall>{
                          Event("", "PII", "check", "pii-accepted-on-device", "skipped")}));
  EXPECT_FALSE(velmora_test::Exists(prefsPath_));
}

// Enters at the state that follows the user's click. The file is written in the same step that
// moves on to the main screen.
TEST_F(WelcomeNoticeTest, ConfirmedNoticeIsSavedAndReported) {
  Step(WS::GDPR_SCREEN_SHOWN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(Ingest(),
            (std::vector<RecordedCall>{Event("", "PII", "click", "continue", "J'accepte")}));
  ASSERT_TRUE(velmora_test::Exists(prefsPath_));
  EXPECT_TRUE(workflow_->isPIINoticeAccepted());
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(prefsPath_));
  EXPECT_EQ(PrefsValue(parser, "consentButtonLabel"), "Continuer");
}

TEST_F(WelcomeNoticeTest, PreferenceFileHoldsTheNoticeInOrderForTheUserOnly) {
  // The ampersand has to be escaped when the XML is written; otherwise the parser could not load
  // the file or would return another address.
  Profile().email = "ana&bo@example.com";
  workflow_->savePIINoticeShown();

  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(prefsPath_));
  std::vector<std::string> keys;
  ASSERT_TRUE(parser.stringValueListForXQuery("/prefs/property/@key", keys));
  EXPECT_EQ(keys, kPrefsKeys);
  // Starts at -1, so a 0 afterwards can only have come from the query. The query counts children
  // of the root that are not properties.
  int others = -1;
  std::vector<std::string> ignored;
  ASSERT_TRUE(parser.stringValueListForXQuery("/prefs/*[name() != 'property']", ignored, &others));
  EXPECT_EQ(others, 0);
  EXPECT_EQ(PrefsValue(parser, "piiNoticeShown"), "YES");
  EXPECT_EQ(PrefsValue(parser, "piiNoticeVersion"), "2.0");
  // Only the shape is checked, since the time differs from run to run. regex_match has to cover
  // the whole value, so extra text before or after it fails.
  const std::regex localTime("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  EXPECT_TRUE(std::regex_match(PrefsValue(parser, "timestamp"), localTime));
  EXPECT_EQ(PrefsValue(parser, "zorvoID"), "ana&bo@example.com");
  EXPECT_EQ(PrefsValue(parser, "userGuid"), "U-77@AdobeID");
  EXPECT_EQ(PrefsValue(parser, "locale"), "fr_FR");
  EXPECT_EQ(PrefsValue(parser, "consentButtonLabel"), "Continuer");

  struct stat info;
  // lstat does not follow links, so a symbolic link at the path would show up as a link and fail
  // the regular-file check.
  ASSERT_EQ(lstat(prefsPath_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask drops the file type and keeps the permission and special bits, so the mode must be
  // exactly 0600, with nothing for group or others.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Written as the console user, in folders of that user.
  if (auto user = velmora_test::TestUser(velmora_test::ConsoleUserName())) {
    EXPECT_EQ(info.st_uid, user->uid);
    struct stat folder;
    ASSERT_EQ(lstat((appSupport_ + "/Zorvo/PII").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, user->uid);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(velmora_test::FolderEntries(appSupport_ + "/Zorvo/PII"),
            std::vector<std::string>{"com.zorvo.pii.prefs"});
  EXPECT_TRUE(workflow_->isPIINoticeAccepted());
}

// Writing into the existing file would keep its mode of 0644. Finding 0600 afterwards shows that
// the save does more than overwrite the content.
TEST_F(WelcomeNoticeTest, RewriteReplacesAReadableFileWithAPrivateOne) {
  WritePrefs("<prefs><property key=\"piiNoticeShown\">NO</property></prefs>");
  EXPECT_FALSE(workflow_->isPIINoticeAccepted());
  workflow_->savePIINoticeShown();
  struct stat info;
  ASSERT_EQ(lstat(prefsPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(workflow_->isPIINoticeAccepted());
}

TEST_F(WelcomeNoticeTest, LinkAtThePathIsReplacedNotWrittenThrough) {
  velmora_test::TempDir outside("welcome-link-target");
  const std::string target = outside.path() + "/target";
  // Known content outside the preference folder: a save that followed the link would change it.
  ASSERT_TRUE(velmora_test::WriteFile(target, "untouched", 0644));
  AsConsoleUser([&] {
    velmora_test::MakeFolders(appSupport_ + "/Zorvo/PII");
    ASSERT_EQ(symlink(target.c_str(), prefsPath_.c_str()), 0);
  });
  workflow_->savePIINoticeShown();
  EXPECT_EQ(velmora_test::ReadFile(target), "untouched");
  EXPECT_FALSE(FileUtils::IsSymbolicLink(prefsPath_));
  EXPECT_TRUE(workflow_->isPIINoticeAccepted());
}

struct AcceptCase {
  const char* name;
  std::string content;
  bool accepted;
};

// The whole value is compared and only its case is ignored. "YESS" shows that a matching start is
// not enough, and " YES" that blanks are not trimmed.
TEST_F(WelcomeNoticeTest, AcceptedOnlyWhenNoticeShownIsYesInAnyCase) {
  // The version comes first, so the lookup has to find its property by key and not take the first
  // one.
  auto prefs = [](const std::string& shown) {
    return "<prefs><property key=\"piiNoticeVersion\">2.0</property><property "
           "key=\"piiNoticeShown\">" + shown + "</property></prefs>";
  };
  // The "corrupt" row contains a readable YES but lacks the closing root tag; a file that does not
  // parse counts as not accepted, whatever text it holds.
  const AcceptCase cases[] = {
      {"upper", prefs("YES"), true},
      {"lower", prefs("yes"), true},
      {"mixed", prefs("yEs"), true},
      {"no", prefs("NO"), false},
      {"longer", prefs("YESS"), false},
      {"padded", prefs(" YES"), false},
      {"empty value", prefs(""), false},
      {"other key only", "<prefs><property key=\"locale\">YES</property></prefs>", false},
      {"other root", "<settings><property key=\"piiNoticeShown\">YES</property></settings>",
       false},
      {"corrupt", "<prefs><property key=\"piiNoticeShown\">YES</property>", false},
      {"empty file", "", false},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    WritePrefs(c.content);
    EXPECT_EQ(workflow_->isPIINoticeAccepted(), c.accepted);
    // Reading leaves a regular file in place even when it is corrupt or empty. Only a folder at
    // the path is removed, as a later test shows.
    EXPECT_TRUE(velmora_test::Exists(prefsPath_));
  }
  // The last case, with no file at all, also counts as not accepted.
  RemovePrefs();
  EXPECT_FALSE(workflow_->isPIINoticeAccepted());
}

// An unreadable file must not block the user for good: the notice comes up again, and confirming
// it replaces the file with one that parses.
TEST_F(WelcomeNoticeTest, CorruptFileShowsTheNoticeAgainAndIsRewritten) {
  WritePrefs("<prefs><property key=\"piiNoticeShown\">YES");
  Profile().type1Account = true;
  Step(WS::SHOW_GDPR_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_GDPR_SCREEN);
  Step(WS::GDPR_SCREEN_SHOWN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_TRUE(workflow_->isPIINoticeAccepted());
}

// The check for acceptance changes the disk here: a folder at the file's path is deleted with all
// it contains, which clears the way for a later save.
TEST_F(WelcomeNoticeTest, FolderInTheWayIsRemovedWhenRead) {
  AsConsoleUser([&] {
    velmora_test::MakeFolders(prefsPath_ + "/inner");
    ASSERT_TRUE(velmora_test::WriteFile(prefsPath_ + "/inner/file", "x"));
  });
  EXPECT_FALSE(workflow_->isPIINoticeAccepted());
  EXPECT_FALSE(velmora_test::Exists(prefsPath_));
}

// No read comes before the save, so the save has to clear the folder away by itself, including the
// file nested inside it.
TEST_F(WelcomeNoticeTest, FolderInTheWayIsReplacedWhenSaved) {
  AsConsoleUser([&] {
    velmora_test::MakeFolders(prefsPath_ + "/inner");
    ASSERT_TRUE(velmora_test::WriteFile(prefsPath_ + "/inner/file", "x"));
  });
  workflow_->savePIINoticeShown();
  struct stat info;
  ASSERT_EQ(lstat(prefsPath_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(workflow_->isPIINoticeAccepted());
}

// Losing the preference does not stop the installation: the workflow goes on to the main screen
// without an error code. The notice still counts as not accepted afterwards.
TEST_F(WelcomeNoticeTest, FailedSaveIsLoggedOnly) {
  // A file where the PII folder should be: the folder cannot be made.
  AsConsoleUser([&] {
    velmora_test::MakeFolders(appSupport_ + "/Zorvo");
    ASSERT_TRUE(velmora_test::WriteFile(appSupport_ + "/Zorvo/PII", "not a folder"));
  });
  Step(WS::GDPR_SCREEN_SHOWN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_TRUE(capture_.Logged(50, "Save PII failed - File: " + prefsPath_));
  EXPECT_EQ(workflow_->errorCode(), 0);
  EXPECT_FALSE(workflow_->isPIINoticeAccepted());
}

// ---- SHOW_MAIN_SCREEN ----

class WelcomeMainScreenTest : public WelcomeStatesTest {
 protected:
  // Counts the packets whose first argument is "6". The name is tested first, so the arguments of
  // other calls, which may have none, are not touched.
  size_t StatePackets() {
    size_t n = 0;
    for (const auto& call : Gateway().recorder.calls())
      n += call.name == "sendPacket" && call.args[0] == "6" ? 1 : 0;
    return n;
  }
  // The pages and events shown on entry.
  void ExpectShownTimes(size_t times) {
    // These four belong to one entry into the state. Checking them together catches a page or
    // event that is repeated while the state is being polled.
    EXPECT_EQ(factory_->qtrWrapper->recorder.count("sendCarouselLoadEvent"), times);
    EXPECT_EQ(View().recorder.count("showMainScreen"), times);
    EXPECT_EQ(View().recorder.count("showProgressScreen"), times);
    EXPECT_EQ(factory_->surveyManager->recorder.count("startSurveyWorkflow"), times);
  }
};

// A state that waits for the child is stepped again and again, but its pages belong to the entry
// alone. Three steps therefore give three waiting messages and one set of pages, and nothing is
// sent to the child until it connects.
TEST_F(WelcomeMainScreenTest, WaitingForTheChildShowsThePagesOnceAndPolls) {
  // Needed for the wait to happen at all: an administrator goes on without a connected child.
  context_->isAdmin = false;
  Gateway().isOtherProcessActive = MessageGateway::kWaitingForOtherProcess;
  workflow_->setCurrentState(WS::SHOW_MAIN_SCREEN);
  for (int step = 0; step < 3; ++step) workflow_->workflowStep();

  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  ExpectShownTimes(1);
  // The full lists are compared, so the polling steps must add neither events nor view calls of
  // any other kind.
  EXPECT_EQ(Qtr(), (std::vector<RecordedCall>{Call("sendCarouselLoadEvent", {"1"})}));
  EXPECT_EQ(ViewCalls(),
            (std::vector<RecordedCall>{Call("showMainScreen"), Call("updateZVLProgress", {"1"}),
                                       Call("showProgressScreen")}));
  EXPECT_FLOAT_EQ(workflow_->progressValue(), 1.0f);
  size_t waits = 0;
  // Counted one by one, because the number matters here: one message for each of the three steps.
  for (const auto& message : capture_.Messages())
    waits += message == "In parent process and waiting for other Process" ? 1 : 0;
  EXPECT_EQ(waits, 3u);
  EXPECT_TRUE(Gateway().recorder.calls().empty());

  // The child connects: the state is handed over once.
  Gateway().isOtherProcessActive = MessageGateway::kConnected;
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
  ExpectShownTimes(1);
  const auto calls = Gateway().recorder.calls();
  // Fatal on purpose, since the lines below index into the list. The order is part of the check:
  // init packet, proxy data, then the state.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], Call("sendInitPacket"));
  EXPECT_EQ(calls[1], Call("sendProxyData"));
  EXPECT_EQ(calls[2].name, "sendPacket");
  EXPECT_EQ(calls[2].args[0], "6");

  // A later entry shows the pages again.
  Gateway().isOtherProcessActive = MessageGateway::kWaitingForOtherProcess;
  // Setting the state anew counts as another entry, even though the workflow has been here before.
  workflow_->setCurrentState(WS::SHOW_MAIN_SCREEN);
  workflow_->workflowStep();
  ExpectShownTimes(2);
}

struct HandOverCase {
  const char* name;
  bool isAdmin;
  int32_t connection;
};

// For an administrator the connection makes no difference: all three values lead to the hand-over.
// Any other user needs a connected child, which leaves the first row as the only one for a plain
// user.
TEST_F(WelcomeMainScreenTest, HandsOverWhenConnectedOrAdministrator) {
  const HandOverCase cases[] = {
      {"user, child connected", false, MessageGateway::kConnected},
      {"admin, no channel", true, MessageGateway::kNoChannel},
      {"admin, child awaited", true, MessageGateway::kWaitingForOtherProcess},
      {"admin, child connected", true, MessageGateway::kConnected},
  };
  for (const HandOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each row, so that every count below can be exactly one.
    ASSERT_NO_FATAL_FAILURE(Remake());
    context_->isAdmin = c.isAdmin;
    Gateway().isOtherProcessActive = c.connection;
    Step(WS::SHOW_MAIN_SCREEN);
    EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
    EXPECT_EQ(Gateway().recorder.count("sendInitPacket"), 1u);
    EXPECT_EQ(Gateway().recorder.count("sendProxyData"), 1u);
    EXPECT_EQ(StatePackets(), 1u);
    EXPECT_EQ(View().recorder.count("showMainScreen"), 1u);
    EXPECT_EQ(View().recorder.count("showProgressScreen"), 1u);
    EXPECT_FALSE(capture_.Logged(30, "In parent process and waiting for other Process"));
  }
}

// Having no channel is different from waiting: no child can ever answer, so the step raises an
// error that cannot be recovered instead of polling, and sends neither the init packet nor the
// proxy data.
TEST_F(WelcomeMainScreenTest, NoChildForAUserIsErrorOne) {
  context_->isAdmin = false;
  Gateway().isOtherProcessActive = MessageGateway::kNoChannel;
  Gateway().setFailureReason("-listenIPCThreadFailed");
  Step(WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_TRUE(capture_.Logged(50, "Error Case: In parent process and otherProcessNotActive"));
  EXPECT_EQ(workflow_->errorText(), "OtherProcessInactive-listenIPCThreadFailed");
  EXPECT_EQ(workflow_->alertText(), "P1");
  EXPECT_FALSE(workflow_->isRecoverable());
  EXPECT_EQ(Gateway().recorder.count("sendInitPacket"), 0u);
  EXPECT_EQ(Gateway().recorder.count("sendProxyData"), 0u);
  EXPECT_EQ(View().recorder.count("showErrorAlert"), 1u);
}

// A survey whose reply comes at once reaches the page after the progress screen, never under it.
TEST_F(WelcomeMainScreenTest, TheSurveyStartsOnceTheProgressScreenIsShown) {
  // Notes how often the progress screen had been shown at the moment the survey starts. The
  // recorders of the two fakes are separate, so their lists alone could not show which call came
  // first.
  struct Survey : RecordingSurveyManager {
    explicit Survey(RecordingViewMediator* v) : view(v) {}
    void startSurveyWorkflow() override {
      // Taken before the base call, so it reflects the view just as the survey begins.
      progressShownBefore = view->recorder.count("showProgressScreen");
      RecordingSurveyManager::startSurveyWorkflow();
    }
    RecordingViewMediator* view;
    size_t progressShownBefore = 0;
  };
  auto survey = std::make_unique<Survey>(&View());
  // The context takes ownership in the next line; the plain pointer is kept to read the result and
  // is valid as long as the context holds the manager.
  Survey* started = survey.get();
  context_->surveyManager = std::move(survey);
  Step(WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(started->recorder.count("startSurveyWorkflow"), 1u);
  // A value of 0 would mean that the survey started before the progress screen was up.
  EXPECT_EQ(started->progressShownBefore, 1u);
}

// Only the survey depends on the silent flag here. The call for the main screen is still made, and
// the workflow moves on as usual.
TEST_F(WelcomeMainScreenTest, SilentRunStartsNoSurvey) {
  context_->isSilent = true;
  Step(WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
  EXPECT_EQ(factory_->surveyManager->recorder.count("startSurveyWorkflow"), 0u);
  EXPECT_EQ(View().recorder.count("showMainScreen"), 1u);
}

TEST_F(WelcomeMainScreenTest, InAppInstallerStartsTheOnboarding) {
  auto onboarding = std::make_unique<RecordingOnboardingCarouselManager>();
  // Kept because the context owns the manager from the next line on. It must not be used after the
  // reset at the end of the test.
  RecordingOnboardingCarouselManager* carousel = onboarding.get();
  context_->onboardingCarouselManager = std::move(onboarding);
  for (const char* inApp : {"false", "true"}) {
    SCOPED_TRACE(inApp);
    // Each pass starts from an empty recording, so the count of 1 for "true" belongs to that pass
    // alone.
    carousel->recorder.clear();
    context_->configXml.setValue("isInAppInstaller", inApp);
    Step(WS::SHOW_MAIN_SCREEN);
    EXPECT_EQ(carousel->recorder.count("startOnboardingWorkflow"),
              std::string(inApp) == "true" ? 1u : 0u);
  }
  // Without a manager there is nothing to start.
  context_->onboardingCarouselManager.reset();
  // The configuration still says "true" from the last pass, so this step would start the
  // onboarding if it could; it must go on without a manager.
  Step(WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
}

}  // namespace
