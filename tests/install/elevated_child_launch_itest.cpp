// The elevated child's launch against the test authority: it decides the administrator right and
// runs the fallback's child (a probe script) as root; the helper tool's answers are scripted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "ChildCommandLine.h"
#include "FolderKinds.h"
#include "HelperTool.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "MessageGateway.h"
#include "MessageGatewayMac.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "UIBridge.h"
#include "platform/Authorizer.h"

namespace {

using velmora_test::ReadRecords;

// This is spent in full only when an expected probe never writes its output; ProbeRun then returns
// an empty list and the fallback case fails on it.
constexpr int kProbeWaitMs = 20000;
// Logged compares the tag too, so the same text logged under another tag does not satisfy a case.
constexpr const char* kTag = "MessageGatewayMac";

// Helper-tool answers as scripted on the recording fake; the authorization is the test
// authority's, asked for the administrator right.
class AuthorityCommunicator : public RecordingHelperToolCommunicator {
 public:
  explicit AuthorityCommunicator(std::string socket) : socket_(std::move(socket)) {}
  int32_t getAuthorizationRef(std::unique_ptr<platform::Authorizer>& authorization) override {
    recorder.record("getAuthorizationRef");
    authorization = platform::MakeAuthorizerFor("authority:" + socket_, {});
    if (!authorization) return platform::kAuthorizationInternal;
    return authorization->CopyRights(platform::kAdministratorRight);
  }
  // Keeps the channel name the gateway holds when the bless is asked for.
  bool blessHelper(platform::Authorizer& authorization, int32_t* status) override {
    // The gateway's name can change or be emptied later in the launch, so the name held at this
    // moment is kept for the check that its folder is gone. BlessStepAloneAsksForTheRightFirst
    // sets no gateway, hence the null test.
    if (gateway != nullptr) nameAtBless = gateway->pipeName();
    return RecordingHelperToolCommunicator::blessHelper(authorization, status);
  }
  const MessageGateway* gateway = nullptr;
  std::string nameAtBless;

 private:
  std::string socket_;
};

// A channel name is a folder and a pipe joined by a slash, so "F/P" gives "/tmp/F". An empty name
// gives "/tmp/" itself, which is why names are filtered by Remember before anything is removed
// through this path.
std::string ChannelFolder(const std::string& name) {
  return "/tmp/" + name.substr(0, name.find('/'));
}

// Returns the newline-terminated lines: "0\na\n" gives "0" and "a". Text after the last newline is
// dropped, which suits the probe, whose every line ends in one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Unlike Lines, this keeps the piece after the last separator, so "a b" gives two parts and an
// empty text gives one empty part, never an empty list.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

class ElevatedChildLaunchTest : public ::testing::Test {
 protected:
  ElevatedChildLaunchTest() : folder_("launch-" + velmora_test::CurrentTestName()) {}

  void SetUp() override {
    // A skip here leaves out the test body but TearDown still runs, so TearDown has to cope with
    // no authority started and no log target added.
    if (geteuid() != 0) GTEST_SKIP() << "the test authority runs as root";
    capturing_ = quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
    // BlessStepAloneAsksForTheRightFirst uses this context as it is; the launch test replaces it
    // for every case.
    MakeContext({});
    probe_ = folder_.path() + "/Install";
    // The probe writes its user id and then one argument per line. It writes to a .tmp file and
    // renames it, because ProbeRun takes the mere existence of the output as the sign that it is
    // complete.
    ASSERT_TRUE(velmora_test::WriteFile(probe_,
                                        "#!/bin/sh\n{ id -u; printf '%s\\n' \"$@\"; } > " +
                                            ProbeOut() + ".tmp && mv " + ProbeOut() + ".tmp " +
                                            ProbeOut() + "\n",
                                        0755));
  }

