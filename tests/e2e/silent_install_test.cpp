// The silent install of an ESD folder, end to end: the built Install on a copy of the demo ESD
// (signed engine, packages, the desktop app's payloads) with a root of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsStandIn.h"
#include "ResolverWatch.h"
#include "Semaphore.h"
#include "StringUtils.h"
#include "SystemLevelMutex.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "analytics/framework/AnalyticsTimings.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ProgramRun;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

// The installer's machine-wide lock: a System V set every user's installer reaches.
constexpr int32_t kInstallerLockId = 36875944;
// The lock the product's own workflow holds while it runs.
constexpr int32_t kProductWorkflowLockId = 1724655217;

// Removes the installer lock's set when there is one (the next installer makes a new one).
void RemoveInstallerLockSet() {
  const int id = semget(ftok("/tmp", kInstallerLockId), 1, 0);
  if (id != -1) semctl(id, 0, IPC_RMID);
}

// Removes it again at the end of the scope, however the scope ends.
struct InstallerLockSetRemover {
  InstallerLockSetRemover() = default;
  InstallerLockSetRemover(const InstallerLockSetRemover&) = delete;
  InstallerLockSetRemover& operator=(const InstallerLockSetRemover&) = delete;
  ~InstallerLockSetRemover() { RemoveInstallerLockSet(); }
};

// A silent Install in a process of its own, so that the test can act while it runs; the ESD's
// engine control holds it until the release file exists. The process never outlives the object:
// Finish releases it and waits, and past a bound kills it.
class HeldInstall {
 public:
  HeldInstall(const std::string& executable, const std::string& output,
              const std::string& releaseFile)
      : releaseFile_(releaseFile) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd == -1 || dup2(fd, 1) == -1 || dup2(fd, 2) == -1) _exit(127);
      execl(executable.c_str(), executable.c_str(), "--mode=silent", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~HeldInstall() { Finish(); }
  HeldInstall(const HeldInstall&) = delete;
  HeldInstall& operator=(const HeldInstall&) = delete;

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    Ended(status);
    return false;
  }

  // Lets the engine go on and waits for the end: the exit status, -1 when it had to be killed.
  int Finish() {
    if (pid_ > 0) {
      velmora_test::WriteFile(releaseFile_, "");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    return status_;
  }

 private:
  void Ended(int status) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }

  std::string releaseFile_;
  pid_t pid_ = -1;
  int status_ = -1;
};

class SilentInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velmora_test::TempRoot() + "/silent/" + velmora_test::CurrentTestName();
    RemoveTree(dir_);
    esd_ = dir_ + "/esd";
    root_ = dir_ + "/root";
    MakeFolders(dir_);
    // The copy installs into this test's root.
    std::string error;
    ASSERT_TRUE(velmora_test::CopyEsd(DEMO_ESD_DIR, esd_, root_, &error)) << error;
    velmora_test::MakeConsoleUserHome(root_);
  }
  void TearDown() override { RemoveTree(dir_); }

  void Control(const std::string& json) {
    ASSERT_TRUE(WriteFile(esd_ + "/packages/engine-control.json", json));
  }
  ProgramRun Run() {
    return velmora_test::RunProgram(esd_ + "/Install.app/Contents/MacOS/Install", {"--mode=silent"});
  }
  std::string LogPath() const {
    return root_ + "/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log";
  }
  std::string Log() const { return ReadFile(LogPath()); }
  bool AppInstalled() const {
    return Exists(root_ + "/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app/Contents/MacOS/Velmora");
  }
  // Signs the file with the demo publisher's key, as the maker would.
  void Sign(const std::string& path) {
    const std::string keys = DEMO_KEYS_DIR;
    const ProgramRun run = velmora_test::RunProgram(
        CODESIGN_TOOL_PATH, {"--sign", keys + "/leaf.key", "--cert", keys + "/leaf.pem", "--chain",
                             keys + "/intermediate.pem", "--", path});
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  }

  // The events of a silent run of the ESD that installed the app, each once: the start, the
  // workflow, the download and install milestones, the install's success; every one with the
  // facts each repeats and the install mode, the ingest events with the configured key; no
  // secret in an event, the log or the output.
  void ExpectEsdRoadEvents(const velmora_test::AnalyticsStandIn& analytics,
                           const std::string& installMode, const std::string& output) {
    std::multiset<std::string> tracked, ingested;
    for (const velmora_test::TrackedEvent& event : analytics.Tracked()) {
      const auto param = [&](const char* name) {
        const auto found = event.params.find(name);
        return found == event.params.end() ? std::string() : found->second;
      };
      EXPECT_EQ(param("OS"), "mac") << event.name();
      EXPECT_FALSE(param("btxSessionID").empty()) << event.name();
      EXPECT_EQ(param("ZVLC_Install_Mode"), installMode) << event.name();
      tracked.insert(event.name());
    }
    for (const velmora_test::IngestedEvent& event : analytics.Ingested()) {
      EXPECT_EQ(event.apiKey, velmora_test::AnalyticsStandIn::kIngestApiKey) << event.name();
      EXPECT_EQ(event.Value("source.name"), "VL Installer") << event.name();
      EXPECT_EQ(event.Value("ui.view_type"), "cli") << event.name();
      EXPECT_EQ(event.Value("env.com.name"), "ESD") << event.name();
      ingested.insert(event.name());
    }
    const std::multiset<std::string> milestones = {
        "ZVLC_BOOTSTRAP_DL_START", "ZVLC_BOOTSTRAP_DL_END", "ZVLC_BOOTSTRAP_INSTALL_START",
        "ZVLC_BOOTSTRAP_INSTALL_END"};
    std::multiset<std::string> expectTracked = milestones, expectIngested = milestones;
    expectTracked.insert({"ZVLC_SERVICE:btx-launch", "ZVLC_SERVICE:btx-workflow-start"});
    // The install's success goes to ingest with no context of its own.
    expectIngested.insert({"btx-launch", "btx-workflow-start", "success:install"});
    EXPECT_EQ(tracked, expectTracked);
    EXPECT_EQ(ingested, expectIngested);
    EXPECT_EQ(analytics.SecretIn(Log() + output), "");
    EXPECT_EQ(analytics.SecretInEvents(), "");
  }

  std::string dir_, esd_, root_;
};

TEST_F(SilentInstallTest, InstallsTheDesktopApp) {
  // A level marker beside the logs makes the run also log its temporary folder.
  auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and the velmora-user account";
  {
    const std::string logs = root_ + "/Users/" + user->name + "/Library/Logs";
    MakeFolders(logs);
    ASSERT_TRUE(WriteFile(logs + "/YRT.debug", ""));
    ASSERT_EQ(chown((logs + "/YRT.debug").c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(chown(logs.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(chown((root_ + "/Users/" + user->name + "/Library").c_str(), user->uid, user->gid), 0);
  }
  const ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << Log();
  EXPECT_EQ(run.output, "Starting installer...\nInstallation successful.\n");
  EXPECT_TRUE(AppInstalled());
  const std::string log = Log();
  size_t at = 0;
  for (const char* state :
       {"ACQUIRE_LOCKS", "CHECK_GENERAL_SYSTEM_REQUIREMENTS", "CHECK_FOR_PROXY",
        "DOWNLOAD_AND_LOAD_BRENK", "INSTALL_ZVL", "POST_ZVL_INSTALL_ADMIN",
        "POST_ZVL_INSTALL_PARENT", "TERMINATE_BTX"}) {
    at = log.find(std::string("Performing operations for state: ") + state, at);
    ASSERT_NE(at, std::string::npos) << state;
  }
  // The products beside the installer bundle: the installed Setup tool ran once per entry, as
  // root, with the driver files inside the ESD's products folder, and installed each.
  const std::string kqbox = root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common/KQBox";
  std::vector<std::vector<std::string>> runs;
  std::istringstream records(ReadFile(kqbox + "/setup.jsonl"));
  for (std::string line; std::getline(records, line);) {
    Json::Value record;
    ASSERT_TRUE(Json::Reader().parse(line, record)) << line;
    if (record["event"] != "run") continue;
    EXPECT_EQ(record["uid"].asInt64(), 0);
    EXPECT_EQ(record["euid"].asInt64(), 0);
    runs.emplace_back();
    for (const Json::Value& argument : record["arguments"]) runs.back().push_back(argument.asString());
  }
  const std::string products = esd_ + "/products/";
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"--install=1", "--driverXML=" + products + "DemoSketch/Driver.xml"},
                      {"--install=1", "--driverXML=" + products + "DemoNotes/Driver.xml"}}));
  for (const char* product : {"DemoSketch", "DemoNotes"}) {
    EXPECT_TRUE(Exists(root_ + "/Library/Application Support/Zorvo/KQBox/installed/" + product))
        << product;
  }
  EXPECT_LT(log.find("Performing operations for state: POST_ZVL_INSTALL_ADMIN"),
            log.find("Successfully installed async product from " + products + "DemoSketch"));
  // Nothing it made is world-writable, and no token-shaped text reached the log.
  const ProgramRun writable = velmora_test::RunProgram(
      "/usr/bin/find", {root_, "-perm", "-0002", "-not", "-type", "l"});
  EXPECT_EQ(writable.output, "");
  EXPECT_EQ(log.find("eyJ"), std::string::npos);
  // The run's temporary folder is gone.
  const std::string marker = "Temp Location for extraction is ";
  const size_t temp = log.find(marker);
  ASSERT_NE(temp, std::string::npos);
  const std::string folder = log.substr(temp + marker.size(), 41);
  EXPECT_EQ(folder.rfind("/tmp/", 0), 0u) << folder;
  EXPECT_FALSE(Exists(folder)) << folder;
}

