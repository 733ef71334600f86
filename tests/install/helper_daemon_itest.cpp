// The helper tool as it runs: installed as root into the test root, asked by a signed probe that
// runs as the console user, stopped by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServiceProcess.h"
#include "SocketHelperToolCommunicator.h"
#include "StringUtils.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/RootAuthorizer.h"
#include "WaitUntil.h"

namespace {

using Communicator = SocketHelperToolCommunicator;
using velmora_test::Exists;
using velmora_test::ReadFile;

constexpr char kLabel[] = "com.zorvo.zvl.installer.v2";
const char kStarted[] = "<output><result>Success</result><retCode>0</retCode></output>";

const velmora_test::TestPki& Pki() { return velmora_test::PublisherPki(); }

bool Eventually(const std::function<bool()>& check, int seconds = 30) {
  return velmora_test::WaitUntil(check, seconds * 1000, 20);
}

std::string NewGuid() {
  std::string guid;
  StringUtils::CreateGUIDString(guid);
  return guid;
}

bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

// The probe asking the helper from its own process, one request at a time.
class Probe {
 public:
  Probe(const std::string& path, const std::string& folder, const platform::UserInfo& user,
        int count)
      : folder_(folder) {
    velmora_test::MakeFolders(folder_);
    chown(folder_.c_str(), user.uid, user.gid);
    platform::SpawnRequest request;
    request.path = path;
    request.arguments = {folder_, std::to_string(count)};
    request.outputToNull = true;
    platform::SpawnResult result;
    if (platform::SpawnAsUser(request, user, false, &result)) pid_ = result.pid;
  }
  ~Probe() {
    if (pid_ <= 0) return;
    platform::SpawnResult ended;
    if (platform::WaitForChildFor(pid_, 100, &ended) != platform::WaitOutcome::Ended) {
      kill(pid_, SIGKILL);
      platform::WaitForChild(pid_, &ended);
    }
  }
  pid_t pid() const { return pid_; }

  // Killed and reaped: its pid names no process of its any more.
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    platform::SpawnResult ended;
    platform::WaitForChild(pid_, &ended);
    pid_ = -1;
  }

  // The result code, then the reply.
  std::pair<int, std::string> Ask(const std::string& actionXml) {
    Send(actionXml);
    return Answer();
  }

  // The request alone; Answer waits for its reply.
  void Send(const std::string& actionXml) {
    const std::string base = folder_ + "/request-" + std::to_string(++asked_);
    EXPECT_TRUE(velmora_test::WriteFile(base + ".tmp", actionXml));
    rename((base + ".tmp").c_str(), (base + ".xml").c_str());
  }

