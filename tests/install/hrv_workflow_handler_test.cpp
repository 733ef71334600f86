// The log collection with a context of recording fakes: a downloader that lays out a small
// shell tool (or plants files) in the working folder, a signer check the test answers, and the
// tool run for real, as the console user when the test runs as root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopHrvWorkflowHandler.h"
#include "Downloads.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "UserProfile.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "platform/Users.h"

namespace {

// Bound in milliseconds for waits on the report or the tool's pid file. A passing run ends sooner,
// so it only limits how long a failing one takes.
constexpr int kBoundMs = 20000;
const char kToken[] = "token-for-the-tool";

// A file that cannot be opened reads as an empty string, just like an empty file, so callers
// compare with the text they expect.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// changes. chmod sets the exact mode whatever the umask is. A failed assertion leaves only this
// function, not the calling test.
void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone. A planted link that was left behind would therefore be noticed.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// What the downloader does with the working folder.
enum class Layout {
  Nothing,
  Tool,
  ToolNotExecutable,
  // A link to the victim file lies where the token is to be written. The run must stop with code 5
  // and leave the victim's text alone.
  TokenLinkPlanted,
  // The same trick at the config path does not stop the run: it must succeed, with the victim
  // still untouched.
  ConfigLinkPlanted,
  // A folder that holds another folder lies at the config path. Being non-empty, it cannot be
  // removed by a plain unlink or rmdir, and the run ends with code 6.
  ConfigFolderPlanted
};

// The defaults describe a run that succeeds. A case changes the one field it is about, so its
// outcome can be put down to that field.
struct ToolRun {
  bool downloadOk = true;
  Layout layout = Layout::Tool;
  bool signerKnown = true;
  std::string signer = "Zorvo Systems Incorporated";
  int toolExit = 0;
  bool toolWritesLog = true;
  bool closedDuringDownload = false;
  bool sleepForever = false;  // the tool waits until it is ended
};

class FakeDownloader : public AssetDownloader {
 public:
  FakeDownloader(const ToolRun& run, std::string script, std::function<void()> onDownload)
      : run_(run), script_(std::move(script)), onDownload_(std::move(onDownload)) {}
  bool downloadApplicationsXML(std::string&) override { return false; }
  bool downloadAsset(const std::string&, const std::string& folder) override {
    // The callback comes before the result is chosen, so the test can change the workflow's state
    // while the download still counts as going on.
    if (onDownload_) onDownload_();
    if (!run_.downloadOk) return false;
    // Reports success with an empty folder, which separates "downloaded but no tool inside" (code
    // 2) from a failed download (code 1).
    if (run_.layout == Layout::Nothing) return true;
    const std::string macos = folder + "/Harvell.app/Contents/MacOS";
    velmora_test::MakeFolders(macos);
    std::ofstream(macos + "/Harvell") << script_;
    // Mode 0644 leaves the script readable but not executable, so the run gets past the signer
    // check and fails only when it starts the tool.
    chmod((macos + "/Harvell").c_str(), run_.layout == Layout::ToolNotExecutable ? 0644 : 0755);
    if (run_.layout == Layout::TokenLinkPlanted)
      return symlink(victim.c_str(), (folder + "/KAVIXToken.tmp").c_str()) == 0;
    if (run_.layout == Layout::ConfigLinkPlanted)
      return symlink(victim.c_str(), (folder + "/hrvConfig.xml").c_str()) == 0;
    if (run_.layout == Layout::ConfigFolderPlanted)
      return mkdir((folder + "/hrvConfig.xml").c_str(), 0700) == 0 &&
             mkdir((folder + "/hrvConfig.xml/inside").c_str(), 0700) == 0;
    return true;
  }
  std::string victim;

 private:
  // Held by value, because the factory closure that makes the downloader may be called after Start
  // has returned and its argument is gone.
  ToolRun run_;
  std::string script_;
  std::function<void()> onDownload_;
};

class TestHandler : public DesktopHrvWorkflowHandler {
 public:
  TestHandler(std::string logs, bool signerKnown, std::string signer)
      : logs_(std::move(logs)), signerKnown_(signerKnown), signer_(std::move(signer)) {}
  ~TestHandler() override { shutDown(); }  // the run uses the overrides below
  using DesktopHrvWorkflowHandler::getUploadedLogFileName;
  // Sets the pid without a run, so the choice of log name can be tested with a known pid or with
  // -1 for an unknown one.
  void setPid(pid_t pid) { toolPid_ = pid; }

 protected:
  bool readSignerChain(const std::string&, std::string& chain) override {
    // The signer is the first element and "{|}" parts it from the root. The chain is filled in
    // even when the result is false, so that case rests on the return value alone.
    chain = signer_ + "{|}Zorvo Root CA";
    return signerKnown_;
  }
  bool getHRVLogsFolder(std::string& path) override {
    path = logs_;
    return true;
  }

