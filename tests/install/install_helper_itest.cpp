// The Install Helper handshake against the stand-in as it runs: started as root by a probe that
// lies in an installer bundle, handed on to a channel of a probe that runs as the console user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "CommBridge.h"
#include "PipeInstallHelperInterface.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "WaitUntil.h"
#include "platform/Process.h"

namespace {

using velmora_test::ReadFile;

// One set of certificates serves the whole file: "publisher" signs the helper, and "root" is the
// certificate the settings name for checking it.
const velmora_test::TestPki& Pki() { return velmora_test::PublisherPki(); }

// Polls until the check holds or the seconds run out, and returns whether it held. Callers that
// ignore the result must test what the check left behind.
bool Eventually(const std::function<bool()>& check, int seconds = 30) {
  return velmora_test::WaitUntil(check, seconds * 1000, 20);
}

// What a probe reported.
struct ProbeReport {
  std::string name;
  bool finished = false;
  bool result = false;
  std::vector<std::string> warnings;  // WARN and ERROR lines

  // May be called while the probe is still writing. Only lines ended by a newline count, so a
  // half-written name is left for the next read, and a missing result line shows as finished being
  // false.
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
      // The prefix with its two tabs is 7 characters long, so "log\t40\tHandshake with ZAMHelper
      // failed" keeps only the message.
      if (line.rfind("log\t40\t", 0) == 0 || line.rfind("log\t50\t", 0) == 0)
        report.warnings.push_back(line.substr(7));
    }
    return report;
  }
  // Compares the whole line, so a message with anything added does not count.
  bool Warned(const std::string& text) const {
    for (const std::string& line : warnings)
      if (line == text) return true;
    return false;
  }
};

// Lays out a small installation: the probe inside an app bundle, the signed helper in an
// ElevationManager folder beside it, and a control file that tells the helper how to misbehave.
// Tests then compare what the probe reports with the events the helper records.
class InstallHelperProcessTest : public ::testing::Test {
 protected:
  InstallHelperProcessTest() : folder_("install-helper-" + velmora_test::CurrentTestName()) {}

  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    intruder_ = velmora_test::TestUser("velmora-intruder");
    // The tests start processes as two different users, which takes root, so without the accounts
    // they are skipped rather than failed.
    if (!user_ || !intruder_) GTEST_SKIP() << "needs root, velmora-user and velmora-intruder";
    const std::string contents = folder_.path() + "/App/Install.app/Contents";
    velmora_test::MakeFolders(contents + "/MacOS");
    velmora_test::MakeFolders(contents + "/Resources");
    velmora_test::MakeFolders(folder_.path() + "/ElevationManager");
    probe_ = contents + "/MacOS/install_helper_probe";
    helper_ = folder_.path() + "/ElevationManager/Zorvo Installer";
    ASSERT_TRUE(velmora_test::CopyFile(INSTALL_HELPER_PROBE_PATH, probe_, 0755));
    ASSERT_TRUE(velmora_test::CopyFile(INSTALL_HELPER_PATH, helper_, 0755));
    // Signing comes after the copy because it works on the file at its final path. A test that
    // replaces the helper has to sign it again.
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), helper_));
    ASSERT_TRUE(velmora_test::WriteFile(
        contents + "/Resources/platform.json",
        "{\"root\": \"" + velmora_test::TempRoot() + "\", \"consoleUser\": \"velmora-user\", " +
            "\"publisherCertificate\": \"" + Pki().Get("root").certPath + "\", " +
            "\"tools\": {\"codesign\": \"" + CODESIGN_TOOL_PATH + "\"}}"));
    reports_ = folder_.path() + "/reports";
    velmora_test::MakeFolders(reports_);
    // The folder goes to the console user because the greeting probe runs as that user and writes
    // its report here.
    ASSERT_EQ(0, chown(reports_.c_str(), user_->uid, user_->gid));
    record_ = folder_.path() + "/ElevationManager/install-helper.jsonl";
  }

  // Must be called before the helper starts if it is to have an effect on that run. Both timeouts
  // are 20 seconds, so a helper left alone still ends.
  void Control(const std::string& misbehaviour) {
    ASSERT_TRUE(velmora_test::WriteFile(
        folder_.path() + "/ElevationManager/install-helper.control",
        "{\"misbehaviour\": \"" + misbehaviour +
            "\", \"joinTimeoutMs\": 20000, \"idleTimeoutMs\": 20000}"));
  }

  // The elevated child's part, run as root to its end.
  ProbeReport Launch(const std::string& reinitName) {
    // The growing number gives each launch its own report, so an earlier result cannot be read as
    // the new one.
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
      // The comparison adds 1 for an exit line and 0 for another.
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
    // With this set exactly one of the lines must appear, because the helper may be gone before or
    // after the channel comes up.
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
    // Two expected lines need a count of 2, while an anyOf case needs exactly 1. Both messages
    // together would fail it.
    EXPECT_EQ(c.anyOf ? 1u : c.lines.size(), warned);
    EXPECT_TRUE(report.Warned("Handshake with ZAMHelper failed"));
    // The helper found its channel closed and ended; it was never handed on.
    const std::vector<Json::Value> lines = RecordUntilExit(++exits);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("exit", lines.back()["event"].asString());
    // The record holds the earlier cases too, so this checks that no helper up to now was handed
    // on.
    for (const Json::Value& line : lines) EXPECT_NE("reinit", line["event"].asString());
    // The first 36 characters of a channel name are its folder under /tmp. rmdir removes it only
    // when it is empty.
    rmdir(("/tmp/" + next.substr(0, 36)).c_str());
  }
}

