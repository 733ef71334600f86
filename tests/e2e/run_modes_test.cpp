// The installer's run modes, each chosen by its options and its bundle, with the exit code and
// the standard output a user or a script sees.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AnalyticsStandIn.h"
#include "StringUtils.h"
#include "SystemLevelMutex.h"
#include "TestHelpers.h"
#include "WaitUntil.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ProgramRun;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

const char kInstallerLockIdText[] = "36875944";
// Exit statuses are eight bits: pre-initialisation's 701 reaches the parent as 701 % 256.
constexpr int kPreInitFailureStatus = 701 & 0xFF;
const char kDetailsJson[] = "{\"sapcode\":\"KVLC\",\"environment\":\"stage\"}";

class RunModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velmora_test::TempRoot() + "/e2e/" + velmora_test::CurrentTestName();
    RemoveTree(dir_);
    root_ = dir_ + "/root";
    MakeFolders(root_ + "/Volumes");
    velmora_test::MakeConsoleUserHome(root_);
    // The built disk-image tool itself, with no settings beside it: the installer hands it its
    // own, the tests name theirs.
    tool_ = HDIUTIL_TOOL_PATH;
    toolSettings_ = dir_ + "/tool-settings.json";
    ASSERT_TRUE(WriteFile(toolSettings_, "{\"root\": \"" + root_ + "\"}\n"));
  }

  void TearDown() override {
    for (const auto& mount : velmora_test::FolderEntries(root_ + "/Volumes"))
      Tool({"detach", root_ + "/Volumes/" + mount, "-quiet"});
    RemoveTree(dir_);
  }

  // An installer bundle in the folder: the built executable, this test's settings and a
  // config.xml for the product.
  std::string MakeBundle(const std::string& folder, const std::string& sapCode = "KVLC") {
    const std::string contents = folder + "/Install.app/Contents";
    MakeFolders(contents + "/MacOS");
    MakeFolders(contents + "/Resources");
    EXPECT_TRUE(velmora_test::CopyFile(INSTALL_EXECUTABLE, contents + "/MacOS/Install", 0755));
    EXPECT_TRUE(velmora_test::CopyFile(INFO_PLIST, contents + "/Info.plist", 0644));
    EXPECT_TRUE(WriteFile(contents + "/Resources/config.xml",
                          "<config><sapCode>" + sapCode + "</sapCode></config>"));
    EXPECT_TRUE(WriteFile(contents + "/Resources/platform.json",
                          "{\"root\": \"" + root_ + "\", \"consoleUser\": \"velmora-user\", " +
                              "\"tools\": {\"hdiutil\": \"" + tool_ + "\"}}\n"));
    std::string error;
    if (analytics_) {
      EXPECT_TRUE(analytics_->PointBundleAt(folder + "/Install.app", &error)) << error;
    }
    return folder + "/Install.app";
  }

  // From here on every bundle the test makes sends its analytics to a stand-in of the test's.
  void ListenForAnalytics() {
    analytics_ = std::make_unique<velmora_test::AnalyticsStandIn>();
    std::string error;
    ASSERT_TRUE(analytics_->Start(&error)) << error;
  }

  // The road sent exactly these events (in any order), and no secret the bundles were given
  // reached the log, the output or the events.
  void ExpectAnalytics(std::vector<std::string> tracked, std::vector<std::string> ingested,
                       const std::string& output) {
    ASSERT_TRUE(analytics_);
    std::vector<std::string> sentTracked = analytics_->TrackedNames();
    std::vector<std::string> sentIngested = analytics_->IngestedNames();
    for (auto* names : {&tracked, &ingested, &sentTracked, &sentIngested})
      std::sort(names->begin(), names->end());
    EXPECT_EQ(sentTracked, tracked);
    EXPECT_EQ(sentIngested, ingested);
    EXPECT_EQ(analytics_->SecretIn(Log() + output), "");
    EXPECT_EQ(analytics_->SecretInEvents(), "");
    for (const velmora_test::IngestedEvent& event : analytics_->Ingested())
      EXPECT_EQ(event.apiKey, velmora_test::AnalyticsStandIn::kIngestApiKey) << event.name();
  }

  // The packages and the engine beside the bundle: an ESD folder.
  void MakeEsd(const std::string& folder) {
    MakeFolders(folder + "/packages");
    MakeFolders(folder + "/resources");
    EXPECT_TRUE(WriteFile(folder + "/packages/ApplicationInfo.xml",
                          "<application><version>6.1.0.12</version><platform>osx10</platform>"
                          "</application>"));
    EXPECT_TRUE(WriteFile(folder + "/resources/ZorvoBRENK.dylib", "engine"));
  }

  static ProgramRun Run(const std::string& bundle, const std::vector<std::string>& options) {
    return velmora_test::RunProgram(bundle + "/Contents/MacOS/Install", options);
  }

  int Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--settings", toolSettings_});
    const ProgramRun run = velmora_test::RunProgram(tool_, arguments);
    return run.exited ? run.status : -1;
  }

  // An image of a folder holding an installer bundle (with the details when given), attached
  // at <root>/Volumes/Velmora; its mount point.
  std::string AttachInstallerImage(const std::string& image, const std::string& details = "") {
    const std::string source = dir_ + "/source";
    MakeBundle(source);
    std::vector<std::string> create = {"create", "-srcfolder", source, "-volname", "Velmora"};
    if (!details.empty()) {
      create.push_back("-productdetails");
      create.push_back(details);
    }
    create.insert(create.end(), {"-quiet", "--", image});
    EXPECT_EQ(Tool(create), 0);
    const std::string mount = root_ + "/Volumes/Velmora";
    EXPECT_EQ(Tool({"attach", image, "-readonly", "-nobrowse", "-quiet", "-mountpoint", mount}), 0);
    return mount;
  }

  // The copy the installer makes of itself for the clean-up: its own /tmp/<GUID> folder.
  std::string MakeCleanupCopy(std::string& copyFolder) {
    std::string guid;
    EXPECT_TRUE(StringUtils::CreateGUIDString(guid));
    copyFolder = "/tmp/" + guid;
    MakeFolders(copyFolder);
    return MakeBundle(copyFolder);
  }

  // The id of a process that has ended: the installer the clean-up waits for.
  static pid_t EndedProcess() {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    return gone;
  }

  std::string Log() const {
    return ReadFile(root_ + "/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log");
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  std::string dir_;
  std::string root_;
  std::string tool_;
  std::string toolSettings_;
  std::unique_ptr<velmora_test::AnalyticsStandIn> analytics_;
};

