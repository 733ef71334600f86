// The desktop service and app launcher against the real stand-ins, installed (and the service
// signed) under the test root: the command lines they record, the user they run as, the apps
// message over the hub, and what a root run refuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "CommBridge.h"
#include "DesktopVLDManager.h"
#include "PipeInstallHelperInterface.h"
#include "RecordingContextTest.h"
#include "ServiceProcess.h"
#include "StandInInstall.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

namespace WS = WorkflowState;
// The upper limit for waits on other processes. A wait ends as soon as its condition holds, so a
// generous value costs time in failing runs alone.
constexpr int kBoundMs = 20000;
using velmora_test::ReadRecords;

const velmora_test::TestPki& Pki() { return velmora_test::PublisherPki(); }

// Keeps its product-information folders under the test root instead of "/tmp".
class TestRootManager : public DesktopVLDManager {
 public:
  using DesktopVLDManager::DesktopVLDManager;
  // Public so that a test can point it at a folder that does not exist. NewContext creates the
  // usual one and StopAll removes it.
  std::string base = velmora_test::TempRoot() + "/vld-tmp";

 protected:
  std::string productInfoBaseFolder() override { return base; }
};

using standin_test::BundleFolder;
using standin_test::Ended;
using standin_test::Folder;

// The arguments with the values that change per run replaced by placeholders.
std::vector<std::string> Normalised(const Json::Value& arguments) {
  // Order and number of arguments are kept, so comparing the result also checks their sequence.
  // For example "--inputXmlPath=/a/b.xml" becomes "--inputXmlPath=*", while "--mode=VLDI" stays as
  // it is.
  std::vector<std::string> out;
  for (const Json::Value& argument : arguments) {
    std::string text = argument.asString();
    for (const char* option : {"--helperBridgeName=", "--inputXmlPath="})
      if (text.compare(0, std::strlen(option), option) == 0) text = std::string(option) + "*";
    out.push_back(text);
  }
  return out;
}

// Gives the value of the first match, so "--showwindow=false" yields "false" for showwindow. An
// absent option and one with an empty value both give an empty string.
std::string Option(const Json::Value& arguments, const std::string& option) {
  const std::string prefix = "--" + option + "=";
  for (const Json::Value& argument : arguments)
    if (argument.asString().compare(0, prefix.size(), prefix) == 0)
      return argument.asString().substr(prefix.size());
  return std::string();
}

