// The demo ESD exactly as the build lays it out (only its root moved to this test's own), run
// from a disk image and against hostile files planted in it: the tools it starts see its own
// settings, files from outside never hang it, and the engine it loads is the copy it verified.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StringUtils.h"
#include "TestHelpers.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ProgramRun;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

const char kDemoDetailsJson[] = "{\"sapcode\":\"KVLC\",\"environment\":\"stage\"}";
// Long enough for any sound run to be past its files; a blocked opener is released after it.
constexpr int kFifoReleaseMs = 20000;
constexpr int kRunBoundMs = 120000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class DemoEsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velmora_test::TempRoot() + "/demo/" + velmora_test::CurrentTestName();
    RemoveTree(dir_);
    root_ = dir_ + "/root";
    esd_ = dir_ + "/esd";
    MakeFolders(root_ + "/Volumes");
    std::string error;
    ASSERT_TRUE(velmora_test::CopyEsd(DEMO_ESD_DIR, esd_, root_, &error)) << error;
    velmora_test::MakeConsoleUserHome(root_);
  }

  void TearDown() override {
    for (const auto& mount : velmora_test::FolderEntries(root_ + "/Volumes"))
      Tool({"detach", root_ + "/Volumes/" + mount, "-quiet"});
    if (!copyFolder_.empty()) RemoveTree(copyFolder_);
    RemoveTree(dir_);
  }

  std::string Settings() const { return esd_ + "/Install.app/Contents/Resources/platform.json"; }

  // The disk-image tool run by hand, told which settings to use.
  int Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--settings", Settings()});
    const ProgramRun run = velmora_test::RunProgram(HDIUTIL_TOOL_PATH, arguments);
    return run.exited ? run.status : -1;
  }

  velmora_test::BoundedRun Install(const std::string& bundle,
                                   const std::vector<std::string>& options) {
    return velmora_test::RunProgramWithin(bundle + "/Contents/MacOS/Install", options, kRunBoundMs);
  }
  velmora_test::BoundedRun Silent() { return Install(esd_ + "/Install.app", {"--mode=silent"}); }

  std::string Log() const {
    return ReadFile(root_ + "/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log");
  }
  bool AppInstalled() const {
    return Exists(root_ +
                  "/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app/Contents/MacOS/Velmora");
  }
  std::vector<std::string> EngineLoads() const {
    return Lines(ReadFile(root_ + "/private/var/log/ZorvoBRENK-loads.jsonl"));
  }

  std::string dir_, root_, esd_, copyFolder_;
};

TEST_F(DemoEsdTest, ToolsFindNoSettingsBesideThemselves) {
  // What the tests below rely on: the disk-image tool of the build has no settings of its own,
  // so it can only work on this test's root through the installer's.
  std::string tool = HDIUTIL_TOOL_PATH;
  tool = tool.substr(0, tool.rfind('/'));
  EXPECT_FALSE(Exists(tool.substr(0, tool.rfind('/')) + "/Resources/platform.json"));
}

TEST_F(DemoEsdTest, ExtractionAndCleanUpFromTheImageOfTheDemoEsd) {
  const std::string image = dir_ + "/Velmora.dmg";
  ASSERT_EQ(Tool({"create", "-srcfolder", esd_, "-volname", "Velmora", "-productdetails",
                  velmora_test::Base64Of(kDemoDetailsJson), "-quiet", "--", image}),
            0);
  const std::string mount = root_ + "/Volumes/Velmora";
  ASSERT_EQ(Tool({"attach", image, "-readonly", "-nobrowse", "-quiet", "-mountpoint", mount}), 0);

  const std::string out = dir_ + "/details.json";
  const auto extraction =
      Install(mount + "/Install.app", {"--extractEmbeddedData=1", "--outputPath=" + out});
  EXPECT_EQ(extraction.status, 0) << extraction.output;
  EXPECT_EQ(ReadFile(out), kDemoDetailsJson);

  // The clean-up copy the installer makes of itself, run as it runs it.
  std::string guid;
  ASSERT_TRUE(StringUtils::CreateGUIDString(guid));
  copyFolder_ = "/tmp/" + guid;
  MakeFolders(copyFolder_);
  const ProgramRun copy =
      velmora_test::RunProgram("/bin/cp", {"-a", "--", mount + "/Install.app", copyFolder_});
  ASSERT_TRUE(copy.exited && copy.status == 0) << copy.output;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const auto cleanup =
      Install(copyFolder_ + "/Install.app", {"--parentPID=" + std::to_string(gone),
                                             "--volumeName=" + mount, "--deleteDmgPath=" + image});
  EXPECT_EQ(cleanup.status, 0) << cleanup.output;
  EXPECT_FALSE(Exists(mount));
  EXPECT_FALSE(Exists(image));
  EXPECT_FALSE(Exists(copyFolder_));
}