  std::pair<int, std::string> Answer() {
    const std::string reply = folder_ + "/reply-" + std::to_string(asked_) + ".txt";
    if (!Eventually([&] { return Exists(reply); })) return {-1, "no reply"};
    const std::string text = ReadFile(reply);
    const size_t line = text.find('\n');
    return {std::atoi(text.substr(0, line).c_str()), text.substr(line + 1)};
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int asked_ = 0;
};

class HelperDaemonTest : public ::testing::Test {
 protected:
  HelperDaemonTest() : folder_("helper-" + velmora_test::CurrentTestName()) {}

  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    intruder_ = velmora_test::TestUser("velmora-intruder");
    if (!user_ || !intruder_) GTEST_SKIP() << "needs root, velmora-user and velmora-intruder";
    app_ = folder_.path() + "/App";
    const std::string contents = app_ + "/Install.app/Contents";
    velmora_test::MakeFolders(contents + "/MacOS");
    velmora_test::MakeFolders(contents + "/Resources");
    velmora_test::MakeFolders(contents + "/Library/LaunchServices");
    velmora_test::MakeFolders(app_ + "/resources");
    helperTool_ = contents + "/Library/LaunchServices/" + kLabel;
    probe_ = contents + "/MacOS/helper_probe";
    esdFile_ = app_ + "/resources/ZorvoBRENK.dylib";
    ASSERT_TRUE(velmora_test::CopyFile(HELPER_TOOL_PATH, helperTool_, 0755));
    ASSERT_TRUE(velmora_test::CopyFile(HELPER_PROBE_PATH, probe_, 0755));
    ASSERT_TRUE(velmora_test::WriteFile(esdFile_, "engine bytes"));
    for (const std::string& path : {helperTool_, probe_, esdFile_})
      ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), path));
    WriteBundleSettings(CODESIGN_TOOL_PATH);
    record_ = folder_.path() + "/record.jsonl";
    runFolder_ = velmora_test::TempRoot() + "/private/var/run/" + kLabel;
    // Each test starts with no helper installed.
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Library/PrivilegedHelperTools");
    velmora_test::RemoveTree(runFolder_);
    pipeGuid_ = NewGuid();
    MakePipeFolder(pipeGuid_, user_->uid, 0700);
  }

  // The bundle's settings, which --install hands on to the daemon, with the codesign it runs.
  void WriteBundleSettings(const std::string& codesign) {
    ASSERT_TRUE(velmora_test::WriteFile(
        app_ + "/Install.app/Contents/Resources/platform.json",
        "{\"root\": \"" + velmora_test::TempRoot() + "\", \"consoleUser\": \"velmora-user\", " +
            "\"publisherCertificate\": \"" + Pki().Get("root").certPath + "\", " +
            "\"tools\": {\"codesign\": \"" + codesign + "\"}}"));
  }

  // From the next Install on, the daemon's codesign stops once, on the first file that matches
  // the shell pattern, until the test lets it go on: the moment between two of its steps.
  void HoldCodesignOn(const std::string& pattern) {
    const std::string script = folder_.path() + "/held-codesign";
    ASSERT_TRUE(velmora_test::WriteFile(
        script, "#!/bin/sh\n"
                "for last do :; done\n"
                "case \"$last\" in\n"
                "  " + pattern + ")\n"
                "    if /bin/rm '" + HoldPath() + ".armed' 2>/dev/null; then\n"
                "      /bin/cat '" + HoldPath() + "' >/dev/null\n"
                "    fi ;;\n"
                "esac\n"
                "exec '" CODESIGN_TOOL_PATH "' \"$@\"\n"));
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    ASSERT_EQ(0, mkfifo(HoldPath().c_str(), 0600));
    ASSERT_TRUE(velmora_test::WriteFile(HoldPath() + ".armed", ""));
    WriteBundleSettings(script);
  }

  std::string HoldPath() const { return folder_.path() + "/hold"; }

  // Waits until the held codesign has stopped; the hold lasts as long as the descriptor.
  int AwaitHold() const {
    int fd = -1;
    // A FIFO opens for writing only once its reader is there.
    Eventually([&] {
      fd = open(HoldPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    });
    return fd;
  }

  void TearDown() override {
    StopDaemon();
    for (const std::string& guid : pipeFolders_) rmdir(("/tmp/" + guid).c_str());
  }

  void MakePipeFolder(const std::string& guid, uid_t owner, mode_t mode) {
    const std::string path = "/tmp/" + guid;
    ASSERT_EQ(0, mkdir(path.c_str(), mode));
    ASSERT_EQ(0, chown(path.c_str(), owner, 0));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    pipeFolders_.push_back(guid);
  }

  // --install as the bless step runs it, with the test's record and a long idle time.
  void Install(pid_t grantPid, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"--install", "--record=" + record_, "--idle-seconds=300"};
    if (grantPid > 0) arguments.push_back("--grant-pid=" + std::to_string(grantPid));
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto run = velmora_test::RunProgramWithin(helperTool_, arguments, 60000);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(0, run.status) << run.output;
    daemonPid_ = DaemonPid();
    ASSERT_GT(daemonPid_, 0);
  }

  pid_t DaemonPid() const { return std::atoi(ReadFile(runFolder_ + "/pid").c_str()); }

  // A process runs the helper tool that --install put below this test's root.
  bool InstalledDaemonRuns() const {
    const std::string installed =
        velmora_test::TempRoot() + "/Library/PrivilegedHelperTools/" + kLabel + "/" + kLabel;
    std::vector<platform::ProcessEntry> table;
    if (!platform::ReadProcessTable(&table)) return true;
    for (const platform::ProcessEntry& entry : table) {
      std::string executable;
      if (platform::ProcessExecutablePath(entry.pid, &executable) && executable == installed)
        return true;
    }
    return false;
  }

  // Every daemon this test started ends, also after a failed assertion.
  void StopDaemon() {
    for (pid_t pid : {DaemonPid(), daemonPid_}) {
      if (pid <= 1) continue;
      kill(pid, SIGTERM);
      if (!Eventually([&] { return Ended(pid); }, 10)) kill(pid, SIGKILL);
    }
  }

  std::vector<std::string> ChildArguments(const std::string& guid) const {
    return {"--pipename=" + guid + "/" + NewGuid(), "--locale=en_US"};
  }

  std::vector<Json::Value> Decisions() const { return velmora_test::ReadRecords(record_); }

  velmora_test::TempDir folder_;
  std::optional<platform::UserInfo> user_, intruder_;
  std::string app_, helperTool_, probe_, esdFile_, record_, runFolder_, pipeGuid_;
  std::vector<std::string> pipeFolders_;
  pid_t daemonPid_ = -1;
};