// The test runs as root and starts real programs as the console user. It learns what they did from
// the JSON lines they write beside their executables, so most checks wait for a line to appear.
// The context owns the manager and the workflow's install helper; manager_ and helper_ merely
// point at them.
class VldManagerStandInTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    // Skipping here leaves context_ null, which TearDown takes as the sign that nothing has been
    // set up.
    if (geteuid() != 0 || velmora_test::ConsoleUserName().empty())
      GTEST_SKIP() << "needs root and the console user account";
    user_ = *platform::LookupUserByName(velmora_test::ConsoleUserName());
    settings_ = std::make_unique<velmora_test::ScopedSettings>([](platform::Settings& settings) {
      settings.publisherCertificate = Pki().Get("root").certPath;
      settings.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    service_ = DesktopVLDManager::desktopServicePath();
    app_ = DesktopVLDManager::desktopAppPath();
    // The service is installed signed and the app unsigned; launchZDS refuses a service without
    // its signature.
    Install(DESKTOP_SERVICE_PATH, service_, true);
    Install(VELMORA_APP_PATH, app_, false);
    serviceRecord_ = BundleFolder(service_) + "/desktop-service.jsonl";
    appRecord_ = BundleFolder(app_) + "/launches.jsonl";
    // The reply to probe.ready is what StartProbe waits for as proof that the hub knows its
    // client.
    Control(R"({"exitAfterMs":60000,"replies":{"probe.ready":[{"name":"probe.ack"}]}})");
    PrepareRecords();
    probeFolder_ = velmora_test::TempRoot() + "/vld-probe";
    velmora_test::MakeFolders(probeFolder_);
    // The probe runs as the console user and has to create its output file in this folder.
    ASSERT_EQ(chown(probeFolder_.c_str(), user_.uid, user_.gid), 0);
    NewContext();
  }

  void TearDown() override {
    if (!context_) return;
    // Has to come before the base TearDown: the channel names are read from helper_, which goes
    // with the context.
    CollectChannels();
    RecordingContextTest::TearDown();
    // Runs after the context is gone, so nothing can start another program once the records have
    // been read.
    StopAll();
    settings_.reset();
  }

  // With realTmp the manager is the plain DesktopVLDManager, whose product information goes under
  // "/tmp"; otherwise it is the subclass that stays under the test root.
  void NewContext(bool realTmp = false) {
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    auto helper = std::make_unique<RecordingInstallHelperInterface>();
    // Kept as a plain pointer because the workflow takes ownership in the next line. It must be
    // cleared when a test puts in another helper.
    helper_ = helper.get();
    workflow_->installHelper = std::move(helper);
    context_->configXml.setValue("sapCode", "phsp");
    context_->workflowId = "wf-run";
    context_->btxInstallerWorkflowID = "wf-installer";
    // Made again for each context, since StopAll removes the folder between the cases of a test.
    velmora_test::MakeFolders(velmora_test::TempRoot() + "/vld-tmp");
    std::unique_ptr<DesktopVLDManager> manager =
        realTmp ? std::make_unique<DesktopVLDManager>(60000, 15000)
                : std::make_unique<TestRootManager>(60000, 15000);
    manager_ = manager.get();
    context_->vldManager = std::move(manager);
    // Names the account to start programs as. One test clears it to reach the refusal for want of
    // a console user.
    manager_->launchUser = user_.name;
  }

  void Install(const std::string& built, const std::string& executable, bool sign) {
    standin_test::InstallStandIn(built, executable, sign, user_.name, CODESIGN_TOOL_PATH);
  }

  // The stand-ins run as the console user in root's folders: their record files are made for
  // them.
  void PrepareRecords() {
    // Has to be called again after StopAll, which deletes both files; the console user could not
    // create them in root's folders.
    for (const std::string& path : {serviceRecord_, appRecord_}) {
      ASSERT_TRUE(velmora_test::WriteFile(path, ""));
      ASSERT_EQ(chown(path.c_str(), user_.uid, user_.gid), 0);
    }
  }

  // Replaces the whole file, so a test that writes its own control also gives up the probe reply
  // from SetUp. The tests do this before they start the service.
  void Control(const std::string& json) {
    ASSERT_TRUE(velmora_test::WriteFile(BundleFolder(service_) + "/desktop-service.control", json));
  }

  std::vector<Json::Value> Service() const { return ReadRecords(serviceRecord_); }
  std::vector<Json::Value> App() const { return ReadRecords(appRecord_); }
  // The service also records other events, such as its greeting; this keeps the starts.
  std::vector<Json::Value> ServiceStarts() const {
    std::vector<Json::Value> starts;
    for (const Json::Value& line : Service())
      if (line["event"].asString() == "start") starts.push_back(line);
    return starts;
  }

  // Ends every stand-in this test started (their pids are in the records), and removes what
  // they and the launcher left: records, product-information and channel folders.
  void StopAll() {
    std::vector<pid_t> pids;
    std::vector<Json::Value> lines = App();
    for (const Json::Value& line : Service()) lines.push_back(line);
    for (const Json::Value& line : lines) {
      // Service lines other than starts are passed over. The app's lines are taken when they have
      // no event member at all.
      if (line.isMember("event") && line["event"] != "start") continue;
      // A launch that handed over to a running instance is left out: that instance has a line of
      // its own with its pid.
      if (!line.isMember("handedTo")) pids.push_back(static_cast<pid_t>(line["pid"].asInt64()));
      const std::string xml = Option(line["arguments"], "inputXmlPath");
      // The five characters compared are "/tmp/". A launch without product information gives an
      // empty string, which does not match, and the folder under the test root is removed as a
      // whole further down.
      if (xml.compare(0, 5, "/tmp/") == 0) velmora_test::RemoveTree(Folder(xml));
      const std::string channel = Option(line["arguments"], "helperBridgeName");
      if (!channel.empty()) channels_.push_back(channel);
    }
    if (probePid_ > 0) pids.push_back(probePid_);
    // All are told to end before the first is waited for, so they shut down side by side and not
    // one after the other.
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids)
      EXPECT_TRUE(velmora_test::WaitUntil([pid] { return Ended(pid); }, 10000)) << pid;
    // The probe is this process's own child and stays a zombie until it is waited for. Resetting
    // the pid keeps a later StopAll from signalling a number that may by then belong to another
    // process.
    if (probePid_ > 0) {
      platform::SpawnResult ended;
      platform::WaitForChild(probePid_, &ended);
      probePid_ = -1;
    }
    // The folder is the part of the name before the slash. Names can be in the list twice, from
    // the recorder and from a command line; the second rmdir then fails without harm. A folder
    // that still holds something is left in place.
    for (const std::string& channel : channels_)
      rmdir(("/tmp/" + channel.substr(0, channel.find('/'))).c_str());
    channels_.clear();
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/vld-tmp");
    unlink(serviceRecord_.c_str());
    unlink(appRecord_.c_str());
  }

  // The channel folders the launcher made in "/tmp", before the context (and the recorder) go.
  void CollectChannels() {
    // Null once a test has replaced the recording helper, since there is no recorder to read then.
    if (helper_ == nullptr) return;
    for (const auto& call : helper_->recorder.calls()) channels_.push_back(call.args.at(0));
  }

  // Starts a hub client as the console user; true once the hub knows it.
  bool StartProbe(const std::string& client) {
    probeOutput_ = probeFolder_ + "/" + client + ".frames";
    // A file left by an earlier probe could already contain the acknowledgement and end the wait
    // below too soon.
    unlink(probeOutput_.c_str());
    platform::SpawnRequest request;
    request.path = HUB_PROBE_PATH;
    request.arguments = {skelmhub_socket(), client, probeOutput_, "30"};
    platform::SpawnResult started;
    if (!platform::SpawnAsUser(request, user_, false, &started)) return false;
    // Noted before the wait, so that StopAll ends the probe even if the acknowledgement does not
    // come.
    probePid_ = started.pid;
    return velmora_test::WaitUntil([&] { return ProbeGot("probe.ack"); }, kBoundMs);
  }
  std::string skelmhub_socket() const { return platform::HomeFolderOf(user_) + "/.skelm/hub"; }
  // A plain text search that relies on the frames being written without spaces around the colon.
  // The closing quote keeps a longer name with the same beginning from matching.
  bool ProbeGot(const std::string& name) const {
    return velmora_test::ReadFile(probeOutput_).find("\"name\":\"" + name + "\"") !=
           std::string::npos;
  }

  platform::UserInfo user_;
  std::unique_ptr<velmora_test::ScopedSettings> settings_;
  std::string service_, app_, serviceRecord_, appRecord_, probeFolder_, probeOutput_;
  pid_t probePid_ = -1;
  std::vector<std::string> channels_;
  RecordingInstallHelperInterface* helper_ = nullptr;
  DesktopVLDManager* manager_ = nullptr;  // owned by the context
};

