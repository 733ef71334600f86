// Installer error codes and the alerts they lead to: which message, title and fix links each
// code shows, and what a silent run, a stub run and log collection do instead.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextTest.h"
#include "StringUtils.h"
#include "WorkflowManager.h"
#include "WorkflowStateRecord.h"
#include "WorkflowTypes.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;
namespace WS = WorkflowState;

// Table rows with an empty title expect no title key at all, so this constant stands only where
// the alert must carry the generic one.
const char kGenericTitle[] = "vli.error.info.generic.title";

// Flattens a list into one string, because a recorded call holds a list argument as a single text
// entry.
std::string Join(const std::vector<std::string>& values) { return seams::ToText(values); }

// Used in both directions: ExpectRecordSent compares it with a sent packet, and PresetRecord feeds
// it back in as an incoming record.
std::string Payload(const WorkflowStateRecord& record) {
  const std::string bytes = EncodeWorkflowState(record);
  std::string text;
  StringUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), text,
                                      nullptr);
  return text;
}

// The arguments the recording view mediator notes for showErrorAlert.
std::vector<std::string> ErrorAlertArgs(const std::string& key, int32_t buttonSet,
                                        const std::string& codeText,
                                        const std::string& errorParam,
                                        const std::string& titleKey,
                                        const std::vector<std::string>& fixLinks) {
  // The entries set here to an empty string, "false" and an empty string are the same for every
  // caller, so a test using this helper also fails if the alert passes something else in those
  // places.
  return {key, std::to_string(buttonSet), codeText, errorParam, titleKey, "", "false",
          Join(fixLinks), ""};
}

class WorkflowAlertsTest : public velmora_test::RecordingContextTest {
 protected:
  // Only creates the context. Each test calls Initialize itself, which leaves room to set a silent
  // or stub flag in between.
  void SetUp() override {
    MakeContext(true);
  }

  // The page's mediator (interactive unless a silent or stub flag was set before).
  void Initialize() { ASSERT_TRUE(context_->initialize(0, nullptr)); }

  // Dereferences the mediator without a check, so it may be used only once the factory holds one.
  // ViewCalls copes with a missing one.
  RecordingViewMediator& View() { return *factory_->viewMediator; }
  // Returns the argument list of each matching call, in call order, since the view recorder was
  // last cleared.
  std::vector<std::vector<std::string>> ViewCalls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    // With no mediator nothing can have been shown, so an empty result lets the silent and stub
    // tests use the same check.
    if (factory_->viewMediator == nullptr) return out;
    for (const auto& call : factory_->viewMediator->recorder.calls())
      if (call.name == name) out.push_back(call.args);
    return out;
  }
  // Reads the gateway's recorder, which View().recorder.clear() does not touch. Packets therefore
  // add up over a whole test, and callers look at the last one or compare counts.
  std::vector<seams::RecordedCall> Packets() const {
    std::vector<seams::RecordedCall> packets;
    for (const auto& call : factory_->messageGateway->recorder.calls())
      if (call.name == "sendPacket") packets.push_back(call);
    return packets;
  }
  // The last packet is the record as it stands now.
  void ExpectRecordSent() {
    const auto packets = Packets();
    // A failed ASSERT returns from this helper only, not from the calling test. It is needed here
    // because back() on an empty vector is undefined.
    ASSERT_FALSE(packets.empty());
    // The expected payload is built from the record at the time of the check, so this fails if a
    // field in the payload was changed after the last packet went out.
    EXPECT_EQ(packets.back().args,
              (std::vector<std::string>{"6", Payload(workflow_->stateRecord())}));
  }
  // A record as if the other process had sent it, with an error code to be cleared.
  void PresetRecord() {
    // The code is nonzero on purpose: a test that expects 0 afterwards proves the dialog cleared
    // it, and one that expects no change proves it was left alone.
    WorkflowStateRecord record;
    record.currentState = WS::SHOW_MAIN_SCREEN;
    record.errorCode = 55;
    record.isRecoverable = false;
    record.currentScreen = WorkflowScreen::MAIN_SCREEN;
    ASSERT_TRUE(workflow_->applyWorkflowStateFromOtherProcess(Payload(record)));
  }

};