TEST_F(HelperDaemonTest, StartsTheGrantedCallerAsRootOnceAndRefusesEverythingElse) {
  const std::string otherOwner = NewGuid();
  const std::string openFolder = NewGuid();
  MakePipeFolder(otherOwner, 0, 0700);
  MakePipeFolder(openFolder, user_->uid, 0755);
  const std::vector<std::string> good = ChildArguments(pipeGuid_);
  const HelperDependency engine{esdFile_, "resources"};
  struct Case {
    const char* why;
    std::string path;
    std::vector<std::string> arguments;
    std::vector<HelperDependency> files;
    std::vector<HelperDependency> folders;
    int errCode;
  };
  std::vector<std::string> extra = good;
  extra.push_back("--verbose");
  const Case refused[] = {
      {"a foreign program", "/bin/sh", good, {}, {}, 5},
      {"the path through a detour", app_ + "/Install.app/Contents/MacOS/../MacOS/helper_probe",
       good, {}, {}, 5},
      {"an extra argument", probe_, extra, {}, {}, 6},
      {"no locale", probe_, {good[0]}, {}, {}, 6},
      {"a missing pipe folder", probe_, ChildArguments(NewGuid()), {}, {}, 7},
      {"a pipe folder of another owner", probe_, ChildArguments(otherOwner), {}, {}, 7},
      {"a pipe folder open to others", probe_, ChildArguments(openFolder), {}, {}, 7},
      {"a file outside the ESD folder", probe_, good, {{"/etc/passwd", "resources"}}, {}, 9},
      {"the engine to another place", probe_, good, {{esdFile_, "/usr/lib"}}, {}, 9},
      {"the engine twice", probe_, good, {engine, engine}, {}, 9},
      {"a folder dependency", probe_, good, {}, {{app_ + "/resources", "resources"}}, 9},
  };
  Probe probe(probe_, folder_.path() + "/asks", *user_, std::size(refused) + 2);
  ASSERT_GT(probe.pid(), 0);
  Install(probe.pid());

  for (const Case& c : refused) {
    const auto answer =
        probe.Ask(Communicator::BuildActionXml(c.path, c.arguments, false, c.files, c.folders));
    EXPECT_EQ(HelperToolCommunicator::kRequestFailed, answer.first) << c.why;
    EXPECT_NE(std::string::npos,
              answer.second.find("<errCode>" + std::to_string(c.errCode) + "</errCode>"))
        << c.why << ": " << answer.second;
  }
  EXPECT_FALSE(Exists(probe_ + ".child"));

  // The one request that passes: its own executable, its own folder, its grant, the engine.
  const std::string action = Communicator::BuildActionXml(probe_, good, false, {engine}, {});
  const auto started = probe.Ask(action);
  EXPECT_EQ(HelperToolCommunicator::kRequestSucceeded, started.first) << started.second;
  EXPECT_EQ(kStarted, started.second);
  ASSERT_TRUE(Eventually([&] { return Exists(probe_ + ".child"); }));
  ASSERT_TRUE(Eventually([&] { return ReadFile(probe_ + ".child").find("settings=") != std::string::npos; }));
  EXPECT_EQ("uid=0\narg=--settings-fd\narg=3\narg=" + good[0] + "\narg=" + good[1] +
                "\nenv=PATH=/usr/sbin:/usr/bin:/sbin:/bin\ncwd=/\nsettings=" +
                velmora_test::TempRoot() + " 10.15.7 " + CODESIGN_TOOL_PATH + "\n",
            ReadFile(probe_ + ".child"));
  // The engine's copy goes when the child has ended.
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& name : velmora_test::FolderEntries(runFolder_))
      if (name.rfind("files-", 0) == 0) return false;
    return true;
  }));

  // The grant is used up.
  const auto again = probe.Ask(action);
  EXPECT_EQ(HelperToolCommunicator::kRequestFailed, again.first);
  EXPECT_NE(std::string::npos, again.second.find("<errCode>8</errCode>")) << again.second;

  const auto decisions = Decisions();
  ASSERT_EQ(std::size(refused) + 2, decisions.size());
  for (size_t i = 0; i < decisions.size(); ++i) {
    EXPECT_EQ(user_->uid, decisions[i]["peerUid"].asUInt()) << i;
    EXPECT_EQ(i == std::size(refused) ? "started" : "refused", decisions[i]["decision"].asString())
        << i << " " << decisions[i]["reason"].asString();
  }
}