TEST_F(VldManagerStandInTest, CommandLinesAsTheStandInsRecordThem) {
  using Args = std::vector<std::string>;
  const Args mode = {"--mode=VLDI", "--btxWorkflowID=wf-run",
                     "--btxInstallerWorkflowID=wf-installer"};
  const Args product = {"--appletID=Plindo_BL", "--appletVersion=1.0", "--inputXmlPath=*"};
  // Puts the argument groups together in the order given, so each case lists just what sets it
  // apart.
  auto join = [](std::initializer_list<Args> parts) {
    Args all;
    for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // kMissing calls launchZDS with the program moved away; kNotAsked leaves the call out, so the
  // app is started without a service attempt before it.
  enum Service { kStarted, kMissing, kNotAsked };
  // In the deep links "a%2Fb" is decoded to "a/b", while "5%zz" is no valid escape and is passed
  // on unchanged. The links named mode and showwindow are missing from the expected arguments.
  // With a service running the links go to the service, otherwise to the app.
  const struct {
    const char* what;
    bool update, inApp;
    Service serviceCase;
    bool brokenProduct;
    const char* deepLinks;  // JSON object, or null
    Args service;           // empty: no service start recorded
    Args app;
  } cases[] = {
      {"fresh install", false, false, kStarted, false, nullptr,
       join({mode, {"--skipVLDUpdate=true", "--helperBridgeName=*"}, product}),
       join({mode,
             {"--skipVLDUpdate=true", "--dims=0:0:0:0:0"},
             product,
             {"--zdsPrelaunched=true"}})},
      {"in-app update with deep links", true, true, kStarted, false,
       R"({"page":"a%2Fb","bad":"5%zz","mode":"x","showwindow":"true"})",
       join({{"--mode=VLDI", "--subMode=singleApp"},
             Args(mode.begin() + 1, mode.end()),
             {"--skipVLDUpdate=false", "--helperBridgeName=*"},
             product,
             {"--bad=5%zz", "--page=a/b"}}),
       join({{"--mode=VLDI", "--subMode=singleApp"},
             Args(mode.begin() + 1, mode.end()),
             {"--skipVLDUpdate=false", "--dims=0:0:0:0:0"},
             product,
             {"--zdsPrelaunched=true"}})},
      {"no service: the app gets the stored channel and the deep links",
       false,
       false,
       kMissing,
       false,
       R"({"page":"p"})",
       {},
       join({mode,
             {"--skipVLDUpdate=true", "--dims=0:0:0:0:0"},
             product,
             {"--zdsPrelaunched=false", "--page=p", "--helperBridgeName=*"}})},
      {"app alone: a fresh channel",
       false,
       false,
       kNotAsked,
       false,
       nullptr,
       {},
       join({mode,
             {"--skipVLDUpdate=true", "--dims=0:0:0:0:0"},
             product,
             {"--zdsPrelaunched=false", "--helperBridgeName=*"}})},
      {"product information cannot be written", false, false, kStarted, true, nullptr,
       join({mode, {"--skipVLDUpdate=true", "--helperBridgeName=*"}}),
       join({mode, {"--skipVLDUpdate=true", "--dims=0:0:0:0:0", "--zdsPrelaunched=true"}})},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      // The order matters: the channel names are read while the recorder exists, the context goes
      // before its programs are stopped, and the record files are made anew before the next
      // context can start anything.
      CollectChannels();
      ApplicationContext::destroyInstance();
      StopAll();
      PrepareRecords();
      NewContext();
    }
    first = false;
    factory_->uiBridge->windowDims = "--dims=0:0:0:0:0";
    context_->isUpdate = c.update;
    context_->configXml.setValue("isInAppInstaller", c.inApp ? "true" : "false");
    if (c.deepLinks != nullptr) {
      ASSERT_TRUE(context_->configXml.mergeEmbeddedJson(
          std::string(R"({"contextParams":{"deepLinkParams":)") + c.deepLinks + "}}"));
    }
    // The cast holds because NewContext without realTmp makes a TestRootManager. The parent folder
    // "none" does not exist, so nothing can be written there and the three product arguments drop
    // out.
    if (c.brokenProduct)
      static_cast<TestRootManager*>(manager_)->base = velmora_test::TempRoot() + "/none/here";
    // The program is moved aside for the launchZDS call and put back right after it, so that later
    // cases find it again.
    if (c.serviceCase == kMissing) rename(service_.c_str(), (service_ + ".away").c_str());
    workflow_->setCurrentState(WS::LAUNCH_ZDS);
    if (c.serviceCase != kNotAsked) {
      // The return value tells a service that was started from one whose program is missing.
      EXPECT_EQ(manager_->launchZDS(), c.serviceCase == kStarted);
    }
    if (c.serviceCase == kMissing) rename((service_ + ".away").c_str(), service_.c_str());
    workflow_->setCurrentState(WS::POST_PRODUCT_INSTALL);
    EXPECT_TRUE(manager_->launchZVL(false, true, false, !c.brokenProduct));

    // launchZVL can return before the app has written its line, so the record is waited for.
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return App().size() == 1; }, kBoundMs));
    const std::vector<Json::Value> app = App();
    EXPECT_EQ(Normalised(app[0]["arguments"]), c.app);
    // Both the real and the effective id must be the user's; a program with root left in either
    // could take its rights back.
    EXPECT_EQ(app[0]["uid"].asUInt(), user_.uid);
    EXPECT_EQ(app[0]["euid"].asUInt(), user_.uid);
    const auto reinits = helper_->recorder.calls();
    ASSERT_EQ(reinits.size(), 1u);  // one channel per run, the service's kept for the app
    struct stat channel;            // made for its owners, the console user's programs
    // The first 36 characters of the channel name are its folder. With lstat a symbolic link in
    // that place would be examined itself and not what it points to.
    ASSERT_EQ(lstat(("/tmp/" + reinits[0].args[0].substr(0, 36)).c_str(), &channel), 0);
    EXPECT_EQ(channel.st_uid, user_.uid);
    // The mask takes in the set-id and sticky bits as well, so the mode has to be exactly 0700.
    EXPECT_EQ(channel.st_mode & 07777, 0700u);
    if (c.service.empty()) {
      EXPECT_TRUE(ServiceStarts().empty());
      EXPECT_EQ(Option(app[0]["arguments"], "helperBridgeName"), reinits[0].args[0]);
      // The manager holds a name here when launchZDS had already made a channel and then found no
      // service. An app started alone gets a fresh channel that is not stored.
      EXPECT_EQ(manager_->helperBridgeName(), c.serviceCase == kMissing ? reinits[0].args[0] : "");
      continue;
    }
    ASSERT_TRUE(velmora_test::WaitUntil([&] { return ServiceStarts().size() == 1; }, kBoundMs));
    const Json::Value start = ServiceStarts()[0];
    EXPECT_EQ(Normalised(start["arguments"]), c.service);
    EXPECT_EQ(start["uid"].asUInt(), user_.uid);
    EXPECT_EQ(start["euid"].asUInt(), user_.uid);
    // The service was given the channel that the install helper was told to move to; two different
    // names would leave them waiting for each other.
    EXPECT_EQ(Option(start["arguments"], "helperBridgeName"), reinits[0].args[0]);
  }
}