// With no service configured every request of the road is to a built-in address under the
// reserved domain "invalid": each fails as not configured, and no such name is looked up.
TEST_F(SilentInstallTest, LooksUpNoNameOfTheServicesItHasNoAddressFor) {
  velmora_test::ResolverRecorder resolver;
  std::string why;
  if (!resolver.Start(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(resolver.HearsLookUps()) << "the road's resolver hears nothing";
  const ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << Log();
  EXPECT_TRUE(AppInstalled());
  EXPECT_EQ(velmora_test::ReservedNames(resolver.Names()), std::vector<std::string>{})
      << ::testing::PrintToString(resolver.Names());
}

// The road's analytics reach both services of the stand-in: the milestones with the facts
// every event repeats, the ingest events with the configured API key, which no log shows.
TEST_F(SilentInstallTest, AnalyticsEventsReachTheServices) {
  velmora_test::AnalyticsStandIn analytics;
  std::string error;
  ASSERT_TRUE(analytics.Start(&error)) << error;
  ASSERT_TRUE(analytics.PointBundleAt(esd_ + "/Install.app", &error)) << error;

  const time_t before = time(nullptr);
  const ProgramRun run = Run();
  const time_t after = time(nullptr);
  ASSERT_EQ(run.status, 0) << Log();
  ExpectEsdRoadEvents(analytics, "ESD", run.output);
  // The engine's download summary: every payload found in the folder, none fetched over the
  // network, and when the install was asked for.
  const auto tracked = analytics.Tracked();
  const auto end = std::find_if(tracked.begin(), tracked.end(), [](const auto& event) {
    return event.code == "ZVLC_BOOTSTRAP_DL_END";
  });
  ASSERT_NE(end, tracked.end());
  EXPECT_EQ(end->params.at("ZVLC_DL_Complete_BefCancel"), "100");
  EXPECT_EQ(end->params.at("QUENTA_DownloadRate"), "0");
  EXPECT_EQ(end->params.at("Error_Subcode_Download_Detail"), "");
  const long long asked = std::atoll(end->params.at("ZVLC_Install_Upgrade_BtnClickTime").c_str());
  EXPECT_GE(asked, static_cast<long long>(before));
  EXPECT_LE(asked, static_cast<long long>(after));
}

// Analytics services that take every request and never answer hold the end of the run no
// longer than one drain: both services drain at once, and when the time is up the uploads still
// waiting are cancelled, never sent again. An ingest upload whose request ran out its own time
// is sent once more, as at any other failure: on a loaded machine a run outlives that time.
TEST_F(SilentInstallTest, SilentAnalyticsServicesHoldTheEndForOneDrainAtMost) {
  velmora_test::AnalyticsStandIn analytics;
  std::string error;
  ASSERT_TRUE(analytics.Start(&error, R"({"routes": [
      {"path": "/hsmessaging/rest", "drop": "silent"},
      {"path": "/ingest/", "drop": "silent"}]})"))
      << error;
  ASSERT_TRUE(analytics.PointBundleAt(esd_ + "/Install.app", &error)) << error;

  const std::string output = dir_ + "/install.out";
  HeldInstall install(esd_ + "/Install.app/Contents/MacOS/Install", output, dir_ + "/unused");
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        return ReadFile(output).find("Installation successful.\n") != std::string::npos ||
               !install.Running();
      },
      120000))
      << Log();
  const auto succeeded = std::chrono::steady_clock::now();
  ASSERT_NE(ReadFile(output).find("Installation successful.\n"), std::string::npos)
      << ReadFile(output) << Log();
  // The bound only catches a run that never ends; the drain's bound is checked below.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return !install.Running(); }, 120000, 50));
  const int64_t endedMs = velmora_test::ElapsedMs(succeeded);
  EXPECT_LE(endedMs, 25000) << Log();
  EXPECT_EQ(install.Finish(), 0) << Log();
  EXPECT_EQ(ReadFile(output), "Starting installer...\nInstallation successful.\n");

  // Both services were reached. No tracked event came twice: a failed one is never sent again.
  // An ingest event came at most twice, the second time only after the first request's own
  // time: a copy sent after the cancel would come sooner. The room is for the first copy's way
  // to the service on a loaded machine.
  const auto tracked = analytics.Tracked();
  const auto ingested = analytics.Ingested();
  EXPECT_FALSE(tracked.empty());
  EXPECT_FALSE(ingested.empty());
  std::multiset<std::string> guids;
  for (const velmora_test::TrackedEvent& event : tracked) guids.insert(event.guid);
  for (const std::string& guid : guids) EXPECT_EQ(guids.count(guid), 1u) << "tracked " << guid;
  const int64_t resendAfterMs =
      AnalyticsFramework::AnalyticsTimings().requestTimeoutSeconds * int64_t{1000} - 5000;
  std::map<std::string, std::vector<int64_t>> arrivals;
  for (const velmora_test::IngestedEvent& event : ingested)
    arrivals[event.Value("event.guid")].push_back(event.receivedMs);
  for (const auto& [guid, times] : arrivals) {
    EXPECT_LE(times.size(), 2u) << "ingested " << guid;
    if (times.size() == 2) {
      EXPECT_GE(times[1] - times[0], resendAfterMs) << "ingested " << guid;
    }
  }
  EXPECT_NE(Log().find("Cancelling the upload in flight"), std::string::npos);
}