TEST_F(HelperDaemonTest, OnlyTheSignedGrantedConsoleUserIsServed) {
  // The same signed probe, as the intruder with a folder of its own.
  const std::string intruderGuid = NewGuid();
  MakePipeFolder(intruderGuid, intruder_->uid, 0700);
  // An unsigned copy of the probe.
  const std::string unsignedProbe = folder_.path() + "/Unsigned/Install.app/Contents/MacOS/helper_probe";
  velmora_test::MakeFolders(unsignedProbe.substr(0, unsignedProbe.rfind('/')));
  ASSERT_TRUE(velmora_test::CopyFile(HELPER_PROBE_PATH, unsignedProbe, 0755));
  velmora_test::MakeFolders(folder_.path() + "/Unsigned/Install.app/Contents/Resources");
  ASSERT_TRUE(velmora_test::CopyFile(app_ + "/Install.app/Contents/Resources/platform.json",
                                     folder_.path() + "/Unsigned/Install.app/Contents/Resources/platform.json", 0644));

  Probe granted(probe_, folder_.path() + "/granted", *user_, 1);
  Probe ungranted(probe_, folder_.path() + "/ungranted", *user_, 1);
  Probe intruder(probe_, folder_.path() + "/intruder", *intruder_, 2);
  Probe unsignedCaller(unsignedProbe, folder_.path() + "/unsigned", *user_, 1);
  for (const Probe* probe : {&granted, &ungranted, &intruder, &unsignedCaller})
    ASSERT_GT(probe->pid(), 0);
  Install(granted.pid());

  struct Case {
    const char* why;
    Probe* probe;
    std::string path;
    std::string guid;
    int errCode;
  };
  const Case refused[] = {
      {"another user", &intruder, probe_, intruderGuid, 2},
      {"another user, with the console user's folder", &intruder, probe_, pipeGuid_, 2},
      {"an unsigned caller", &unsignedCaller, unsignedProbe, pipeGuid_, 3},
      {"a caller without a grant", &ungranted, probe_, pipeGuid_, 8},
  };
  for (const Case& c : refused) {
    const auto answer = c.probe->Ask(
        Communicator::BuildActionXml(c.path, ChildArguments(c.guid), false, {}, {}));
    EXPECT_EQ(HelperToolCommunicator::kRequestFailed, answer.first) << c.why;
    EXPECT_NE(std::string::npos,
              answer.second.find("<errCode>" + std::to_string(c.errCode) + "</errCode>"))
        << c.why << ": " << answer.second;
  }
  // Root itself, unsigned (this test program), is refused too.
  Communicator self;
  std::string reply;
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(HelperToolCommunicator::kRequestFailed,
            self.launchProcessViaHelperTool(exe, ChildArguments(pipeGuid_), false, reply, {}, {}));
  EXPECT_NE(std::string::npos, reply.find("<errCode>3</errCode>")) << reply;
  EXPECT_FALSE(Exists(probe_ + ".child"));
  EXPECT_FALSE(Exists(unsignedProbe + ".child"));

  // Nobody used the grant meanwhile.
  const auto started = granted.Ask(
      Communicator::BuildActionXml(probe_, ChildArguments(pipeGuid_), false, {}, {}));
  EXPECT_EQ(HelperToolCommunicator::kRequestSucceeded, started.first) << started.second;
  EXPECT_TRUE(Eventually([&] { return Exists(probe_ + ".child"); }));

  // A grant past its life: a new install replaces the daemon and its grant lives no time.
  const pid_t first = daemonPid_;
  Install(intruder.pid(), {"--grant-seconds=0"});
  EXPECT_NE(first, daemonPid_);
  EXPECT_TRUE(Eventually([&] { return Ended(first); }));
  Probe late(probe_, folder_.path() + "/late", *user_, 1);
  ASSERT_GT(late.pid(), 0);
  Install(late.pid(), {"--grant-seconds=0"});
  const auto expired =
      late.Ask(Communicator::BuildActionXml(probe_, ChildArguments(pipeGuid_), false, {}, {}));
  EXPECT_NE(std::string::npos, expired.second.find("<errCode>8</errCode>")) << expired.second;
}

// The console user copies the bundle (its signed program unchanged) into a folder of theirs and
// edits the copy's settings: another OS version and a codesign of their own (the root stays, so
// that the copy finds the helper). The child the helper starts from the copy runs under the
// helper's own settings, handed on descriptor 3, and the codesign the copy names never runs.
TEST_F(HelperDaemonTest, TheChildOfAnEditedCopyRunsUnderTheHelpersOwnSettings) {
  const std::string home = velmora_test::TempRoot() + "/Users/" + user_->name;
  const std::string copy = home + "/copy-" + NewGuid();
  platform::SpawnRequest cp;
  cp.path = "/bin/cp";
  cp.arguments = {"-a", "--", app_, copy};
  platform::SpawnResult copied;
  ASSERT_TRUE(platform::SpawnAsUser(cp, *user_, true, &copied));
  ASSERT_EQ(0, copied.exitStatus);
  const std::string ran = copy + "/codesign-ran";
  const std::string codesign = copy + "/codesign.sh";
  ASSERT_TRUE(velmora_test::WriteFile(
      codesign, "#!/bin/sh\nid -u >> '" + ran + "'\nexec '" CODESIGN_TOOL_PATH "' \"$@\"\n", 0755));
  const std::string settings = copy + "/Install.app/Contents/Resources/platform.json";
  ASSERT_TRUE(velmora_test::WriteFile(
      settings, "{\"root\": \"" + velmora_test::TempRoot() + "\", \"osVersion\": \"9.9.9\", " +
                    "\"consoleUser\": \"velmora-user\", " +
                    "\"publisherCertificate\": \"" + Pki().Get("root").certPath + "\", " +
                    "\"tools\": {\"codesign\": \"" + codesign + "\"}}"));
  for (const std::string& path : {codesign, settings})
    ASSERT_EQ(0, chown(path.c_str(), user_->uid, user_->gid));
  const std::string copyProbe = copy + "/Install.app/Contents/MacOS/helper_probe";

  Probe probe(copyProbe, folder_.path() + "/asks", *user_, 1);
  ASSERT_GT(probe.pid(), 0);
  Install(probe.pid());
  const auto started =
      probe.Ask(Communicator::BuildActionXml(copyProbe, ChildArguments(pipeGuid_), false, {}, {}));
  EXPECT_EQ(HelperToolCommunicator::kRequestSucceeded, started.first) << started.second;
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(copyProbe + ".child").find("settings=") != std::string::npos; }))
      << ReadFile(copyProbe + ".child");
  const std::string record = ReadFile(copyProbe + ".child");
  EXPECT_EQ(0u, record.find("uid=0\narg=--settings-fd\narg=3\n")) << record;
  EXPECT_NE(std::string::npos,
            record.find("\nsettings=" + velmora_test::TempRoot() + " 10.15.7 " +
                        CODESIGN_TOOL_PATH + "\n"))
      << record;
  EXPECT_FALSE(Exists(ran)) << ReadFile(ran);
  velmora_test::RemoveTree(copy);
}

