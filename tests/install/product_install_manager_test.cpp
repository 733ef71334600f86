// The product-install manager with a context of recording fakes: the status messages of the
// desktop app's apps component, the error alerts, the confirmations, the actions it sends and
// its two wait threads.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DesktopProductInstallManager.h"
#include "OSInfo.h"
#include "RecordingContextTest.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace {

namespace WS = WorkflowState;
using Manager = DesktopProductInstallManager;
// Upper bound for the waits on tests that use 1 ms rounds. WaitUntil returns as soon as its
// condition holds, so a large value costs time only when a test fails.
constexpr int kRegistrationBoundMs = 20000;
// Common start of the message names sent to the apps component. Sent() drops it, so expectations
// name just the last part, such as "performAppAction".
constexpr char kApps[] = "skelm.SuiteMessage.zvlc.apps.";

// Starts its wait threads for real, unless told to fail the next starts.
class TestManager : public Manager {
 public:
  using Manager::Manager;
  // Number of coming starts to refuse; each refusal takes one off, so 1 fails just the next start.
  std::atomic<int> failNextStarts{0};
  // Counts the starts passed on to the real manager. Refused starts are left out, which is why a
  // refusal followed by a success reads 1.
  std::atomic<int> starts{0};
  // Starts on a thread object that still held an earlier thread nobody joined.
  std::atomic<int> unjoined{0};

 protected:
  // Stands between the manager and its thread creation: checks the thread object, may refuse, and
  // otherwise counts the start and lets the base class run the real one.
  bool startThread(quenta::Thread& thread, quenta::ThreadFunction function,
                   void* argument) override {
    // Comes before the refusal so that refused starts are checked too. A true result is taken as a
    // thread still held by the object and is counted in unjoined.
    if (thread.Stop(nullptr, false)) ++unjoined;
    if (failNextStarts > 0) {
      --failNextStarts;
      return false;
    }
    ++starts;
    return Manager::startThread(thread, function, argument);
  }
};

// The variable parts of one status message. The defaults give a valid in-progress install message
// for the product set in SetUp, so an empty {} in a table means "accepted, but without progress".
struct StatusParts {
  std::string sapCode = "PHSP";
  std::string command = "install";
  std::string status = "inProgress";
  std::string extra;  // more children of <status>
};

// Builds the XML by plain joining, without escaping, so callers can pass ready markup in extra.
// There are two nested <status> elements: the outer one holds the command, the inner status word
// and whatever extra adds, such as progress or error details.
std::string StatusXml(const StatusParts& parts) {
  return "<response><sapCode>" + parts.sapCode + "</sapCode><status><command>" + parts.command +
         "</command><status>" + parts.status + "</status>" + parts.extra +
         "</status></response>";
}

// Progress(40) gives <totalProgressPercent>40</totalProgressPercent>, meant for
// StatusParts::extra. Values that are not plain ints, such as "40abc", are written out by hand in
// the table instead.
std::string Progress(int percent) {
  return "<totalProgressPercent>" + std::to_string(percent) + "</totalProgressPercent>";
}

// The fixed ID c-1 and version 2 must come back unchanged in the confirmAppAction message, where
// ConfirmationsAreShownAndConfirmedOnce compares them. Body and buttons are inserted as given, so
// either may be empty.
std::string Confirmation(const std::string& type, const std::string& body,
                         const std::string& buttons) {
  return "<confirmationDetails><confirmationType>" + type +
         "</confirmationType><confirmationID>c-1</confirmationID>"
         "<confirmationVersion>2</confirmationVersion>" +
         body + buttons + "</confirmationDetails>";
}

// The value tells which button continues; the id is what the manager sends back as
// confirmationValue. Several of these can be joined to offer several buttons.
std::string Button(const std::string& id, const std::string& value) {
  return "<confirmationButtons><id>" + id + "</id><value>" + value + "</value></confirmationButtons>";
}

