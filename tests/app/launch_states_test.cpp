// The launch, product and termination states one step at a time, the desktop-service
// connection error and the desktop app's launch agent.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "ContentServices.h"
#include "DesktopApp.h"
#include "FolderKinds.h"
#include "IngestWrapper.h"
#include "InstallerLocks.h"
#include "PathUtils.h"
#include "QTRWrapper.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowManager.h"
#include "platform/PropertyList.h"

namespace {

namespace WS = WorkflowState;
using seams::RecordedCall;
using velmora_test::ScopedSettings;

class LaunchStatesTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));  // the page's mediator
    QTRWrapper::getInstance();
    IngestWrapper::getInstance();
    ASSERT_NE(factory_->viewMediator, nullptr);
    ASSERT_NE(factory_->qtrWrapper, nullptr);
    ASSERT_NE(factory_->ingestWrapper, nullptr);
    View().recorder.clear();
    workflow_->relaunchDelayMs = 0;
    workflow_->terminateDelayMs = 0;
  }

  void Step(int32_t state) {
    workflow_->setCurrentState(state);
    workflow_->workflowStep();
  }
  void InApp() { context_->configXml.setValue("isInAppInstaller", "true"); }

  RecordingViewMediator& View() { return *factory_->viewMediator; }
  RecordingVLDManager& Vld() { return *factory_->vldManager; }
  RecordingProductInstallManager& Products() { return *factory_->productInstallManager; }
  RecordingAsyncProductInstallManager& Async() { return *factory_->asyncProductInstallManager; }
  RecordingSurveyManager& Survey() { return *factory_->surveyManager; }
  RecordingSkelmWrapperHelper& Skelm() {
    return *dynamic_cast<RecordingSkelmWrapperHelper*>(context_->skelmWrapperHelper.get());
  }
  std::vector<RecordedCall> Ingest() const { return factory_->ingestWrapper->recorder.calls(); }
  bool Logged(int level, const std::string& message) const {
    return capture_.Logged(level, message);
  }
  size_t LoggedCount(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : capture_.Messages()) n += line == message ? 1 : 0;
    return n;
  }
};

// ---- LAUNCH_ZDS ----

TEST_F(LaunchStatesTest, LaunchZdsWithoutAsyncProductsOrUpdateGoesToPostProductInstall) {
  const struct {
    bool asyncSupported;
    bool updateAvailable;
  } cases[] = {{false, false}, {false, true}, {true, false}};
  for (const auto& c : cases) {
    Async().asyncSupported = c.asyncSupported;
    workflow_->setZvlUpdateAvailable(c.updateAvailable);
    Step(WS::LAUNCH_ZDS);
    EXPECT_EQ(workflow_->currentState(), WS::POST_PRODUCT_INSTALL);
  }
  EXPECT_EQ(Skelm().recorder.count("initialize"), 0u);
  EXPECT_EQ(Vld().recorder.count("launchZDS"), 0u);
}

TEST_F(LaunchStatesTest, LaunchZdsStartsTheServiceForAsyncProducts) {
  Async().asyncSupported = true;
  workflow_->setZvlUpdateAvailable(true);
  workflow_->lockFailureKind = LockFailureKind::kAllTaken;
  Step(WS::LAUNCH_ZDS);
  EXPECT_EQ(workflow_->currentState(), WS::INSTALL_ASYNC_PRODUCT);
  EXPECT_EQ(Skelm().recorder.count("initialize"), 1u);
  EXPECT_EQ(Vld().recorder.count("launchZDS"), 1u);
  EXPECT_EQ(View().recorder.count("updateZdsInitProgress"), 1u);
  EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kReleased);
  EXPECT_TRUE(Logged(30, "Launched ZDS to install Async products."));
}

TEST_F(LaunchStatesTest, LaunchZdsInAppInstallerStartsTheServiceWithoutAsyncProducts) {
  InApp();
  Step(WS::LAUNCH_ZDS);
  EXPECT_EQ(workflow_->currentState(), WS::INSTALL_ASYNC_PRODUCT);
  EXPECT_EQ(Vld().recorder.count("launchZDS"), 1u);
}