// One alert and the codes that share it. An empty title or link list is an expectation too, not a
// value to be skipped.
struct CodeRow {
  std::vector<int32_t> codes;
  const char* messageKey;
  const char* titleKey;
  std::vector<std::string> fixLinks;
};

TEST_F(WorkflowAlertsTest, EachCodeShowsItsAlert) {
  const std::vector<std::string> activityLinks = {"mac.openActivityMonitor", "restartMachine"};
  const CodeRow rows[] = {
      {{1}, "vli.error.init.generic", kGenericTitle, {}},
      {{4, 72, 73, 203, 214}, "vli.error.download.failedZGV", "", {}},
      {{22}, "vli.error.init.caseSensitiveVolume", "", {}},
      {{23}, "vli.error.install.lowDiskSpace", "", {}},
      {{24}, "vli.error.install.adminPrivilege", "", {}},
      {{25}, "vli.error.install.invalidArchitecture.mac", "vli.error.product.noProgress.title", {}},
      {{41, 47}, "vli.error.install.fileAccess", "", {}},
      {{42, 45, 46, 48, 49},
       "vli.error.install.fileExtraction",
       kGenericTitle,
       {"disableAntivirus", "quitAndRestart"}},
      {{43}, "vli.error.install.fileCopy", "", {}},
      {{44}, "vli.error.install.fileCreate", "", {}},
      {{50, 61, 62, 63, 64}, "vli.error.install.fileBackup", kGenericTitle, {}},
      {{71}, "vli.error.init.networkPath", "", {}},
      {{81},
       "vli.error.init.anotherInstallerRunning",
       "vli.error.anotherInstallerRunning.title",
       activityLinks},
      {{82, 83}, "vli.error.install.zamRunning", "", {}},
      {{84, 85}, "vli.error.install.notifierRunning", "", {}},
      {{86}, "vli.error.install.vldRunning", "", {}},
      {{87},
       "vli.error.init.anotherMSIRunning",
       "vli.error.init.anotherMSIRunning.title",
       activityLinks},
      {{88}, "vli.error.install.browserPluginLoaded", "", {}},
      {{201}, "vli.error.install.downloadStatus", kGenericTitle, {}},
      {{202}, "vli.error.download.extraction", "", {}},
      {{204}, "vli.error.download.fileAccess", "", {}},
      {{205}, "vli.error.download.validation", "", {}},
      {{207}, "vli.error.download.serverUnresponsive", "", {}},
      {{208}, "vli.error.download.lowDiskSpace", "", {}},
      {{209}, "vli.error.download.permision", "", {}},
      {{210, 211, 213}, "vli.error.download.generic", "", {}},
      {{30, 300}, "vli.error.generic", "", {}},
  };
  Initialize();
  for (const CodeRow& row : rows) {
    for (int32_t code : row.codes) {
      // Zero and nonzero button sets are both tried because recoverability follows from them: 0
      // must give false and 2 must give true.
      for (int32_t buttonSet : {0, 2}) {
        SCOPED_TRACE("code " + std::to_string(code) + " buttons " + std::to_string(buttonSet));
        // The previous pass left the action at kWaitingForUser. Without this reset the check below
        // would pass on that leftover value.
        workflow_->setCurrentUIAction(UIAction::kNone);
        View().recorder.clear();
        workflow_->setWorkflowError(code, buttonSet);
        const auto shown = ViewCalls("showErrorAlert");
        // Must be an ASSERT, since the next line indexes the first element.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], ErrorAlertArgs(row.messageKey, buttonSet, std::to_string(code), "",
                                           row.titleKey, row.fixLinks));
        // The code is cleared once the alert is up, yet the alert text keeps it: code 72 ends with
        // error code 0 and text "P72".
        EXPECT_EQ(workflow_->errorCode(), 0);
        EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
        EXPECT_EQ(workflow_->alertText(), "P" + std::to_string(code));
        EXPECT_EQ(workflow_->isRecoverable(), buttonSet != 0);
        // Checked last, so the packet has to carry the cleared code, the waiting action and the
        // alert text together.
        ExpectRecordSent();
      }
    }
  }
}