// Gives each test a recording context with a TestManager installed in it. Tests feed messages in
// through manager_ and read the effects from the view recorder, the messaging recorder, the
// captured log and the workflow state.
class ProductInstallManagerTest : public velmora_test::RecordingContextTest {
 protected:
  // The config values come back in the expectations: sapCode filters incoming messages and goes
  // out with version in each command, while productName and version fill the confirmation text. A
  // failed initialize ends the test here, before its body runs.
  void SetUp() override {
    MakeContext(false);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    context_->configXml.setValue("sapCode", "PHSP");
    context_->configXml.setValue("version", "26.1");
    context_->configXml.setValue("productName", "Pixel Studio");
    context_->configXml.setValue("isInAppInstaller", "true");
    // Progress is handled as an install under way in this state. Starting from
    // POST_PRODUCT_INSTALL, the same message would be logged as arriving too late.
    workflow_->setCurrentState(WS::INSTALLING_PRODUCT);
    // Rounds of a minute keep both wait threads from timing out while a test runs. Tests about
    // time-outs call Use again with 1 ms rounds.
    Use(60000, 24, 60000);
  }

  // Replaces the context's manager and points manager_ at the new one. Resends count on top of the
  // first registration, so 24 means 25 messages. Anything set on the earlier manager, such as
  // failNextStarts, is lost, so call this before preparing the manager.
  void Use(int32_t ackRoundMs, int32_t resends, int32_t responseRoundMs) {
    auto manager = std::make_unique<TestManager>(ackRoundMs, resends, responseRoundMs);
    // Taken before the move, which leaves the local pointer empty.
    manager_ = manager.get();
    context_->productInstallManager = std::move(manager);
  }

  // The cast is unchecked: it relies on the context still holding the recording fake. A test that
  // installs another wrapper must not use this helper.
  RecordingSkelmWrapperHelper& Skelm() {
    return *static_cast<RecordingSkelmWrapperHelper*>(context_->skelmWrapperHelper.get());
  }
  seams::CallRecorder& View() { return factory_->viewMediator->recorder; }

  // The messages sent, as "name|data" with the name's common prefix dropped.
  std::vector<std::string> Sent() {
    // Keeps the order of sending and skips the other recorded calls on the wrapper, so indexes
    // into the result count messages only.
    std::vector<std::string> out;
    for (const auto& call : Skelm().recorder.calls()) {
      if (call.name != "sendMessage") continue;
      std::string name = call.args.at(0);
      // The array's size includes the closing zero, hence the - 1. A name without the prefix is
      // kept whole.
      if (name.compare(0, sizeof kApps - 1, kApps) == 0) name = name.substr(sizeof kApps - 1);
      out.push_back(name + "|" + call.args.at(1));
    }
    return out;
  }
  // Compares up to and including the "|" separator, so a longer name that merely begins with the
  // given one is not counted. The comparison yields 0 or 1, which is added to the sum.
  size_t SentCount(const std::string& name) {
    size_t n = 0;
    for (const std::string& entry : Sent()) n += entry.compare(0, name.size() + 1, name + "|") == 0;
    return n;
  }
  // Returns the argument lists of the matching calls in call order: [0][3] is the fourth argument
  // of the first call. Check the size before indexing, since no match gives an empty list.
  std::vector<std::vector<std::string>> ViewCalls(const std::string& name) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : View().calls())
      if (call.name == name) out.push_back(call.args);
    return out;
  }
  // Both the level and the whole message must match. Trailing spaces count too, as in the "ignore
  // case : Installing " line.
  size_t Logged(uint64_t level, const std::string& message) {
    size_t n = 0;
    for (const auto& line : capture_.Lines()) n += line.level == level && line.message == message;
    return n;
  }
  // Delivers the XML as message type 1, a status message. Type 0 is the registration's
  // acknowledgement, and its tests call processPlindoBLMsg directly.
  void Status(const StatusParts& parts) { manager_->processPlindoBLMsg(1, StatusXml(parts)); }

  TestManager* manager_ = nullptr;  // owned by the context
};