// The installed installer copy, root's and signed, runs only with the bless option.
TEST_F(HelperDaemonTest, StartsTheInstalledInstallerOnlyToBless) {
  const std::string utils = velmora_test::TempRoot() + "/Applications/Utilities/Zorvo Velmora/Utils";
  const std::string install = utils + "/Velmora Installer.app/Contents/MacOS/Install";
  velmora_test::MakeFolders(install.substr(0, install.rfind('/')));
  ASSERT_TRUE(velmora_test::CopyFile(HELPER_PROBE_PATH, install, 0755));
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), install));
  Probe probe(probe_, folder_.path() + "/asks", *user_, 4);
  ASSERT_GT(probe.pid(), 0);
  Install(0);  // no grant is needed

  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    mode_t utilsMode;
    int result;
  };
  const Case cases[] = {
      {"another option", {"--mode=install"}, 0755, HelperToolCommunicator::kRequestFailed},
      {"an extra argument", {"--mode=blessHelper", "--x"}, 0755,
       HelperToolCommunicator::kRequestFailed},
      {"a folder others can write", {"--mode=blessHelper"}, 0777,
       HelperToolCommunicator::kRequestFailed},
      {"the bless option", {"--mode=blessHelper"}, 0755, HelperToolCommunicator::kRequestSucceeded},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, chmod(utils.c_str(), c.utilsMode));
    const auto answer =
        probe.Ask(Communicator::BuildActionXml(install, c.arguments, false, {}, {}));
    EXPECT_EQ(c.result, answer.first) << c.why << ": " << answer.second;
    if (c.result != HelperToolCommunicator::kRequestSucceeded) {
      EXPECT_FALSE(Exists(install + ".child")) << c.why;
    }
  }
  ASSERT_EQ(0, chmod(utils.c_str(), 0755));
  // The child writes its record while the test reads: wait for the whole of it.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(install + ".child")
               .find("uid=0\narg=--settings-fd\narg=3\narg=--mode=blessHelper\n") == 0;
  })) << ReadFile(install + ".child");
  velmora_test::RemoveTree(velmora_test::TempRoot() + "/Applications");
}

}  // namespace

