// The desktop service and app launcher with a context of recording fakes and a launcher that
// records what it would start: deep links, the product-information file, the Install Helper's
// re-init, the desktop-service wait and the apps-view message.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopVLDManager.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace {

namespace WS = WorkflowState;
// Upper limit for each polling wait, kept well below the 60000 ms rounds that the fixture sets up
// by default. A wait that succeeds within 20000 ms therefore cannot owe its success to such a
// round running out.
constexpr int kBoundMs = 20000;

// The arguments of one startProgram call, kept exactly as the launcher passed them.
struct Start {
  std::string path;
  std::vector<std::string> args;
  bool front = false;
};

// Starts nothing: records each start and answers startResult.
class RecordingLaunchManager : public DesktopVLDManager {
 public:
  using DesktopVLDManager::DesktopVLDManager;
  // The tests set these two answers from their own thread before the launch they are meant to
  // affect.
  bool startResult = true;
  bool trusted = true;

  // Returns a copy taken under the lock, because a launch may still be adding starts from another
  // thread, as in WaitingStartEndsVisibleAfterTheAppsMessage.
  std::vector<Start> starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

 protected:
  bool startProgram(const std::string& path, const std::vector<std::string>& args, bool front,
                    int64_t& errorCode, int64_t& exitStatus) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the result is decided, so a failed start counts as well: the "start failed"
    // case expects one start, while the untrusted one expects none.
    starts_.push_back({path, args, front});
    exitStatus = 0;
    // On success errorCode is left as the caller set it. The 3 shows up again in the log line that
    // LaunchZdsFailures counts.
    if (!startResult) errorCode = 3;
    return startResult;
  }
  bool isTrustedProgram(const std::string&) override { return trusted; }
  std::string productInfoBaseFolder() override { return folder_.path(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Start> starts_;
  // Shared by all instances, so that a test which replaces its manager gets a new folder name for
  // the next one: vld-product-info-1, then vld-product-info-2. The inherited constructors still
  // run the initializer of folder_, so the counter advances once per manager.
  static int made_;
  velmora_test::TempDir folder_{"vld-product-info-" + std::to_string(++made_)};
};

int RecordingLaunchManager::made_ = 0;

// Returns the text behind the first "--option=", so {"--page=p"} with "page" gives "p". The "="
// belongs to the prefix, which keeps "page" from matching a longer option name. "(absent)" tells a
// missing option from one with an empty value.
std::string Value(const std::vector<std::string>& args, const std::string& option) {
  const std::string prefix = "--" + option + "=";
  for (const std::string& arg : args)
    if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
  return "(absent)";
}

class VldManagerTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(false);
    ASSERT_TRUE(context_->initialize(0, nullptr));  // the page's mediator and the window toolkit
    auto helper = std::make_unique<RecordingInstallHelperInterface>();
    // The raw pointer is taken before the move, which hands ownership to workflow_.
    helper_ = helper.get();
    workflow_->installHelper = std::move(helper);
    // Lower case on purpose: the product-information test expects PHSP in the file.
    context_->configXml.setValue("sapCode", "phsp");
    context_->workflowId = "wf-run";
    context_->btxInstallerWorkflowID = "wf-installer";
    // Both waits last 60000 ms by default, so a test that needs a time-out installs its own
    // manager with a short one.
    Use(std::make_unique<RecordingLaunchManager>(60000, 60000));
  }

  void TearDown() override {
    // The channel folders this test made in "/tmp".
    std::vector<std::string> names;
    // The names are copied out before the base class tears down, so helper_ is not used after that
    // point.
    for (const auto& call : helper_->recorder.calls()) names.push_back(call.args.at(0));
    RecordingContextTest::TearDown();
    // A channel name has the form folder/name, and the part before the slash is the folder in
    // /tmp. rmdir removes only an empty folder, and its result is ignored because some names never
    // led to a folder being left behind.
    for (const std::string& name : names) rmdir(("/tmp/" + name.substr(0, name.find('/'))).c_str());
  }

  // Replaces the context's manager and points manager_ at the new one. Recorded starts and launch
  // flags begin afresh, whereas the captured log and the helper's recorded calls carry on.
  void Use(std::unique_ptr<RecordingLaunchManager> manager) {
    manager_ = manager.get();
    context_->vldManager = std::move(manager);
  }
  // The first number limits one round of the desktop-service wait, the second the wait for the
  // apps-view message.
  void MakeManager(int32_t roundMs, int32_t appsWaitMs) {
    Use(std::make_unique<RecordingLaunchManager>(roundMs, appsWaitMs));
  }
  // Takes the text of a JSON object, so {"page":"p"} becomes
  // {"contextParams":{"deepLinkParams":{"page":"p"}}}. A failed assertion here leaves only this
  // helper; the calling test goes on.
  void DeepLinks(const std::string& json) {
    ASSERT_TRUE(context_->configXml.mergeEmbeddedJson(R"({"contextParams":{"deepLinkParams":)" +
                                                      json + "}}"));
  }
  // Counts whole-line matches over everything captured so far in the test, so repeated launches
  // add up.
  size_t Count(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : capture_.Messages()) n += line == message ? 1 : 0;
    return n;
  }

  RecordingInstallHelperInterface* helper_ = nullptr;
  RecordingLaunchManager* manager_ = nullptr;  // owned by the context
};