// The installed app, launched by the next run, is told the workflow ids the installer's events
// carry.
TEST_F(SilentInstallTest, LaunchedAppIsToldTheWorkflowIdsOfTheEvents) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  velmora_test::AnalyticsStandIn analytics;
  std::string error;
  ASSERT_TRUE(analytics.Start(&error)) << error;
  ASSERT_TRUE(analytics.PointBundleAt(esd_ + "/Install.app", &error)) << error;
  ASSERT_EQ(Run().status, 0) << Log();
  ASSERT_EQ(Run().status, 0) << Log();

  const std::string launches = root_ + "/Users/velmora-user/.velmora-records/launches.jsonl";
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Exists(launches); }, 10000));
  Json::Value launch;
  ASSERT_TRUE(Json::Reader().parse(ReadFile(launches), launch)) << ReadFile(launches);
  std::map<std::string, std::string> told;
  for (const Json::Value& argument : launch["arguments"]) {
    const std::string text = argument.asString();
    const size_t equals = text.find('=');
    if (text.rfind("--", 0) == 0 && equals != std::string::npos)
      told[text.substr(2, equals - 2)] = text.substr(equals + 1);
  }
  // The product information stays after the run, for the app: the test takes it away.
  const std::string productInfo = told["inputXmlPath"];
  if (productInfo.rfind("/tmp/", 0) == 0 && productInfo.size() > 41)
    RemoveTree(productInfo.substr(0, 41));
  const std::string run = told["btxWorkflowID"];
  const std::string installer = told["btxInstallerWorkflowID"];
  EXPECT_EQ(run.size(), 38u) << launch;  // "{GUID}"
  EXPECT_EQ(installer.size(), 38u) << launch;
  const auto tracked = analytics.Tracked();
  ASSERT_FALSE(tracked.empty());
  for (const velmora_test::TrackedEvent& event : tracked) {
    EXPECT_EQ(event.params.count("btxWorkflowID") ? event.params.at("btxWorkflowID") : "", run)
        << event.name();
    EXPECT_EQ(event.params.count("btxInstallerWorkflowID")
                  ? event.params.at("btxInstallerWorkflowID")
                  : "",
              installer)
        << event.name();
  }
}