// Calls the parser alone, without the page or the workflow. For refused messages only the false
// result and the log line are checked; the other expected fields in those rows are filler.
TEST_F(ProductInstallManagerTest, StatusMessagesParseAsTheAppsComponentSendsThem) {
  struct Case {
    const char* name;
    StatusParts parts;
    bool parsed;
    Manager::ProductStatusType type;
    bool cancelable;
    int32_t progress;
    int32_t errorCode;
  };
  // The rows fix the parser's edges. Only the exact text "false" clears cancelable. Missing
  // progress is -1, 101 is passed through unclamped, and "40abc" reads as 40. 2147483648, one
  // above the largest 32-bit int, gives -1 again, while an error code too large gives 0.
  const std::vector<Case> cases = {
      {"sapCode differing by case", {"phsp", "install", "inProgress", ""}, false, Manager::Waiting,
       true, -1, 0},
      {"another command", {"PHSP", "launch", "inProgress", ""}, false, Manager::Waiting, true, -1,
       0},
      {"unknown status", {"PHSP", "install", "Installing", ""}, false, Manager::Waiting, true, -1,
       0},
      {"cancelable false", {"PHSP", "install", "inProgress", "<cancelable>false</cancelable>"},
       true, Manager::inProgress, false, -1, 0},
      {"cancelable False", {"PHSP", "install", "inProgress", "<cancelable>False</cancelable>"},
       true, Manager::inProgress, true, -1, 0},
      {"progress missing", {}, true, Manager::inProgress, true, -1, 0},
      {"progress 0", {"PHSP", "install", "Waiting", Progress(0)}, true, Manager::Waiting, true, 0,
       0},
      {"progress 100", {"PHSP", "install", "Finsihing", Progress(100)}, true, Manager::Finsihing,
       true, 100, 0},
      {"progress 101", {"PHSP", "install", "inProgress", Progress(101)}, true, Manager::inProgress,
       true, 101, 0},
      {"progress 40abc",
       {"PHSP", "install", "inProgress", "<totalProgressPercent>40abc</totalProgressPercent>"},
       true, Manager::inProgress, true, 40, 0},
      {"progress beyond the int range",
       {"PHSP", "install", "inProgress",
        "<totalProgressPercent>2147483648</totalProgressPercent>"},
       true, Manager::inProgress, true, -1, 0},
      {"Failed with a code",
       {"PHSP", "install", "Failed", "<errorDetails><errorCode>133</errorCode></errorDetails>"},
       true, Manager::Failed, true, -1, 133},
      {"Failed with a code beyond the int range",
       {"PHSP", "install", "Failed",
        "<errorDetails><errorCode>99999999999</errorCode></errorDetails>"},
       true, Manager::Failed, true, -1, 0},
      {"needConfirmation without a type", {"PHSP", "install", "needConfirmation", ""}, false,
       Manager::Waiting, true, -1, 0},
      {"needConfirmation without a continue button",
       {"PHSP", "install", "needConfirmation",
        Confirmation("PLRUninstallInfo", "", Button("b1", "cancel"))},
       false, Manager::Waiting, true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row: a field the message does not set must show its default, not a
    // value left by the row before.
    Manager::ProductStatusMessage status;
    // Fatal on a mismatch, because the fields compared below mean nothing when the parse result is
    // wrong.
    ASSERT_EQ(manager_->parseStatusMsg(StatusXml(c.parts), status), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(status.statusType, c.type);
    EXPECT_EQ(status.cancelable, c.cancelable);
    EXPECT_EQ(status.totalProgress, c.progress);
    EXPECT_EQ(status.errorCode, c.errorCode);
  }
  Manager::ProductStatusMessage status;
  // Cut-off XML must be refused as a whole, even though a sapCode element has begun.
  EXPECT_FALSE(manager_->parseStatusMsg("<response><sapCode>", status));
  // Each refused message above has its own log line here, seen exactly once. The false result
  // alone would not show that a row was refused by the check it is meant for.
  EXPECT_EQ(Logged(50, "Inside parseStatusMsg, Not able to init with XML String"), 1u);
  EXPECT_EQ(Logged(40, "Inside parseStatusMsg, SapCode is different, no need to process"), 1u);
  EXPECT_EQ(Logged(30, "Inside parseStatusMsg, No Need to handle command : launch"), 1u);
  EXPECT_EQ(Logged(30, "Inside parseStatusMsg, status not found, ignore case : Installing "), 1u);
  EXPECT_EQ(Logged(50, "Inside parseStatusMsg, confirmationType not present"), 1u);
  EXPECT_EQ(Logged(50, "Inside parseConfirmationMsg, continueButtonID empty"), 1u);
}

// Sends whole status messages through the manager and compares the effects: progress on the page,
// the workflow state, deregistration and extraction calls.
TEST_F(ProductInstallManagerTest, StatusMessagesMoveThePageAndTheWorkflow) {
  struct Case {
    const char* name;
    StatusParts parts;
    std::vector<std::string> pageProgress;
    int32_t state;
    size_t extractCalls;
  };
  // Progress of 101 parses but is not shown. Progress of 100 completes the install even with
  // status "Waiting", while Failed with 131 shows 100 on the page and leaves the state alone. A
  // message for another sapCode changes nothing, even when it says Completed.
  const std::vector<Case> cases = {
      {"progress", {"PHSP", "install", "inProgress", Progress(40)}, {"40"}, WS::INSTALLING_PRODUCT,
       0},
      {"progress 101", {"PHSP", "install", "inProgress", Progress(101)}, {}, WS::INSTALLING_PRODUCT,
       0},
      {"no progress", {}, {}, WS::INSTALLING_PRODUCT, 0},
      {"100 ends whatever the status", {"PHSP", "install", "Waiting", Progress(100)}, {"100"},
       WS::POST_PRODUCT_INSTALL, 0},
      {"100 with Failed 131",
       {"PHSP", "install", "Failed",
        Progress(100) + "<errorDetails><errorCode>131</errorCode></errorDetails>"},
       {"100"}, WS::INSTALLING_PRODUCT, 0},
      {"Completed", {"PHSP", "install", "Completed", ""}, {}, WS::POST_PRODUCT_INSTALL, 0},
      {"alreadyInstalled", {"PHSP", "install", "alreadyInstalled", ""}, {},
       WS::POST_PRODUCT_INSTALL, 0},
      {"Extracting", {"PHSP", "install", "Extracting", Progress(7)}, {"7"}, WS::INSTALLING_PRODUCT,
       1},
      {"foreign product", {"QXSP", "install", "Completed", ""}, {}, WS::INSTALLING_PRODUCT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that complete leave the workflow in POST_PRODUCT_INSTALL; without this reset the next
    // row's message would count as late.
    workflow_->setCurrentState(WS::INSTALLING_PRODUCT);
    // The counts below are per row, so both recorders start empty.
    View().clear();
    Skelm().recorder.clear();
    Status(c.parts);
    std::vector<std::string> progress;
    for (const auto& args : ViewCalls("updateProductProgress")) progress.push_back(args.at(0));
    EXPECT_EQ(progress, c.pageProgress);
    EXPECT_EQ(workflow_->currentState(), c.state);
    // Completing the install must deregister exactly once, and a message that does not complete it
    // must not deregister at all, or later status messages would be lost.
    EXPECT_EQ(SentCount("deregisterForStatusMessages"),
              c.state == WS::POST_PRODUCT_INSTALL ? 1u : 0u);
    EXPECT_EQ(ViewCalls("updateProductExtractProgress").size(), c.extractCalls);
    EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
  }
  // From here on, messages that do not fit: progress after the end, an empty status text, and a
  // type that is neither 0 nor 1. Each must leave its own log line.
  workflow_->setCurrentState(WS::POST_PRODUCT_INSTALL);
  Status({"PHSP", "install", "inProgress", Progress(50)});
  EXPECT_EQ(Logged(40, "Got progress message after product installation is done."), 1u);
  manager_->processPlindoBLMsg(1, "");
  EXPECT_EQ(Logged(50, "Inside processPlindoBLMsg, Status Msg Empty."), 1u);
  manager_->processPlindoBLMsg(5, "x");
  EXPECT_EQ(Logged(40, "Inside processPlindoBLMsg, undefined MsgType."), 1u);
}

// Passes each code straight to getProductErrorKey and compares the full argument list of the
// alert, so a changed title, fix or alert type shows up as well as a changed key.
TEST_F(ProductInstallManagerTest, EveryErrorCodeShowsItsAlert) {
  struct Row {
    std::vector<int32_t> codes;
    std::string key;
    bool withTitle;
    std::string fixes;
    int32_t alertType;
  };
  // Codes in one row share an alert. The last row covers codes without an entry of their own: 0,
  // 100 and 999 all get the generic alert.
  const std::vector<Row> rows = {
      {{104, 107, 115, 116, 117, 126, 128, 139, 143, 209}, "vli.error.product.invalidFile", false,
       "", 1},
      {{108}, "vli.error.init.anotherMSIRunning", true, "", 1},
      {{113, 119, 122, 123, 125}, "vli.error.generic.serverUnreachable", true, "", 1},
      {{114, 127}, "vli.error.product.genericExtraction", false, "", 1},
      {{118}, "vli.error.generic.networkUnavailable", true, "", 1},
      {{120, 203}, "vli.error.product.diskSpace", false, "", 1},
      {{121}, "vli.error.product.writeError", false, "", 1},
      {{131}, "vli.error.product.conflictingProcess", true, "", 2},
      {{133}, "vli.error.product.diskSpace.location", true, "product.editLocationFreeSpace", 1},
      {{138}, "vli.error.product.noMemory", false, "", 1},
      {{140}, "vli.error.product.accessPermission", true, "product.editLocation", 0},
      {{145}, "vli.error.product.fileAlreadyExist", false, "", 1},
      {{146}, "vli.error.product.fileMove", false, "", 1},
      {{147}, "vli.error.product.fileCopy", false, "", 1},
      {{149}, "vli.error.product.folderDel", false, "", 1},
      {{150}, "vli.error.product.fileDel", false, "", 1},
      {{160}, "vli.error.product.registry", false, "", 1},
      {{179, 181}, "vli.error.product.pathInvalid", true, "product.editLocation", 0},
      {{192}, "vli.error.product.higherVersionInstalled", false, "", 1},
      {{202}, "vli.error.product.pathUnavailable", false, "", 1},
      {{204}, "vli.error.product.maxPath", false, "", 1},
      {{206}, "vli.error.init.compatibility.generic", false, "", 1},
      {{207}, "vli.error.product.betaVersion", false, "", 1},
      {{208}, "vli.error.product.SyncFailure", false, "", 1},
      {{301}, "vli.error.product.dllPatchRequired", false, "", 1},
      {{302}, "vli.error.product.userIneligible", true, "", 1},
      {{0, 100, 999}, "vli.error.product.generic", false, "", 1},
  };
  for (const Row& row : rows) {
    for (int32_t code : row.codes) {
      SCOPED_TRACE(code);
      View().clear();
      ProductErrorRecord error;
      error.code = code;
      manager_->getProductErrorKey(error, "");
      const auto alerts = ViewCalls("showErrorAlert");
      // Must hold before alerts[0] is read; it also catches a code that raises two alerts.
      ASSERT_EQ(alerts.size(), 1u);
      // The arguments checked are, in order: message key, alert type, code, parameter, title key,
      // an empty text, the "false" that a parameter turns to "true", the fixes and a last empty
      // text. The title key is the message key plus ".title": code 108 gives
      // "vli.error.init.anotherMSIRunning.title".
      EXPECT_EQ(alerts[0], (std::vector<std::string>{row.key, std::to_string(row.alertType),
                                                     std::to_string(code), "",
                                                     row.withTitle ? row.key + ".title" : "", "",
                                                     "false", row.fixes, ""}));
      // The workflow keeps a short form of the code as its alert text, for example "C108".
      EXPECT_EQ(workflow_->alertText(), "C" + std::to_string(code));
      EXPECT_TRUE(manager_->isAlertPending());
    }
  }
  struct Arch {
    quenta::OSArchitecture arch;
    std::string key;
  };
  // Code 405 is kept out of the table because its key depends on the machine: arm64 has a text of
  // its own and x64 gets the generic one. It is also the case here whose last argument is filled,
  // with "product.installInVLD".
  for (const Arch& a : {Arch{quenta::kOSArchArm64, "vli.error.product.platformIneligible.macarm64"},
                        Arch{quenta::kOSArchX64, "vli.error.product.platformIneligible.generic"}}) {
    SCOPED_TRACE(a.key);
    // Set on the context before the call, so the result does not depend on the machine running the
    // test.
    context_->osArchitecture = static_cast<uint32_t>(a.arch);
    View().clear();
    ProductErrorRecord error;
    error.code = 405;
    manager_->getProductErrorKey(error, "");
    EXPECT_EQ(ViewCalls("showErrorAlert"),
              (std::vector<std::vector<std::string>>{{a.key, "4", "405", "",
                                                      "vli.error.product.noProgress.title", "",
                                                      "false", "", "product.installInVLD"}}));
  }
  // A parameter is appended; the close button comes back.
  View().clear();
  ProductErrorRecord error;
  error.code = 131;
  manager_->getProductErrorKey(error, "Photo Tool");
  // Code 131 also ran in the table, with an empty parameter, and gave "" and "false" at these two
  // positions. The differences here therefore come from the parameter, not from the code.
  EXPECT_EQ(ViewCalls("showErrorAlert").at(0).at(3), "Photo Tool");
  EXPECT_EQ(ViewCalls("showErrorAlert").at(0).at(6), "true");
  const auto closeButton = factory_->uiBridge->recorder.calls();
  // back() on an empty list is undefined, so this check has to be fatal. The bridge's recorder is
  // not cleared in this test, hence the look at the last call only.
  ASSERT_FALSE(closeButton.empty());
  EXPECT_EQ(closeButton.back().name, "setWindowCloseButtonEnabled");
  EXPECT_EQ(closeButton.back().args, std::vector<std::string>{"true"});
}

// A Failed message with 131 raises no alert of its own; the conflicting process is shown through
// its confirmation message, which carries the process name. 121 is the contrast: an ordinary code
// whose alert goes up and stays pending until progress arrives.
TEST_F(ProductInstallManagerTest, FailedShowsTheCodesAlertExceptForAConflictingProcess) {
  Status({"PHSP", "install", "Failed", "<errorDetails><errorCode>131</errorCode></errorDetails>"});
  EXPECT_TRUE(ViewCalls("showErrorAlert").empty());
  EXPECT_FALSE(manager_->isAlertPending());
  Status({"PHSP", "install", "Failed", "<errorDetails><errorCode>121</errorCode></errorDetails>"});
  ASSERT_EQ(ViewCalls("showErrorAlert").size(), 1u);
  EXPECT_EQ(ViewCalls("showErrorAlert")[0][0], "vli.error.product.writeError");
  EXPECT_TRUE(manager_->isAlertPending());
  // Progress after the alert takes it away.
  Status({"PHSP", "install", "inProgress", Progress(10)});
  EXPECT_FALSE(manager_->isAlertPending());
}

// Follows a confirmation from the message to the reply: it is shown as a dialog or an alert, stays
// pending, is answered by the first retry action and is then forgotten.
TEST_F(ProductInstallManagerTest, ConfirmationsAreShownAndConfirmedOnce) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string command;
    std::vector<std::string> dialog;  // showConfirmationDialog, or empty
    std::string alertParam;           // of the conflicting-process alert, or empty
  };
  // The {errorParam} placeholder appears twice so that replacing just the first one would fail the
  // comparison.
  const std::string text = "Remove {errorParam} for {appName} {version}; {errorParam}.";
  // Without an uninstallProductName the text falls back to "Pellar Reader". The conflicting
  // process uses the error alert instead of the dialog, with the process name as its parameter.
  // The command column holds the value expected inside the reply.
  const std::vector<Case> cases = {
      {"uninstall info with a name", "PLRUninstallInfo",
       "<additionalData><uninstallProductName>Old Reader</uninstallProductName></additionalData>",
       "plrUninstallInfo",
       {"Remove Old Reader for Pixel Studio 26.1; Old Reader.",
        "vli.error.product.interOPConfirmation.title", "", "6"},
       ""},
      {"uninstall info without a name", "PLRUninstallInfo", "", "plrUninstallInfo",
       {"Remove Pellar Reader for Pixel Studio 26.1; Pellar Reader.",
        "vli.error.product.interOPConfirmation.title", "", "6"},
       ""},
      {"conflicting process", "ConflictingProcess",
       "<confirmationBody><conflictingProcessesList>Photo Tool</conflictingProcessesList>"
       "</confirmationBody>",
       "conflict", {}, "Photo Tool"},
  };
  // Has to be in place before the first message, as the dialog text is made from this translation.
  factory_->viewMediator->translations["vli.error.product.interOPConfirmation"] = text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View().clear();
    Skelm().recorder.clear();
    // The cancel button comes first on purpose of order: the reply must carry b1, so picking the
    // first button instead of the one valued "continue" fails.
    Status({"PHSP", "install", "needConfirmation",
            Confirmation(c.type, c.body, Button("b0", "cancel") + Button("b1", "continue"))});
    EXPECT_TRUE(manager_->isAlertPending());
    const auto dialogs = ViewCalls("showConfirmationDialog");
    if (c.dialog.empty()) {
      EXPECT_TRUE(dialogs.empty());
      ASSERT_EQ(ViewCalls("showErrorAlert").size(), 1u);
      EXPECT_EQ(ViewCalls("showErrorAlert")[0][3], c.alertParam);
    } else {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0], c.dialog);
      EXPECT_EQ(workflow_->alertText(), "C714");
    }
    // Two equal calls with different effects. The first finds the confirmation pending and answers
    // it with confirmAppAction; the second finds nothing pending and sends an ordinary
    // performAppAction.
    manager_->productPerformAction(0);
    manager_->productPerformAction(0);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Compared as a whole, including element order, indentation and the final line break, so a
    // change in how the XML is written fails here too.
    EXPECT_EQ(sent[0], "confirmAppAction|<?xml version=\"1.0\"?>\n<data>\n"
                       "  <confirmationSAPCode>PHSP</confirmationSAPCode>\n"
                       "  <confirmationType>" + c.type + "</confirmationType>\n"
                       "  <confirmationVersion>2</confirmationVersion>\n"
                       "  <confirmationValue>b1</confirmationValue>\n"
                       "  <confirmationID>c-1</confirmationID>\n"
                       "  <command>" + c.command + "</command>\n"
                       "  <sapCode>PHSP</sapCode>\n  <version>26.1</version>\n</data>\n");
    EXPECT_EQ(sent[1].substr(0, sent[1].find('|')), "performAppAction");
    EXPECT_FALSE(manager_->isAlertPending());
  }
  // A confirmation that cannot be handled leaves nothing pending.
  for (const std::string& type : {std::string("ConflictingProcess"), std::string("Other")}) {
    // The empty body leaves ConflictingProcess without a process name, and "Other" is a type the
    // manager does not handle. Had either stayed pending, the next retry would answer a
    // confirmation the user never saw.
    Status({"PHSP", "install", "needConfirmation",
            Confirmation(type, "", Button("b1", "continue"))});
    EXPECT_FALSE(manager_->isAlertPending());
  }
  EXPECT_EQ(Logged(50, "Inside handleInstallStatusMsg, statusMsg.errorParam empty"), 1u);
  EXPECT_EQ(Logged(40, "Inside handleInstallStatusMsg, Vinto not handling confirmationType : Other"),
            1u);
}