TEST_F(VldManagerTest, DeepLinksPassDecodedOrAsStoredAndUnusableOnesAreSkipped) {
  // Long enough to be skipped; the test does not establish where the limit lies.
  const std::string longValue(2049, 'v');
  // "page" has a valid escape and is decoded. "bad" and "raw" have broken escapes and pass as
  // stored. "dims" and "mode" are names the launcher uses for its own options, "9lead" starts with
  // a digit, and "ctl" decodes to a line feed.
  DeepLinks(R"({"page":"a%20b","bad":"50%zz","raw":"100%","dims":"1","mode":"x","9lead":"1",)"
            R"("ctl":"a%0Ab","long":")" +
            longValue + R"(","ok_2":"plain"})");
  std::vector<std::string> args;
  manager_->getDeepLinkArguments(args);
  // The arguments come out ordered by name, not in the order of the JSON text.
  EXPECT_EQ(args,
            (std::vector<std::string>{"--bad=50%zz", "--ok_2=plain", "--page=a b", "--raw=100%"}));
  EXPECT_TRUE(capture_.Logged(30, "Inside launchZDS. Adding 4 deepLink params"));
  size_t warnings = 0;
  for (const auto& line : capture_.Lines())
    warnings += line.level == 40 && line.message.find("Skipping deep link") == 0 ? 1 : 0;
  EXPECT_EQ(warnings, 5u);  // dims, mode, 9lead, ctl, long
}

TEST_F(VldManagerTest, NoDeepLinkLineWhenNonePasses) {
  // The second input holds only a name that the launcher sets itself, so it ends up like the empty
  // object.
  for (const std::string& json : {std::string("{}"), std::string(R"({"showwindow":"true"})")}) {
    DeepLinks(json);
    std::vector<std::string> args;
    manager_->getDeepLinkArguments(args);
    EXPECT_TRUE(args.empty());
  }
  for (const auto& line : capture_.Messages())
    EXPECT_EQ(line.find("Adding"), std::string::npos) << line;
}