TEST_F(RunModesTest, UnreadableConfigurationEndsWith701) {
  const std::string bundle = MakeBundle(dir_);
  ASSERT_EQ(unlink((bundle + "/Contents/Resources/config.xml").c_str()), 0);
  const ProgramRun run = Run(bundle, {"--mode=silent"});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, kPreInitFailureStatus);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(Logged("Inside main. Pre-Initialize failed. Exiting application."));
  EXPECT_FALSE(Logged("Inside main. Application ended with"));
}

TEST_F(RunModesTest, SilentRunWithoutRootEndsWith701) {
  auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs root and the velmora-user account";
  const std::string bundle = MakeBundle(dir_);
  MakeEsd(dir_);
  const ProgramRun run = velmora_test::RunProgram(
      "/usr/sbin/runuser", {"-u", user->name, "--", bundle + "/Contents/MacOS/Install",
                            "--mode=silent"});
  EXPECT_EQ(run.status, kPreInitFailureStatus);
  EXPECT_EQ(run.output, "Starting installer...\nPlease run in admin mode. Quitting.\n");
}

TEST_F(RunModesTest, ChildWhoseGatewayCannotBeSetUpEndsWith1) {
  const ProgramRun run = Run(MakeBundle(dir_), {"--pipename=channel"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Logged("Failed to initialize message gateway."));
  EXPECT_TRUE(Logged("Inside main. Application ended with 1"));
}

TEST_F(RunModesTest, SilentEsdRunTakesTheLocksAndEndsWithTheWorkflowsCode) {
  const std::string bundle = MakeBundle(dir_);
  MakeEsd(dir_);
  const ProgramRun run = Run(bundle, {"--mode=silent"});
  // The ESD's engine file carries no signature: it is refused and never loaded.
  EXPECT_EQ(run.status, 42);
  EXPECT_EQ(run.output, "Starting installer...\nInstallation failed with error code: 42\n");
  EXPECT_TRUE(Logged("could not get the CANameChain of the library"));
  EXPECT_FALSE(Logged("Brenk validation successful"));
  const std::string log = Log();
  const size_t locks = log.find("Performing operations for state: ACQUIRE_LOCKS");
  const size_t taken = log.find("Bootstrapper Lock acquired");
  const size_t next = log.find("Performing operations for state: CHECK_GENERAL_SYSTEM_REQUIREMENTS");
  ASSERT_NE(locks, std::string::npos);
  ASSERT_NE(taken, std::string::npos);
  ASSERT_NE(next, std::string::npos);
  EXPECT_LT(locks, taken);
  EXPECT_LT(taken, next);
  EXPECT_EQ(log.find("BTX Lock acquired"), std::string::npos);  // not in a silent run
  // The run left the lock free.
  QuentaUtils::SystemLevelMutex lock(36875944);
  EXPECT_TRUE(lock.TryLock());
}

TEST_F(RunModesTest, SecondSilentInstallerGivesUpWith81) {
  QuentaUtils::SystemLevelMutex held(36875944);
  ASSERT_TRUE(held.TryLock()) << "another installer holds the lock";
  const std::string bundle = MakeBundle(dir_);
  MakeEsd(dir_);
  const ProgramRun run = Run(bundle, {"--mode=silent"});
  EXPECT_EQ(run.status, 81);
  EXPECT_EQ(run.output, "Starting installer...\nInstallation failed with error code: 81\n");
  const std::string log = Log();
  size_t attempts = 0;
  for (size_t at = log.find("Failed to acquire Bootstrapper Lock"); at != std::string::npos;
       at = log.find("Failed to acquire Bootstrapper Lock", at + 1))
    ++attempts;
  EXPECT_EQ(attempts, 4u);
}

TEST_F(RunModesTest, LockOfAKilledInstallerIsFreeAgain) {
  int toProbe[2], fromProbe[2];
  ASSERT_EQ(pipe(toProbe), 0);
  ASSERT_EQ(pipe(fromProbe), 0);
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    dup2(toProbe[0], 0);
    dup2(fromProbe[1], 1);
    execl(LOCK_PROBE_PATH, LOCK_PROBE_PATH, "mutex", kInstallerLockIdText,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toProbe[0]);
  close(fromProbe[1]);
  char answer[16] = {};
  ASSERT_GT(read(fromProbe[0], answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer), "locked\n");
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  close(toProbe[1]);
  close(fromProbe[0]);

  const std::string bundle = MakeBundle(dir_);
  MakeEsd(dir_);
  const ProgramRun run = Run(bundle, {"--mode=silent"});
  EXPECT_EQ(run.status, 42);  // past the locks, up to the (unsigned) engine
  EXPECT_TRUE(Logged("Bootstrapper Lock acquired"));
}

// Re-blessing the helper tool is no install: it sends no analytics.
TEST_F(RunModesTest, BlessHelperModeBlessesAndEnds) {
  ListenForAnalytics();
  const ProgramRun run = Run(MakeBundle(dir_), {"--mode=blessHelper"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Logged("Blessing the helper tool"));
  EXPECT_FALSE(Logged("Performing operations for state"));
  EXPECT_FALSE(Logged("Application initialized successfully."));
  ExpectAnalytics({}, {}, run.output);
}

TEST_F(RunModesTest, LaunchOnlyWhenTheDesktopAppIsInstalled) {
  const std::string app = root_ + "/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app/Contents/MacOS";
  MakeFolders(app);
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs the velmora-user account";
  // The app writes down who it runs as and what it was given, in a folder of the console user.
  const std::string seen = root_ + "/seen";
  MakeFolders(seen);
  ASSERT_EQ(chown(seen.c_str(), user->uid, user->gid), 0);
  ASSERT_TRUE(WriteFile(app + "/Velmora",
                        "#!/bin/sh\nid -u > '" + seen + "/uid.tmp'\nprintf '%s\\n' \"$@\" > '" +
                            seen + "/arguments'\nmv '" + seen + "/uid.tmp' '" + seen + "/uid'\n",
                        0755));
  ListenForAnalytics();
  const ProgramRun run = Run(MakeBundle(dir_), {});
  // A root run launches the app as the console user, never as root.
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Logged("Launched the installed desktop app as velmora-user"));
  EXPECT_TRUE(Logged("Launching process in de elevated mode"));
  EXPECT_FALSE(Logged("Application initialized successfully."));
  EXPECT_TRUE(Logged("Inside main. Application ended with 0"));
  // The start and the launch, with no workflow started: the ingest events check that the app
  // is there, then say it was launched.
  ExpectAnalytics({"ZVLC_SERVICE:btx-launch", "ZVLC_SERVICE:btx-falx-launch"},
                  {"btx-launch", "btx-falx-launch", "btx-falx-launch"}, run.output);
  std::vector<std::string> launches;
  for (const velmora_test::IngestedEvent& event : analytics_->Ingested()) {
    EXPECT_EQ(event.Value("ui.view_type"), "ui") << event.name();
    if (event.name() != "btx-falx-launch") continue;
    launches.push_back(event.Value("event.type") + "/" + event.Value("event.subtype") + "/" +
                       event.Value("event.value"));
  }
  std::sort(launches.begin(), launches.end());
  EXPECT_EQ(launches, (std::vector<std::string>{"check/falx-installed/yes", "launch/falx/"}));
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return velmora_test::Exists(seen + "/uid"); }, 10000));
  EXPECT_EQ(ReadFile(seen + "/uid"), std::to_string(user->uid) + "\n");
  const std::string arguments = ReadFile(seen + "/arguments");
  EXPECT_NE(arguments.find("--mode=VLDI\n"), std::string::npos) << arguments;
  // The product information stays after the run, for the app: the test takes it away.
  const std::string option = "--inputXmlPath=/tmp/";
  const size_t at = arguments.find(option);
  ASSERT_NE(at, std::string::npos) << arguments;
  const std::string file = arguments.substr(at + option.size() - 5,
                                            arguments.find('\n', at) - at - option.size() + 5);
  EXPECT_TRUE(velmora_test::Exists(file)) << file;
  const std::string folder = file.substr(0, file.rfind('/'));
  ASSERT_EQ(folder.size(), 41u) << file;  // "/tmp/<GUID>", nothing wider
  velmora_test::RemoveTree(folder);
}

