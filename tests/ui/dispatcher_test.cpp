// The dispatcher of page messages: what each name does to the workflow, the configuration and
// the analytics; the quit feedback; hostile data; the trace line's masking; the file opener;
// one request for administrator rights at a time.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "RecordedCallPrinter.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowTypes.h"


namespace {

namespace WS = WorkflowState;
using seams::RecordedCall;

// Reset writes these two values into the workflow before a message is sent, so a test that finds
// them afterwards knows the message left the action and the state alone. They work as markers only
// while no tested message is expected to set either of them; a new table row whose real effect
// equals one of them would prove nothing.
constexpr int32_t kUntouchedAction = UIAction::kWaitingForUser;
constexpr int32_t kUntouchedState = WS::INSTALLING_PRODUCT;

// The parameter order is not the recorded order: the context is the last parameter here but the
// first recorded argument, because most callers leave it out. Event("Help", "click", "chat")
// becomes {"", "Help", "click", "chat", "", ""}. Defaulted fields are compared as empty texts, so
// an unexpected value or parameter string fails the comparison.
RecordedCall Event(const std::string& subcategory, const std::string& type,
                   const std::string& subtype, const std::string& value = "",
                   const std::string& params = "", const std::string& context = "") {
  return {"sendEvent", {context, subcategory, type, subtype, value, params}};
}

// Keeps the calls in the order they were made, so comparing the result with an expected list
// checks number and order as well as content.
std::vector<RecordedCall> Only(const std::vector<RecordedCall>& calls, const std::string& name) {
  std::vector<RecordedCall> out;
  for (const auto& call : calls)
    if (call.name == name) out.push_back(call);
  return out;
}

// A gateway whose elevation waits until the test answers it.
class BlockingGateway : public RecordingMessageGateway {
 public:
  // Runs on the thread that asks for rights. The base call comes first so that the attempt is
  // recorded; its own result is dropped in favour of the test's answer. The wait releases the
  // mutex, which lets WaitEntered and Answer in from the test's thread.
  bool InitMessageGateway(const std::map<std::string, std::string>& commandLine) override {
    RecordingMessageGateway::InitMessageGateway(commandLine);
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    // The limit keeps a test that never answers from hanging. After a timeout the previous answer
    // is returned, which is a refusal if none was given yet.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return answered_; });
    // The answer is used up here, so the next request waits for one of its own instead of taking
    // this one.
    answered_ = false;
    return answer_;
  }
  // The count runs over the gateway's whole life and is not reset by an answer: the second request
  // is awaited with 2, not 1. False means the request did not arrive within ten seconds, so
  // callers assert on it before they go on.
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  // An answer given before a request arrives is kept, and that request then returns at once. Tests
  // that need the prompt to stay open must therefore call WaitEntered first.
  void Answer(bool granted) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = granted;
    answered_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool answered_ = false;
  bool answer_ = false;
};

// The test waits for the request for rights the way a mediator's end does.
class TestMediator : public RecordingViewMediator {
 public:
  using RecordingViewMediator::waitForElevationRequest;
};

// Drives the mediator with named messages through Send and reads the effects from three places:
// the workflow's action and state, the recorders of the replaced services, and the captured log.
// SetUp builds the context and the services before the mediator, and TearDown takes them down the
// other way round. Tests that send several messages call Reset between them, so that each message
// is judged by its own effects.
class DispatcherTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    // Nothing the dispatcher opens reaches a real browser.
    settings_.Change([](platform::Settings& s) { s.tools["opener"] = "/bin/true"; });
    // The creator has to be in place before getInstance below, since that call is what makes it
    // run and fills onboarding_. The instance's owner gets the sender; the fixture keeps a plain
    // pointer, valid until destroyInstance.
    OnboardingEventSender::setCreator([this] {
      auto sender = std::make_unique<RecordingOnboardingEventSender>();
      onboarding_ = sender.get();
      return sender;
    });
    MakeContext(true);
    // These calls bring the lazily made services into being now. Reset follows the factory's
    // pointers without checking them, so they must exist by then, and the assertions below stop
    // the test if one does not.
    QTRWrapper::getInstance();
    IngestWrapper::getInstance();
    OnboardingEventSender::getInstance();
    ASSERT_NE(factory_->qtrWrapper, nullptr);
    ASSERT_NE(factory_->ingestWrapper, nullptr);
    ASSERT_NE(onboarding_, nullptr);
    // The locale and the address come back in the notice event of the gdprConfirmed row, so the
    // values here and there must change together.
    context_->locale = "fr_FR";
    factory_->userProfile->email = "ana@example.com";
    // Must precede Reset, which clears the mediator's recorder too.
    mediator_ = std::make_unique<TestMediator>();
    Reset();
  }
  void TearDown() override {
    mediator_.reset();  // its request for rights uses the context
    OnboardingEventSender::destroyInstance();
    // The creator holds a pointer to this fixture, so it must not outlive the test.
    OnboardingEventSender::setCreator(nullptr);
    RecordingContextTest::TearDown();
  }

  // Puts the marker action and state back and empties the recorders. It does not touch the proxy
  // fields, the quit confirmation flag, the log-collection settings or code, the configuration or
  // the captured log lines; a test that depends on one of those sets it itself, or counts on its
  // carrying over.
  void Reset() {
    workflow_->setCurrentUIAction(kUntouchedAction);
    workflow_->setCurrentState(kUntouchedState);
    for (seams::CallRecorder* recorder :
         {&factory_->qtrWrapper->recorder, &factory_->ingestWrapper->recorder,
          &factory_->surveyManager->recorder, &factory_->vldManager->recorder,
          &factory_->tmpChecks->recorder, &factory_->messageGateway->recorder,
          &onboarding_->recorder, &mediator_->recorder})
      recorder->clear();
    if (carousel_ != nullptr) carousel_->recorder.clear();
  }

  void Send(const std::string& name, const std::string& data = "") {
    mediator_->processMessageFromView(name, data);
  }
  // Switches the flag and the manifest address together, so that the feature is either fully
  // configured or fully off.
  void EnableHrv(bool on) {
    context_->featuresData->hrvEnabled = on;
    context_->featuresData->hrvManifestUrl = on ? "https://127.0.0.1/hrv.xml" : "";
  }
  // Onboarding is expected only with this setting and a carousel manager in the context. The
  // context takes ownership, and carousel_ stays usable as long as the context keeps that manager.
  // Without this call carousel_ is null and Reset skips it.
  void AsInAppInstaller() {
    context_->configXml.setValue("isInAppInstaller", "true");
    auto carousel = std::make_unique<RecordingOnboardingCarouselManager>();
    carousel_ = carousel.get();
    context_->onboardingCarouselManager = std::move(carousel);
  }

  // Other calls on the ingest wrapper are filtered out, so a test that wants no traffic at all
  // looks at the recorder itself.
  std::vector<RecordedCall> Events() const {
    return Only(factory_->ingestWrapper->recorder.calls(), "sendEvent");
  }
  std::vector<RecordedCall> Qtr() const { return factory_->qtrWrapper->recorder.calls(); }
  bool Logged(uint64_t level, const std::string& message) const {
    return capture_.Logged(level, message);
  }
  // Searches the lines of every level for a piece of text, where Logged asks about one level. That
  // suits a check that something appears nowhere.
  bool AnyLineHolds(const std::string& text) const {
    for (const auto& line : capture_.Lines())
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }

  velmora_test::ScopedSettings settings_;
  RecordingOnboardingEventSender* onboarding_ = nullptr;
  RecordingOnboardingCarouselManager* carousel_ = nullptr;
  std::unique_ptr<TestMediator> mediator_;
};

