// The Install Helper handshake against the stand-in as it runs: started as root by a probe that
// lies in an installer bundle, handed on to a channel of a probe that runs as the console user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CommBridge.h"
#include "PipeInstallHelperInterface.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "platform/Process.h"

namespace {

using velmora_test::ReadFile;

const velmora_test::TestPki& Pki() {
  using Kind = velmora_test::TestPki::Kind;
  static const velmora_test::TestPki* pki = [] {
    auto* made = new velmora_test::TestPki(velmora_test::TempRoot() + "/install-helper-pki");
    made->Add("root", "Velmora Install Helper Test Root", Kind::Root, "");
    made->Add("publisher", "Zorvo Systems Incorporated", Kind::CodeSigning, "root");
    return made;
  }();
  return *pki;
}

template <typename Check>
bool Eventually(Check check, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What a probe reported.
struct ProbeReport {
  std::string name;
  bool finished = false;
  bool result = false;
  std::vector<std::string> warnings;  // WARN and ERROR lines

  static ProbeReport Read(const std::string& path) {
    ProbeReport report;
    const std::string text = ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.rfind("name\t", 0) == 0) report.name = line.substr(5);
      if (line.rfind("result\t", 0) == 0) {
        report.finished = true;
        report.result = line == "result\t1";
      }
      if (line.rfind("log\t40\t", 0) == 0 || line.rfind("log\t50\t", 0) == 0)
        report.warnings.push_back(line.substr(7));
    }
    return report;
  }
  bool Warned(const std::string& text) const {
    for (const std::string& line : warnings)
      if (line == text) return true;
    return false;
  }
};

class InstallHelperProcessTest : public ::testing::Test {
 protected:
  InstallHelperProcessTest() : folder_("install-helper-" + velmora_test::CurrentTestName()) {}

  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    intruder_ = velmora_test::TestUser("velmora-intruder");
    if (!user_ || !intruder_) GTEST_SKIP() << "needs root, velmora-user and velmora-intruder";
    const std::string contents = folder_.path() + "/App/Install.app/Contents";
    velmora_test::MakeFolders(contents + "/MacOS");
    velmora_test::MakeFolders(contents + "/Resources");
    velmora_test::MakeFolders(folder_.path() + "/ElevationManager");
    probe_ = contents + "/MacOS/install_helper_probe";
    helper_ = folder_.path() + "/ElevationManager/Zorvo Installer";
    ASSERT_TRUE(velmora_test::CopyFile(INSTALL_HELPER_PROBE_PATH, probe_, 0755));
    ASSERT_TRUE(velmora_test::CopyFile(INSTALL_HELPER_PATH, helper_, 0755));
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), helper_));
    ASSERT_TRUE(velmora_test::WriteFile(
        contents + "/Resources/platform.json",
        "{\"root\": \"" + velmora_test::TempRoot() + "\", \"consoleUser\": \"velmora-user\", " +
            "\"publisherCertificate\": \"" + Pki().Get("root").certPath + "\", " +
            "\"tools\": {\"codesign\": \"" + CODESIGN_TOOL_PATH + "\"}}"));
    reports_ = folder_.path() + "/reports";
    velmora_test::MakeFolders(reports_);
    ASSERT_EQ(0, chown(reports_.c_str(), user_->uid, user_->gid));
    record_ = folder_.path() + "/ElevationManager/install-helper.jsonl";
  }

  void Control(const std::string& misbehaviour) {
    ASSERT_TRUE(velmora_test::WriteFile(
        folder_.path() + "/ElevationManager/install-helper.control",
        "{\"misbehaviour\": \"" + misbehaviour +
            "\", \"joinTimeoutMs\": 20000, \"idleTimeoutMs\": 20000}"));
  }

  // The elevated child's part, run as root to its end.
  ProbeReport Launch(const std::string& reinitName) {
    const std::string report = reports_ + "/launch-" + std::to_string(++runs_);
    const auto run = velmora_test::RunProgramWithin(probe_, {report, "launch", reinitName}, 50000);
    EXPECT_FALSE(run.timedOut);
    return ProbeReport::Read(report);
  }

  // The helper's record once it has ended (its last line is its exit).
  std::vector<Json::Value> RecordUntilExit(size_t exits) {
    std::vector<Json::Value> lines;
    Eventually([&] {
      lines = velmora_test::ReadRecords(record_);
      size_t count = 0;
      for (const Json::Value& line : lines) count += line["event"].asString() == "exit";
      return count >= exits;
    });
    return lines;
  }

  static std::vector<std::string> Events(const std::vector<Json::Value>& lines) {
    std::vector<std::string> events;
    for (const Json::Value& line : lines) events.push_back(line["event"].asString());
    return events;
  }

  velmora_test::TempDir folder_;
  std::optional<platform::UserInfo> user_, intruder_;
  std::string probe_, helper_, reports_, record_;
  int runs_ = 0;
};

