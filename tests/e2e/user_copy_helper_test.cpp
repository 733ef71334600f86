// The privileged helper tool of a copy of the demo ESD that the console user can write, run as
// root as its root parents run it: with root's own settings on descriptor 3 (the installer as
// root), and with none (pkexec, sudo). The user removed the copy's settings, put a certificate of
// their own with the maker's name in its Resources and signed its helper with that key. The
// helper root installed before stays, pinned certificate and program alike, and the run says why
// it refused.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "TestPki.h"
#include "WaitUntil.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

using velmora_test::Exists;
using velmora_test::ReadFile;

constexpr char kLabel[] = "com.zorvo.zvl.installer.v2";
constexpr char kHelperInBundle[] = "/Install.app/Contents/Library/LaunchServices/";
constexpr int kHelperRunBoundMs = 60000;

// Runs the program as root in a mount namespace of its own whose "/" is an overlay of the real
// one, so that what a run with the production defaults (root "/") writes lands in `upper`
// alone. /proc, /dev and the test's folder are the real ones. The exit status and output.
velmora_test::BoundedRun RunOverRealRoot(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& testFolder, const std::string& work) {
  velmora_test::BoundedRun run;
  const std::string upper = work + "/upper", scratch = work + "/work", merged = work + "/merged";
  const std::string output = work + "/output.txt";
  for (const std::string& path : {upper, scratch, merged}) velmora_test::MakeFolders(path);
  const std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + scratch;
  std::vector<std::string> folders;  // the test folder's path inside the overlay, made as needed
  for (size_t at = testFolder.find('/', 1); ; at = testFolder.find('/', at + 1)) {
    folders.push_back(merged + testFolder.substr(0, at));
    if (at == std::string::npos) break;
  }
  const std::string proc = merged + "/proc", dev = merged + "/dev";
  const std::string inside = merged + testFolder;
  std::vector<std::string> texts = {program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(&text[0]);
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {&path[0], nullptr};
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
      _exit(125);
    for (const std::string& folder : folders) mkdir(folder.c_str(), 0755);
    if (mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("/dev", dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(testFolder.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        chroot(merged.c_str()) != 0 || chdir("/") != 0)
      _exit(126);
    execve(program.c_str(), argv.data(), envp);
    _exit(127);
  }
  platform::SpawnResult ended;
  if (platform::WaitForChildFor(pid, kHelperRunBoundMs, &ended) != platform::WaitOutcome::Ended) {
    kill(pid, SIGKILL);
    platform::WaitForChild(pid, &ended);
    run.timedOut = true;
  }
  run.exited = ended.exited;
  run.status = ended.exitStatus;
  run.output = ReadFile(output);
  return run;
}

// Runs the program with the settings text on descriptor 3 ("--settings-fd 3" in front), as a
// root parent starts its root child.
velmora_test::ProgramRun RunWithSettings(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& settings) {
  velmora_test::ProgramRun run;
  const int fd = memfd_create("root-settings", MFD_CLOEXEC);
  if (fd < 0 || write(fd, settings.data(), settings.size()) !=
                    static_cast<ssize_t>(settings.size()))
    return run;
  platform::SpawnRequest request;
  request.path = program;
  request.arguments = {"--settings-fd", "3"};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  request.captureOutput = true;
  request.mergeStderr = true;
  request.passDescriptors.push_back({fd, 3});
  platform::SpawnResult result;
  const bool ran = platform::Spawn(request, true, &result);
  close(fd);
  run.exited = ran && result.exited;
  run.status = result.exitStatus;
  run.output = result.output;
  return run;
}

class UserCopyHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    if (!user_ || geteuid() != 0) GTEST_SKIP() << "needs root and velmora-user";
    // Short: the daemon's socket path below the root must fit a socket address.
    dir_ = velmora_test::TempRoot() + "/uc";
    velmora_test::RemoveTree(dir_);
    root_ = dir_ + "/root";
    esd_ = dir_ + "/esd";
    velmora_test::MakeFolders(dir_);
    std::string error;
    ASSERT_TRUE(velmora_test::CopyEsd(DEMO_ESD_DIR, esd_, root_, &error)) << error;
    velmora_test::MakeConsoleUserHome(root_);
    installed_ = root_ + "/Library/PrivilegedHelperTools/" + kLabel;
    runFolder_ = root_ + "/private/var/run/" + kLabel;
  }

  void TearDown() override {
    // Every daemon a run started, the real root's overlay included.
    for (const std::string& pidFile :
         {runFolder_ + "/pid", dir_ + "/overlay/upper/private/var/run/" + kLabel + "/pid"}) {
      const pid_t pid = std::atoi(ReadFile(pidFile).c_str());
      if (pid > 1) kill(pid, SIGKILL);
    }
    if (!dir_.empty()) velmora_test::RemoveTree(dir_);
  }

  std::string RootSettings() const {
    return ReadFile(esd_ + "/Install.app/Contents/Resources/platform.json");
  }

  // The installed helper's pinned certificate, signature and program.
  std::vector<std::string> Installed() const {
    std::vector<std::string> files;
    for (const std::string& name :
         {std::string("publisher.pem"), std::string(kLabel) + ".p7s", std::string(kLabel)})
      files.push_back(ReadFile(installed_ + "/" + name));
    return files;
  }

  std::optional<platform::UserInfo> user_;
  std::string dir_, root_, esd_, installed_, runFolder_;
};