 private:
  std::string logs_;
  bool signerKnown_;
  std::string signer_;
};

class HrvWorkflowHandlerTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GiveToToolUser(out_.path()));
    logs_ = out_.path() + "/HRV";
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(GiveToToolUser(logs_));
  }

  // The tool runs as the console user when the test is root: the folders it writes are that
  // user's, writable by no one else.
  static void GiveToToolUser(const std::string& folder) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    if (getuid() != 0) return;
    const auto user = velmora_test::TestUser(velmora_test::ConsoleUserName());
    ASSERT_TRUE(user.has_value());
    ASSERT_EQ(chown(folder.c_str(), user->uid, user->gid), 0);
  }

  // Sets up the context, the handler and the downloader factory before the run starts, since the
  // run uses all three. The number 1234 is the error code that WaitForReport looks for in the
  // event.
  void Start(const ToolRun& run) {
    // A context the test has already made is kept, so a test can prepare the temporary folder
    // first.
    if (!context_) MakeContext(false);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    context_->userProfile->accessToken = kToken;
    auto handler = std::make_unique<TestHandler>(logs_, run.signerKnown, run.signer);
    // The plain pointer is taken before the move, and is valid only until the context is
    // destroyed.
    handler_ = handler.get();
    context_->hrvWorkflowHandler = std::move(handler);
    const std::string script = Script(run);
    WorkflowManager* workflow = workflow_;
    victim_ = out_.path() + "/victim";
    // Written anew for each run, so a changed victim can only come from the current one.
    Write(victim_, "untouched", 0644);
    workflow_->makeAssetDownloader = [this, run, script, workflow]() {
      auto downloader = std::make_unique<FakeDownloader>(run, script, [run, workflow]() {
        // Clearing the flag stands for the user closing the collection. The tool is still run, and
        // the report is "success" with sub code 11.
        if (run.closedDuringDownload) workflow->isCollectingLogs = false;
      });
      downloader->victim = victim_;
      return downloader;
    };
    handler_->startHrvWorkflow("1234");
  }

  // Records what it saw, leaves its archive named after its pid, ends with the code.
  std::string Script(const ToolRun& run) const {
    const std::string out = out_.path();
    std::string text = "#!/bin/sh\n";
    text += "echo \"$@\" > " + out + "/args\n";
    // Takes the path out of the third argument: "configFile=/t/hrvConfig.xml" becomes
    // "/t/hrvConfig.xml". The handler must therefore keep the order of its arguments.
    text += "cfg=${3#configFile=}\n";
    // The token's path is read from the config's KAVIX entry, so the later checks also prove that
    // the config names the right file.
    text += "tok=$(sed -n 's/.*id=\"KAVIX\" value=\"\\([^\"]*\\)\".*/\\1/p' \"$cfg\")\n";
    text += "stat -c '%a %U' \"$tok\" > " + out + "/token-mode\n";
    text += "cat \"$tok\" > " + out + "/token-seen\n";
    // Written after the token records, so once this file exists the tool has finished reading the
    // token.
    text += "echo $$ > " + out + "/pid\n";
    // The archive carries the shell's own pid, as in HRV_4242_ZorvoLogs_20260101.zip, and the
    // handler finds it by that pid.
    if (run.toolWritesLog) text += "touch " + logs_ + "/HRV_$$_ZorvoLogs_20260101.zip\n";
    // exec keeps the recorded pid for the sleep itself. Without it the sleep would be a child, and
    // could live on after the shell is ended.
    if (run.sleepForever) text += "exec sleep 600\n";
    text += "exit " + std::to_string(run.toolExit) + "\n";
    return text;
  }

  // The one analytics event of the run: type, value, and its sub error code ("" when none).
  struct Report {
    std::string type, value, subCode;
  };
  Report WaitForReport() {
    EXPECT_TRUE(velmora_test::WaitUntil(
        [&] { return factory_->ingestWrapper && factory_->ingestWrapper->recorder.count("sendEvent") > 0; },
        kBoundMs));
    // The handler is shut down before the calls are read, so the count of events below is taken
    // after the run.
    handler_->shutDown();
    if (!factory_->ingestWrapper) return {};
    const auto calls = factory_->ingestWrapper->recorder.calls();
    Report report;
    for (const auto& call : calls) {
      if (call.name != "sendEvent") continue;
      EXPECT_EQ(call.args.at(1), "Log Collection");
      EXPECT_EQ(call.args.at(3), "log");
      report.type = call.args.at(2);
      report.value = call.args.at(4);
      const std::string params = call.args.at(5);
      EXPECT_NE(params.find("event.error_code=1234"), std::string::npos) << params;
      // The prefix is 19 characters long, so "vli.sub_error_code=10;" gives "10". Without a
      // closing semicolon the length becomes huge and substr takes the rest of the text.
      const size_t at = params.find("vli.sub_error_code=");
      if (at != std::string::npos)
        report.subCode = params.substr(at + 19, params.find(';', at) - at - 19);
    }
    EXPECT_EQ(factory_->ingestWrapper->recorder.count("sendEvent"), 1u);
    return report;
  }

  bool ToolRan() const { return Exists(out_.path() + "/pid"); }

  velmora_test::TempDir out_{"hrv-run"};
  std::string logs_;
  std::string victim_;
  TestHandler* handler_ = nullptr;  // owned by the context
};