namespace {

// The copy must verify where it lands, and only root installs.
TEST_F(HelperDaemonTest, InstallsOnlyAVerifiedCopyAsRoot) {
  struct Case {
    const char* why;
    bool asUser;
    bool unsignedTool;
  };
  const Case cases[] = {{"not root", true, false}, {"an unsigned helper", false, true}};
  const std::string installed =
      velmora_test::TempRoot() + "/Library/PrivilegedHelperTools/" + kLabel + "/" + kLabel;
  for (const Case& c : cases) {
    if (c.unsignedTool) {
      ASSERT_TRUE(velmora_test::WriteFile(helperTool_ + ".p7s", "not a signature"));
    }
    platform::SpawnRequest request;
    request.path = helperTool_;
    request.arguments = {"--install", "--record=" + record_};
    request.captureOutput = true;
    request.mergeStderr = true;
    platform::SpawnResult result;
    if (c.asUser) {
      ASSERT_TRUE(platform::SpawnAsUser(request, *user_, true, &result)) << c.why;
    } else {
      ASSERT_TRUE(platform::Spawn(request, true, &result)) << c.why;
    }
    EXPECT_NE(0, result.exitStatus) << c.why;
    EXPECT_NE(std::string::npos,
              result.output.find(c.asUser ? "must run as root" : "does not verify"))
        << c.why << ": " << result.output;
    EXPECT_FALSE(Exists(installed)) << c.why;
    EXPECT_FALSE(Exists(runFolder_ + "/pid")) << c.why;
  }
}

// A helper installed under one pinned certificate is replaced only by one that verifies against
// it: a helper signed under another anchor, even one root's settings name and with the maker's
// name, is refused, and the installed certificate, signature and program stay as they were.
TEST_F(HelperDaemonTest, AHelperUnderAnotherAnchorDoesNotReplaceTheInstalledOne) {
  Install(0);
  const std::string folder = velmora_test::TempRoot() + "/Library/PrivilegedHelperTools/" + kLabel;
  const std::vector<std::string> names = {"publisher.pem", std::string(kLabel) + ".p7s", kLabel};
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(ReadFile(folder + "/" + name));
  ASSERT_EQ(ReadFile(Pki().Get("root").certPath), before[0]);

  velmora_test::TestPki other(folder_.path() + "/other-pki");
  other.Add("root", "Other Signing Root", velmora_test::TestPki::Kind::Root, "");
  other.Add("publisher", "Zorvo Systems Incorporated", velmora_test::TestPki::Kind::CodeSigning,
            "root");
  const std::string contents = folder_.path() + "/Other/Install.app/Contents";
  const std::string otherTool = contents + "/Library/LaunchServices/" + kLabel;
  velmora_test::MakeFolders(contents + "/Library/LaunchServices");
  velmora_test::MakeFolders(contents + "/Resources");
  ASSERT_TRUE(velmora_test::CopyFile(HELPER_TOOL_PATH, otherTool, 0755));
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, other.Get("publisher"), otherTool));
  ASSERT_TRUE(velmora_test::WriteFile(
      contents + "/Resources/platform.json",
      "{\"root\": \"" + velmora_test::TempRoot() + "\", \"consoleUser\": \"velmora-user\", " +
          "\"publisherCertificate\": \"" + other.Get("root").certPath + "\", " +
          "\"tools\": {\"codesign\": \"" CODESIGN_TOOL_PATH "\"}}"));

  const auto run = velmora_test::RunProgramWithin(
      otherTool, {"--install", "--record=" + record_, "--idle-seconds=300"}, 60000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(77, run.status) << run.output;
  EXPECT_NE(std::string::npos,
            run.output.find("refused: the new helper does not verify against the certificate "
                            "the installed helper was pinned with"))
      << run.output;
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(before[i], ReadFile(folder + "/" + names[i])) << names[i];
  EXPECT_EQ(daemonPid_, DaemonPid());
  EXPECT_FALSE(Ended(daemonPid_));
}

// Idle long enough with no child, or told to stop, it ends and takes its socket along.
TEST_F(HelperDaemonTest, EndsWhenIdleOrTerminated) {
  struct Case {
    const char* why;
    bool terminate;
  };
  for (const Case& c : {Case{"idle", false}, Case{"SIGTERM", true}}) {
    // As a killed helper would leave them.
    velmora_test::MakeFolders(runFolder_ + "/files-left/resources");
    velmora_test::MakeFolders(runFolder_ + "/verify-left");
    if (c.terminate) {
      Install(0, {"--idle-seconds=300"});
      EXPECT_TRUE(InstalledDaemonRuns());
      EXPECT_EQ(std::vector<std::string>({"pid", "socket"}),
                velmora_test::FolderEntries(runFolder_));
      ASSERT_TRUE(Exists(runFolder_ + "/socket")) << c.why;
      struct stat info;
      ASSERT_EQ(0, lstat(runFolder_.c_str(), &info));
      EXPECT_EQ(0u, info.st_uid);
      EXPECT_EQ(0755u, info.st_mode & 07777);
      kill(daemonPid_, SIGTERM);
      EXPECT_TRUE(Eventually([&] { return Ended(daemonPid_); })) << c.why;
    } else {
      // Its one idle second may be over before this test looks: only its end is awaited.
      const auto run = velmora_test::RunProgramWithin(
          helperTool_, {"--install", "--record=" + record_, "--idle-seconds=1"}, 60000);
      ASSERT_FALSE(run.timedOut);
      ASSERT_EQ(0, run.status) << run.output;
      EXPECT_TRUE(Eventually([&] { return !InstalledDaemonRuns(); })) << c.why;
    }
    EXPECT_EQ(std::vector<std::string>(), velmora_test::FolderEntries(runFolder_)) << c.why;
  }
}

}  // namespace