// Sends one message per row and compares action, state, ingest events and QTR calls in full, so a
// side effect a row does not list fails it too. All rows share one context and run in order; what
// Reset leaves alone carries over from row to row.
TEST_F(DispatcherTest, EachNameHasItsEffect) {
  AsInAppInstaller();
  struct Case {
    std::string name;
    std::string data;
    int32_t uiAction;
    int32_t state;
    std::vector<RecordedCall> events;
    std::vector<RecordedCall> qtr;
    // For effects outside the four compared values; null when there are none.
    std::function<void()> check;
  };
  // Event parameters are recorded as one text, key=value pairs joined by semicolons, as the
  // retryClicked row shows with three of them.
  const std::string kQuitParams = "event.value=60000";
  const std::string kErrorParams = "event.error_code=42";
  const std::vector<Case> cases = {
      {"piiLearnMoreClicked", "", kUntouchedAction, kUntouchedState,
       {Event("PII", "click", "learn-more")},
       {{"sendServiceEvent", {"btx-pii-notice-learn-more"}}}, nullptr},
      {"piiAccountPreferencesClicked", "", kUntouchedAction, kUntouchedState,
       {Event("PII", "click", "account-preferences")}, {}, nullptr},
      {"cancelButtonClicked", "", UIAction::kCancel, kUntouchedState, {}, {}, nullptr},
      {"quitConfirmationYesClicked", "", UIAction::kQuit, kUntouchedState, {}, {},
       [&] { EXPECT_TRUE(workflow_->quitConfirmed()); }},
      {"quitConfirmationNoClicked", "stay", UIAction::kContinue, kUntouchedState,
       {Event("Workflow", "click", "continue-installation", "stay")}, {}, nullptr},
      {"retryClicked", "", UIAction::kRetry, kUntouchedState,
       {Event("Workflow", "click", "retry", "",
              "event.error_code=42;event.pagename=page;event.value=60000")},
       {}, nullptr},
      {"proxyAlertLoginButtonClicked",
       R"({"userName":"ana","password":"pw","rememberMe":"true"})",
       UIAction::kProxyCredentialsEntered, kUntouchedState, {}, {},
       [&] {
         // The remember flag arrives as the text "true" here, not as a JSON boolean, and still
         // counts as set.
         EXPECT_EQ(context_->proxyUser, "ana");
         EXPECT_EQ(context_->proxyPassword, "pw");
         EXPECT_TRUE(context_->proxyRemember);
       }},
      {"openVLD", "", kUntouchedAction, WS::LAUNCH_VLD,
       {Event("UserSignals:VLD-Installed", "click", "open")}, {},
       [&] {
         // In this state the survey data goes out and the workflow moves to LAUNCH_VLD, but the
         // dispatcher does not open the app itself. After a product error the opposite holds, as
         // the next test shows.
         EXPECT_EQ(factory_->surveyManager->recorder.count("sendSurveyData"), 1u);
         EXPECT_EQ(factory_->vldManager->recorder.count("openVLD"), 0u);
       }},
      {"surveyRendered", R"({"type":"question"})", kUntouchedAction, kUntouchedState, {}, {},
       [&] {
         // The page's data is handed on as it came, and comparing the whole list shows that
         // nothing else was asked of the survey manager.
         EXPECT_EQ(factory_->surveyManager->recorder.calls(),
                   (std::vector<RecordedCall>{{"handleSurveyRendered", {R"({"type":"question"})"}}}));
       }},
      {"surveyAction", "x", kUntouchedAction, kUntouchedState, {}, {},
       [&] {
         EXPECT_EQ(factory_->surveyManager->recorder.calls(),
                   (std::vector<RecordedCall>{{"handleSurveyAction", {"x"}}}));
       }},
      {"surveyAllQuestionsAnswered", "", kUntouchedAction, kUntouchedState, {}, {},
       [&] {
         EXPECT_EQ(factory_->surveyManager->recorder.calls(),
                   (std::vector<RecordedCall>{{"setSurveyState", {"4"}}}));
         // Finishing the survey leads on to onboarding, as summaryContinueClicked does; both
         // depend on the in-app installer setting.
         EXPECT_EQ(carousel_->recorder.count("showOnboarding"), 1u);
       }},
      {"helpMenuOpened", "", kUntouchedAction, kUntouchedState, {Event("Help", "render", "menu")},
       {}, nullptr},
      {"helpMenuItemClicked", R"({"type":"link","id":"faq","action":"open-faq"})",
       kUntouchedAction, kUntouchedState,
       {Event("Help", "click", "link", "faq", "content.action=open-faq")}, {}, nullptr},
      {"helpMenuItemClicked", R"({"type":"video","id":"v1","action":"play"})", kUntouchedAction,
       kUntouchedState, {Event("Help", "click", "video", "v1")}, {}, nullptr},
      {"chatClientInitialized", "ready", kUntouchedAction, kUntouchedState,
       {Event("Help", "init", "chat", "ready")}, {}, nullptr},
      {"chatClientClicked", "", kUntouchedAction, kUntouchedState,
       {Event("Help", "click", "chat")}, {}, nullptr},
      {"gdprConfirmed", "", kUntouchedAction, WS::GDPR_SCREEN_SHOWN, {},
       {{"sendPiiNoticeEvent",
         {"consentButtonLabel=vli.common.continue;locale=fr_FR;zorvoID=ana@example.com",
          "false"}}},
       nullptr},
      {"delayToastAction", R"({"event.type":"click","event.subtype":"dismiss"})",
       kUntouchedAction, kUntouchedState,
       {Event("Workflow", "click", "dismiss", "slow-stall-toast", kQuitParams)}, {}, nullptr},
      {"errorLinkClicked", "https://example.com/help", kUntouchedAction, kUntouchedState,
       {Event("Workflow", "click", "errorLink", "https://example.com/help", kErrorParams)}, {},
       nullptr},
      {"errorLinkClicked", "", kUntouchedAction, kUntouchedState, {}, {},
       [&] { EXPECT_TRUE(Logged(50, "Errorlink data is empty")); }},
      {"summaryContinueClicked", "", kUntouchedAction, kUntouchedState, {}, {},
       [&] { EXPECT_EQ(carousel_->recorder.count("showOnboarding"), 1u); }},
      {"editLocationClicked", "", kUntouchedAction, kUntouchedState,
       {Event("Workflow", "click", "editInstallLocation", "", kErrorParams)}, {},
       [&] {
         EXPECT_TRUE(Logged(30, "editLocationClicked"));
         // Here the app is opened directly and the workflow state stays as it was, unlike openVLD
         // in the same state.
         EXPECT_EQ(factory_->vldManager->recorder.count("openVLD"), 1u);
       }},
      {"onboardingRendered", "r", kUntouchedAction, kUntouchedState, {}, {},
       [&] {
         EXPECT_EQ(onboarding_->recorder.calls(),
                   (std::vector<RecordedCall>{{"handleOnboardingRendered", {"r"}}}));
       }},
      {"onboardingAction", "a", kUntouchedAction, kUntouchedState, {}, {},
       [&] {
         EXPECT_EQ(onboarding_->recorder.calls(),
                   (std::vector<RecordedCall>{{"handleOnboardingAction", {"a"}}}));
       }},
      {"openTaskManager", "", kUntouchedAction, kUntouchedState, {}, {},
       [&] { EXPECT_EQ(factory_->tmpChecks->recorder.count("openActivityMonitor"), 1u); }},
      {"postHRVWorkflowQuit", "", UIAction::kNone, kUntouchedState, {}, {},
       [&] { EXPECT_FALSE(workflow_->isCollectingLogs); }},
      // The last: it turns the in-app installer off.
      {"ignoreProductInstall", "", kUntouchedAction, kUntouchedState, {}, {},
       [&] {
         // Both settings last beyond this row because Reset does not restore the configuration.
         // The checks after the loop rely on that, and a row added below this one would run
         // without the in-app installer.
         EXPECT_TRUE(context_->configXml.isIgnoreProductInstall());
         EXPECT_FALSE(context_->configXml.isInAppInstaller());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    Reset();
    // Set to the opposite of what the quit and postHRVWorkflowQuit rows expect, so their checks
    // can pass only if the message itself changed the flag.
    workflow_->setQuitConfirmed(false);
    workflow_->isCollectingLogs = true;
    Send(c.name, c.data);
    EXPECT_EQ(workflow_->currentUIAction(), c.uiAction);
    EXPECT_EQ(workflow_->currentState(), c.state);
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(Qtr(), c.qtr);
    if (c.check) c.check();
  }

  // Once the product install is ignored, no onboarding follows.
  Reset();
  // The same two names brought up onboarding once each in the table, so a count of zero comes from
  // the changed configuration and not from the names.
  Send("summaryContinueClicked");
  Send("surveyAllQuestionsAnswered");
  EXPECT_EQ(carousel_->recorder.count("showOnboarding"), 0u);
}

// With PRODUCT_INSTALL_ERROR set, openVLD calls the manager at once and leaves out the survey
// data, the event and the move to LAUNCH_VLD that the table expects in the ordinary state.
TEST_F(DispatcherTest, OpenVLDAfterAProductErrorOnlyOpensTheApp) {
  workflow_->setCurrentState(WS::PRODUCT_INSTALL_ERROR);
  Send("openVLD");
  EXPECT_EQ(workflow_->currentState(), WS::PRODUCT_INSTALL_ERROR);
  EXPECT_EQ(factory_->vldManager->recorder.count("openVLD"), 1u);
  EXPECT_TRUE(factory_->surveyManager->recorder.calls().empty());
  EXPECT_TRUE(Events().empty());
}

// Names must match exactly, with case and surrounding spaces included: openVLD has an effect and
// OpenVLD has none, and "retryClicked " fails through its last space.
TEST_F(DispatcherTest, UnknownAndCaseDifferingNamesDoNothing) {
  AsInAppInstaller();
  const char* const names[] = {"openURL",          "OpenVLD", "retryclicked", "RetryClicked",
                               "cancelbuttonclicked", "retryClicked ", " openurl", "",
                               "documentReady",    "no-such-message"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Reset();
    // The data carries credentials so that a name wrongly taken for the proxy login would show up
    // in proxyUser.
    Send(name, R"({"userName":"u","password":"p"})");
    EXPECT_EQ(workflow_->currentUIAction(), kUntouchedAction);
    EXPECT_EQ(workflow_->currentState(), kUntouchedState);
    EXPECT_TRUE(factory_->ingestWrapper->recorder.calls().empty());
    EXPECT_TRUE(Qtr().empty());
    EXPECT_TRUE(factory_->vldManager->recorder.calls().empty());
    EXPECT_TRUE(factory_->surveyManager->recorder.calls().empty());
    EXPECT_TRUE(factory_->tmpChecks->recorder.calls().empty());
    EXPECT_TRUE(carousel_->recorder.calls().empty());
    EXPECT_EQ(context_->proxyUser, "");
  }
  // The trace line is written for unknown names as well, and the masking applies there too. The
  // data is printed from its parsed form, so password comes before userName although it was sent
  // after it.
  EXPECT_TRUE(Logged(10, "Processing message from view: openURL data:{\"password\":\"****\","
                         "\"userName\":\"u\"}"));
}

// Names and passwords count only as JSON texts; a number, boolean, object or array reads as empty.
// The remember flag is true for the boolean true and for the exact text "true", but not for
// "TRUE", "yes" or 1. An empty object still counts as entered credentials and clears the old ones.
TEST_F(DispatcherTest, ProxyFieldsOfOtherTypesReadAsAbsent) {
  struct Case {
    std::string data;
    std::string user;
    std::string password;
    bool remember;
  };
  const Case cases[] = {
      {R"({"userName":"u","password":"p","rememberMe":true})", "u", "p", true},
      {R"({"userName":"u","password":"p","rememberMe":"TRUE"})", "u", "p", false},
      {R"({"userName":"u","password":"p","rememberMe":1})", "u", "p", false},
      {R"({"userName":5,"password":true,"rememberMe":"yes"})", "", "", false},
      {R"({"userName":{"a":"b"},"password":["p"],"rememberMe":{}})", "", "", false},
      {R"({})", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Reset();
    // Old values, and the opposite of the expected flag, prove that the handler writes all three
    // fields even when the data lacks them.
    context_->proxyUser = "old";
    context_->proxyPassword = "old";
    context_->proxyRemember = !c.remember;
    Send("proxyAlertLoginButtonClicked", c.data);
    EXPECT_EQ(workflow_->currentUIAction(), UIAction::kProxyCredentialsEntered);
    EXPECT_EQ(context_->proxyUser, c.user);
    EXPECT_EQ(context_->proxyPassword, c.password);
    EXPECT_EQ(context_->proxyRemember, c.remember);
  }
}

// Runs every mix of feature switch, feedback and consent: 2 x 4 x 8 = 64 messages. Log collection
// needs both the feature and the consent; the feedback then picks the code, while the feedback
// event goes out either way.
TEST_F(DispatcherTest, QuitFeedbackDecidesActionCodeAndConsentEvent) {
  // The feedback is itself JSON carried inside a JSON text, hence the backslashes. Once the
  // message is parsed, the text is {"feedbackOption":"TakingTooLong"}, which is what the event
  // carries and what the code is chosen from.
  const std::string kTooLong = R"({\"feedbackOption\":\"TakingTooLong\"})";
  const std::string kOther = R"({\"feedbackOption\":\"NotNow\"})";
  struct Feedback {
    std::string json;   // as written inside the message's JSON
    std::string text;   // the feedback text the page sent
    std::string code;   // the log-collection code when the user agrees
  };
  // The code column applies only when the user agrees. Feedback that is not JSON gives an empty
  // code, whereas empty feedback falls back to the error parameters.
  const Feedback feedbacks[] = {
      {"", "", "42"},  // the alert's own code, from the error parameters
      {kTooLong, R"({"feedbackOption":"TakingTooLong"})", "716"},
      {kOther, R"({"feedbackOption":"NotNow"})", "715"},
      {"not json", "not json", ""},
  };
  struct Consent {
    std::string json;
    bool agrees;
  };
  // Consent is given by true, the text "true" and 1. Anything else listed, null and an empty
  // object included, counts as a refusal.
  const Consent consents[] = {{"true", true}, {"false", false}, {"\"true\"", true}, {"1", true},
                              {"0", false},   {"\"yes\"", false}, {"null", false}, {"{}", false}};
  workflow_->setWorkflowError(0, 1);
  // Shows up as event.count=37 in the parameters expected below.
  workflow_->updateProgressValue(37);
  for (bool featureOn : {true, false}) {
    for (const Feedback& f : feedbacks) {
      for (const Consent& c : consents) {
        // The line break at the end checks that white space after the object does not spoil the
        // parse.
        const std::string data =
            R"({"feedback":")" + f.json + R"(","hrvConsentValue":)" + c.json + "}\n";
        SCOPED_TRACE(std::string(featureOn ? "on " : "off ") + data);
        Reset();
        EnableHrv(featureOn);
        // Brings up the quit confirmation. The feedback event depends on it: a quit sent while no
        // confirmation is showing records none, as the tests below expect. It has to be repeated
        // for each message, since the quit answers it.
        workflow_->handleCancelClicked();
        ASSERT_TRUE(workflow_->quitConfirmationShowing());
        // A marker that tells a code that was never written from one written as empty, which is
        // the outcome for agreed feedback that is not JSON.
        workflow_->setHrvErrorCode("unset");
        Send("quitConfirmationYesClicked", data);

        const bool agreed = featureOn && c.agrees;
        EXPECT_EQ(workflow_->currentUIAction(),
                  agreed ? UIAction::kQuitWithLogCollection : UIAction::kQuit);
        EXPECT_EQ(workflow_->hrvErrorCode(), agreed ? f.code : "unset");
        std::string params = "event.count=37";
        // The events carry the chosen code only when there is one. Agreed TakingTooLong gives
        // event.count=37;event.error_code=716, while agreed "not json" stores an empty code in the
        // workflow but leaves 42 in the events.
        const bool codeSet = agreed && !f.code.empty() && f.code != "42";
        params += ";event.error_code=" + (codeSet ? f.code : std::string("42"));
        std::vector<RecordedCall> expected;
        // The consent event comes first and exists only with the feature on; with it off a lone
        // feedback event is expected, whatever the consent value says.
        if (featureOn)
          expected.push_back(Event("Log Collection", agreed ? "accept" : "decline", "consent",
                                   "vli.hrvConsent.desc", params));
        expected.push_back(Event("Workflow", "click", "feedback", f.text, params));
        EXPECT_EQ(Events(), expected);
      }
    }
  }
}

// The quit must never depend on the page's data: empty, broken or non-object data still ends in a
// plain quit, without log collection even though the feature is on.
TEST_F(DispatcherTest, QuitWithoutParsableDataStillQuits) {
  EnableHrv(true);
  for (const char* data : {"", "not json", "[true]", "\"text\"", "7", "{\"feedback\":"}) {
    SCOPED_TRACE(data);
    Reset();
    workflow_->setHrvErrorCode("unset");
    std::map<std::string, std::string> params{{"event.error_code", "42"}};
    std::string feedback = "before";
    // The parser is also called directly, to show that a failed parse leaves the caller's feedback
    // text as it was.
    EXPECT_FALSE(mediator_->parseQuitFeedback(data, feedback, params));
    EXPECT_EQ(feedback, "before");
    Send("quitConfirmationYesClicked", data);
    EXPECT_EQ(workflow_->currentUIAction(), UIAction::kQuit);
    EXPECT_TRUE(Events().empty());  // no consent event, and no confirmation is showing
    EXPECT_EQ(workflow_->hrvErrorCode(), "unset");
  }
}

// First sends data whose root is no object to the handlers that read JSON, then objects with
// wrong, huge or malformed members. The first kind has no effect except that the quit still
// happens; the second is handled with the bad members read as absent.
TEST_F(DispatcherTest, HostileDataChangesNothingBeyondItsHandler) {
  const std::string big(1 << 20, 'a');
  // Five thousand nested arrays, balanced and so well-formed, try the parser's depth rather than
  // its syntax.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> roots = {"[1,2]", "\"text\"", "42", "null", "true", deep,
                                          "\xff\xfe{", "{\"a\":1} trailing"};
  const std::vector<std::string> jsonNames = {"quitConfirmationYesClicked",
                                              "proxyAlertLoginButtonClicked",
                                              "helpMenuItemClicked", "delayToastAction"};
  EnableHrv(true);
  for (const std::string& name : jsonNames) {
    for (const std::string& data : roots) {
      SCOPED_TRACE(name + " " + data.substr(0, 20));
      Reset();
      Send(name, data);
      // A root that is no object is not the same as an empty object: the proxy login leaves the
      // action alone here, while {} would enter empty credentials.
      EXPECT_EQ(workflow_->currentUIAction(),
                name == "quitConfirmationYesClicked" ? UIAction::kQuit : kUntouchedAction);
      EXPECT_TRUE(Events().empty());
      EXPECT_EQ(context_->proxyUser, "");
    }
  }

  // Objects where texts belong, 1 MiB texts and bytes that are no UTF-8 read as texts or absent.
  struct Case {
    std::string name;
    std::string data;
    int32_t uiAction;
    std::vector<RecordedCall> events;
  };
  // Bytes that are not UTF-8 and a zero byte must reach the event unchanged. The expected text
  // with the zero byte is built with its length, 2, because a plain literal would end at the zero.
  // No feedback events are expected, since no confirmation is showing.
  const std::vector<Case> cases = {
      {"helpMenuItemClicked", R"({"type":{"x":1},"id":["y"],"action":7})", kUntouchedAction,
       {Event("Help", "click", "", "")}},
      {"helpMenuItemClicked", R"({"type":"link","id":")" + big + R"(","action":{"a":1}})",
       kUntouchedAction, {Event("Help", "click", "link", big)}},
      {"delayToastAction", R"({"event.type":[],"event.subtype":"\u0000x"})", kUntouchedAction,
       {Event("Workflow", "", std::string("\0x", 2), "slow-stall-toast", "event.value=60000")}},
      {"delayToastAction", "{\"event.type\":\"\xc3\x28\",\"event.subtype\":\"\xff\"}",
       kUntouchedAction,
       {Event("Workflow", "\xc3\x28", "\xff", "slow-stall-toast", "event.value=60000")}},
      {"quitConfirmationYesClicked", R"({"feedback":{"feedbackOption":"TakingTooLong"},"hrvConsentValue":[1]})",
       UIAction::kQuit, {Event("Log Collection", "decline", "consent", "vli.hrvConsent.desc",
                               "event.count=0;event.error_code=42")}},
      {"quitConfirmationYesClicked", R"({"feedback":")" + big + R"(","hrvConsentValue":true})",
       UIAction::kQuitWithLogCollection,
       {Event("Log Collection", "accept", "consent", "vli.hrvConsent.desc",
              "event.count=0;event.error_code=42")}},
      {"proxyAlertLoginButtonClicked", R"({"userName":")" + big + R"(","password":{"p":"q"}})",
       UIAction::kProxyCredentialsEntered, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data.substr(0, 60));
    Reset();
    Send(c.name, c.data);
    EXPECT_EQ(workflow_->currentUIAction(), c.uiAction);
    EXPECT_EQ(Events(), c.events);
  }
  // Left by the last row, the only one that enters credentials; Reset does not clear them. The
  // huge name is kept whole, and the object in the password's place reads as empty.
  EXPECT_EQ(context_->proxyUser, big);
  EXPECT_EQ(context_->proxyPassword, "");
  EXPECT_EQ(workflow_->hrvErrorCode(), "");  // the 1 MiB feedback is no JSON object
}

// Sends the secret in every shape a page might produce: as a proper member, inside an object,
// under another name, in an array, as form data, in cut-off JSON and as a bare text. None of these
// may show it in any log line.
TEST_F(DispatcherTest, ProxyPasswordNeverReachesTheLog) {
  const std::string kSecret = "S3cret-pw-4711";
  const std::string sent[] = {
      R"({"userName":"ana","password":")" + kSecret + R"(","rememberMe":"true"})",
      R"({"userName":"ana","password":{"value":")" + kSecret + R"("}})",
      R"({"userName":"ana","nested":{"proxyPassword":")" + kSecret + R"("}})",
      R"(["ana",")" + kSecret + R"("])",
      "userName=ana&password=" + kSecret,
      R"({"userName":"ana","password":")" + kSecret + R"(")",
      "\"" + kSecret + "\"",
  };
  for (const std::string& data : sent) Send("proxyAlertLoginButtonClicked", data);
  // Secret members are masked in any message's JSON, however deep.
  Send("helpMenuItemClicked", R"({"type":"x","list":[{"sessionToken":")" + kSecret + R"("}]})");

  // The capture sees the dispatcher's level-10 lines.
  EXPECT_TRUE(Logged(10, "Processing message from view: proxyAlertLoginButtonClicked "
                         "data:{\"password\":\"****\",\"rememberMe\":\"true\",\"userName\":\"ana\"}"));
  // Data in which no member can be masked by name is replaced as a whole by this note.
  EXPECT_TRUE(Logged(10, "Processing message from view: proxyAlertLoginButtonClicked "
                         "data:(credentials not logged)"));
  EXPECT_TRUE(Logged(10, "Processing message from view: helpMenuItemClicked "
                         "data:{\"list\":[{\"sessionToken\":\"****\"}],\"type\":\"x\"}"));
  EXPECT_FALSE(AnyLineHolds(kSecret));
  // Searching for the beginning alone also catches a secret that was logged cut short.
  EXPECT_FALSE(AnyLineHolds("S3cret"));
}

// A mediator has to bear messages after the context is gone, including the one that would start a
// request for rights; waiting then returns because none was started.
TEST_F(DispatcherTest, WithoutContextNothingHappens) {
  ApplicationContext::destroyInstance();
  TestMediator mediator;
  mediator.processMessageFromView("retryClicked", "");
  mediator.processMessageFromView("welcomeContinue", "");
  mediator.processMessageFromView("quitConfirmationYesClicked", R"({"hrvConsentValue":true})");
  mediator.waitForElevationRequest();
  std::map<std::string, std::string> params;
  std::string feedback;
  // The result is false in spite of the given consent, as there is no context to say that the
  // feature is on. The feedback text is filled in all the same.
  EXPECT_FALSE(mediator.parseQuitFeedback(R"({"feedback":"f","hrvConsentValue":true})", feedback,
                                          params));
  EXPECT_EQ(feedback, "f");
}

// The opener records each address it is given, one per line.
class OpenFileTest : public DispatcherTest {
 protected:
  // The base SetUp must run first, because it points the opener at /bin/true and would otherwise
  // overwrite the recording script set at the end.
  void SetUp() override {
    DispatcherTest::SetUp();
    std::string records = folder_;
    if (geteuid() == 0) {
      // A root process opens as the console user, who records into its own home.
      ASSERT_NE(nullptr, getpwnam(velmora_test::ConsoleUserName().c_str()))
          << "needs the test console user";
      records = velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName();
    }
    record_ = records + "/opened-" + tag_;
    // The script appends, so a record left by an earlier run would be read as this test's result.
    unlink(record_.c_str());
    const std::string opener = folder_ + "/opener";
    // The brackets make an empty or padded argument visible in the record. The mode is needed
    // because the file is run as a program.
    ASSERT_TRUE(velmora_test::WriteFile(
        opener, "#!/bin/sh\necho \"[$1]\" >> '" + record_ + "'\n", 0755));
    settings_.Change([&](platform::Settings& s) { s.tools["opener"] = opener; });
  }
  void TearDown() override {
    // With root the record lies in the console user's home, outside the test's own folder, so it
    // is removed here by name.
    unlink(record_.c_str());
    DispatcherTest::TearDown();
  }

  // The order of these members matters: dir_ takes its name from tag_, and folder_ its path from
  // dir_. Process id and test name keep runs at the same time apart.
  const std::string tag_ = std::to_string(getpid()) + "-" + velmora_test::CurrentTestName();
  velmora_test::TempDir dir_{"dispatcher-" + tag_};
  const std::string folder_ = dir_.path();
  std::string record_;
};

// An existing file is opened by its absolute path, with backslashes turned into slashes first.
// Relative paths, drive-letter paths, ready-made file addresses and missing files are refused with
// a level-40 line.
TEST_F(OpenFileTest, OnlyAbsolutePathsAreOpenedAsFiles) {
  const std::string log = folder_ + "/install.log";
  ASSERT_TRUE(velmora_test::WriteFile(log, "log"));
  std::string backslashed = log;
  for (char& c : backslashed)
    if (c == '/') c = '\\';

  struct Case {
    std::string data;
    std::string opened;  // empty: nothing opened, with a level-40 line
  };
  const Case cases[] = {
      {log, "[file://" + log + "]\n"},
      {backslashed, "[file://" + log + "]\n"},
      {"install.log", ""},
      {"C:\\a\\b", ""},
      {"", ""},
      {"file://" + log, ""},
      {folder_ + "/missing.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    unlink(record_.c_str());
    // Captured lines pile up over the test, so only those added after this point are searched for
    // this case's warning.
    const size_t lines = capture_.Lines().size();
    Send("openFileURL", c.data);
    EXPECT_EQ(velmora_test::ReadFile(record_), c.opened);
    bool warned = false;
    const auto all = capture_.Lines();
    for (size_t i = lines; i < all.size(); ++i) warned |= all[i].level == 40;
    // Ties the two outcomes together: a refusal must leave a warning, and an opened file must not.
    EXPECT_EQ(warned, c.opened.empty());
  }

  unlink(record_.c_str());
  // A web address goes through another message, and the opener receives it with the two query
  // parameters added.
  Send("openurl", "https://example.com/help");
  EXPECT_EQ(velmora_test::ReadFile(record_), "[https://example.com/help?mv=product&mv2=zvlc]\n");
}

// The click is reported whatever the answer, but a refusal must leave state and action alone and
// must not block a later request.
TEST_F(DispatcherTest, RefusedElevationKeepsTheWelcomeScreen) {
  workflow_->setCurrentState(WS::SHOWING_WELCOME_SCREEN);
  factory_->messageGateway->initResult = false;
  Send("welcomeContinue");
  // The request runs apart from the page's thread, so its outcome may be read only after this
  // wait.
  mediator_->waitForElevationRequest();
  EXPECT_TRUE(Logged(50, "User cancelled on elevation permission."));
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_WELCOME_SCREEN);
  EXPECT_EQ(workflow_->currentUIAction(), kUntouchedAction);
  EXPECT_EQ(Qtr(), (std::vector<RecordedCall>{{"sendServiceEvent", {"btx-welcome-continue-clicked"}}}));
  EXPECT_EQ(Events(), (std::vector<RecordedCall>{Event("Elevation+SSO", "click", "continue",
                                                       "vli.common.continue", "",
                                                       "btx-welcome-continue-clicked")}));
  // The label is read on the page's thread, before the request starts.
  EXPECT_EQ(mediator_->recorder.calls(),
            (std::vector<RecordedCall>{{"getLocalizedString", {"vli.common.continue"}}}));

  // The page may ask again.
  factory_->messageGateway->initResult = true;
  Send("welcomeContinue");
  mediator_->waitForElevationRequest();
  EXPECT_EQ(workflow_->currentState(), WS::START_SIGNIN_WORKFLOW);
  // Two, because nothing was reset in between: the refused request and the granted one both
  // reached the gateway.
  EXPECT_EQ(factory_->messageGateway->recorder.count("InitMessageGateway"), 2u);
}

TEST_F(DispatcherTest, ClicksWhileThePromptIsOpenAreDropped) {
  auto gateway = std::make_unique<BlockingGateway>();
  // Taken before the move, as the context owns the gateway from then on.
  BlockingGateway* blocking = gateway.get();
  context_->messageGateway = std::move(gateway);
  workflow_->setCurrentState(WS::SHOWING_WELCOME_SCREEN);

  // The page's thread comes back while the prompt is open.
  Send("welcomeContinue");
  // Makes sure the first request is really waiting inside the gateway before the extra clicks are
  // sent.
  ASSERT_TRUE(blocking->WaitEntered(1));
  Send("welcomeContinue");
  Send("welcomeContinue");
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_WELCOME_SCREEN);
  size_t dropped = 0;
  // Each dropped click leaves a level-30 line with its name. The trace lines name the message too,
  // but at level 10, so they are not counted.
  for (const auto& line : capture_.Lines())
    dropped += line.level == 30 && line.message.find("welcomeContinue") != std::string::npos;
  EXPECT_EQ(dropped, 2u);

  // Only the running request's answer counts.
  blocking->Answer(false);
  mediator_->waitForElevationRequest();
  EXPECT_TRUE(Logged(50, "User cancelled on elevation permission."));
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_WELCOME_SCREEN);
  EXPECT_EQ(blocking->recorder.count("InitMessageGateway"), 1u);
  // The dropped clicks sent no service event either; the single call belongs to the first click.
  EXPECT_EQ(Qtr().size(), 1u);

  // A click after the answer asks again; the mediator's end waits for it.
  Send("welcomeContinue");
  ASSERT_TRUE(blocking->WaitEntered(2));
  blocking->Answer(true);
  // Destroying the mediator stands in for waitForElevationRequest: it returns only when the
  // granted request has finished, so the state can be read right after.
  mediator_.reset();
  EXPECT_EQ(workflow_->currentState(), WS::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(blocking->recorder.count("InitMessageGateway"), 2u);
}

}  // namespace