TEST_F(UserCopyHelperTest, AUsersCopyNeitherPinsItsCertificateNorReplacesRootsHelper) {
  // Root's helper, from root's own copy, pinned with the demo's certificate.
  const auto first = velmora_test::RunProgramWithin(
      esd_ + kHelperInBundle + kLabel, {"--install", "--idle-seconds=300"}, kHelperRunBoundMs);
  ASSERT_FALSE(first.timedOut);
  ASSERT_EQ(0, first.status) << first.output;
  const std::vector<std::string> roots = Installed();
  ASSERT_EQ(ReadFile(esd_ + "/Install.app/Contents/Resources/publisher.pem"), roots[0]);
  const pid_t daemon = std::atoi(ReadFile(runFolder_ + "/pid").c_str());
  ASSERT_GT(daemon, 1);

  // The user's copy: no settings, a self-signed certificate of theirs with the maker's name as
  // its publisher.pem, the helper signed with it.
  const std::string copy = root_ + "/Users/" + user_->name + "/Downloads/esd";
  velmora_test::MakeFolders(copy);
  ASSERT_EQ(0, velmora_test::RunProgram("/bin/cp", {"-a", "--", esd_ + "/Install.app", copy}).status);
  const std::string resources = copy + "/Install.app/Contents/Resources";
  ASSERT_EQ(0, unlink((resources + "/platform.json").c_str()));
  velmora_test::TestPki own(dir_ + "/user-pki");
  own.Add("self", "Zorvo Systems Incorporated", velmora_test::TestPki::Kind::CodeSigning, "");
  ASSERT_TRUE(velmora_test::CopyFile(own.Get("self").certPath, resources + "/publisher.pem", 0644));
  const std::string helper = copy + kHelperInBundle + kLabel;
  std::string signing;
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, own.Get("self"), helper, &signing))
      << signing;
  const std::string owner = std::to_string(user_->uid) + ":" + std::to_string(user_->gid);
  ASSERT_EQ(0, velmora_test::RunProgram("/bin/chown", {"-R", owner, "--",
                                                       root_ + "/Users/" + user_->name})
                   .status);

  // As the installer as root runs it: root's settings on descriptor 3.
  const auto handed = RunWithSettings(helper, {"--install", "--idle-seconds=300"}, RootSettings());
  EXPECT_TRUE(handed.exited);
  EXPECT_EQ(77, handed.status) << handed.output;
  EXPECT_NE(std::string::npos,
            handed.output.find("refused: the new helper does not verify against the pinned "
                               "certificate"))
      << handed.output;
  EXPECT_EQ(roots, Installed());

  // As pkexec runs it: no settings, so the production defaults (root "/"), under an overlay of
  // the real root that has the signature tool where the defaults look for it.
  const std::string overlay = dir_ + "/overlay";
  velmora_test::MakeFolders(overlay + "/upper/usr/bin");
  ASSERT_TRUE(velmora_test::CopyFile(CODESIGN_TOOL_PATH, overlay + "/upper/usr/bin/codesign", 0755));
  const auto bare = RunOverRealRoot(helper, {"--install", "--idle-seconds=300"}, dir_, overlay);
  EXPECT_FALSE(bare.timedOut);
  EXPECT_EQ(77, bare.status) << bare.output;
  EXPECT_NE(std::string::npos,
            bare.output.find("refused: the new helper does not verify against the pinned "
                             "certificate"))
      << bare.output;
  EXPECT_FALSE(Exists(overlay + "/upper/Library")) << "written below the real root";
  EXPECT_FALSE(Exists(overlay + "/upper/private")) << "written below the real root";
  EXPECT_EQ(roots, Installed());
  EXPECT_EQ(daemon, std::atoi(ReadFile(runFolder_ + "/pid").c_str()));
}

}  // namespace