namespace {

// The installed daemon trusts its settings and certificate only while others cannot change them.
TEST_F(HelperDaemonTest, DaemonRefusesFilesOthersCanWrite) {
  Install(0);
  StopDaemon();
  ASSERT_TRUE(Eventually([&] { return Ended(daemonPid_); }));
  const std::string folder = velmora_test::TempRoot() + "/Library/PrivilegedHelperTools/" + kLabel;
  for (const char* name : {"platform.json", "publisher.pem"}) {
    const std::string path = folder + "/" + name;
    ASSERT_EQ(0, chmod(path.c_str(), 0666)) << name;
    const auto run = velmora_test::RunProgramWithin(folder + "/" + kLabel, {"--daemon"}, 30000);
    EXPECT_FALSE(run.timedOut) << name;
    EXPECT_EQ(78, run.status) << name << ": " << run.output;
    EXPECT_FALSE(Exists(runFolder_ + "/socket")) << name;
    ASSERT_EQ(0, chmod(path.c_str(), 0644)) << name;
  }
}

}  // namespace

namespace {

// The bless step as the installer takes it: the right, then --install run as root by the
// authorization (here the test authority), after which the helper serves.
TEST_F(HelperDaemonTest, BlessThroughTheAuthorizationStartsTheHelper) {
  const std::string socket = folder_.path() + "/agent/socket";
  ASSERT_TRUE(velmora_test::WriteFile(
      folder_.path() + "/script.json",
      R"({"copyRights": ["cancel", "grant"], "execute": ["cancel", "grant"],
          "programs": [{"path": ")" + helperTool_ + R"(", "arguments": ["--install", "--grant-pid=*"]}]})"));
  velmora_test::ServiceProcess authority;
  std::string error;
  ASSERT_TRUE(authority.StartReady(VELMORA_AUTHORITY_PATH,
                                   {"--socket", socket, "--script", folder_.path() + "/script.json",
                                    "--record", folder_.path() + "/authority.jsonl",
                                    "--exit-on-stdin-eof"},
                                   &error))
      << error;
  velmora_test::ScopedSettings settings(
      [&](platform::Settings& s) { s.authorizer = "authority:" + socket; });
  int sleeps = 0;
  Communicator::Options options;
  options.helperToolPath = helperTool_;
  options.sleep = [&](int) { ++sleeps; };
  Communicator client(options);

  std::unique_ptr<platform::Authorizer> authorization;
  EXPECT_EQ(platform::kAuthorizationCanceled, client.getAuthorizationRef(authorization));
  ASSERT_EQ(platform::kAuthorizationSuccess, client.getAuthorizationRef(authorization));
  ASSERT_TRUE(authorization);

  int32_t status = 0;
  EXPECT_FALSE(client.blessHelper(*authorization, &status));
  EXPECT_EQ(platform::kAuthorizationCanceled, status);
  EXPECT_FALSE(Exists(runFolder_ + "/socket"));
  EXPECT_TRUE(client.blessHelper(*authorization, &status));
  EXPECT_EQ(platform::kAuthorizationSuccess, status);
  EXPECT_EQ(0, sleeps);
  daemonPid_ = DaemonPid();
  EXPECT_GT(daemonPid_, 0);
  EXPECT_TRUE(client.connectToHelperTool(HelperToolCommunicator::kHelperLabel));
}

}  // namespace