TEST_F(InstallHelperProcessTest, AHelperThatEndsAtOnceFailsTheConnectWithoutWaitingItOut) {
  // A signed program that ends before it joins: the connect (a minute in the probe) gives up
  // as soon as it has ended.
  ASSERT_TRUE(velmora_test::CopyFile("/bin/false", helper_, 0755));
  // The copy above replaced the signed helper, so the new file needs its own signature for the
  // probe to get as far as starting it.
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get("publisher"), helper_));
  std::string next;
  ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(next));
  const std::string report = reports_ + "/early-end";
  // The 30 second limit is shorter than the probe's one minute connect, so a probe that waited the
  // connect out would show up as timed out.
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
  // Its destructor also runs when an assertion leaves the test early. It asks the probe to stop
  // through the file, waits up to 30 seconds, and only then kills and reaps it, so no process
  // outlives the test.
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
  // The name stays empty until the probe has written its full line. The helper can be handed over
  // only once this channel name is known.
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
  // The first three events belong to the elevated child's channel and the last three to the
  // user's, with the hand-over between them. The checks below use these positions: 2 and 6 are the
  // two auth results, 3 the hand-over, 4 the second join.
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
  // Tries the user's open channel and a name made by root, first through the bridge and then by
  // opening the pipe directly.
  for (const std::string& name : {userName, rootName}) {
    SCOPED_TRACE(name);
    int32_t joined = 0;
    int openError = 0;
    velmora_test::RunAsUser(*intruder_, [&] {
      quenta::CommBridge bridge;
      joined = bridge.initCommBridge(3, name, false, 0, nullptr, nullptr);
      if (joined == 0) bridge.closeBridge();
      // Without O_NONBLOCK, opening a pipe for writing waits for a reader and could hang the test.
      // O_NOFOLLOW refuses a link in the last part of the path.
      const int fd = open(("/tmp/" + name + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
      openError = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
    });
    EXPECT_NE(0, joined);
    // EACCES means the intruder was refused by permissions. ENOENT would only say that nothing was
    // found there.
    EXPECT_EQ(EACCES, openError);
  }
  rmdir(("/tmp/" + rootName.substr(0, 36)).c_str());

  // The user's process ends: the helper has no channel left and ends too.
  ASSERT_TRUE(velmora_test::WriteFile(stop, ""));
  lines = RecordUntilExit(1);
  EXPECT_EQ("exit", lines.back()["event"].asString());
  EXPECT_EQ("channel closed", lines.back()["reason"].asString());
}

// The installer's messages made by hand.
class HandMadeAuth : public PipeInstallHelperInterface {
 public:
  // The clock always returns the given time, so tokens can be made for a chosen moment without
  // waiting for it.
  explicit HandMadeAuth(time_t now) : PipeInstallHelperInterface(20000, 5000, 5000, [now] { return now; }) {}
  // The message is built with pid 1, and then that element, 12 characters long, is replaced. This
  // lets a case send text that is no number, which the integer parameter could not carry.
  std::string Auth(const std::string& pid) {
    std::string token, token2;
    computeAuthTokens(token, token2);
    std::string xml = buildAuthMessage(token, token2, 1);
    return xml.replace(xml.find("<pid>1</pid>"), 12, "<pid>" + pid + "</pid>");
  }
};

TEST_F(InstallHelperProcessTest, TheStandInAnswersOnlyAnInstallerThatProvesItself) {
  // Here the helper is started directly, not by a probe in a bundle, so it gets its settings file
  // as an argument.
  const std::string settings = folder_.path() + "/platform.json";
  ASSERT_TRUE(velmora_test::WriteFile(
      settings, "{\"root\": \"" + velmora_test::TempRoot() + "\", \"consoleUser\": \"velmora-user\", " +
                    "\"publisherCertificate\": \"" + Pki().Get("root").certPath + "\", " +
                    "\"tools\": {\"codesign\": \"" + CODESIGN_TOOL_PATH + "\"}}"));
  Control("");
  // A process of another user, and one that has ended.
  platform::SpawnRequest sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.arguments = {"60"};
  platform::SpawnResult intruderProcess, ended;
  ASSERT_TRUE(platform::SpawnAsUser(sleeper, *intruder_, false, &intruderProcess));
  sleeper.path = "/bin/true";
  // This process has ended by the time its pid is used, which gives the case of a pid that is no
  // longer running.
  ASSERT_TRUE(platform::Spawn(sleeper, true, &ended));

  using Clock = time_t (*)();
  const Clock current = [] { return time(nullptr); };
  const Clock previousMinute = [] {
    const time_t now = time(nullptr);
    // Goes to the last second of the previous minute: at 130 seconds it gives 130 - 10 - 1 = 119.
    return now - now % 60 - 1;
  };
  // Going back 150 seconds lands at least two whole minutes earlier at any point of the current
  // minute: 650 falls in minute 10, 500 in minute 8.
  const Clock twoMinutesAgo = [] { return time(nullptr) - 150; };
  struct Case {
    const char* why;
    Clock clock;
    std::string pid;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"this minute", current, std::to_string(getpid()), ""},
      {"the previous minute", previousMinute, std::to_string(getpid()), ""},
      {"two minutes ago", twoMinutesAgo, std::to_string(getpid()), "tokens do not match"},
      {"another user's process", current, std::to_string(intruderProcess.pid),
       "pid belongs to another user"},
      {"an ended process", current, std::to_string(ended.pid), "pid is not running"},
      {"no number", current, "12x", "pid is not a number"},
  };
  // Number of record lines left by earlier cases. The record grows from case to case, so this
  // one's lines begin at that index.
  size_t checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string name;
    ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(name));
    platform::SpawnRequest request;
    request.path = helper_;
    request.arguments = {"--settings", settings, "--pipename=" + name};
    request.outputToNull = true;
    platform::SpawnResult helper;
    ASSERT_TRUE(platform::Spawn(request, false, &helper));

    quenta::CommBridge bridge;
    // The helper was started first and may look for the channel before it exists; its 20 second
    // join timeout from the control file covers that gap.
    ASSERT_EQ(0, bridge.initCommBridge(1, name, true, 20000, nullptr, nullptr));
    // REINIT before AUTH is not followed.
    quenta::CBPacket packet;
    packet.packetId = 10;
    packet.data = "<msg><msgId>REINIT</msgId><pipeName>" + name + "</pipeName></msg>";
    ASSERT_EQ(0, bridge.writePacket(packet));
    packet.data = HandMadeAuth(c.clock()).Auth(c.pid);
    ASSERT_EQ(0, bridge.writePacket(packet));
    std::vector<std::string> received;
    // Reads until the channel fails or, for an accepted installer, until SYNC and AUTH_RESP have
    // both arrived. A refused one gets no answer, so there the closing channel ends the loop.
    Eventually([&] {
      quenta::CBPacket in;
      const int32_t result = bridge.readPacket(in);
      if (result == 0 && in.packetId != quenta::CB_PktID_Error) received.push_back(in.data);
      // A refused AUTH ends the helper, and so the channel.
      return result < 0 || in.packetId == quenta::CB_PktID_Error ||
             (*c.reason == '\0' && received.size() == 2u);
    });
    // An accepted helper keeps running while its channel is open, so the bridge is closed before
    // the wait. It then exits with 0, a refused one with 4.
    bridge.closeBridge();
    platform::SpawnResult exit;
    ASSERT_EQ(platform::WaitOutcome::Ended, platform::WaitForChildFor(helper.pid, 30000, &exit));
    EXPECT_EQ(*c.reason == '\0' ? 0 : 4, exit.exitStatus);

    ASSERT_FALSE(received.empty());
    EXPECT_NE(std::string::npos, received[0].find("<msgId>SYNC</msgId>"));
    const std::vector<Json::Value> lines = velmora_test::ReadRecords(record_);
    // A run leaves at least five lines: joined, sync, reinit, auth and exit. With 5 lines from
    // before, this run's reinit is at index 7 and its auth at 8.
    ASSERT_GE(lines.size(), checked + 5);
    const Json::Value& reinit = lines[checked + 2];
    const Json::Value& auth = lines[checked + 3];
    EXPECT_EQ("reinit", reinit["event"].asString());
    EXPECT_FALSE(reinit["accepted"].asBool());
    EXPECT_EQ("not authenticated", reinit["reason"].asString());
    EXPECT_EQ("auth", auth["event"].asString());
    EXPECT_EQ(*c.reason == '\0', auth["result"].asBool());
    EXPECT_EQ(c.reason, auth["reason"].asString());
    if (*c.reason == '\0') {
      ASSERT_EQ(2u, received.size());
      EXPECT_NE(std::string::npos, received[1].find("<eStatus>true</eStatus>"));
      EXPECT_NE(std::string::npos, received[1].find("<signStatus>true</signStatus>"));
    } else {
      EXPECT_EQ(1u, received.size()) << "no AUTH_RESP to a refused AUTH";
    }
    checked = lines.size();
  }
  // The sleeper would go on for up to a minute, so it is killed and then reaped.
  kill(intruderProcess.pid, SIGKILL);
  platform::WaitForChild(intruderProcess.pid, &ended);
}

// Launch succeeds although the helper stays away, because sending the hand-over is the last thing
// the elevated child does. The refusal shows only in the helper's record, and on the user's side
// as a failed handshake.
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