TEST_F(VldManagerStandInTest, ProductInformationOutlivesTheRun) {
  // SetUp's context uses the folder under the test root, so it is replaced by one that writes to
  // the real "/tmp".
  ApplicationContext::destroyInstance();
  NewContext(true);
  ASSERT_TRUE(manager_->launchZVL(false, false, false, true));
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return App().size() == 1; }, kBoundMs));
  const std::string xml = Option(App()[0]["arguments"], "inputXmlPath");
  ASSERT_FALSE(xml.empty());
  CollectChannels();
  // The information file is looked at after the context is gone, because the app it was written
  // for can outlive the run.
  ApplicationContext::destroyInstance();
  struct stat info;
  ASSERT_EQ(stat(xml.c_str(), &info), 0);
  // Readable by everyone and writable by its owner, the console user, alone; the folder below
  // follows the same pattern with 0755.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(info.st_uid, user_.uid);
  ASSERT_EQ(stat(Folder(xml).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_NE(velmora_test::ReadFile(xml).find("<product_info>"), std::string::npos);
  NewContext();  // for TearDown
}

TEST_F(VldManagerStandInTest, HiddenStartShowsTheAppOnceItsAppsAreUp) {
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  workflow_->setCurrentState(WS::LAUNCH_VLD);  // the service wait ends
  ASSERT_TRUE(StartProbe("VLDI"));
  bool result = false;
  // openVLD blocks until the apps view is reported or its own wait runs out, so it needs a thread
  // while the test watches the hub.
  std::thread opener([&] { result = manager_->openVLD(); });  // hidden, waits for the apps view
  const bool got = velmora_test::WaitUntil(
      [&] { return ProbeGot("skelm.SuiteMessage.any.zvlc.app.AppsUILoaded"); }, kBoundMs);
  // This context has no real messaging behind it, so the test passes the message on to the manager
  // itself once the probe has seen it on the hub.
  if (got) manager_->onAppsUILoaded();
  // Joined before the assertion: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the whole program. It also makes reading result valid.
  opener.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(result);
  EXPECT_TRUE(capture_.Logged(30, "Launch Velmora in visible mode"));
  EXPECT_FALSE(capture_.Logged(30, "Timeout while waiting for Apps loaded message."));
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return App().size() == 2; }, kBoundMs));
  const std::vector<Json::Value> app = App();
  EXPECT_EQ(Option(app[0]["arguments"], "showwindow"), "false");
  // The second launch carries no showwindow option at all, which is what makes the app visible.
  EXPECT_EQ(Option(app[1]["arguments"], "showwindow"), "");
  EXPECT_EQ(app[1]["handedTo"].asInt64(), app[0]["pid"].asInt64());  // one instance
  EXPECT_EQ(workflow_->currentState(), WS::LAUNCH_VLD);
}