TEST_F(InstallHelperProcessTest, EveryMisbehaviourFailsTheHandshakeAndClosesTheChannel) {
  struct Case {
    const char* misbehaviour;
    std::vector<std::string> lines;  // all of them, or with anyOf one of them
    bool anyOf = false;
  };
  const Case cases[] = {
      {"noSync", {"Did not receive SYNC pkt."}},
      {"lowercaseSync", {"Validation of SYNC pkt failed!"}},
      {"noSignStatus", {"Validation of AUTH_RESP pkt failed"}},
      {"eStatusFalse", {"Install Helper is not elevated", "Validation of AUTH_RESP pkt failed"}},
      {"eStatusCapitalFalse",
       {"Install Helper is not elevated", "Validation of AUTH_RESP pkt failed"}},
      // Gone before or after the channel was up.
      {"exitBeforeSync", {"Did not receive SYNC pkt.", "Problem initializing Communication Channel."},
       true},
  };
  size_t exits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misbehaviour);
    Control(c.misbehaviour);
    std::string next;
    ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(next));
    const ProbeReport report = Launch(next);
    ASSERT_TRUE(report.finished);
    EXPECT_FALSE(report.result);
    size_t warned = 0;
    for (const std::string& line : c.lines) warned += report.Warned(line);
    EXPECT_EQ(c.anyOf ? 1u : c.lines.size(), warned);
    EXPECT_TRUE(report.Warned("Handshake with ZAMHelper failed"));
    // The helper found its channel closed and ended; it was never handed on.
    const std::vector<Json::Value> lines = RecordUntilExit(++exits);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("exit", lines.back()["event"].asString());
    for (const Json::Value& line : lines) EXPECT_NE("reinit", line["event"].asString());
    rmdir(("/tmp/" + next.substr(0, 36)).c_str());
  }
}

TEST_F(InstallHelperProcessTest, AHelperThatEndsAtOnceFailsTheConnectWithoutWaitingItOut) {
  // A signed program that ends before it joins: the connect (a minute in the probe) gives up
  // as soon as it has ended.
  ASSERT_TRUE(velmora_test::CopyFile("/bin/false", helper_, 0755));
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), helper_));
  std::string next;
  ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(next));
  const std::string report = reports_ + "/early-end";
  const auto run = velmora_test::RunProgramWithin(probe_, {report, "launch", next}, 30000);
  EXPECT_FALSE(run.timedOut);
  const ProbeReport read = ProbeReport::Read(report);
  EXPECT_FALSE(read.result);
  EXPECT_TRUE(read.Warned("Problem initializing Communication Channel."));
  EXPECT_TRUE(read.Warned("Handshake with ZAMHelper failed"));
  rmdir(("/tmp/" + next.substr(0, 36)).c_str());
}