TEST_F(VldManagerTest, ProductInfoFileGoesIntoAFreshPrivateFolderPerFile) {
  std::vector<std::string> first, second;
  ASSERT_TRUE(manager_->getProductXMLArguments(first, true));
  ASSERT_TRUE(manager_->getProductXMLArguments(second, true));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "--appletID=Plindo_BL");
  EXPECT_EQ(first[1], "--appletVersion=1.0");
  const std::string path = Value(first, "inputXmlPath");
  // The folder part must begin with the temporary root, which the compare with 0 checks as a
  // prefix match.
  const std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(folder.compare(0, velmora_test::TempRoot().size(), velmora_test::TempRoot()), 0);
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "productInfo.xml");
  EXPECT_NE(Value(second, "inputXmlPath"), path);
  struct stat info;
  // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 also covers the set-id and sticky bits. With 0755 others may read the file but
  // only the owner can add or replace entries.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_NE(velmora_test::ReadFile(path).find("<SAPCode>PHSP</SAPCode>"), std::string::npos)
      << velmora_test::ReadFile(path);
  EXPECT_TRUE(manager_->isProductInfoXMLArgumentAdded());
  EXPECT_TRUE(capture_.Logged(30, "Inside getProductXMLArguments, arguments added successfully."));
}

TEST_F(VldManagerTest, UnwritableProductInfoAddsNothing) {
  // The hex escape ends at "s", which is not a hex digit, so the value is "ph", the control
  // character 1 and "sp".
  context_->configXml.setValue("sapCode", std::string("ph\x01sp"));  // XML cannot carry it
  std::vector<std::string> args;
  // Failure is all or nothing: the applet options are withheld too, and the added flag stays
  // false.
  EXPECT_FALSE(manager_->getProductXMLArguments(args, true));
  EXPECT_TRUE(args.empty());
  EXPECT_FALSE(manager_->isProductInfoXMLArgumentAdded());
  EXPECT_TRUE(
      capture_.Logged(50, "Inside getProductXMLArguments, arguments not added into ProductXML ."));
}

TEST_F(VldManagerTest, LaunchZdsAnnouncesAPreparedChannelAndStartsOnce) {
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  // The second call reports success without another start or another helper re-init, as the counts
  // of one below show.
  ASSERT_TRUE(manager_->launchZDS());
  EXPECT_TRUE(capture_.Logged(30, "Zorvo Desktop Service is already launched"));
  const std::vector<Start> starts = manager_->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, DesktopVLDManager::desktopServicePath());
  EXPECT_TRUE(starts[0].front);
  const auto reinits = helper_->recorder.calls();
  ASSERT_EQ(reinits.size(), 1u);
  const std::string name = reinits[0].args.at(0);
  // The service and the helper must receive the same name, or they could not meet on one channel.
  EXPECT_EQ(Value(starts[0].args, "helperBridgeName"), name);
  EXPECT_EQ(manager_->helperBridgeName(), name);
  // 36 + 1 + 36 characters: the folder GUID, a slash and the GUID inside it. The first 36 are thus
  // the folder's name in /tmp.
  ASSERT_EQ(name.size(), 73u);  // two GUIDs
  struct stat info;
  ASSERT_EQ(lstat(("/tmp/" + name.substr(0, 36)).c_str(), &info), 0);
  // Only the owner may enter the channel folder.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(manager_->isZDSLaunched());
}