TEST_F(VldManagerStandInTest, NothingStartsWithoutAConsoleUserOrAProgram) {
  {
    // Lives until the closing brace, so the second half has its console user back and is refused
    // for the missing program instead.
    velmora_test::ScopedSettings noUser(
        [](platform::Settings& s) { s.consoleUser = "velmora-nobody"; });
    manager_->launchUser.clear();
    EXPECT_FALSE(manager_->launchZVL(false, false, false, false));
  }
  EXPECT_TRUE(
      capture_.Logged(50, "No console user to start " + app_ + " as; not starting it as root"));
  rename(app_.c_str(), (app_ + ".away").c_str());
  EXPECT_FALSE(manager_->launchZVL(false, false, false, false));
  rename((app_ + ".away").c_str(), app_.c_str());
  // Both were refused within the call, before anything was started: nothing runs after it.
  EXPECT_TRUE(App().empty());
  EXPECT_TRUE(ServiceStarts().empty());
}

TEST_F(VldManagerStandInTest, ServiceGreetsTheInstallHelperOnTheChannelItWasGiven) {
  velmora_test::TempDir folder("vld-install-helper");
  const std::string helper = folder.path() + "/Zorvo Installer";
  ASSERT_TRUE(velmora_test::CopyFile(INSTALL_HELPER_PATH, helper, 0755));
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), helper));
  // The Install Helper is a process of its own and does not see the test's settings, so it gets
  // the same root, user, certificate and signing tool from a file.
  ASSERT_TRUE(velmora_test::WriteFile(
      folder.path() + "/platform.json",
      "{\"root\": \"" + velmora_test::TempRoot() + "\", \"consoleUser\": \"" + user_.name +
          "\", \"publisherCertificate\": \"" + Pki().Get("root").certPath +
          "\", \"tools\": {\"codesign\": \"" + CODESIGN_TOOL_PATH + "\"}}"));
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  // The channel name that launchZDS gave to the recording helper, which stands in for telling a
  // real Install Helper to move there.
  const std::string name = helper_->recorder.calls().at(0).args.at(0);
  // The Install Helper, told to listen there, joins the channel the service owns.
  platform::SpawnRequest request;
  request.path = helper;
  request.arguments = {"--settings", folder.path() + "/platform.json", "--pipename=" + name};
  request.outputToNull = true;
  platform::SpawnResult started;
  ASSERT_TRUE(platform::Spawn(request, false, &started));
  // Gives a null value until the service has written its greeting line, which is what the wait
  // below tests for.
  auto greeting = [&] {
    for (const Json::Value& line : Service())
      if (line["event"] == "greeting") return line;
    return Json::Value();
  };
  EXPECT_TRUE(velmora_test::WaitUntil([&] { return !greeting().isNull(); }, kBoundMs));
  EXPECT_EQ(greeting()["helperBridgeName"].asString(), name);
  EXPECT_TRUE(greeting()["greeted"].asBool())
      << velmora_test::ReadFile(folder.path() + "/install-helper.jsonl");
  StopAll();  // the service goes, and with it the channel: the Install Helper ends
  platform::SpawnResult ended;
  // Ending is expected within ten seconds. If it does not happen, the process is killed and waited
  // for before the failure is noted, so that nothing is left running.
  if (platform::WaitForChildFor(started.pid, 10000, &ended) != platform::WaitOutcome::Ended) {
    kill(started.pid, SIGKILL);
    platform::WaitForChild(started.pid, &ended);
    ADD_FAILURE() << "the Install Helper outlived its channel";
  }
}