TEST_F(LaunchStatesTest, LaunchZdsFailuresTakeTheConnectionErrorPath) {
  const struct {
    const char* name;
    bool skelmFails;
    bool inApp;
    const char* log;
    const char* detail;
  } cases[] = {
      {"skelm, not in-app", true, false, "Failed to initialize skelmwrapper. Launching VLD.",
       "skelm-init-failed"},
      {"skelm, in-app", true, true, "Failed to initialize skelmwrapper. Launching VLD.",
       "skelm-init-failed"},
      {"zds, not in-app", false, false, "Failed to launch ZDS. Launching VLD.",
       "zds-launch-failed"},
      {"zds, in-app", false, true, "Failed to launch ZDS. Launching VLD.", "zds-launch-failed"},
  };
  Async().asyncSupported = true;
  workflow_->setZvlUpdateAvailable(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_->configXml.setValue("isInAppInstaller", c.inApp ? "true" : "");
    Skelm().initializeResult = !c.skelmFails;
    Vld().launchResult = false;
    Vld().recorder.clear();
    factory_->ingestWrapper->recorder.clear();
    workflow_->setCurrentUIAction(UIAction::kNone);  // the previous case's alert
    Step(WS::LAUNCH_ZDS);
    EXPECT_TRUE(Logged(50, c.log));
    EXPECT_EQ(Vld().recorder.count("launchZDS"), c.skelmFails ? 0u : 1u);
    EXPECT_EQ(View().recorder.count("updateZdsInitProgress"), 0u);
    if (c.inApp) {
      EXPECT_EQ(workflow_->currentState(), WS::PRODUCT_INSTALL_ERROR);
      ASSERT_EQ(Ingest().size(), 1u);
      EXPECT_EQ(Ingest()[0].args[5], c.detail);
    } else {
      EXPECT_EQ(workflow_->currentState(), WS::POST_PRODUCT_INSTALL);
      EXPECT_TRUE(Ingest().empty());
    }
  }
}

// ---- INSTALL_ASYNC_PRODUCT and INSTALL_PRODUCT ----

TEST_F(LaunchStatesTest, InstallAsyncProduct) {
  Async().asyncSupported = true;
  workflow_->setZvlUpdateAvailable(true);
  Step(WS::INSTALL_ASYNC_PRODUCT);
  EXPECT_EQ(workflow_->currentState(), WS::INSTALLING_ASYNC_PRODUCT);
  EXPECT_EQ(Products().recorder.count("registerWithPlindoBL"), 0u);

  workflow_->setZvlUpdateAvailable(false);
  InApp();
  Step(WS::INSTALL_ASYNC_PRODUCT);
  EXPECT_EQ(workflow_->currentState(), WS::INSTALL_PRODUCT);
  EXPECT_EQ(Products().recorder.count("registerWithPlindoBL"), 1u);
}

TEST_F(LaunchStatesTest, InstallProduct) {
  Step(WS::INSTALL_PRODUCT);
  EXPECT_EQ(workflow_->currentState(), WS::POST_PRODUCT_INSTALL);
  EXPECT_EQ(Products().recorder.count("resetPlindoBLTimer"), 0u);

  InApp();
  Step(WS::INSTALL_PRODUCT);
  EXPECT_EQ(workflow_->currentState(), WS::INSTALLING_PRODUCT);
  EXPECT_EQ(Products().recorder.count("resetPlindoBLTimer"), 1u);
}

// The step reads the state, then runs its handler; a Completed status delivered in between
// moves the workflow on and must not be undone by the handler.
class InterleavedWorkflow : public WorkflowManager {
 public:
  using WorkflowManager::WorkflowManager;
  using WorkflowManager::processInstallProductState;
};

TEST_F(LaunchStatesTest, ProductFinishedBeforeItsStepRanStaysFinished) {
  InApp();
  InterleavedWorkflow workflow(*context_, nullptr);
  workflow.setCurrentState(WS::POST_PRODUCT_INSTALL);
  workflow.processInstallProductState();
  EXPECT_EQ(workflow.currentState(), WS::POST_PRODUCT_INSTALL);
  EXPECT_EQ(Products().recorder.count("resetPlindoBLTimer"), 0u);
}

// ---- POST_PRODUCT_INSTALL ----

TEST_F(LaunchStatesTest, PostProductInstallWithoutSurveyLaunchesTheApp) {
  Survey().surveyNotFetched = true;
  Step(WS::POST_PRODUCT_INSTALL);
  EXPECT_EQ(workflow_->currentState(), WS::LAUNCH_VLD);
  EXPECT_EQ(View().recorder.calls().front(), (RecordedCall{"updateProductProgress", {"100"}}));
  EXPECT_EQ(View().recorder.count("showInstallCompleteWidget"), 0u);
}

