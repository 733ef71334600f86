// A run as root of a user's copy of the demo ESD, with root's own settings on descriptor 3 as the
// helper tool starts its child: what it reads from the copy's bundle is only what the bundle's
// seal vouches for, and it installs nothing from an ESD folder the user can change.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

constexpr char kSecret[] = "SECRET-c41d9";
// A normal run stays far below this; a run that reads a 6 GiB file does not.
constexpr long kPeakBoundKiB = 1024 * 1024;

struct RootRun {
  int status = -1;
  long peakKiB = 0;
  std::string output;
};

class RootSourceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    if (!user_) GTEST_SKIP() << "needs root and the velmora-user account";
    dir_ = velmora_test::TempRoot() + "/root-source/" + velmora_test::CurrentTestName();
    RemoveTree(dir_);
    MakeFolders(dir_);
    root_ = dir_ + "/root";
    std::string error;
    ASSERT_TRUE(velmora_test::CopyEsd(DEMO_ESD_DIR, dir_ + "/esd", root_, &error)) << error;
    velmora_test::MakeConsoleUserHome(root_);
    // The user's own copy, without settings of its own.
    copy_ = root_ + "/Users/" + user_->name + "/esd";
    platform::SpawnRequest cp;
    cp.path = "/bin/cp";
    cp.arguments = {"-a", "--", DEMO_ESD_DIR, copy_};
    platform::SpawnResult copied;
    ASSERT_TRUE(platform::SpawnAsUser(cp, *user_, true, &copied));
    ASSERT_EQ(0, copied.exitStatus);
    ASSERT_EQ(0, unlink((copy_ + "/Install.app/Contents/Resources/platform.json").c_str()));
    // A file only root may read.
    MakeFolders(dir_ + "/secret");
    ASSERT_EQ(0, chmod((dir_ + "/secret").c_str(), 0700));
    secret_ = dir_ + "/secret/config.xml";
    ASSERT_TRUE(WriteFile(secret_, Config(), 0600));
  }
  void TearDown() override {
    if (!dir_.empty()) RemoveTree(dir_);
  }

  static std::string Config() {
    return std::string("<config><packageServiceUrl>") + kSecret +
           "</packageServiceUrl></config>\n";
  }

  // The copy's Install run as root, root's settings on descriptor 3, silently.
  RootRun Run() {
    RootRun run;
    const std::string output = dir_ + "/run.out";
    const std::string program = copy_ + "/Install.app/Contents/MacOS/Install";
    const int settings = open((dir_ + "/esd/Install.app/Contents/Resources/platform.json").c_str(),
                              O_RDONLY | O_CLOEXEC);
    if (settings < 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(settings, 3) != 3) _exit(127);
      execl(program.c_str(), program.c_str(), "--settings-fd", "3", "--mode=silent",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(settings);
    // Far above a refused run's few seconds: the bound only keeps a hung run from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        ADD_FAILURE() << "the root run did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKiB = usage.ru_maxrss;
    run.output = ReadFile(output);
    return run;
  }

  std::string Log() const {
    return ReadFile(root_ + "/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log");
  }

  void ExpectRefusedWithoutTheSecret(const RootRun& run, const std::string& why) {
    EXPECT_EQ(run.status, 701 & 0xff) << run.output << Log();
    EXPECT_NE(Log().find(why), std::string::npos) << Log();
    EXPECT_EQ((Log() + run.output).find(kSecret), std::string::npos) << Log();
    EXPECT_LT(run.peakKiB, kPeakBoundKiB);
    EXPECT_FALSE(Exists(root_ + "/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app"));
  }

  std::optional<platform::UserInfo> user_;
  std::string dir_, root_, copy_, secret_;
};

TEST_F(RootSourceFilesTest, ASealedCopyIsReadButItsUsersEsdFolderIsNotInstalledFrom) {
  const RootRun run = Run();
  ExpectRefusedWithoutTheSecret(run, "The ESD folder cannot be used by a run as root");
  // The refusal comes after config.xml was read, which only the seal let through.
  EXPECT_EQ(Log().find("Failed to initialize config xml"), std::string::npos) << Log();
  EXPECT_NE(run.output.find("only from an ESD folder that root alone can change"),
            std::string::npos)
      << run.output;
}

TEST_F(RootSourceFilesTest, PlantedFilesInTheCopyAreNeverTaken) {
  const std::string config = "Install.app/Contents/Resources/config.xml";
  const std::string description = "packages/ApplicationInfo.xml";
  const std::string translation = "Install.app/Contents/Resources/translations/en_US.json";
  const struct Kind {
    const char* name;
    std::function<void(const std::string&)> plant;
  } kinds[] = {
      {"link to a root-only file",
       [&](const std::string& path) { ASSERT_EQ(0, symlink(secret_.c_str(), path.c_str())); }},
      {"FIFO", [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0644)); }},
      {"edited file", [](const std::string& path) { ASSERT_TRUE(WriteFile(path, Config())); }},
      {"huge sparse file",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(0, ftruncate(fd, off_t{6} << 30));
         close(fd);
       }},
  };
  for (const std::string& file : {config, description, translation}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(file + ": " + kind.name);
      const std::string path = copy_ + "/" + file;
      const std::string saved = dir_ + "/saved";
      ASSERT_EQ(0, rename(path.c_str(), saved.c_str()));
      kind.plant(path);
      ASSERT_EQ(0, lchown(path.c_str(), user_->uid, user_->gid));
      RemoveTree(root_ + "/Users/velmora-user/Library");
      const RootRun run = Run();
      ExpectRefusedWithoutTheSecret(run, file == config ? "Failed to initialize config xml"
                                                        : "The ESD folder cannot be used");
      ASSERT_EQ(0, unlink(path.c_str()));
      ASSERT_EQ(0, rename(saved.c_str(), path.c_str()));
    }
  }
}

}  // namespace