struct EngineCase {
  const char* name;
  const char* control;
  int status;
  const char* output;
};

TEST_F(SilentInstallTest, EngineOutcomesBecomeExitCodes) {
  const EngineCase cases[] = {
      {"error", R"({"mode": "result", "code": 48})", 48,
       "Starting installer...\nInstallation failed with error code: 48\n"},
      {"noUpdate", R"({"mode": "result", "code": 6})", 0,
       "Starting installer...\nInstallation successful.\n"},
      {"cancelled", R"({"mode": "result", "code": 215})", 215, "Starting installer...\n"},
      // Nobody can answer a recoverable error in a silent run: the engine is cancelled and the
      // error is the run's code.
      {"recoverable", R"({"mode": "recoverable", "code": 205})", 205,
       "Starting installer...\nInstallation failed with error code: 205\n"},
      {"proxyWithoutCredentials", R"({"mode": "proxy", "user": "u", "password": "p"})", 212,
       "Starting installer...\nInstallation failed with error code: 212\n"},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(root_ + "/Applications");
    RemoveTree(root_ + "/Library");
    Control(c.control);
    const ProgramRun run = Run();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << Log();
    EXPECT_EQ(run.output, c.output);
  }
}

TEST_F(SilentInstallTest, AlteredEngineIsRefusedAndNothingInstalled) {
  const std::string engine = esd_ + "/resources/ZorvoBRENK.dylib";
  std::string bytes = ReadFile(engine);
  bytes.push_back('\0');
  ASSERT_TRUE(WriteFile(engine, bytes, 0755));
  const ProgramRun run = Run();
  EXPECT_EQ(run.status, 42);
  EXPECT_EQ(run.output, "Starting installer...\nInstallation failed with error code: 42\n");
  EXPECT_FALSE(AppInstalled());
  EXPECT_EQ(Log().find("Brenk validation successful"), std::string::npos);
}

TEST_F(SilentInstallTest, SignedLibraryWithoutTheEntryPointsFails) {
  const std::string engine = esd_ + "/resources/ZorvoBRENK.dylib";
  ASSERT_TRUE(velmora_test::CopyFile(FOREIGN_LIBRARY_PATH, engine, 0755));
  Sign(engine);
  const ProgramRun run = Run();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "Starting installer...\nInstallation failed with error code: 1\n");
  EXPECT_FALSE(AppInstalled());
  EXPECT_NE(Log().find("Brenk validation successful"), std::string::npos);
}

// Every file below the folder: its path, inode, size, mode, owner, and change and modification
// times, so a file written, replaced or touched again shows.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  const ProgramRun find = velmora_test::RunProgram(
      "/usr/bin/find", {folder, "-printf", "%P\\t%i %s %m %U:%G %C@ %T@ %l\\n"});
  EXPECT_TRUE(find.exited && find.status == 0) << find.output;
  std::istringstream lines(find.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) files[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return files;
}

TEST_F(SilentInstallTest, SecondRunInstallsNothingAgain) {
  ASSERT_EQ(Run().status, 0) << Log();
  ASSERT_TRUE(AppInstalled());
  const std::string record =
      root_ + "/Applications/Utilities/Zorvo Velmora/BrenkInstalledPackages.xml";
  ASSERT_TRUE(Exists(record));
  // What the install writes: the suite's folders and the installed engine.
  const std::string engineFolder = root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common";
  const auto applications = Snapshot(root_ + "/Applications");
  const auto engine = Snapshot(engineFolder);
  ASSERT_EQ(engine.count("Core/ZorvoBRENK.dylib"), 1u);
  const std::string recordText = ReadFile(record);

  const ProgramRun again = Run();
  // It takes the launch-only road: the installed app starts as the console user.
  EXPECT_EQ(again.status, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Launched the installed desktop app as velmora-user"), std::string::npos);
  const std::string launches = root_ + "/Users/velmora-user/.velmora-records/launches.jsonl";
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Exists(launches); }, 10000));
  const auto user = velmora_test::TestUser("velmora-user");
  ASSERT_TRUE(user);
  const std::string launch = ReadFile(launches);
  EXPECT_NE(launch.find("\"euid\":" + std::to_string(user->uid)), std::string::npos) << launch;
  // The product information stays after the run, for the app: the test takes it away.
  const std::string option = "--inputXmlPath=/tmp/";
  const size_t at = launch.find(option);
  ASSERT_NE(at, std::string::npos) << launch;
  const size_t start = at + option.size() - 5;
  const std::string file = launch.substr(start, launch.find('"', start) - start);
  const std::string folder = file.substr(0, file.rfind('/'));
  ASSERT_EQ(folder.size(), 41u) << file;  // "/tmp/<GUID>", nothing wider
  velmora_test::RemoveTree(folder);
  // Nothing installed is written, replaced or added again, the engine's record included.
  EXPECT_EQ(Snapshot(root_ + "/Applications"), applications);
  EXPECT_EQ(Snapshot(engineFolder), engine);
  EXPECT_EQ(ReadFile(record), recordText);
}