struct Case {
  const char* name;
  ToolRun run;
  const char* type;
  const char* subCode;  // "" when the run succeeded
  // Kept apart from the sub code because code 3 has two sources: a signer chain that cannot be
  // read, where no tool starts, and a tool that exits with 3.
  bool toolStarted;
};

ToolRun With(std::function<void(ToolRun&)> change) {
  ToolRun run;
  change(run);
  return run;
}

TEST_F(HrvWorkflowHandlerTest, EachOutcomeIsReportedWithItsCodeAndTheTokenIsGone) {
  const Case cases[] = {
      {"collected", ToolRun(), "success", "", true},
      {"download fails", With([](ToolRun& r) { r.downloadOk = false; }), "error", "1", false},
      {"no tool", With([](ToolRun& r) { r.layout = Layout::Nothing; }), "error", "2", false},
      {"no signer chain", With([](ToolRun& r) { r.signerKnown = false; }), "error", "3", false},
      {"another signer", With([](ToolRun& r) { r.signer = "Other Corp"; }), "error", "4", false},
      {"token link planted", With([](ToolRun& r) { r.layout = Layout::TokenLinkPlanted; }), "error",
       "5", false},
      {"config link planted", With([](ToolRun& r) { r.layout = Layout::ConfigLinkPlanted; }),
       "success", "", true},
      {"config unusable", With([](ToolRun& r) { r.layout = Layout::ConfigFolderPlanted; }), "error",
       "6", false},
      {"tool not startable", With([](ToolRun& r) { r.layout = Layout::ToolNotExecutable; }), "error",
       "9", false},
      {"no archive", With([](ToolRun& r) { r.toolWritesLog = false; }), "error", "10", true},
      {"closed by the user", With([](ToolRun& r) { r.closedDuringDownload = true; }), "success", "11",
       true},
      {"tool exit 3", With([](ToolRun& r) { r.toolExit = 3; }), "error", "3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous case would make ToolRan true for a tool that never started.
    for (const char* file : {"pid", "token-mode", "token-seen", "args"})
      std::remove((out_.path() + "/" + file).c_str());
    // A fresh log folder keeps an earlier archive from being taken for this run's.
    velmora_test::RemoveTree(logs_);
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(GiveToToolUser(logs_));
    Start(c.run);
    const Report report = WaitForReport();
    EXPECT_EQ(report.type, c.type);
    EXPECT_EQ(report.subCode, c.subCode);
    // The name is looked for only when the run counted and the tool succeeded.
    const bool named = std::string(c.type) == "success" && std::string(c.subCode).empty();
    EXPECT_EQ(report.value, named ? "ZorvoLogs_20260101.zip" : "");
    EXPECT_EQ(ToolRan(), c.toolStarted);
    const std::string folder = handler_->workingFolder();
    // Holds for failed runs too, including the one where the planted link had this name: the link
    // itself must be gone.
    EXPECT_FALSE(Exists(folder + "/KAVIXToken.tmp"));
    EXPECT_EQ(Read(victim_), "untouched");
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so exactly 0700
    // is required.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    if (c.toolStarted) {
      // The tool read the token from a private file of its own user.
      const std::string user = getuid() == 0 ? velmora_test::ConsoleUserName() : "";
      const std::string mode = Read(out_.path() + "/token-mode");
      EXPECT_EQ(mode.substr(0, 4), "600 ");
      if (!user.empty()) {
        EXPECT_EQ(mode, "600 " + user + "\n");
      }
      EXPECT_EQ(Read(out_.path() + "/token-seen"), kToken);
      EXPECT_EQ(Read(out_.path() + "/args"),
                "sourceApp=HRA hostName=VLDI configFile=" + folder + "/hrvConfig.xml\n");
      EXPECT_EQ(handler_->toolProcessId() + "\n", Read(out_.path() + "/pid"));
    }
    // Destroying the context also ends the handler, and the null pointer makes the next Start
    // build a new one.
    ApplicationContext::destroyInstance();
    context_ = nullptr;
  }
}