// A FIFO planted where the installer or its engine expects a file: the run ends by itself with
// an error, never blocked in open().
struct FifoCase {
  const char* name;
  const char* path;  // in the ESD
  int status;        // exit status of the silent run; -1: any failure
  const char* said;  // in its output or log
};

// By name: the test's name holds what it prints, so it reads the same in every run.
void PrintTo(const FifoCase& c, std::ostream* out) { *out << c.name; }

class DemoEsdFifoTest : public DemoEsdTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(DemoEsdFifoTest, RefusedWithoutBlocking) {
  const auto intruder = velmora_test::TestUser("velmora-intruder");
  if (!velmora_test::TestUser("velmora-user") || !intruder)
    GTEST_SKIP() << "needs root, velmora-user and velmora-intruder";
  const FifoCase& c = GetParam();
  velmora_test::FifoTrap trap(esd_ + "/" + c.path, kFifoReleaseMs);
  ASSERT_TRUE(trap.made());
  // Planted by another local user.
  ASSERT_EQ(lchown((esd_ + "/" + c.path).c_str(), intruder->uid, intruder->gid), 0);
  const auto run = Silent();
  EXPECT_EQ(trap.Stop(), 0) << "an opener blocked on the FIFO at " << c.path;
  EXPECT_FALSE(run.timedOut);
  if (c.status >= 0) {
    EXPECT_EQ(run.status, c.status) << run.output;
  } else {
    EXPECT_NE(run.status, 0) << run.output;
  }
  EXPECT_NE((run.output + Log()).find(c.said), std::string::npos) << run.output << Log();
  EXPECT_FALSE(AppInstalled());
}

INSTANTIATE_TEST_SUITE_P(
    Files, DemoEsdFifoTest,
    ::testing::Values(
        FifoCase{"Settings", "Install.app/Contents/Resources/platform.json", 78,
                 "Invalid platform settings"},
        FifoCase{"Config", "Install.app/Contents/Resources/config.xml", 701 & 0xFF,
                 "Failed to initialize config xml"},
        // What another user planted in the ESD folder keeps a root run from using it at all.
        FifoCase{"ApplicationDescription", "packages/ApplicationInfo.xml", 701 & 0xFF,
                 "The ESD folder cannot be used by a run as root"},
        FifoCase{"Engine", "resources/ZorvoBRENK.dylib", 701 & 0xFF,
                 "The ESD folder cannot be used by a run as root"}),
    [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

TEST_F(DemoEsdTest, MalformedSettingsEndTheRunWithTheirMessage) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  for (const std::string& text :
       {"{\"root\": " + deep, std::string("{\"root\": []}"), std::string("{\"tools\": {\"hdiutil\": 5}}")}) {
    ASSERT_TRUE(WriteFile(Settings(), text));
    const auto run = Silent();
    EXPECT_EQ(run.status, 78) << text.substr(0, 40) << ": " << run.output;
    EXPECT_NE(run.output.find("Invalid platform settings"), std::string::npos) << run.output;
  }
}

TEST_F(DemoEsdTest, MalformedEngineControlFileIsIgnored) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  ASSERT_TRUE(WriteFile(esd_ + "/packages/engine-control.json", "{\"mode\": []}"));
  auto run = Silent();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(AppInstalled());

  RemoveTree(root_ + "/Applications");
  RemoveTree(root_ + "/Library");
  ASSERT_TRUE(WriteFile(esd_ + "/packages/engine-control.json", deep));
  run = Silent();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(AppInstalled());
}