// The Install Helper at one place only: the test's root-only copy.
class PlacedInstallHelper : public PipeInstallHelperInterface {
 public:
  PlacedInstallHelper(std::string path)
      : PipeInstallHelperInterface(20000, 20000, 20000), path_(std::move(path)) {}
  // Replaces the usual search with the single given path, so that no other installed copy can be
  // started.
  std::vector<std::string> installHelperCandidates() override { return {path_}; }

 private:
  std::string path_;
};

// The whole hand-on with real processes: the elevated side starts the Install Helper, greets it
// and hands it to this process's channel; this process greets it there; launchZDS hands it on to
// a new channel, where the service greets it. Another user can open none of those channels.
TEST_F(VldManagerStandInTest, LaunchZdsHandsTheGreetedInstallHelperOnToTheService) {
  velmora_test::TempDir folder("vld-chain");
  const std::string helperPath = folder.path() + "/ElevationManager/Zorvo Installer";
  velmora_test::MakeFolders(folder.path() + "/ElevationManager");
  ASSERT_TRUE(velmora_test::CopyFile(INSTALL_HELPER_PATH, helperPath, 0755));
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), helperPath));
  const std::string helperRecord = folder.path() + "/ElevationManager/install-helper.jsonl";

  auto real = std::make_unique<PlacedInstallHelper>(helperPath);
  // Needed because the unique pointer is moved into the workflow after the handshake.
  PlacedInstallHelper* installHelper = real.get();
  std::string usersName;
  ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(usersName));
  ASSERT_TRUE(installHelper->launchInstallHelper(usersName))
      << velmora_test::ReadFile(helperRecord);
  // The handshake has to succeed before launchZDS, which passes on a helper that has already been
  // greeted.
  ASSERT_TRUE(installHelper->performHandshake(usersName)) << velmora_test::ReadFile(helperRecord);
  // The recording helper is destroyed by the assignment below. Left set, the pointer would make
  // CollectChannels read freed memory in TearDown.
  helper_ = nullptr;
  workflow_->installHelper = std::move(real);

  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  Json::Value greeting;
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        for (const Json::Value& line : Service())
          if (line["event"] == "greeting") greeting = line;
        return !greeting.isNull();
      },
      kBoundMs));
  EXPECT_TRUE(greeting["greeted"].asBool()) << velmora_test::ReadFile(helperRecord);
  const std::string serviceName = greeting["helperBridgeName"].asString();
  std::vector<std::string> events, joined;
  for (const Json::Value& line : ReadRecords(helperRecord)) {
    events.push_back(line["event"].asString());
    if (line["event"] == "joined") joined.push_back(line["name"].asString());
  }
  // Three rounds of joined, sync and auth, one for each channel. The first two end with a reinit
  // that sends the helper on, which makes 4 + 4 + 3 = 11 events.
  EXPECT_EQ(events, (std::vector<std::string>{"joined", "sync", "auth", "reinit", "joined", "sync",
                                              "auth", "reinit", "joined", "sync", "auth"}));
  // The first name belongs to the channel of the launch itself and is not known here, so the other
  // two are compared.
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[1], usersName);
  EXPECT_EQ(joined[2], serviceName);

  const auto intruder = velmora_test::TestUser("velmora-intruder");
  ASSERT_TRUE(intruder);
  for (const std::string& name : {usersName, serviceName}) {
    int openError = 0;
    velmora_test::RunAsUser(*intruder, [&] {
      // O_NONBLOCK keeps the open from waiting for a reader at the other end of a pipe.
      const int fd = open(("/tmp/" + name + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
      openError = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
    });
    // The exact error matters: a channel that no longer existed would give ENOENT, and the test
    // would then say nothing about permissions.
    EXPECT_EQ(openError, EACCES) << name;
  }
}

TEST_F(VldManagerStandInTest, GreetingWithoutAnInstallHelperFails) {
  // Replaces the control from SetUp with one that gives up on the greeting after 300 ms, as the
  // recording helper starts no process that could answer.
  Control(R"({"exitAfterMs":60000,"greetingTimeoutMs":300})");
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  ASSERT_TRUE(manager_->launchZDS());
  Json::Value greeting;
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] {
        for (const Json::Value& line : Service())
          if (line["event"] == "greeting") greeting = line;
        return !greeting.isNull();
      },
      kBoundMs));
  // The service reports the failed greeting in its record instead of staying silent, which is why
  // the wait above can succeed.
  EXPECT_FALSE(greeting["greeted"].asBool());
}

TEST_F(VldManagerStandInTest, UnsignedServiceIsNotStarted) {
  // The signature lies in a file beside the program. Removing it leaves the program itself
  // unchanged and runnable, so the refusal is due to the signature alone.
  unlink((service_ + ".p7s").c_str());
  workflow_->setCurrentState(WS::LAUNCH_ZDS);
  EXPECT_FALSE(manager_->launchZDS());
  EXPECT_TRUE(capture_.Logged(40, "Zorvo Desktop Service at '" + service_ +
                                      "' is not trusted: not signed by the publisher"));
  EXPECT_FALSE(manager_->isProductInfoXMLArgumentAdded());
  // Refused within the call, before anything was started: nothing runs after it.
  EXPECT_TRUE(ServiceStarts().empty());
}

}  // namespace