// Action 0 sends install, 1 launch and 2 cancel. An unknown number such as 7 sends nothing and
// leaves a log line.
TEST_F(ProductInstallManagerTest, ActionsSendTheirCommands) {
  struct Case {
    int32_t action;
    std::string sent;  // empty: nothing
  };
  const std::string tail = "</command>\n  <sapCode>PHSP</sapCode>\n  <version>26.1</version>\n</data>\n";
  const std::string head = "performAppAction|<?xml version=\"1.0\"?>\n<data>\n  <command>";
  const std::vector<Case> cases = {{0, head + "install" + tail},
                                   {1, head + "launch" + tail},
                                   {2, head + "cancel" + tail},
                                   {7, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Skelm().recorder.clear();
    manager_->productPerformAction(c.action);
    EXPECT_EQ(Sent(), c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
  }
  EXPECT_EQ(Logged(50, "Inside productPerformAction, undefined request"), 1u);
}

TEST_F(ProductInstallManagerTest, WithoutAnAcknowledgementTheRegistrationIsSent25Times) {
  Use(1, 24, 60000);
  // The final time-out turns this state into PRODUCT_INSTALL_ERROR, which is what the wait below
  // looks for.
  workflow_->setCurrentState(WS::INSTALL_PRODUCT);
  manager_->registerWithPlindoBL();
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return workflow_->currentState() == WS::PRODUCT_INSTALL_ERROR; },
      kRegistrationBoundMs));
  // Ends the wait thread before the counts are read, so they cannot change between the checks.
  manager_->shutDown();
  // One first registration plus 24 resends. Every round, the last included, ends in a time-out, so
  // the log line below also appears 25 times.
  EXPECT_EQ(SentCount("registerForStatusMessages"), 25u);
  EXPECT_EQ(Logged(40, "Inside plindoBLAckWaitingThreadProc, PlindoBL register Ack TimeOUT"), 25u);
  const auto errors = factory_->ingestWrapper->recorder.calls();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().args.at(5), "registerAck-timeout");
}