// A console user who holds the lock of their own credential store keeps the install's reads of
// it waiting a few seconds each, never for good: it goes on as with nothing stored.
TEST_F(SilentInstallTest, CredentialStoreLockHeldByTheUserDoesNotHoldTheInstall) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and the velmora-user account";
  const std::string home = root_ + "/Users/" + user->name;
  std::string folder = home;
  for (const char* level : {"/Library", "/TOLV", "/Keychain"}) {
    folder += level;
    MakeFolders(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), user->uid, user->gid), 0);
  }
  const std::string lock = folder + "/items.lock";
  ASSERT_TRUE(WriteFile(lock, "", 0600));
  ASSERT_EQ(chown(lock.c_str(), user->uid, user->gid), 0);
  velmora_test::HeldFileLock held(*user, lock);
  ASSERT_TRUE(held.held());
  const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
      esd_ + "/Install.app/Contents/MacOS/Install", {"--mode=silent"}, 180000);
  EXPECT_FALSE(run.timedOut) << Log();
  EXPECT_EQ(run.status, 0) << Log();
  EXPECT_EQ(run.output, "Starting installer...\nInstallation successful.\n");
  EXPECT_TRUE(AppInstalled());
}

struct IntrusionCase {
  const char* name;
  bool setMadeByIntruder;  // the intruder makes the set before the first install starts
  const char* action;      // what the intruder does while the first install runs
};

// The System V lock is open to every user; a second root install must still be refused while
// the first one runs, whatever another user did to that lock.
TEST_F(SilentInstallTest, AnotherUserCannotLetASecondRootInstallIn) {
  if (!velmora_test::TestUser("velmora-intruder") || !velmora_test::TestUser("velmora-user"))
    GTEST_SKIP() << "needs root and the velmora-user and velmora-intruder accounts";
  auto intrude = [](const char* action) {
    return velmora_test::RunProgram(
        SYSV_INTRUDER_PATH, {"velmora-intruder", action, std::to_string(kInstallerLockId)});
  };
  const IntrusionCase cases[] = {
      {"freedWithSetval", false, "free"},
      {"removedByItsCreator", true, "remove"},
  };
  const std::string release = dir_ + "/release";
  for (const IntrusionCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(root_ + "/Applications");
    RemoveTree(root_ + "/Library");
    RemoveTree(release);
    RemoveInstallerLockSet();
    // The intruder's set, or one whose value no longer fits after the intrusion, goes with it.
    const InstallerLockSetRemover removeAtTheEnd;
    if (c.setMadeByIntruder) {
      const ProgramRun made = intrude("create");
      ASSERT_EQ(made.status, 0) << made.output;
    }
    Control(R"({"mode": "wait", "timeoutMs": 120000, "releaseFile": ")" + release + "\"}");
    const size_t logStart = Log().size();
    auto installing = [&] {
      return Log().find("Performing operations for state: INSTALL_ZVL", logStart) !=
             std::string::npos;
    };
    HeldInstall first(esd_ + "/Install.app/Contents/MacOS/Install", dir_ + "/first.out",
                      release);
    // Held inside the engine, with the locks taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (first.Running() && !installing() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(first.Running()) << ReadFile(dir_ + "/first.out") << Log();
    ASSERT_TRUE(installing());
    ASSERT_TRUE(quenta::IsSystemLevelMutexLocked(kInstallerLockId));

    const ProgramRun intrusion = intrude(c.action);
    ASSERT_EQ(intrusion.status, 0) << intrusion.output;
    ASSERT_FALSE(quenta::IsSystemLevelMutexLocked(kInstallerLockId));

    // Would the second install get in, it would install at once.
    ASSERT_EQ(unlink((esd_ + "/packages/engine-control.json").c_str()), 0);
    const ProgramRun second = Run();
    EXPECT_EQ(second.status, 81) << Log();
    EXPECT_EQ(second.output, "Starting installer...\nInstallation failed with error code: 81\n");
    EXPECT_FALSE(AppInstalled());

    // The first install goes on undisturbed.
    EXPECT_EQ(first.Finish(), 0) << ReadFile(dir_ + "/first.out");
    EXPECT_TRUE(AppInstalled());
  }
}

}  // namespace