// Button set 0 sends code 212 down the ordinary alert path. The next test passes 1 and gets the
// proxy dialog instead.
TEST_F(WorkflowAlertsTest, ProxyErrorWithoutButtonsIsAnAlert) {
  Initialize();
  workflow_->setWorkflowError(212, 0);
  const auto shown = ViewCalls("showErrorAlert");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], ErrorAlertArgs("vli.error.download.proxy", 0, "212", "", "", {}));
  EXPECT_EQ(ViewCalls("showProxyAlert").size(), 0u);
  EXPECT_EQ(workflow_->alertText(), "P212");
}

TEST_F(WorkflowAlertsTest, ProxyErrorWithButtonsAsksForCredentials) {
  Initialize();
  // Sets a known state so that the check below can show that asking for credentials does not move
  // the workflow on.
  workflow_->setCurrentState(WS::DOWNLOADING_BRENK);
  workflow_->setWorkflowError(212, 1);
  EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
  EXPECT_EQ(ViewCalls("showProxyAlert").size(), 1u);
  EXPECT_EQ(workflow_->statusKind(), StatusKind::kWait);
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOADING_BRENK);
  // The count covers the whole test, so it would also rise if Initialize or setCurrentState sent a
  // packet.
  ASSERT_EQ(Packets().size(), 1u);
  ExpectRecordSent();
}

TEST_F(WorkflowAlertsTest, ZeroOnlySetsCodeAndRecoverability) {
  Initialize();
  workflow_->setCurrentState(WS::SHOW_MAIN_SCREEN);
  const WorkflowStateRecord before = workflow_->stateRecord();
  workflow_->setWorkflowError(0, 0);
  // Starts from a full copy and changes two fields, so a change to another field that the
  // comparison covers makes the test fail.
  WorkflowStateRecord expected = before;
  expected.errorCode = 0;
  expected.isRecoverable = false;
  const WorkflowStateRecord after = workflow_->stateRecord();
  EXPECT_TRUE(IsSameWorkflowState(after, expected));
  EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
  EXPECT_TRUE(Packets().empty());
  // The button set still decides recoverability when the code is 0: the call above gave false,
  // this one gives true.
  workflow_->setWorkflowError(0, 1);
  EXPECT_TRUE(workflow_->isRecoverable());
}

TEST_F(WorkflowAlertsTest, CompatibilityErrorNamesTheAppVersionOnlyInASuiteEsdRun) {
  const struct {
    // The first case is the one that names the version. Each later case differs from it in a
    // single input, the install mode (0 or 5) or the sapCode (TEST), and that alone is enough to
    // lose the version.
    uint32_t installMode;
    const char* sapCode;
    const char* key;
    const char* param;
  } cases[] = {
      {1, "KVLC", "vli.error.init.compatibility.esd", "7.1.0"},
      {0, "KVLC", "vli.error.init.compatibility.generic", ""},
      {5, "KVLC", "vli.error.init.compatibility.generic", ""},
      {1, "TEST", "vli.error.init.compatibility.generic", ""},
  };
  Initialize();
  // Set for all cases, so an empty parameter in the generic ones shows that the version was left
  // out, not that it was unknown.
  workflow_->zvlApplication().appVersion = "7.1.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sapCode) + " mode " + std::to_string(c.installMode));
    // Mode and config change after Initialize, so the test relies on both being read when the
    // error is set.
    context_->installMode = c.installMode;
    ASSERT_TRUE(context_->configXml.initWithXmlString(std::string("<config><sapCode>") +
                                                      c.sapCode + "</sapCode></config>"));
    View().recorder.clear();
    workflow_->setWorkflowError(21, 1);
    const auto shown = ViewCalls("showErrorAlert");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], ErrorAlertArgs(c.key, 1, "21", c.param, "", {}));
    EXPECT_EQ(workflow_->alertText(), "P21");
  }
}