TEST_F(LaunchStatesTest, PostProductInstallWithFetchedSurveyWaitsForThePage) {
  Survey().surveyNotFetched = false;
  Step(WS::POST_PRODUCT_INSTALL);
  EXPECT_EQ(workflow_->currentState(), WS::WAITING_TO_LAUNCH_VLD);
  const std::vector<RecordedCall> expected = {{"updateProductProgress", {"100"}},
                                              {"showInstallCompleteWidget", {""}}};
  EXPECT_EQ(View().recorder.calls(), expected);
  EXPECT_TRUE(Logged(30, "Survey not complete, show open app count"));
}

// ---- LAUNCH_VLD ----

TEST_F(LaunchStatesTest, LaunchVldOpensTheAppAndEndsWithCleanUp) {
  for (bool opened : {true, false}) {
    SCOPED_TRACE(opened);
    Vld().launchResult = opened;
    workflow_->cleanupOnExit = false;
    workflow_->lockFailureKind = LockFailureKind::kAllTaken;
    Step(WS::LAUNCH_VLD);
    EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
    EXPECT_TRUE(workflow_->cleanupOnExit);
    EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kReleased);
    EXPECT_EQ(View().recorder.calls().back(), (RecordedCall{"showLaunchingScreen", {}}));
    EXPECT_EQ(Logged(40, "Failed to launch VLD"), !opened);
  }
  EXPECT_EQ(Vld().recorder.count("openVLD"), 2u);
}

// ---- LAUNCH_ALREADY_INSTALLED_PRODUCT ----

TEST_F(LaunchStatesTest, LaunchAlreadyInstalledProductOpensItAndRelaunchesOnce) {
  velmora_test::TempDir apps("launch-states-apps");
  const std::string bundle = apps.path() + "/Product.app";
  const std::string marker = apps.path() + "/launched";
  velmora_test::MakeFolders(bundle + "/Contents/MacOS");
  ASSERT_TRUE(velmora_test::WriteFile(bundle + "/Contents/MacOS/Product",
                                      "#!/bin/sh\necho \"$#\" > '" + marker + "'\n", 0755));
  workflow_->productLaunchPath = bundle;
  workflow_->lockFailureKind = LockFailureKind::kAllTaken;
  context_->volumeName.clear();  // the clean-up copy is refused: nothing is copied

  Step(WS::LAUNCH_ALREADY_INSTALLED_PRODUCT);
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  EXPECT_FALSE(workflow_->cleanupOnExit);
  EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kReleased);
  EXPECT_EQ(View().recorder.count("showLaunchingScreen"), 1u);
  EXPECT_EQ(factory_->qtrWrapper->recorder.calls(),
            (std::vector<RecordedCall>{{"sendServiceEvent", {"btx-appstore-product-launch"}}}));
  EXPECT_EQ(Ingest(), (std::vector<RecordedCall>{
                          {"sendEvent",
                           {"btx-appstore-product-launch", "Boot Strap", "click", "launch",
                            "app-store", ""}}}));
  EXPECT_EQ(LoggedCount("Could not get mount path for unmounting\n"), 1u);
  for (int i = 0; i < 100 && !velmora_test::Exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(velmora_test::ReadFile(marker), "0\n");  // opened with no arguments

  // The terminating handler that follows does not relaunch a second time.
  Step(WS::TERMINATE_BTX);
  EXPECT_EQ(LoggedCount("Could not get mount path for unmounting\n"), 1u);
}

// ---- FATAL_ERROR_STATE and TERMINATE_BTX ----

TEST_F(LaunchStatesTest, TerminateWaitsWhileCollectingLogsInTheUsersProcess) {
  workflow_->isCollectingLogs = true;
  Step(WS::TERMINATE_BTX);
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  EXPECT_FALSE(context_->isShuttingDown);
  EXPECT_TRUE(View().recorder.calls().empty());

  workflow_->isCollectingLogs = false;
  Step(WS::TERMINATE_BTX);
  EXPECT_TRUE(context_->isShuttingDown);
  EXPECT_EQ(View().recorder.count("terminateApplication"), 1u);
}