  // The context is destroyed while the log target is still attached, so its last lines have
  // somewhere to go. The target is a member of this fixture and must leave the registry before the
  // fixture itself is destroyed.
  void TearDown() override {
    for (const std::string& name : channels_) velmora_test::RemoveTree(ChannelFolder(name));
    if (authority_.running()) authority_.Stop();
    ApplicationContext::destroyInstance();
    if (capturing_) quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  // A new context whose command line holds the options; its window bridge records.
  void MakeContext(const std::vector<std::string>& options) {
    ApplicationContext::destroyInstance();
    ApplicationContext::configure({});
    context_ = ApplicationContext::getInstance();
    auto bridge = std::make_unique<RecordingUIBridge>();
    // The raw pointer is taken before ownership moves to the context; it stays usable as long as
    // the context keeps this bridge.
    uiBridge_ = bridge.get();
    context_->uiBridge = std::move(bridge);
    // The first entry stands for the program name, as in a real argv. The other pointers refer to
    // strings in options, which live until the parse call has returned.
    std::vector<const char*> argv{"Install"};
    for (const std::string& option : options) argv.push_back(option.c_str());
    context_->commandLineArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  }

  // copyRights: the authority's answer to the prompt; runsProbe: whether it may run the probe.
  void StartAuthority(const std::string& copyRights, bool runsProbe) {
    const std::string script = folder_.path() + "/script.json";
    const std::string programs =
        runsProbe ? R"([{"path": ")" + probe_ + R"(", "arguments": ["--pipename=*", "--locale=*"]},
                      {"path": ")" +
                        probe_ + R"(", "arguments": ["--pipename=*", "--locale=*", "--test=*"]}])"
                  : "[]";
    ASSERT_TRUE(velmora_test::WriteFile(
        script, R"({"copyRights": ")" + copyRights + R"(", "programs": )" + programs + "}"));
    std::string error;
    ASSERT_TRUE(authority_.StartReady(
        VELMORA_AUTHORITY_PATH,
        {"--socket", Socket(), "--script", script, "--record", Record(), "--exit-on-stdin-eof"},
        &error))
        << error;
  }