TEST_F(WorkflowAlertsTest, NetworkErrorDependsOnWhetherTheNetworkIsUp) {
  const struct {
    int32_t networkState;
    const char* key;
    std::vector<std::string> links;
  } cases[] = {
      {1, "vli.error.generic.serverUnreachable", {"checkFirewall", "disableAntivirus"}},
      {3, "vli.error.generic.networkUnavailable", {"checkNetwork"}},
  };
  Initialize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.networkState);
    // The same code 206 is raised in both passes; only this value picks the message. The expected
    // title is the message key plus ".title".
    factory_->userProfile->networkState = c.networkState;
    View().recorder.clear();
    workflow_->setWorkflowError(206, 1);
    const auto shown = ViewCalls("showErrorAlert");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0],
              ErrorAlertArgs(c.key, 1, "206", "", std::string(c.key) + ".title", c.links));
    EXPECT_EQ(workflow_->alertText(), "P206");
  }
}

TEST_F(WorkflowAlertsTest, UnreachableTemporaryFolderReplacesCodesOneAnd81) {
  Initialize();
  factory_->tmpChecks->tmpAccessible = false;
  for (int32_t code : {1, 81}) {
    SCOPED_TRACE(code);
    View().recorder.clear();
    // Clears the text from the previous pass, so the folder details checked below must have been
    // written again for this code.
    workflow_->setErrorText("");
    workflow_->setWorkflowError(code, 0);
    const auto shown = ViewCalls("showErrorAlert");
    ASSERT_EQ(shown.size(), 1u);
    // Codes 1 and 81 both come out as 702, in the alert's code argument as well as in the alert
    // text, whose prefix is then K instead of P.
    EXPECT_EQ(shown[0], ErrorAlertArgs("vli.error.install.fileExtraction", 0, "702", "",
                                       kGenericTitle, {"runDiskUtility", "restartMachine"}));
    EXPECT_EQ(workflow_->alertText(), "K702");
    EXPECT_EQ(workflow_->errorText(), "privateTmp:1023||tmp:493");
    EXPECT_EQ(workflow_->errorCode(), 0);  // an interactive alert clears it
    EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
    ExpectRecordSent();
  }
  // Other codes keep their own alert.
  View().recorder.clear();
  // The temporary folder is still marked unreachable here, which is what makes the unchanged alert
  // for code 4 meaningful.
  workflow_->setWorkflowError(4, 1);
  const auto shown = ViewCalls("showErrorAlert");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], ErrorAlertArgs("vli.error.download.failedZGV", 1, "4", "", "", {}));
  EXPECT_EQ(workflow_->alertText(), "P4");
}

TEST_F(WorkflowAlertsTest, SilentRunPrintsTheCodeAndTerminates) {
  context_->isSilent = true;
  Initialize();
  for (int32_t code : {48, 21}) {
    SCOPED_TRACE(code);
    // Each pass ends in TERMINATE_BTX, so the state is moved away first; otherwise the second pass
    // could not show that it terminated.
    workflow_->setCurrentState(WS::CHECK_FOR_NETWORK);
    ::testing::internal::CaptureStdout();
    workflow_->setWorkflowError(code, 1);
    // Reading the output also ends the capture, so each pass needs its own pair. The comparison is
    // with the whole output, so an extra printed line fails it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Installation failed with error code: " + std::to_string(code) + "\n");
    EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
    // Unlike an interactive alert, a silent run keeps the code, because it becomes the exit code
    // checked next.
    EXPECT_EQ(workflow_->errorCode(), code);
    EXPECT_EQ(workflow_->waitForWorkflowThread(), code);  // the run's exit code
  }
  EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
}