namespace {

// An installer that is root already blesses from a bundle that may lie in a user's folder: it
// runs the helper tool only from a copy of its own that verified, handing it its settings. A
// program the user put at the helper's place never runs; the publisher's helper installs.
TEST_F(HelperDaemonTest, AnInstallerThatIsRootRunsOnlyAHelperItHasChecked) {
  velmora_test::ScopedSettings settings([&](platform::Settings& s) {
    s.consoleUser = "velmora-user";
    s.publisherCertificate = Pki().Get("root").certPath;
    s.tools["codesign"] = CODESIGN_TOOL_PATH;
  });
  const std::string copy = velmora_test::TempRoot() + "/Users/" + user_->name + "/copy-" + NewGuid();
  const std::string tool = copy + "/" + kLabel;
  const std::string ran = folder_.path() + "/impostor-ran";
  struct Case {
    const char* why;
    bool impostor;
  };
  for (const Case& c : {Case{"a program of the user's", true}, Case{"the publisher's helper", false}}) {
    velmora_test::MakeFolders(copy);
    if (c.impostor)
      ASSERT_TRUE(velmora_test::WriteFile(tool, "#!/bin/sh\nid -u > '" + ran + "'\n", 0755));
    else
      ASSERT_TRUE(velmora_test::CopyFile(helperTool_, tool, 0755));
    ASSERT_TRUE(velmora_test::CopyFile(helperTool_ + ".p7s", tool + ".p7s", 0644));
    const std::string owner = std::to_string(user_->uid) + ":" + std::to_string(user_->gid);
    ASSERT_EQ(0, velmora_test::RunProgram("/bin/chown", {"-R", owner, "--", copy}).status);

    Communicator::Options options;
    options.helperToolPath = tool;
    options.sleep = [](int) {};
    Communicator client(options);
    platform::RootAuthorizer root;
    int32_t status = 0;
    EXPECT_EQ(!c.impostor, client.blessHelper(root, &status)) << c.why;
    EXPECT_FALSE(Exists(ran)) << c.why << ": " << ReadFile(ran);
    EXPECT_EQ(!c.impostor, Exists(runFolder_ + "/pid")) << c.why;
    velmora_test::RemoveTree(copy);
  }
  daemonPid_ = DaemonPid();
  EXPECT_EQ(ReadFile(helperTool_), ReadFile(velmora_test::TempRoot() +
                                             "/Library/PrivilegedHelperTools/" + kLabel + "/" +
                                             kLabel));
}

// The program a request names must be the very file the caller runs. The caller's own user may
// swap another file in at that path while the helper checks the caller's signature, or give one
// the name the kernel gives a removed executable: neither runs as root.
TEST_F(HelperDaemonTest, RunsOnlyTheFileTheCallerRuns) {
  const std::string impostor = folder_.path() + "/impostor";
  struct Case {
    const char* why;
    bool swapWhileChecked;  // else the running file goes and another takes its kernel name
  };
  const Case cases[] = {{"swapped in while the caller's signature is checked", true},
                        {"named as the kernel names the removed executable", false}};
  int round = 0;
  for (const Case& c : cases) {
    // A signed probe for each case: the last one was replaced or removed.
    unlink(probe_.c_str());
    ASSERT_TRUE(velmora_test::CopyFile(HELPER_PROBE_PATH, probe_, 0755)) << c.why;
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), probe_))
        << c.why;
    ASSERT_TRUE(velmora_test::CopyFile(HELPER_PROBE_PATH, impostor, 0755)) << c.why;
    if (c.swapWhileChecked) HoldCodesignOn("*/verify-*/caller");
    Probe probe(probe_, folder_.path() + "/asks-" + std::to_string(++round), *user_, 1);
    ASSERT_GT(probe.pid(), 0) << c.why;
    Install(probe.pid());
    std::string path = probe_;
    if (!c.swapWhileChecked) {
      path = probe_ + " (deleted)";
      ASSERT_EQ(0, unlink(probe_.c_str())) << c.why;
      ASSERT_EQ(0, rename(impostor.c_str(), path.c_str())) << c.why;
      ASSERT_TRUE(velmora_test::CopyFile(probe_ + ".p7s", path + ".p7s", 0644)) << c.why;
    }
    probe.Send(Communicator::BuildActionXml(path, ChildArguments(pipeGuid_), false, {}, {}));
    if (c.swapWhileChecked) {
      const int hold = AwaitHold();
      ASSERT_GE(hold, 0) << c.why;
      EXPECT_EQ(0, rename(impostor.c_str(), probe_.c_str())) << c.why;
      close(hold);
    }
    const auto answer = probe.Answer();
    EXPECT_EQ(HelperToolCommunicator::kRequestFailed, answer.first) << c.why;
    EXPECT_NE(std::string::npos, answer.second.find("<errCode>5</errCode>"))
        << c.why << ": " << answer.second;
    const auto decisions = Decisions();
    ASSERT_FALSE(decisions.empty()) << c.why;
    EXPECT_EQ("the path is not the caller's running executable",
              decisions.back()["reason"].asString())
        << c.why;
    EXPECT_FALSE(Exists(path + ".child")) << c.why;
  }
}

// The caller must still be the process that asked when the program starts: for a caller that
// ended while the helper checked the installed installer, nothing starts.
TEST_F(HelperDaemonTest, StartsNothingForACallerThatEndedMeanwhile) {
  const std::string utils =
      velmora_test::TempRoot() + "/Applications/Utilities/Zorvo Velmora/Utils";
  const std::string install = utils + "/Velmora Installer.app/Contents/MacOS/Install";
  velmora_test::MakeFolders(install.substr(0, install.rfind('/')));
  ASSERT_TRUE(velmora_test::CopyFile(HELPER_PROBE_PATH, install, 0755));
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), install));
  HoldCodesignOn("'" + install + "'");
  Probe probe(probe_, folder_.path() + "/asks", *user_, 1);
  ASSERT_GT(probe.pid(), 0);
  Install(0);
  probe.Send(Communicator::BuildActionXml(install, {"--mode=blessHelper"}, false, {}, {}));
  const int hold = AwaitHold();
  ASSERT_GE(hold, 0);
  probe.End();
  close(hold);
  ASSERT_TRUE(Eventually([&] { return !Decisions().empty(); }));
  const Json::Value decision = Decisions().front();
  EXPECT_EQ("refused", decision["decision"].asString());
  EXPECT_EQ(4, decision["errCode"].asInt());
  EXPECT_EQ("the caller changed before the start", decision["reason"].asString());
  EXPECT_FALSE(Exists(install + ".child"));
  velmora_test::RemoveTree(velmora_test::TempRoot() + "/Applications");
}

}  // namespace