namespace {

// The context's end waits for a pending request for rights before the services it uses go.
TEST_F(DispatcherTest, ContextEndWaitsForThePendingRequest) {
  // The order is proved with the journal, to which the test adds its answer and in which the end
  // of the services is noted.
  auto gateway = std::make_unique<BlockingGateway>();
  BlockingGateway* blocking = gateway.get();
  context_->messageGateway = std::move(gateway);
  workflow_->setCurrentState(WS::SHOWING_WELCOME_SCREEN);
  // The mediator has to belong to the context here, since it is the context's end, not the
  // fixture's, that must wait.
  context_->viewMediator = std::make_unique<TestMediator>();
  context_->viewMediator->processMessageFromView("welcomeContinue", "");
  ASSERT_TRUE(blocking->WaitEntered(1));

  std::thread answer([&] {
    // The delay gives destroyInstance time to begin while the request is still open; otherwise the
    // answer could come before there was anything to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Noted before the answer is given, so that the entry is in the journal before the waiting
    // request can go on.
    journal_->add("answered");
    blocking->Answer(true);
  });
  mediator_.reset();
  ApplicationContext::destroyInstance();
  answer.join();
  const std::vector<std::string> entries = journal_->entries();
  const auto answered = std::find(entries.begin(), entries.end(), "answered");
  const auto qtrGone = std::find(entries.begin(), entries.end(), "delete QTRWrapper");
  ASSERT_NE(answered, entries.end());
  ASSERT_NE(qtrGone, entries.end());
  // The positions in the journal give the order of events. Had the context not waited, the
  // wrapper's deletion would stand before the answer.
  EXPECT_LT(answered - entries.begin(), qtrGone - entries.begin());
}

}  // namespace