TEST_F(VldManagerTest, LaunchZdsFailures) {
  // A null line means the case has no error text of its own to look for; those cases are told
  // apart by the error codes counted after the loop.
  const struct {
    const char* what;
    bool reinit, trusted, started;
    const char* line;
    size_t starts;
  } cases[] = {
      {"reinit refused", false, true, true, "launchZDS: Failed to reinit second Install Helper", 0},
      {"untrusted", true, false, true, nullptr, 0},
      {"start failed", true, true, false, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new manager per case, so that flags and starts from the previous case cannot satisfy the
    // checks.
    MakeManager(60000, 60000);
    helper_->reinitResult = c.reinit;
    manager_->trusted = c.trusted;
    manager_->startResult = c.started;
    EXPECT_FALSE(manager_->launchZDS());
    EXPECT_EQ(manager_->starts().size(), c.starts);
    EXPECT_FALSE(manager_->isZDSLaunched());
    EXPECT_FALSE(manager_->isProductInfoXMLArgumentAdded());
    if (c.line != nullptr) {
      EXPECT_TRUE(capture_.Logged(50, c.line));
    }
  }
  const std::string failed = "Launched Zorvo Desktop Service from path " +
                             DesktopVLDManager::desktopServicePath() + " with errorcode ";
  // The log spans all three cases. One line with 2 and one with 3 leave none for the refused
  // re-init, which stops before a start is attempted.
  EXPECT_EQ(Count(failed + "2 and returncode 0"), 1u);  // untrusted, and not there either
  EXPECT_EQ(Count(failed + "3 and returncode 0"), 1u);
}

TEST_F(VldManagerTest, AppAfterTheServiceCarriesNoDeepLinksOrChannel) {
  DeepLinks(R"({"page":"p"})");
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  // The second argument asks for a helper re-init, yet the app gets no channel here because the
  // service was launched first and already carries it, along with the deep links.
  ASSERT_TRUE(manager_->launchZVL(false, true, false, false));
  const std::vector<Start> starts = manager_->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].path, DesktopVLDManager::desktopAppPath());
  EXPECT_EQ(starts[1].args.back(), "--zdsPrelaunched=true");
  EXPECT_EQ(Value(starts[1].args, "page"), "(absent)");
  EXPECT_EQ(Value(starts[1].args, "helperBridgeName"), "(absent)");
  EXPECT_EQ(Value(starts[0].args, "page"), "p");
}

TEST_F(VldManagerTest, AppWithoutTheServiceGetsAnUnstoredChannelEvenWhenTheHelperRefuses) {
  helper_->reinitResult = false;
  // Unlike launchZDS, which fails when the helper refuses, the app launch goes on. The app still
  // gets the name that was offered to the helper, but the manager does not keep it.
  EXPECT_TRUE(manager_->launchZVL(false, true, false, false));
  EXPECT_TRUE(capture_.Logged(50, "Failed to reinit second Install Helper"));
  ASSERT_EQ(manager_->starts().size(), 1u);
  EXPECT_EQ(Value(manager_->starts()[0].args, "helperBridgeName"),
            helper_->recorder.calls()[0].args[0]);
  EXPECT_EQ(manager_->helperBridgeName(), "");
}

TEST_F(VldManagerTest, FailedAppStartIsReportedAsFalse) {
  manager_->startResult = false;
  EXPECT_FALSE(manager_->launchZVL(false, false, false, false));
  // openVLD passes on the result of the start just as launchZVL does.
  EXPECT_FALSE(manager_->openVLD());
}

TEST_F(VldManagerTest, OpenVldChoosesByState) {
  // Silent mode needs both the LAUNCH_VLD state and an in-app installer; losing either one turns
  // it off.
  const struct {
    int32_t state;
    bool inApp;
    const char* flags;
  } cases[] = {
      {WS::LAUNCH_VLD, true,
       "waitForUILoadComplete(0) reinitInstallHelper(1) launchInSilentMode(1)"},
      {WS::LAUNCH_VLD, false,
       "waitForUILoadComplete(0) reinitInstallHelper(1) launchInSilentMode(0)"},
      {WS::PRODUCT_INSTALL_ERROR, true,
       "waitForUILoadComplete(0) reinitInstallHelper(1) launchInSilentMode(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    MakeManager(60000, 60000);
    context_->configXml.setValue("isInAppInstaller", c.inApp ? "true" : "false");
    workflow_->setCurrentState(c.state);
    const std::string line = std::string("Inside launchZVL. Launching Zorvo Velmora. ") + c.flags +
                             " isNeedToSendProductInfoXMLPath(1)";
    // The last two cases expect the same line, so a plain count of one would fail: before is 0, 0
    // and then 1.
    const size_t before = Count(line);
    EXPECT_TRUE(manager_->openVLD());
    EXPECT_EQ(Count(line), before + 1);
    ASSERT_EQ(manager_->starts().size(), 1u);
  }
}

TEST_F(VldManagerTest, WaitRoundRunningOutMovesOnlyAnAsyncInstallToTheApp) {
  // Rounds of 50 ms, so that several run out within the polling limit.
  MakeManager(50, 60000);
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  // Rounds run out in LAUNCH_ZDS and change nothing.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return manager_->zdsRoundsRunOut() >= 2; }, kBoundMs));
  EXPECT_EQ(workflow_->currentState(), WS::LAUNCH_ZDS);
  // Changed while the rounds keep running: the next one to run out finds the asynchronous install
  // and moves it on.
  workflow_->setCurrentState(WS::INSTALLING_ASYNC_PRODUCT);
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return workflow_->currentState() == WS::INSTALL_PRODUCT; }, kBoundMs));
  EXPECT_TRUE(capture_.Logged(50, "inside zdsWaitingThreadProc, Async Progress waiting timeout."));
}