// A run of the console user launches the app under the installer's settings as a root run does,
// never under settings packed beside the app (they name the root its package was made for).
TEST_F(RunModesTest, UserRunLaunchesTheAppUnderTheInstallersSettings) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs the velmora-user account";
  const std::string app = root_ + "/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app/Contents/MacOS";
  MakeFolders(app);
  const std::string seen = root_ + "/seen";
  MakeFolders(seen);
  ASSERT_EQ(chown(seen.c_str(), user->uid, user->gid), 0);
  // The app writes down its arguments and the settings handed to it, if any.
  ASSERT_TRUE(WriteFile(app + "/Velmora",
                        "#!/bin/sh\n[ \"$1\" = --settings-fd ] && cat \"/proc/self/fd/$2\" > '" + seen +
                            "/settings'\nprintf '%s\\n' \"$@\" > '" + seen + "/arguments.tmp'\nmv '" +
                            seen + "/arguments.tmp' '" + seen + "/arguments'\n",
                        0755));
  const std::string bundle = MakeBundle(dir_);
  const std::string output = dir_ + "/output.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* out = std::freopen(output.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(out), 2) < 0 || setgroups(0, nullptr) != 0 ||
        setgid(user->gid) != 0 || setuid(user->uid) != 0)
      _exit(120);
    const std::string program = bundle + "/Contents/MacOS/Install";
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(output);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Exists(seen + "/arguments"); }, 10000))
      << ReadFile(output) << Log();
  EXPECT_NE(ReadFile(seen + "/settings").find("\"" + root_ + "\""), std::string::npos)
      << ReadFile(seen + "/arguments");
  const std::string arguments = ReadFile(seen + "/arguments");
  const size_t at = arguments.find("--inputXmlPath=/tmp/");
  if (at != std::string::npos)
    RemoveTree(arguments.substr(at + 15, 41));  // "/tmp/<GUID>", the app's to take away
}