  // The command line the probe ran with, as root; empty when it did not run (bounded wait).
  std::vector<std::string> ProbeRun(bool expectRun) {
    if (expectRun) {
      for (int waited = 0; waited < kProbeWaitMs && !velmora_test::Exists(ProbeOut()); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!velmora_test::Exists(ProbeOut())) return {};
    return Lines(velmora_test::ReadFile(ProbeOut()));
  }

  // The channel folder of a name made for the child: this process's, 0700.
  void ExpectPreparedFolder(const std::string& name) {
    struct stat info;
    // lstat reports a symbolic link as itself, so a link in place of the folder fails the S_ISDIR
    // check instead of being followed to its target.
    ASSERT_EQ(0, lstat(ChannelFolder(name).c_str(), &info)) << name;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so a mode such as 01700 fails
    // here too.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ(geteuid(), info.st_uid);
  }

  // A channel name made for the child, so that its folder is checked and removed; nothing else
  // is ever removed from /tmp.
  void Remember(const std::string& name) {
    if (childline::IsChannelName(name)) channels_.insert(name);
  }

  // A line of the launcher's at the level, among the lines from the first one on.
  bool Logged(size_t first, uint64_t level, const std::string& message) const {
    const auto lines = capture_.Lines();
    for (size_t i = first; i < lines.size(); ++i)
      if (lines[i].level == level && lines[i].message == message && lines[i].tag == kTag)
        return true;
    return false;
  }

  std::string Socket() const { return folder_.path() + "/agent/socket"; }
  std::string Record() const { return folder_.path() + "/record.jsonl"; }
  std::string ProbeOut() const { return folder_.path() + "/probe.out"; }

  velmora_test::TempDir folder_;
  velmora_test::ServiceProcess authority_;
  velmora_test::CapturingTarget capture_{"YRTB_Logs"};
  bool capturing_ = false;
  ApplicationContext* context_ = nullptr;
  RecordingUIBridge* uiBridge_ = nullptr;
  std::string probe_;
  std::set<std::string> channels_;  // every name made, removed at the end
};

// Names who actually started the child. None also covers the case where the fallback was tried and
// the authority refused it, so it does not mean that nothing was asked of the authority.
enum class Route { None, Helper, Fallback };

// The defaults describe a launch in which everything is granted and the helper tool starts the
// child. A case changes just the answers it is about and the expectations that follow from them.
struct LaunchCase {
  const char* why;
  const char* copyRights = "grant";
  bool blessed = true;
  // This matters when blessed is false: cancelled or denied ends the launch, while the default
  // success status marks a technical failure, after which the fallback is tried.
  int32_t blessStatus = platform::kAuthorizationSuccess;
  int32_t helperResult = HelperToolCommunicator::kRequestSucceeded;
  const char* helperReply = "<output><result>Success</result><retCode>0</retCode></output>";
  bool authorityRunsProbe = true;
  uint32_t installMode = 0;
  const char* testOption = nullptr;
  const char* locale = "en_US";
  // Expected:
  bool launched = true;
  bool blessAsked = true;
  bool helperAsked = true;
  Route route = Route::Helper;
  const char* error = nullptr;  // an ERROR line of the launch
};

LaunchCase Case(const char* why) {
  LaunchCase c;
  c.why = why;
  return c;
}

// Every case gets its own authority, context, communicator and gateway. It launches once and then
// compares the result, the calls made, the logged lines, the command lines and the folders left in
// /tmp.
TEST_F(ElevatedChildLaunchTest, StartsTheChildByTheRouteTheAnswersLeave) {
  std::vector<LaunchCase> cases;
  cases.push_back(Case("granted: the helper tool starts it"));
  {
    LaunchCase c = Case("the test option passed on");
    c.testOption = "scenario-7";
    cases.push_back(c);
  }
  {
    // The administrator right is asked for first, so a refusal at that point means neither the
    // bless nor the helper tool is reached.
    LaunchCase c = Case("prompt cancelled");
    c.copyRights = "cancel";
    c.launched = c.blessAsked = c.helperAsked = false;
    c.route = Route::None;
    c.error = "Authorization cancelled by user";
    cases.push_back(c);
  }
  {
    LaunchCase c = Case("right denied");
    c.copyRights = "deny";
    c.launched = c.blessAsked = c.helperAsked = false;
    c.route = Route::None;
    c.error = "Unable to create authorization (-60005)";
    cases.push_back(c);
  }
  {
    // The user's no at the bless prompt is final: the fallback must not ask for the same thing by
    // another way.
    LaunchCase c = Case("the bless prompt cancelled");
    c.blessed = false;
    c.blessStatus = platform::kAuthorizationCanceled;
    c.launched = c.helperAsked = false;
    c.route = Route::None;
    c.error = "Authorization cancelled by user";
    cases.push_back(c);
  }
  {
    LaunchCase c = Case("the bless prompt denied");
    c.blessed = false;
    c.blessStatus = platform::kAuthorizationDenied;
    c.launched = c.helperAsked = false;
    c.route = Route::None;
    c.error = "Unable to create authorization (-60005)";
    cases.push_back(c);
  }
  {
    LaunchCase c = Case("bless failed (an OS without the helper service)");
    c.blessed = false;
    c.helperAsked = false;
    c.route = Route::Fallback;
    c.error = "Failed to bless helper tool.";
    cases.push_back(c);
  }
  {
    // The request itself succeeded, but without a retCode the reply does not count as a start, so
    // the fallback follows although the helper tool was asked.
    LaunchCase c = Case("the helper tool's reply without retCode");
    c.helperReply = "<output><result>Success</result></output>";
    c.route = Route::Fallback;
    c.error = "Invalid XML returned from VLHelperTool.";
    cases.push_back(c);
  }
  {
    LaunchCase c = Case("the helper tool's request failed");
    c.helperResult = HelperToolCommunicator::kRequestFailed;
    c.helperReply = HelperToolCommunicator::kDefaultReply;
    c.route = Route::Fallback;
    c.error = "Failure returned by launchElevatedProcessViaHelperTool. Status: 2";
    cases.push_back(c);
  }
  {
    // The right is granted and the bless fails, so the fallback is asked for; the refusal comes
    // from the empty program list. The authority still records the request, which the run count
    // below allows for.
    LaunchCase c = Case("the fallback refused by the authority");
    c.blessed = false;
    c.helperAsked = false;
    c.authorityRunsProbe = false;
    c.launched = false;
    c.route = Route::None;
    c.error = "AuthorizationExecuteWithPrivileges failed with status: -60005";
    cases.push_back(c);
  }
  {
    LaunchCase c = Case("ESD: the engine library goes with the request");
    c.installMode = 1;
    cases.push_back(c);
  }
  {
    LaunchCase c = Case("OEM-ESD: nothing goes with the request");
    c.installMode = 5;
    cases.push_back(c);
  }
  {
    // The right is still asked for once, as in every case, but the bless is not, so the refusal
    // comes between the two.
    LaunchCase c = Case("a locale the child would refuse");
    c.locale = "en US;x";
    c.launched = c.blessAsked = c.helperAsked = false;
    c.route = Route::None;
    cases.push_back(c);
  }

  std::string engine;
  // The engine path is built from the same folder kind for all cases, and appears in both the copy
  // request and the log line expected in mode 1.
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ProgramParentDir, engine));
  engine += "/resources/ZorvoBRENK.dylib";

  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.why);
    // ProbeRun goes by existence, so output left by the previous case would pass for a run of this
    // one. The authority's record is removed so that the run count also starts from zero.
    velmora_test::RemoveTree(ProbeOut());
    velmora_test::RemoveTree(Record());
    StartAuthority(c.copyRights, c.authorityRunsProbe);
    const std::string testArgument = c.testOption ? std::string("--test=") + c.testOption : "";
    MakeContext(c.testOption ? std::vector<std::string>{testArgument} : std::vector<std::string>{});
    context_->installMode = c.installMode;
    context_->locale = c.locale;
    const size_t firstLine = capture_.Lines().size();

    AuthorityCommunicator communicator(Socket());
    communicator.blessHelperResult = c.blessed;
    communicator.blessHelperStatus = c.blessStatus;
    communicator.launchResult = c.helperResult;
    communicator.launchReply = c.helperReply;
    RecordingMessageGateway gateway;
    // Must be set before the launch, or nameAtBless stays empty and the folder made for that name
    // would not be checked.
    communicator.gateway = &gateway;
    MessageGatewayMac launcher(*context_, communicator, probe_);

    EXPECT_EQ(c.launched, launcher.launchElevatedChild(gateway));
    const std::string pipeName = gateway.pipeName();
    Remember(pipeName);
    Remember(communicator.nameAtBless);

    EXPECT_EQ(1u, uiBridge_->recorder.count("bringApplicationToFront"));
    EXPECT_EQ(1u, communicator.recorder.count("getAuthorizationRef"));
    EXPECT_EQ(c.blessAsked ? 1u : 0u, communicator.recorder.count("blessHelper"));
    std::vector<std::string> helperArguments;
    for (const auto& call : communicator.recorder.calls()) {
      if (call.name != "launchProcessViaHelperTool") continue;
      ASSERT_EQ(5u, call.args.size());
      EXPECT_EQ(probe_, call.args[0]);
      // The helper tool gets its arguments as one string. Splitting at spaces is exact here
      // because neither the test option nor the locales that get this far contain one.
      helperArguments = Split(call.args[1], ' ');
      EXPECT_EQ("false", call.args[2]);
      EXPECT_EQ(c.installMode == 1 ? engine + "->resources" : "", call.args[3]);
      EXPECT_EQ("", call.args[4]);
    }
    EXPECT_EQ(c.helperAsked, !helperArguments.empty());
    // The comparison works both ways: mode 1 must log the line, and modes 0 and 5 must not.
    EXPECT_EQ(c.installMode == 1,
              Logged(firstLine, 30, "ESD mode: passing BRENK path to copy to resources " + engine));
    if (c.error != nullptr) {
      EXPECT_TRUE(Logged(firstLine, 50, c.error)) << c.error;
    }

    // Every command line made: the pipe name, the locale, the test option only when given.
    std::vector<std::string> expected{"--pipename=" + pipeName,
                                      std::string("--locale=") + c.locale};
    if (c.testOption) expected.push_back(testArgument);
    std::string firstName;
    if (!helperArguments.empty()) {
      // On a fallback after a failed helper request this name differs from the gateway's, so it is
      // kept for the comparison further down.
      firstName = helperArguments[0].substr(std::string("--pipename=").size());
      Remember(firstName);
      EXPECT_EQ(expected.size(), helperArguments.size());
      // The pipe name is left out because expected holds the gateway's final name, which a later
      // fallback has replaced. The Helper branch below compares the whole list.
      EXPECT_EQ(std::vector<std::string>(helperArguments.begin() + 1, helperArguments.end()),
                std::vector<std::string>(expected.begin() + 1, expected.end()));
    }

    const std::vector<std::string> probe = ProbeRun(c.route == Route::Fallback);
    const auto records = ReadRecords(Record());
    size_t runs = 0;
    for (const auto& record : records) {
      if (record["op"].asString() != "execute") continue;
      ++runs;
      // The fallback must not wait for the child to exit, as the child has to run alongside this
      // process.
      EXPECT_FALSE(record["wait"].asBool());
      const std::string first = record["arguments"][0].asString();
      // Cuts the name out of "--pipename=F/P". After a refused fallback the gateway's name is
      // empty again, so the authority's record is where the name of that attempt can be found.
      Remember(first.substr(first.find('=') + 1));
    }
    // The condition reads as (fallback route or probe not allowed) ? 1 : 0, since the conditional
    // operator binds weakest. A refused execution therefore counts as one run request.
    EXPECT_EQ(c.route == Route::Fallback || !c.authorityRunsProbe ? 1u : 0u, runs);

    switch (c.route) {
      case Route::Helper:
        EXPECT_EQ(expected, helperArguments);
        ExpectPreparedFolder(pipeName);
        EXPECT_TRUE(probe.empty());
        break;
      case Route::Fallback: {
        // Root ran the same executable with a command line of the gateway's (new) name.
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ("0", probe[0]);
        EXPECT_EQ(expected, std::vector<std::string>(probe.begin() + 1, probe.end()));
        ExpectPreparedFolder(pipeName);
        // Empty when the bless failed and the helper tool was never asked. Otherwise the retry
        // must use a new name and the first folder must be gone, so the two attempts share no
        // channel.
        if (!firstName.empty()) {
          EXPECT_NE(firstName, pipeName);
          EXPECT_FALSE(velmora_test::Exists(ChannelFolder(firstName)));
        }
        break;
      }
      case Route::None:
        EXPECT_TRUE(probe.empty());
        EXPECT_EQ("", pipeName);
        break;
    }
    // A launch that failed leaves no channel folder behind.
    if (!c.launched) {
      // The set holds the names seen at the bless, in the helper's arguments, in the authority's
      // record and on the gateway, so a folder from any of these steps is caught.
      for (const std::string& name : channels_)
        EXPECT_FALSE(velmora_test::Exists(ChannelFolder(name))) << name;
    }
    // The next case starts this same object with another script, so it is stopped here; the names
    // are cleared so that a later failed launch is not judged by them.
    authority_.Stop();
    for (const std::string& name : channels_) velmora_test::RemoveTree(ChannelFolder(name));
    channels_.clear();
  }
}

// Runs blessHelperTool without a launch: the authority may execute nothing, and the helper tool
// must get no launch request.
TEST_F(ElevatedChildLaunchTest, BlessStepAloneAsksForTheRightFirst) {
  struct BlessCase {
    const char* copyRights;
    bool blessed;
    bool expected;
    size_t blessCalls;
  };
  // The last row would bless successfully if asked. It expects false and no bless call, which
  // shows that the right is decided first.
  const BlessCase cases[] = {
      {"grant", true, true, 1},
      {"grant", false, false, 1},
      {"cancel", true, false, 0},
  };
  for (const BlessCase& c : cases) {
    SCOPED_TRACE(std::string(c.copyRights) + (c.blessed ? ", blessed" : ", bless failed"));
    StartAuthority(c.copyRights, false);
    AuthorityCommunicator communicator(Socket());
    communicator.blessHelperResult = c.blessed;
    MessageGatewayMac launcher(*context_, communicator, probe_);
    EXPECT_EQ(c.expected, launcher.blessHelperTool());
    EXPECT_EQ(c.blessCalls, communicator.recorder.count("blessHelper"));
    EXPECT_EQ(0u, communicator.recorder.count("launchProcessViaHelperTool"));
    authority_.Stop();
  }
}

}  // namespace