// Acknowledges twice: the first ends the registration wait and starts the watchdog, the second is
// logged but must not start another one.
TEST_F(ProductInstallManagerTest, AnAcknowledgementEndsTheRegistrationWaitAndStartsTheWatchdog) {
  Use(60000, 24, 60000);
  manager_->registerWithPlindoBL();
  manager_->processPlindoBLMsg(0, "");
  manager_->processPlindoBLMsg(0, "");
  // With rounds of a minute neither thread would end soon by itself; shutting down first makes the
  // counts below final.
  manager_->shutDown();
  EXPECT_EQ(SentCount("registerForStatusMessages"), 1u);
  EXPECT_EQ(manager_->starts.load(), 2);  // the registration wait, one watchdog
  EXPECT_EQ(Logged(30, "Inside processPlindoBLMsg, Regsiter ACK received."), 2u);
  EXPECT_EQ(Logged(40, "Inside startPlindoBLResponseThread, Thread already running."), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::INSTALLING_PRODUCT);
}

// Covers three points at which a thread start matters: a refused watchdog, a watchdog restarted
// after an alert, and a refused registration wait.
TEST_F(ProductInstallManagerTest, AWatchdogThatCouldNotStartIsStartedByALaterCall) {
  manager_->failNextStarts = 1;
  manager_->processPlindoBLMsg(0, "");
  EXPECT_EQ(Logged(40, "Inside startPlindoBLResponseThread, failed to create a new thread."), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::PRODUCT_INSTALL_ERROR);
  EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back().args.at(5),
            "progress-waitThread-failed");

  // The refused start moved the workflow to the error state, so it is put back before the second
  // acknowledgement.
  workflow_->setCurrentState(WS::INSTALLING_PRODUCT);
  manager_->processPlindoBLMsg(0, "");
  // Still 1 after two attempts, since the refused one is not counted. It also shows that the
  // failure did not leave the watchdog marked as running.
  EXPECT_EQ(manager_->starts.load(), 1);
  // An error alert stops the watchdog; the retry starts a new one on the same thread object.
  ProductErrorRecord error;
  error.code = 121;
  manager_->getProductErrorKey(error, "");
  manager_->productPerformAction(0);
  EXPECT_EQ(manager_->starts.load(), 2);
  // The stopped watchdog must be off its thread object before the retry reuses it. The log check
  // below makes sure the retry was not turned away as a duplicate.
  EXPECT_EQ(manager_->unjoined.load(), 0);
  EXPECT_EQ(Logged(40, "Inside startPlindoBLResponseThread, Thread already running."), 0u);

  manager_->failNextStarts = 1;
  workflow_->setCurrentState(WS::INSTALL_PRODUCT);
  manager_->registerWithPlindoBL();
  EXPECT_EQ(Logged(40, "Inside registerWithPlindoBL, failed to create a new thread."), 1u);
  EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back().args.at(5),
            "registerAck-waitThread-failed");
  // The wait thread comes before the message: when it cannot start, no registration goes out that
  // nobody would be waiting for.
  EXPECT_EQ(SentCount("registerForStatusMessages"), 0u);
}