TEST_F(LaunchStatesTest, TerminateEndsTheRun) {
  const struct {
    const char* name;
    int32_t state;
    bool child;
    bool silent;
    bool survey;
  } cases[] = {
      {"user's process", WS::TERMINATE_BTX, false, false, true},
      {"fatal error", WS::FATAL_ERROR_STATE, false, false, true},
      {"silent", WS::TERMINATE_BTX, false, true, false},
      {"child", WS::TERMINATE_BTX, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_->isChild = c.child;
    context_->isSilent = c.silent;
    // The child does not wait for the log collection.
    workflow_->isCollectingLogs = c.child;
    context_->isShuttingDown = false;
    workflow_->lockFailureKind = LockFailureKind::kAllTaken;
    Survey().recorder.clear();
    View().recorder.clear();
    Step(c.state);
    EXPECT_EQ(Survey().recorder.count("sendSurveyData"), c.survey ? 1u : 0u);
    EXPECT_TRUE(context_->isShuttingDown);
    EXPECT_EQ(workflow_->lockFailureKind, LockFailureKind::kReleased);
    const std::vector<RecordedCall> expected = {{"hideWindow", {}}, {"terminateApplication", {}}};
    EXPECT_EQ(View().recorder.calls(), expected);
  }
  context_->isShuttingDown = false;
  context_->isChild = false;
  workflow_->isCollectingLogs = false;
}

TEST_F(LaunchStatesTest, TerminateAfterLaunchVldLoadsTheAgentAndRelaunchesOnce) {
  context_->volumeName.clear();
  Step(WS::LAUNCH_VLD);
  ASSERT_TRUE(workflow_->cleanupOnExit);
  Step(WS::TERMINATE_BTX);
  EXPECT_TRUE(context_->isShuttingDown);
  // The agent's file is not installed here: the step is skipped.
  bool agentSkipped = false;
  for (const auto& line : capture_.Messages())
    agentSkipped |= line.rfind("LaunchdPlist file is not present at ", 0) == 0;
  EXPECT_TRUE(agentSkipped);
  EXPECT_EQ(LoggedCount("Could not get mount path for unmounting\n"), 1u);
  context_->isShuttingDown = false;
}

// ---- the desktop-service connection error ----

TEST_F(LaunchStatesTest, ConnectionErrorOutsideInAppGoesToPostProductInstall) {
  workflow_->handleZDSConnectionError("zds-launch-failed");
  EXPECT_EQ(workflow_->currentState(), WS::POST_PRODUCT_INSTALL);
  EXPECT_TRUE(Logged(50, "Inside handleZDSConnectionError."));
  EXPECT_EQ(View().recorder.count("showErrorAlert"), 0u);
  EXPECT_TRUE(Ingest().empty());
  EXPECT_EQ(Vld().recorder.count("openVLD"), 0u);
}

TEST_F(LaunchStatesTest, ConnectionErrorInAppShowsTheAlertAndSends711) {
  InApp();
  workflow_->setProgress(3, 5, 42);
  workflow_->handleZDSConnectionError("zds-no-answer");
  EXPECT_EQ(workflow_->currentState(), WS::PRODUCT_INSTALL_ERROR);
  EXPECT_EQ(Products().recorder.calls(),
            (std::vector<RecordedCall>{{"updateCancelButtonState", {"true"}}}));
  EXPECT_EQ(Vld().recorder.count("openVLD"), 1u);
  RecordedCall alert;
  for (const auto& call : View().recorder.calls())
    if (call.name == "showErrorAlert") alert = call;
  ASSERT_EQ(alert.name, "showErrorAlert");
  EXPECT_EQ(alert.args[0], "vli.error.product.noProgress");
  EXPECT_EQ(alert.args[1], "0");
  EXPECT_EQ(alert.args[2], "");
  EXPECT_EQ(alert.args[4], "vli.error.product.noProgress.title");
  EXPECT_EQ(alert.args[7], "product.openVLD,product.quitLaunch");
  EXPECT_EQ(Ingest(), (std::vector<RecordedCall>{
                          {"sendErrorEvent",
                           {"", "", "error", "711", "yrt", "zds-no-answer", "0",
                            "event.count=42"}}}));
}

// ---- the launch agent ----

class LaunchStatesAgentTest : public LaunchStatesTest {
 protected:
  void SetUp() override {
    LaunchStatesTest::SetUp();
    std::string support;
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::LocalAppSupport, support));
    plist_ = FileUtils::NormalizePathLexically(support + "/../LaunchAgents") +
             "/com.zorvo.ZorvoVelmora.plist";
    ASSERT_EQ(plist_, velmora_test::TempRoot() +
                          "/Library/LaunchAgents/com.zorvo.ZorvoVelmora.plist");
    velmora_test::MakeFolders(velmora_test::TempRoot() + "/Library/LaunchAgents");
    bin_ = std::make_unique<velmora_test::TempDir>("launch-agent-bin");
    out_ = std::make_unique<velmora_test::TempDir>("launch-agent-out");
    script_ = bin_->path() + "/agent.sh";
    ASSERT_TRUE(velmora_test::WriteFile(
        script_,
        "#!/bin/sh\nout=\"$1\"; shift\nprintf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" "
        "\"$out\"\n",
        0755));
    marker_ = out_->path() + "/marker";
  }
  void TearDown() override {
    unlink(plist_.c_str());
    LaunchStatesTest::TearDown();
  }

  void WriteAgent(const std::vector<std::string>& items) {
    platform::PlistValue::Array array;
    for (const auto& item : items) array.push_back(platform::PlistValue::String(item));
    platform::PlistValue root = platform::PlistValue::MakeDict();
    root.Set("Label", platform::PlistValue::String("com.zorvo.ZorvoVelmora"));
    root.Set("ProgramArguments", platform::PlistValue::MakeArray(array));
    std::string text;
    ASSERT_TRUE(platform::WritePropertyList(root, &text));
    ASSERT_TRUE(velmora_test::WriteFile(plist_, text, 0644));
  }
  bool WaitForMarker() {
    for (int i = 0; i < 200; ++i) {
      if (velmora_test::Exists(marker_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool AnyMessageStartsWith(const std::string& prefix) const {
    for (const auto& line : capture_.Messages())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::string plist_;
  std::unique_ptr<velmora_test::TempDir> bin_;
  std::unique_ptr<velmora_test::TempDir> out_;
  std::string script_;
  std::string marker_;
};

TEST_F(LaunchStatesAgentTest, StartsTheProgramAsTheConsoleUserWithPlainArguments) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user || velmora_test::ConsoleUserName().empty())
    GTEST_SKIP() << "needs root and the velmora-user account";
  ASSERT_EQ(chown(out_->path().c_str(), user->uid, user->gid), 0);
  const std::string pwned = out_->path() + "/pwned";
  const std::vector<std::string> tricky = {"; touch " + pwned, "$(touch " + pwned + ")",
                                           "`touch " + pwned + "`", "a | b && c > d", "*",
                                           "--token=secret"};
  std::vector<std::string> items = {script_, marker_};
  items.insert(items.end(), tricky.begin(), tricky.end());
  WriteAgent(items);

  workflow_->loadZvlLaunchAgent();
  ASSERT_TRUE(WaitForMarker());
  struct stat info;
  ASSERT_EQ(stat(marker_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user->uid);
  std::string expected;
  for (const auto& argument : tricky) expected += argument + "\n";
  EXPECT_EQ(velmora_test::ReadFile(marker_), expected);
  EXPECT_FALSE(velmora_test::Exists(pwned));
  EXPECT_TRUE(AnyMessageStartsWith("Running launchctl Command: " + script_));
  for (const auto& line : capture_.Messages())
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(LaunchStatesAgentTest, RefusesARelativeOrMissingProgram) {
  const std::vector<std::vector<std::string>> agents = {
      {"agent.sh", marker_},
      {"sh", "-c", "touch " + marker_},
      {bin_->path() + "/missing", marker_},
      {"/bin/sh -c 'touch " + marker_ + "'"},
      {bin_->path(), marker_},  // a folder
  };
  for (const auto& items : agents) {
    SCOPED_TRACE(items[0]);
    WriteAgent(items);
    workflow_->loadZvlLaunchAgent();
    EXPECT_TRUE(AnyMessageStartsWith("Launch agent not loaded: "));
    EXPECT_FALSE(AnyMessageStartsWith("Running launchctl Command: "));
  }
  // The agent is started only after that line, within the call: nothing was started.
  EXPECT_FALSE(velmora_test::Exists(marker_));
}

TEST_F(LaunchStatesAgentTest, MissingPlistIsSkipped) {
  unlink(plist_.c_str());
  workflow_->loadZvlLaunchAgent();
  EXPECT_TRUE(Logged(20, "LaunchdPlist file is not present at " + plist_));
  EXPECT_FALSE(AnyMessageStartsWith("Running launchctl Command: "));
}

TEST_F(LaunchStatesAgentTest, NoConsoleUserIsSkipped) {
  WriteAgent({script_, marker_});
  ScopedSettings settings([](platform::Settings& s) { s.consoleUser = "velmora-nobody-here"; });
  workflow_->loadZvlLaunchAgent();
  EXPECT_TRUE(Logged(20, "getpwuid returned NULL pointer to logged in user"));
  EXPECT_FALSE(AnyMessageStartsWith("Running launchctl Command: "));
  // The agent is started only after that line, within the call: nothing was started.
  EXPECT_FALSE(velmora_test::Exists(marker_));
}

}  // namespace