TEST_F(WorkflowAlertsTest, StubRunTerminatesWithTheShownCode) {
  context_->isStubMode = true;
  Initialize();
  const struct {
    int32_t code;
    bool tmpAccessible;
    int32_t errorCode;
    const char* alertText;
  } cases[] = {
      {48, true, 48, "P48"},
      {206, true, 206, "P206"},
      {1, false, 702, "K702"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // In the last case code 1 meets an unreachable folder, so the replacement by 702 is shown to
    // apply in a stub run too.
    factory_->tmpChecks->tmpAccessible = c.tmpAccessible;
    workflow_->setCurrentState(WS::CHECK_FOR_NETWORK);
    workflow_->setWorkflowError(c.code, 1);
    EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
    // False although button set 1 was passed, which in an interactive run gives true.
    EXPECT_FALSE(workflow_->isRecoverable());
    EXPECT_EQ(workflow_->errorCode(), c.errorCode);
    EXPECT_EQ(workflow_->alertText(), c.alertText);
    ExpectRecordSent();
  }
  EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
}

TEST_F(WorkflowAlertsTest, CollectingLogsShowsNothing) {
  Initialize();
  workflow_->isCollectingLogs = true;
  workflow_->setCurrentState(WS::SHOW_MAIN_SCREEN);
  workflow_->setWorkflowError(48, 1);
  EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  // The action must stay at kNone, or the workflow would be waiting for an answer to an alert that
  // was never shown.
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kNone);
  EXPECT_EQ(workflow_->alertText(), "");
}

TEST_F(WorkflowAlertsTest, NetworkAlertOnTheMainScreenIsShownAtOnce) {
  const struct {
    int32_t networkState;
    const char* key;
    const char* errorText;
  } cases[] = {
      {1, "vli.error.generic.serverUnreachable", "CDN_SERVER_SUCCESS"},
      {3, "vli.error.generic.networkUnavailable", "CDN_SERVER_ERROR"},
  };
  Initialize();
  workflow_->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.networkState);
    factory_->userProfile->networkState = c.networkState;
    View().recorder.clear();
    const auto start = std::chrono::steady_clock::now();
    workflow_->showNetworkErrorAlert("curl 7: connection refused");
    // On a sign-in screen three reloads take at least 2900 ms, close to a second each. A limit of
    // 900 ms therefore shows that no such wait happened here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    const auto shown = ViewCalls("showErrorAlert");
    ASSERT_EQ(shown.size(), 1u);
    // Only the message key and the code are compared, at positions 0 and 2 of the arguments; the
    // test for code 206 checks the full list.
    EXPECT_EQ(shown[0][0], c.key);
    EXPECT_EQ(shown[0][2], "206");
    EXPECT_TRUE(ViewCalls("showSignInView").empty());
    EXPECT_EQ(workflow_->errorDetail(), "curl 7: connection refused");
    EXPECT_EQ(workflow_->errorText(), c.errorText);
    EXPECT_EQ(workflow_->alertText(), "P206");
    EXPECT_TRUE(workflow_->isRecoverable());
  }
}