TEST_F(HrvWorkflowHandlerTest, AnOldFolderIsReplacedAndAFolderThatCannotBeMadeIsCode12) {
  // An old working folder with a link to a file outside: the link goes, the file stays.
  temporaryFolderName_ = [] { return std::string("hrv-fixed-run"); };
  MakeContext(false);
  const std::string temp = context_->getTempLocation();
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(mkdir((temp + "/HRV").c_str(), 0755), 0);
  Write(out_.path() + "/outside", "kept", 0644);
  ASSERT_EQ(symlink((out_.path() + "/outside").c_str(), (temp + "/HRV/old").c_str()), 0);
  Start(ToolRun());
  EXPECT_EQ(WaitForReport().type, "success");
  EXPECT_FALSE(Exists(temp + "/HRV/old"));
  EXPECT_EQ(Read(out_.path() + "/outside"), "kept");
  ApplicationContext::destroyInstance();

  // Removes the first run's pid file, so that ToolRan below speaks only of the second run.
  std::remove((out_.path() + "/pid").c_str());
  temporaryFolderName_ = [] { return std::string(); };  // no run folder can be made
  MakeContext(false);
  Start(ToolRun());
  const Report report = WaitForReport();
  EXPECT_EQ(report.subCode, "12");
  EXPECT_FALSE(ToolRan());
}

TEST_F(HrvWorkflowHandlerTest, TheLogNameIsChosenByPidOrByTheOnlyFile) {
  struct NameCase {
    const char* name;
    pid_t pid;
    std::vector<std::string> files;
    int32_t code;
    const char* logName;
  };
  // The name is cut from where "ZorvoLogs" begins, whatever stands before it. A known pid picks
  // the file among several; with an unknown pid only a single file will do. Anything else gives
  // code 10 and an empty name.
  const NameCase cases[] = {
      {"pid known", 4242, {"HRV_77_ZorvoLogs_1.zip", "HRV_4242_ZorvoLogs_2.zip"}, 0,
       "ZorvoLogs_2.zip"},
      {"pid known, prefix after other text", 4242, {"x4242-uploaded-ZorvoLogs_9.zip"}, 0,
       "ZorvoLogs_9.zip"},
      {"pid known, no prefix", 4242, {"HRV_4242.log"}, 10, ""},
      {"pid unknown, one file", -1, {"HRV_1_ZorvoLogs_3.zip"}, 0, "ZorvoLogs_3.zip"},
      {"pid unknown, two files", -1, {"HRV_1_ZorvoLogs_3.zip", "HRV_2_ZorvoLogs_4.zip"}, 10, ""},
      {"empty folder", 4242, {}, 10, ""},
  };
  MakeContext(false);  // for its log capture
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::TempDir folder("hrv-names");
    for (const std::string& file : c.files) Write(folder.path() + "/" + file, "", 0644);
    TestHandler handler(folder.path(), true, "");
    handler.setPid(c.pid);
    std::string logName;
    EXPECT_EQ(handler.getUploadedLogFileName(logName), c.code);
    EXPECT_EQ(logName, c.logName);
  }
  // The search compares whole messages, so the blank at the end of the expected text counts. Only
  // the case with two files and no pid leads to this message.
  std::vector<std::string> messages = capture_.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Inside getUploadedLogFileName, process ID unknown and Multiple Logs file "
                      "present "),
            messages.end());
}

// The context goes while the tool runs (a second request meanwhile is ignored): the run ends
// its own tool by its pid, and only that one; another process of the same name goes on.
TEST_F(HrvWorkflowHandlerTest, ShutDownDuringARunEndsOnlyTheStartedTool) {
  // Another process named like the tool.
  const std::string otherPath = out_.path() + "/Harvell";
  ASSERT_TRUE(velmora_test::CopyFile("/bin/sleep", otherPath, 0755));
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl(otherPath.c_str(), "Harvell", "600", static_cast<char*>(nullptr));
    // If execl fails, the child must leave at once without running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  ToolRun run;
  run.sleepForever = true;
  Start(run);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Exists(out_.path() + "/pid"); }, kBoundMs));
  ASSERT_TRUE(handler_->getHRVProcessID());
  const pid_t tool = static_cast<pid_t>(std::stoi(handler_->toolProcessId()));
  // A second request while the run goes is ignored.
  handler_->startHrvWorkflow("5678");
  EXPECT_EQ(handler_->toolProcessId(), std::to_string(tool));
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(kill(tool, 0), 0);
  ApplicationContext::destroyInstance();
  context_ = nullptr;
  // An ended child that nobody has waited for would still answer signal 0, so a failure here shows
  // that it was reaped as well as ended.
  EXPECT_NE(kill(tool, 0), 0);  // reaped by the run
  int status = 0;
  // With WNOHANG a result of 0 means the child has not changed state, so the process of the same
  // name was spared.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);  // still running
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

}  // namespace