TEST_F(DemoEsdTest, EngineIsLoadedFromTheVerifiedRootOnlyCopy) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  // Once the installer has copied the engine, the ESD's file is swapped for a library without
  // the engine's entry points: only a run that loads its verified copy still installs.
  const std::string engine = esd_ + "/resources/ZorvoBRENK.dylib";
  const std::string swap = dir_ + "/swap.dylib";
  ASSERT_TRUE(velmora_test::CopyFile(FOREIGN_LIBRARY_PATH, swap, 0755));
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, engine.c_str(), IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    char buffer[4096];
    while (!stop && !swapped) {
      if (read(watch, buffer, sizeof buffer) > 0) {
        swapped = rename(swap.c_str(), engine.c_str()) == 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto run = Silent();
  stop = true;
  swapper.join();
  close(watch);
  EXPECT_TRUE(swapped) << "the installer never read the ESD's engine";
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(AppInstalled());

  const std::vector<std::string> loads = EngineLoads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_NE(loads[0].find("\"call\":\"startWorkflow\""), std::string::npos) << loads[0];
  EXPECT_EQ(loads[0].find(esd_), std::string::npos) << "loaded from the ESD: " << loads[0];
  EXPECT_NE(loads[0].find("/verified/VLBTX/ZorvoBRENK.dylib\""), std::string::npos) << loads[0];
  EXPECT_NE(loads[0].find("\"folderUid\":0,"), std::string::npos) << loads[0];
  EXPECT_NE(loads[0].find("\"folderMode\":448"), std::string::npos) << "0700: " << loads[0];
}

TEST_F(DemoEsdTest, InstalledEngineIsReadFromAVerifiedCopy) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  ASSERT_EQ(Silent().status, 0);
  const std::string installed =
      root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common/Core/ZorvoBRENK.dylib";
  ASSERT_TRUE(Exists(installed));
  // The next run reads the installed engine's version at start-up.
  RemoveTree(root_ + "/private/var/log/ZorvoBRENK-loads.jsonl");
  RemoveTree(root_ + "/Applications/Utilities/Zorvo Velmora/ZVL");
  Silent();
  const std::vector<std::string> loads = EngineLoads();
  ASSERT_FALSE(loads.empty());
  EXPECT_NE(loads[0].find("\"call\":\"createLibraryRef\""), std::string::npos) << loads[0];
  EXPECT_EQ(loads[0].find(installed), std::string::npos) << "loaded in place: " << loads[0];
  EXPECT_NE(loads[0].find("/verified/ZorvoBRENK.dylib\""), std::string::npos) << loads[0];
  EXPECT_NE(loads[0].find("\"folderUid\":0,"), std::string::npos) << loads[0];
  EXPECT_NE(loads[0].find("\"folderMode\":448"), std::string::npos) << loads[0];
}

struct RefusedEngineCase {
  const char* name;
  bool link;  // the engine a link to a signed copy elsewhere, else its signature removed
  int status;
  const char* output;  // what the run's output begins with
};

void PrintTo(const RefusedEngineCase& c, std::ostream* out) { *out << c.name; }

class DemoEsdEngineTest : public DemoEsdTest,
                          public ::testing::WithParamInterface<RefusedEngineCase> {};

TEST_P(DemoEsdEngineTest, RefusedAndNothingInstalled) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  const std::string engine = esd_ + "/resources/ZorvoBRENK.dylib";
  if (GetParam().link) {
    // A signed engine, but reached through a link: whoever owns the target could change it.
    const std::string elsewhere = dir_ + "/elsewhere";
    MakeFolders(elsewhere);
    ASSERT_EQ(rename(engine.c_str(), (elsewhere + "/ZorvoBRENK.dylib").c_str()), 0);
    ASSERT_EQ(rename((engine + ".p7s").c_str(), (elsewhere + "/ZorvoBRENK.dylib.p7s").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere + "/ZorvoBRENK.dylib").c_str(), engine.c_str()), 0);
    ASSERT_EQ(symlink((elsewhere + "/ZorvoBRENK.dylib.p7s").c_str(), (engine + ".p7s").c_str()), 0);
  } else {
    ASSERT_EQ(unlink((engine + ".p7s").c_str()), 0);
  }
  const auto run = Silent();
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_EQ(run.output.rfind(GetParam().output, 0), 0u) << run.output;
  EXPECT_FALSE(AppInstalled());
  EXPECT_TRUE(EngineLoads().empty());
  if (GetParam().link) {
    EXPECT_EQ(Log().find("Brenk validation successful"), std::string::npos)
        << "refused before anything is verified";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DemoEsdEngineTest,
                         ::testing::Values(
                             // A link in the ESD folder: a root run does not use the folder.
                             RefusedEngineCase{"Link", true, 701 & 0xFF,
                                               "The installer runs as root only from an ESD "
                                               "folder that root alone can change: "},
                             // refused as an altered one is
                             RefusedEngineCase{"Unsigned", false, 42,
                                               "Starting installer...\nInstallation failed with "
                                               "error code: 42\n"}),
                         [](const ::testing::TestParamInfo<RefusedEngineCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DemoEsdTest, RecoverableErrorRunEndsByItself) {
  if (!velmora_test::TestUser("velmora-user")) GTEST_SKIP() << "needs root and velmora-user";
  ASSERT_TRUE(WriteFile(esd_ + "/packages/engine-control.json", "{\"mode\": \"recoverable\"}"));
  const auto run = velmora_test::RunProgramWithin(esd_ + "/Install.app/Contents/MacOS/Install",
                                                  {"--mode=silent"}, 60000);
  EXPECT_FALSE(run.timedOut) << "a silent run with a recoverable error must end by itself";
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 201) << run.output;
}

}  // namespace