TEST_F(ProductInstallManagerTest, ShutDownEndsBothWaitsAndNothingStartsAfterIt) {
  // Short rounds in the asynchronous phase: the registration is sent again and again, the
  // watchdog's time-outs change nothing, and neither wait ends by itself.
  Use(1, 1000000, 1);
  workflow_->setCurrentState(WS::INSTALLING_ASYNC_PRODUCT);
  manager_->registerWithPlindoBL();
  // The install action starts the watchdog, so both waits are running before the shutdown.
  manager_->productPerformAction(0);
  // More than three messages means the first one and at least three resends, proof that the
  // registration wait is looping.
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] { return SentCount("registerForStatusMessages") > 3; }, kRegistrationBoundMs));
  manager_->shutDown();
  // Both totals are taken after shutDown has returned; anything a leftover thread added later
  // would show as a difference.
  const size_t lines = capture_.Lines().size();
  const size_t sent = Skelm().recorder.calls().size();
  // These late calls arrive as they could from a message still on its way. The acknowledgement and
  // the registration must add neither a log line nor a message, and the second shutDown must
  // change nothing counted here.
  manager_->processPlindoBLMsg(0, "");
  manager_->registerWithPlindoBL();
  manager_->productPerformAction(0);  // still sent, but no watchdog starts
  manager_->shutDown();
  // The registration wait and the watchdog from before the shutdown; none of the late calls may
  // add a third.
  EXPECT_EQ(manager_->starts.load(), 2);
  // A short pause: no wait thread adds a line or a message any more.
  velmora_test::WaitUntil([] { return false; }, 50);
  EXPECT_EQ(capture_.Lines().size(), lines);
  // The one extra call is the install action sent after the shutdown.
  EXPECT_EQ(Skelm().recorder.calls().size(), sent + 1);
}

}  // namespace