TEST_F(InstallHelperProcessTest, TheHelperIsHandedOnToTheUsersProcessAndClosedToOthers) {
  Control("");
  // The user's process: its channel name, then its greeting, which waits for the helper.
  const std::string userReport = reports_ + "/greet";
  const std::string stop = reports_ + "/stop";
  platform::SpawnRequest request;
  request.path = probe_;
  request.arguments = {userReport, "greet", stop};
  request.outputToNull = true;
  platform::SpawnResult started;
  ASSERT_TRUE(platform::SpawnAsUser(request, *user_, false, &started));
  struct Reaper {
    pid_t pid;
    std::string stop;
    ~Reaper() {
      velmora_test::WriteFile(stop, "");
      platform::SpawnResult ended;
      if (platform::WaitForChildFor(pid, 30000, &ended) != platform::WaitOutcome::Ended) {
        kill(pid, SIGKILL);
        platform::WaitForChild(pid, &ended);
      }
    }
  } reaper{started.pid, stop};
  std::string userName;
  ASSERT_TRUE(Eventually([&] {
    userName = ProbeReport::Read(userReport).name;
    return !userName.empty();
  }));

  // The elevated child starts the helper, greets it and hands it over.
  const ProbeReport launched = Launch(userName);
  ASSERT_TRUE(launched.finished);
  EXPECT_TRUE(launched.result);
  EXPECT_TRUE(launched.warnings.empty());

  // The helper greets the user's process again on its channel.
  ProbeReport greeted;
  ASSERT_TRUE(Eventually([&] {
    greeted = ProbeReport::Read(userReport);
    return greeted.finished;
  }));
  EXPECT_TRUE(greeted.result);
  EXPECT_TRUE(greeted.warnings.empty());

  std::vector<Json::Value> lines = velmora_test::ReadRecords(record_);
  ASSERT_EQ((std::vector<std::string>{"joined", "sync", "auth", "reinit", "joined", "sync", "auth"}),
            Events(lines));
  EXPECT_TRUE(lines[2]["result"].asBool());
  EXPECT_TRUE(lines[3]["accepted"].asBool());
  EXPECT_EQ(userName, lines[3]["name"].asString());
  EXPECT_EQ(userName, lines[4]["name"].asString());
  EXPECT_TRUE(lines[6]["result"].asBool());

  // Another user reaches neither the user's open channel nor one the elevated child makes.
  std::string rootName;
  ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(rootName));
  for (const std::string& name : {userName, rootName}) {
    SCOPED_TRACE(name);
    int32_t joined = 0;
    int openError = 0;
    velmora_test::RunAsUser(*intruder_, [&] {
      quenta::CommBridge bridge;
      joined = bridge.initCommBridge(3, name, false, 0, nullptr, nullptr);
      if (joined == 0) bridge.closeBridge();
      const int fd = open(("/tmp/" + name + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
      openError = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
    });
    EXPECT_NE(0, joined);
    EXPECT_EQ(EACCES, openError);
  }
  rmdir(("/tmp/" + rootName.substr(0, 36)).c_str());

  // The user's process ends: the helper has no channel left and ends too.
  ASSERT_TRUE(velmora_test::WriteFile(stop, ""));
  lines = RecordUntilExit(1);
  EXPECT_EQ("exit", lines.back()["event"].asString());
  EXPECT_EQ("channel closed", lines.back()["reason"].asString());
}

TEST_F(InstallHelperProcessTest, AHelperThatIgnoresTheHandOverLeavesTheUsersProcessUngreeted) {
  Control("ignoreReinit");
  std::string next;
  ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(next));
  const ProbeReport launched = Launch(next);
  EXPECT_TRUE(launched.result) << "the hand-over is only sent";
  const std::vector<Json::Value> lines = RecordUntilExit(1);
  ASSERT_EQ((std::vector<std::string>{"joined", "sync", "auth", "reinit", "exit"}), Events(lines));
  EXPECT_FALSE(lines[3]["accepted"].asBool());
  EXPECT_EQ("ignored", lines[3]["reason"].asString());
  // The user's side waits for a helper that never comes.
  PipeInstallHelperInterface user(1000, 100, 100);
  EXPECT_FALSE(user.performHandshake(next));
}

}  // namespace