// The updater is the silent run of an ESD that may run while the product's own workflow holds its
// lock, and it leaves the helper tool as it is; a plain silent run stops at that lock.
TEST_F(SilentInstallTest, UpdaterInstallsBesideTheProductWorkflowAndLeavesTheHelperTool) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  QuentaUtils::SystemLevelMutex productWorkflow(kProductWorkflowLockId);
  ASSERT_TRUE(productWorkflow.TryLock()) << "a product workflow holds its lock";

  const ProgramRun silent = Run();
  EXPECT_EQ(silent.status, 81) << Log();
  EXPECT_NE(Log().find("Dep workflow is going on"), std::string::npos);
  EXPECT_FALSE(AppInstalled());

  // What the silent run did to the helper tool, and a log of the updater's own.
  const std::string helperTools = root_ + "/Library/PrivilegedHelperTools";
  MakeFolders(helperTools);
  const auto helpers = Snapshot(helperTools);
  ASSERT_EQ(std::remove(LogPath().c_str()), 0);

  velmora_test::AnalyticsStandIn analytics;
  std::string error;
  ASSERT_TRUE(analytics.Start(&error)) << error;
  ASSERT_TRUE(analytics.PointBundleAt(esd_ + "/Install.app", &error)) << error;
  const ProgramRun updater =
      velmora_test::RunProgram(esd_ + "/Install.app/Contents/MacOS/Install", {"--mode=UPQ"});
  EXPECT_EQ(updater.status, 0) << Log();
  // The updater's events say so in their install mode.
  ExpectEsdRoadEvents(analytics, "UPQ", updater.output);
  EXPECT_EQ(updater.output, "Starting installer...\nInstallation successful.\n");
  EXPECT_TRUE(AppInstalled());
  const std::string log = Log();
  EXPECT_NE(log.find("Performing operations for state: INSTALL_ZVL"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bless helper in Silent Mode"), std::string::npos);
  EXPECT_EQ(log.find("bless helper tool using BTX"), std::string::npos);
  EXPECT_EQ(Snapshot(helperTools), helpers);
}

namespace {

// Ends the helper daemon a run installed under the given root, if one did.
void StopHelperDaemonUnder(const std::string& root) {
  const pid_t daemon =
      std::atoi(ReadFile(root + "/private/var/run/com.zorvo.zvl.installer.v2/pid").c_str());
  if (daemon > 1) kill(daemon, SIGKILL);
}

}  // namespace

// While a silent root install runs, the console user copies the bundle into a folder of theirs
// (the signed program unchanged) and edits the copy's settings: a root of theirs and tools of
// their own. Run as root the way the elevated child is, the copy's program never takes those
// settings: with nothing handed on it refuses them before it does anything (78); with root's
// own settings on descriptor 3, as the helper tool hands them, it meets the running install's
// lock (81). The copy's helper tool, run as root to install itself, refuses them too. No tool
// the copy names ever runs, and nothing appears below the root it names.
TEST_F(SilentInstallTest, AUsersEditedCopyOfTheBundleNeverSteersARootRun) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and the velmora-user account";
  const std::string release = dir_ + "/release";
  RemoveInstallerLockSet();
  const InstallerLockSetRemover removeAtTheEnd;
  Control(R"({"mode": "wait", "timeoutMs": 120000, "releaseFile": ")" + release + "\"}");
  HeldInstall first(esd_ + "/Install.app/Contents/MacOS/Install", dir_ + "/first.out", release);
  ASSERT_TRUE(velmora_test::WaitUntil(
      [&] {
        return !first.Running() ||
               Log().find("Performing operations for state: INSTALL_ZVL") != std::string::npos;
      },
      60000));
  ASSERT_TRUE(first.Running()) << ReadFile(dir_ + "/first.out") << Log();

  // The user's copy and edits, all the user's own.
  const std::string home = root_ + "/Users/" + user->name;
  const std::string copy = home + "/Install.app";
  const std::string edited = home + "/edited-root";
  const std::string ran = home + "/tool-ran";
  platform::SpawnRequest cp;
  cp.path = "/bin/cp";
  cp.arguments = {"-a", "--", esd_ + "/Install.app", copy};
  platform::SpawnResult copied;
  ASSERT_TRUE(platform::SpawnAsUser(cp, *user, true, &copied));
  ASSERT_EQ(0, copied.exitStatus);
  const std::string tool = home + "/tool.sh";
  ASSERT_TRUE(WriteFile(tool, "#!/bin/sh\nid -u >> '" + ran + "'\n", 0755));
  const std::string settingsFile = copy + "/Contents/Resources/platform.json";
  Json::Value settings;
  ASSERT_TRUE(Json::Reader().parse(ReadFile(settingsFile), settings));
  settings["root"] = edited;
  for (const char* name : {"codesign", "hdiutil", "jsrunner", "opener"})
    settings["tools"][name] = tool;
  ASSERT_TRUE(WriteFile(settingsFile, Json::writeString(Json::StreamWriterBuilder(), settings)));
  for (const std::string& path : {tool, settingsFile})
    ASSERT_EQ(0, chown(path.c_str(), user->uid, user->gid));

  // The channel folder the user's installer makes for its child.
  std::string folder, leaf;
  ASSERT_TRUE(StringUtils::CreateGUIDString(folder) && StringUtils::CreateGUIDString(leaf));
  const std::string channel = "/tmp/" + folder;
  ASSERT_EQ(0, mkdir(channel.c_str(), 0700));
  ASSERT_EQ(0, chown(channel.c_str(), user->uid, user->gid));
  const std::vector<std::string> child = {"--pipename=" + folder + "/" + leaf, "--locale=en_US"};

  // Started as root with nothing handed on: the copy's settings are refused.
  const velmora_test::BoundedRun alone =
      velmora_test::RunProgramWithin(copy + "/Contents/MacOS/Install", child, 60000);
  EXPECT_EQ(alone.status, 78) << alone.output;
  EXPECT_NE(alone.output.find("that only root can write"), std::string::npos) << alone.output;

  // Started as the helper tool starts it: root's settings on descriptor 3 are the ones used.
  const int rootSettings =
      open((esd_ + "/Install.app/Contents/Resources/platform.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rootSettings, 0);
  platform::SpawnRequest handed;
  handed.path = copy + "/Contents/MacOS/Install";
  handed.arguments = {"--settings-fd", "3"};
  handed.arguments.insert(handed.arguments.end(), child.begin(), child.end());
  handed.passDescriptors.push_back({rootSettings, 3});
  handed.outputToNull = true;
  platform::SpawnResult handedRun;
  ASSERT_TRUE(platform::Spawn(handed, false, &handedRun));
  close(rootSettings);
  if (platform::WaitForChildFor(handedRun.pid, 60000, &handedRun) != platform::WaitOutcome::Ended) {
    kill(handedRun.pid, SIGKILL);
    platform::WaitForChild(handedRun.pid, &handedRun);
    ADD_FAILURE() << "the child with root's settings did not end";
  }
  EXPECT_EQ(handedRun.exitStatus, 81) << Log();

  // The copy's helper tool, run as root to install itself.
  const velmora_test::BoundedRun helper = velmora_test::RunProgramWithin(
      copy + "/Contents/Library/LaunchServices/com.zorvo.zvl.installer.v2", {"--install"}, 60000);
  StopHelperDaemonUnder(edited);
  EXPECT_EQ(helper.status, 78) << helper.output;

  EXPECT_FALSE(Exists(ran)) << "a tool the copy names ran as user " << ReadFile(ran);
  EXPECT_FALSE(Exists(edited)) << "the edited root was used";
  RemoveTree(channel);

  // The first install goes on undisturbed.
  EXPECT_EQ(first.Finish(), 0) << ReadFile(dir_ + "/first.out");
  EXPECT_TRUE(AppInstalled());
}