TEST_F(VldManagerTest, ResetStartsAFreshRound) {
  manager_->resetZDSTimer();  // no round yet: dropped
  EXPECT_TRUE(capture_.Logged(30, "inside resetZDSTimer."));
  EXPECT_EQ(Count("inside resetZDSTimer, Timer Reset."), 0u);
  // In this state a round that ran out would move the workflow to INSTALL_PRODUCT, so the
  // unchanged state at the end shows that the rounds were ended by the resets.
  workflow_->setCurrentState(WS::INSTALLING_ASYNC_PRODUCT);
  ASSERT_TRUE(manager_->launchZDS());
  // A 60 s round: a second reset can only land once the first ended that round and a new began.
  for (size_t wanted : {1u, 2u}) {
    EXPECT_TRUE(velmora_test::WaitUntil(
        [&] {
          // Called again on each poll because a reset that arrives between rounds is dropped. The
          // log count shows when one has landed.
          manager_->resetZDSTimer();
          return Count("inside resetZDSTimer, Timer Reset.") >= wanted;
        },
        kBoundMs));
  }
  EXPECT_EQ(workflow_->currentState(), WS::INSTALLING_ASYNC_PRODUCT);
}

TEST_F(VldManagerTest, ShutDownEndsTheWaitAndIsIdempotent) {
  workflow_->setCurrentState(WS::INSTALLING_ASYNC_PRODUCT);
  ASSERT_TRUE(manager_->launchZDS());
  manager_->shutDown();  // a 60 s round: returns only because the round was ended
  manager_->shutDown();
  // A round ended by shutDown is not treated as a time-out, so the install is not moved on.
  EXPECT_EQ(workflow_->currentState(), WS::INSTALLING_ASYNC_PRODUCT);
  // After the shutdown no round is left to reset, so this call is dropped like one made before the
  // first round.
  manager_->resetZDSTimer();
  EXPECT_EQ(Count("inside resetZDSTimer, Timer Reset."), 0u);
}

TEST_F(VldManagerTest, WaitingStartEndsVisibleAfterTheAppsMessage) {
  // Already a complete option, so it can be passed on as it is; the checks below expect it on the
  // visible start only.
  factory_->uiBridge->windowDims = "--dims=1:2:3:4:0";
  workflow_->setCurrentState(WS::PRODUCT_INSTALL_ERROR);  // an early message is ignored there
  bool result = false;
  // The first argument makes launchZVL block until the apps message or its time-out, so it needs
  // its own thread. result is read only after join.
  std::thread launcher([&] { result = manager_->launchZVL(true, false, false, false); });
  // An EXPECT rather than an ASSERT, so that a failure still reaches join; destroying a joinable
  // std::thread would end the whole program.
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] {
        // Sent repeatedly, since a message that arrives before the launcher waits does not count
        // for the later wait.
        manager_->onAppsUILoaded();
        return capture_.Logged(30, "Launch Velmora in visible mode");
      },
      kBoundMs));
  launcher.join();
  EXPECT_TRUE(result);
  const std::vector<Start> starts = manager_->starts();
  // First a hidden start in the background, then a visible one in front once the apps view has
  // loaded.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(starts[0].front);
  EXPECT_EQ(Value(starts[0].args, "showwindow"), "false");
  EXPECT_EQ(Value(starts[0].args, "dims"), "(absent)");
  EXPECT_TRUE(starts[1].front);
  EXPECT_EQ(Value(starts[1].args, "showwindow"), "(absent)");
  EXPECT_EQ(Value(starts[1].args, "dims"), "1:2:3:4:0");
  EXPECT_FALSE(capture_.Logged(30, "Timeout while waiting for Apps loaded message."));
  EXPECT_EQ(workflow_->currentState(), WS::PRODUCT_INSTALL_ERROR);
}