TEST_F(WorkflowAlertsTest, NetworkAlertOnASignInScreenReloadsThreeTimesFirst) {
  Initialize();
  workflow_->setCurrentScreen(WorkflowScreen::TAVI_SCREEN);
  const auto start = std::chrono::steady_clock::now();
  // The recorder is not cleared between attempts, so the expected number of sign-in views grows
  // with the loop: 1, 2, then 3.
  for (int32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    workflow_->showNetworkErrorAlert("timeout");
    EXPECT_EQ(ViewCalls("showSignInView").size(), static_cast<size_t>(attempt));
    EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
    EXPECT_EQ(workflow_->networkRetryCount.load(), attempt);
  }
  // A lower bound for all three reloads together, which shows that each call waits before it
  // returns or that the waits at least add up to this.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  // The fourth failure reloads nothing, shows the alert and puts the retry counter back from 3 to
  // 0.
  workflow_->showNetworkErrorAlert("timeout");
  EXPECT_EQ(ViewCalls("showSignInView").size(), 3u);
  ASSERT_EQ(ViewCalls("showErrorAlert").size(), 1u);
  EXPECT_EQ(ViewCalls("showErrorAlert")[0][2], "206");
  EXPECT_EQ(workflow_->errorDetail(), "timeout");
  EXPECT_EQ(workflow_->networkRetryCount.load(), 0);
}

// One dialog method, the view call it must cause and the arguments that call must carry.
struct DialogCase {
  const char* name;
  std::function<void(WorkflowManager&)> show;
  const char* call;
  std::vector<std::string> args;
  const char* alertText;  // null: not checked
};

// Shared by the two tests below, so the calls shown to appear in an interactive run are the same
// ones that must do nothing in silent and stub runs.
std::vector<DialogCase> DialogCases() {
  return {
      {"confirmation",
       [](WorkflowManager& w) {
         w.showConfirmationAlert("vli.confirm.key", "vli.confirm.title", "130", kOriginWorkflow,
                                 "param", 2);
       },
       "showConfirmationDialog",
       {"vli.confirm.key", "vli.confirm.title", "param", "2"},
       nullptr},
      {"information",
       [](WorkflowManager& w) { w.showInformationAlert("vli.info.key", "vli.info.title", 1); },
       "showInformationDialog",
       {"vli.info.key", "vli.info.title", "1"},
       nullptr},
      {"compatibility",
       [](WorkflowManager& w) { w.showCompatibilityErrorAlert("130", {"a", "b"}); },
       "showIncompatibilityDialog",
       {"vli.error.product.updateRequired", "vli.error.product.updateRequired.title", "130", "3",
        "a,b"},
       "P130"},
  };
}

TEST_F(WorkflowAlertsTest, DialogsWaitForTheUser) {
  Initialize();
  for (const DialogCase& c : DialogCases()) {
    SCOPED_TRACE(c.name);
    // Applied again for each case, because the dialog before it has already cleared the error
    // code.
    PresetRecord();
    View().recorder.clear();
    c.show(*workflow_);
    const auto calls = ViewCalls(c.call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.args);
    EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
    EXPECT_EQ(workflow_->errorCode(), 0);
    // The guard is needed because a null pointer cannot be compared with a string.
    if (c.alertText != nullptr) {
      EXPECT_EQ(workflow_->alertText(), c.alertText);
    }
    ExpectRecordSent();
  }
}

TEST_F(WorkflowAlertsTest, DialogsShowNothingInSilentOrStubRuns) {
  Initialize();  // an interactive mediator, so that a call would be seen
  for (const bool stub : {false, true}) {
    // Exactly one of the two flags is on in each pass, so either one alone must be enough to hold
    // the dialogs back.
    context_->isSilent = !stub;
    context_->isStubMode = stub;
    for (const DialogCase& c : DialogCases()) {
      SCOPED_TRACE(std::string(c.name) + (stub ? " stub" : " silent"));
      PresetRecord();
      // Taken after the preset, so it includes error code 55. Equal bytes afterwards mean that the
      // code was not cleared either.
      const std::string before = EncodeWorkflowState(workflow_->stateRecord());
      // Earlier packets stay in the gateway's recorder, so the check is that the count does not
      // grow, not that it is zero.
      const size_t packets = Packets().size();
      View().recorder.clear();
      c.show(*workflow_);
      EXPECT_TRUE(ViewCalls(c.call).empty());
      EXPECT_EQ(EncodeWorkflowState(workflow_->stateRecord()), before);
      EXPECT_EQ(Packets().size(), packets);
    }
  }
}

}  // namespace