TEST_F(RunModesTest, ExtractionWithoutAnImageSaysSoAndFails) {
  const std::string out = dir_ + "/details.json";
  const ProgramRun run = Run(MakeBundle(dir_), {"--extractEmbeddedData=1", "--outputPath=" + out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "Embedded data not found.");
  EXPECT_FALSE(Exists(out));
}

// The extraction only writes the description down: it sends no analytics.
TEST_F(RunModesTest, ExtractionWritesTheDescriptionOfTheImageItRunsFrom) {
  ListenForAnalytics();
  const std::string mount = AttachInstallerImage(dir_ + "/Velmora.dmg", velmora_test::Base64Of(kDetailsJson));
  const std::string out = dir_ + "/details.json";
  const ProgramRun run =
      Run(mount + "/Install.app", {"--extractEmbeddedData=1", "--outputPath=" + out});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile(out), kDetailsJson);
  ExpectAnalytics({}, {}, run.output);
  // Only one of the two options is no extraction run.
  const ProgramRun half = Run(mount + "/Install.app", {"--outputPath=" + out, "--mode=blessHelper"});
  EXPECT_EQ(half.status, 0);
}

TEST_F(RunModesTest, CleanUpRefusesAFolderThatIsNotItsOwnCopy) {
  const std::string bundle = MakeBundle(dir_);
  const ProgramRun run = Run(bundle, {"--parentPID=0", "--volumeName=" + root_ + "/Volumes/X"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Exists(bundle + "/Contents/MacOS/Install"));
  EXPECT_TRUE(Logged("Refusing to remove"));
  EXPECT_FALSE(Logged("Performing operations for state"));
}

// The clean-up after an installer sends no analytics of its own.
TEST_F(RunModesTest, CleanUpDetachesDeletesTheImageAndRemovesItsCopy) {
  ListenForAnalytics();
  const std::string image = dir_ + "/Velmora.dmg";
  const std::string mount = AttachInstallerImage(image);
  std::string copyFolder;
  const std::string copy = MakeCleanupCopy(copyFolder);
  const ProgramRun run = Run(copy, {"--parentPID=" + std::to_string(EndedProcess()),
                                    "--volumeName=" + mount, "--deleteDmgPath=" + image});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(Exists(mount));
  EXPECT_FALSE(Exists(image));
  EXPECT_FALSE(Exists(copyFolder));
  ExpectAnalytics({}, {}, run.output);
  RemoveTree(copyFolder);
}

TEST_F(RunModesTest, CleanUpKeepsAFileThatIsNotTheVolumesImage) {
  const std::string image = dir_ + "/Velmora.dmg";
  const std::string mount = AttachInstallerImage(image);
  const std::string precious = dir_ + "/precious.dmg";
  ASSERT_TRUE(WriteFile(precious, "keep me"));
  std::string copyFolder;
  const std::string copy = MakeCleanupCopy(copyFolder);
  const ProgramRun run = Run(copy, {"--parentPID=" + std::to_string(EndedProcess()),
                                    "--volumeName=" + mount, "--deleteDmgPath=" + precious});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Exists(precious));
  EXPECT_TRUE(Exists(image));
  EXPECT_FALSE(Exists(mount));  // the volume itself was the installer's to detach
  RemoveTree(copyFolder);
}

}  // namespace