TEST_F(VldManagerTest, WaitingStartEndsVisibleAfterTheTimeOut) {
  MakeManager(60000, 50);
  manager_->startResult = false;
  // The hidden start fails here as well, but the launch still waits out its 50 ms and tries the
  // visible start.
  EXPECT_FALSE(manager_->launchZVL(true, false, false, false));  // the visible start decides
  manager_->startResult = true;
  EXPECT_TRUE(manager_->launchZVL(true, false, false, false));
  EXPECT_EQ(Count("Timeout while waiting for Apps loaded message."), 2u);
  const std::vector<Start> starts = manager_->starts();
  // Two launches with a hidden and a visible start each, so index 3 is the visible start of the
  // second launch.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(Value(starts[3].args, "showwindow"), "(absent)");
}

TEST_F(VldManagerTest, AppsMessageWithNobodyWaiting) {
  // Both messages are logged, but only the one in LAUNCH_VLD marks the app as launched and moves
  // the workflow to TERMINATE_BTX. PRODUCT_INSTALL_ERROR goes first to show that it is left alone.
  for (int32_t state : {WS::PRODUCT_INSTALL_ERROR, WS::LAUNCH_VLD}) {
    workflow_->setCurrentState(state);
    manager_->onAppsUILoaded();
  }
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  EXPECT_TRUE(workflow_->desktopAppLaunched);
  EXPECT_EQ(Count("Apps loaded message recieved."), 2u);
  EXPECT_EQ(Count("Apps laoded msg received, Terminating VLD Installer"), 1u);
}

TEST_F(VldManagerTest, ModeArguments) {
  // The update is skipped unless isUpdate is set and the product is not KVLC: the first case lacks
  // the update, the third has it but names KVLC. Only the in-app case adds subMode. The vectors
  // are compared in order, so the position of each option matters too.
  const struct {
    bool inApp, update;
    const char* sapCode;
    const char* workflowId;
    std::vector<std::string> expected;
  } cases[] = {
      {false,
       false,
       "phsp",
       "wf-run",
       {"--mode=VLDI", "--btxWorkflowID=wf-run", "--btxInstallerWorkflowID=wf-installer",
        "--skipVLDUpdate=true"}},
      {true,
       true,
       "phsp",
       "",
       {"--mode=VLDI", "--subMode=singleApp", "--btxWorkflowID=stored-0",
        "--btxInstallerWorkflowID=wf-installer", "--skipVLDUpdate=false"}},
      {false,
       true,
       "KVLC",
       "wf-run",
       {"--mode=VLDI", "--btxWorkflowID=wf-run", "--btxInstallerWorkflowID=wf-installer",
        "--skipVLDUpdate=true"}},
  };
  // The callback stands in for stored workflow ids and puts the requested kind into its answer.
  // The second case thus shows kind 0 being asked for, while the installer id still comes from the
  // context.
  Use(std::make_unique<RecordingLaunchManager>(
      60000, 60000, [](int kind) { return "stored-" + std::to_string(kind); }));
  for (const auto& c : cases) {
    context_->configXml.setValue("isInAppInstaller", c.inApp ? "true" : "false");
    context_->configXml.setValue("sapCode", c.sapCode);
    context_->isUpdate = c.update;
    context_->workflowId = c.workflowId;
    std::vector<std::string> args;
    manager_->getModeArguments(args);
    EXPECT_EQ(args, c.expected);
  }
}

}  // namespace
