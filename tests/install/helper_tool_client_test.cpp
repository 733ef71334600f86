/*
 * Drives the client side of a root helper protocol from end to end: building the action XML,
 * sending it over a Unix socket, turning the reply into a result code, and installing the helper
 * through an authorizer. A scripted server on a background thread plays the helper, and a scripted
 * authorizer plays the privileged launch, so each test decides what the client meets. A test
 * scripts an answer, makes one client call, then checks the result code, the reply text and what
 * the other side recorded. The server tests share one fixed socket path, so two of them cannot run
 * side by side under the same root.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SocketHelperToolCommunicator.h"
#include "TestHelpers.h"
#include "foundation/XMLParser.h"
#include "platform/AuthorityFrames.h"

namespace {

using Communicator = SocketHelperToolCommunicator;

// The return code is deliberately not zero: the tests expect success from this reply, so the
// verdict comes from the result text and not from retCode.
const char kSuccessReply[] = "<output><result>Success</result><retCode>7</retCode></output>";

// A stand-in helper on the real socket path under the test root: it takes one connection at a
// time, keeps the request and answers as told.
class ScriptedHelper {
 public:
  struct Answer {
    std::string reply;
    // Counted from the moment the request has been read, not from the connection.
    int delayMs = 0;
    // Waits for Release() before answering (the client has given up by then).
    bool holdUntilReleased = false;
  };

  // A constructor cannot use fatal assertions, so the outcome is kept in bound_ and each test
  // asserts it before going on. The explicit chmod gives a known folder mode whatever the umask or
  // an earlier test left behind.
  ScriptedHelper() {
    socketPath_ = Communicator::SocketPathFor(HelperToolCommunicator::kHelperLabel);
    folder_ = socketPath_.substr(0, socketPath_.rfind('/'));
    velmora_test::MakeFolders(folder_);
    chmod(folder_.c_str(), 0755);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(socketPath_.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    // Once listen has succeeded, the kernel queues connections by itself. A client can therefore
    // connect before the server thread has reached accept, and no start-up handshake is needed.
    bound_ = listenFd_ >= 0 &&
             bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             listen(listenFd_, 4) == 0;
  }
  // The order matters: releasing first keeps a held answer from delaying the join, and the join
  // must precede the close because the thread still uses the listening descriptor. The folder mode
  // is put back because a test may have loosened it.
  ~ScriptedHelper() {
    Release();
    if (server_.joinable()) server_.join();
    if (listenFd_ >= 0) close(listenFd_);
    unlink(socketPath_.c_str());
    chmod(folder_.c_str(), 0755);
  }

  bool bound() const { return bound_; }
  const std::string& folder() const { return folder_; }

  // Serves the next connection with the answer, on a thread of its own.
  void Serve(const Answer& answer) {
    // Assigning to a std::thread that is still joinable terminates the program, so the previous
    // round is joined first. That join also means released_ can be reset without a running thread
    // missing its release.
    if (server_.joinable()) server_.join();
    released_ = false;
    // The answer is captured by value, since the caller's object may be gone before the thread
    // uses it.
    server_ = std::thread([this, answer] {
      pollfd entry = {listenFd_, POLLIN, 0};
      // The ten-second limit lets a later join return even if no client ever connects.
      if (poll(&entry, 1, 10000) != 1) return;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Counted on accept, so a client that connects and sends nothing still shows up.
      ++connections_;
      std::string body;
      // If the read fails, request_ keeps the text of the previous round.
      if (platform::ReadAuthorityFrame(fd, 10000, &body)) request_ = body;
      if (answer.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
      // The hold is bounded as well: 1000 rounds of 10 ms give up after about ten seconds if
      // nobody calls Release().
      for (int i = 0; answer.holdUntilReleased && !released_ && i < 1000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      platform::WriteAuthorityFrame(fd, answer.reply);  // fails harmlessly once the client left
      close(fd);
    });
  }
  void Release() { released_ = true; }
  void Finish() {
    if (server_.joinable()) server_.join();
  }
  // A running total over the helper's lifetime; Serve() does not reset it.
  int connections() const { return connections_; }
  // Joining first makes the server thread's write to request_ visible here without a lock. It also
  // means the call blocks until the answer has been written or the thread has given up.
  std::string request() {
    Finish();
    return request_;
  }

 private:
  std::string socketPath_;
  std::string folder_;
  int listenFd_ = -1;
  bool bound_ = false;
  std::thread server_;
  // Atomic because the test thread sets it while the server thread polls it.
  std::atomic<bool> released_{false};
  std::atomic<int> connections_{0};
  std::string request_;
};

class HelperToolClientTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so the bodies may rely on being root
  // for chmod, bind and setuid.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper's socket folder must be root's";
  }
  static Communicator::Options Quick(int timeoutMs) {
    Communicator::Options options;
    options.replyTimeoutMs = timeoutMs;
    return options;
  }
};

// The count starts at zero, so a query that sets nothing reads as no matches.
int Count(XMLParser& document, const std::string& query) {
  int count = 0;
  document.getNodeListForXQuery(query, &count);
  return count;
}

// The XML is parsed back and queried instead of compared as text, so the checks cover structure
// and order but not whitespace.
TEST_F(HelperToolClientTest, ActionDocumentHoldsExactlyWhatWasAsked) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    bool wait;
    std::vector<HelperDependency> files;
    std::vector<HelperDependency> folders;
  };
  const Case cases[] = {
      {"no arguments, no dependencies", {}, false, {}, {}},
      {"arguments in order", {"--b", "--a", "x y"}, true, {}, {}},
      {"one folder alone", {"--x"}, false, {}, {{"/src/dir", "dest"}}},
      {"files before folders", {}, false, {{"/f1", "resources"}, {"/f2", "r2"}}, {{"/d", "dd"}}},
  };
  for (const Case& c : cases) {
    const std::string xml = Communicator::BuildActionXml("/opt/Install", c.arguments, c.wait,
                                                         c.files, c.folders);
    XMLParser document;
    ASSERT_TRUE(document.initWithXMLString(xml)) << c.why;
    std::string type, path, wait;
    document.stringValueForXQuery("/action/actionType", type);
    document.stringValueForXQuery("/action/actionArgs/processPath", path);
    document.stringValueForXQuery("/action/actionArgs/waitForFinish", wait);
    EXPECT_EQ("createProcess", type) << c.why;
    EXPECT_EQ("/opt/Install", path) << c.why;
    EXPECT_EQ(c.wait ? "true" : "false", wait) << c.why;
    std::vector<std::string> arguments;
    document.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", arguments);
    EXPECT_EQ(c.arguments, arguments) << c.why;
    // Without files and folders the dependencies element must be missing altogether, not merely
    // empty, which is why the child count below is three or four.
    const bool hasDependencies = !c.files.empty() || !c.folders.empty();
    EXPECT_EQ(hasDependencies ? 1 : 0, Count(document, "/action/actionArgs/dependencies"))
        << c.why;
    // Element order: cmdArgs, processPath, waitForFinish, then dependencies.
    EXPECT_EQ(hasDependencies ? 4 : 3, Count(document, "/action/actionArgs/*")) << c.why;
    // The first predicate picks a child by position and the second tests its name, so a count of
    // one proves that cmdArgs is really the first child.
    EXPECT_EQ(1, Count(document, "/action/actionArgs/*[1][self::cmdArgs]")) << c.why;
    EXPECT_EQ(1, Count(document, "/action/actionArgs/*[2][self::processPath]")) << c.why;
    EXPECT_EQ(1, Count(document, "/action/actionArgs/*[3][self::waitForFinish]")) << c.why;
    std::vector<std::string> sources, destinations;
    document.stringValueListForXQuery("/action/actionArgs/dependencies/*/source", sources);
    document.stringValueListForXQuery("/action/actionArgs/dependencies/*/destination",
                                      destinations);
    std::vector<std::string> expectedSources, expectedDestinations;
    // Files come before folders in the expected lists. The last row gives sources /f1, /f2, /d and
    // destinations resources, r2, dd.
    for (const auto* list : {&c.files, &c.folders}) {
      for (const auto& pair : *list) {
        expectedSources.push_back(pair.first);
        expectedDestinations.push_back(pair.second);
      }
    }
    EXPECT_EQ(expectedSources, sources) << c.why;
    EXPECT_EQ(expectedDestinations, destinations) << c.why;
    EXPECT_EQ(static_cast<int>(c.files.size()),
              Count(document, "/action/actionArgs/dependencies/file"))
        << c.why;
    EXPECT_EQ(static_cast<int>(c.folders.size()),
              Count(document, "/action/actionArgs/dependencies/folder"))
        << c.why;
    // Just the last row has two files, so its single folder has to be the third dependency.
    if (c.files.size() == 2) {
      EXPECT_EQ(1, Count(document, "/action/actionArgs/dependencies/*[3][self::folder]"));
    }
  }
}

TEST_F(HelperToolClientTest, RepliesBecomeResultCodes) {
  struct Case {
    const char* reply;
    int32_t result;
  };
  // The result text must match exactly: lower case or a trailing space counts as failure, even
  // with a return code of 0. Text that is not XML is also a failed request, not a transport error,
  // because a whole reply did arrive.
  const Case cases[] = {
      {kSuccessReply, HelperToolCommunicator::kRequestSucceeded},
      {"<output><result>success</result><retCode>0</retCode></output>",
       HelperToolCommunicator::kRequestFailed},
      {"<output><result>Success </result></output>", HelperToolCommunicator::kRequestFailed},
      {"<output><result>Fail</result><errCode>12</errCode></output>",
       HelperToolCommunicator::kRequestFailed},
      {"not xml at all", HelperToolCommunicator::kRequestFailed},
  };
  ScriptedHelper helper;
  ASSERT_TRUE(helper.bound());
  Communicator client(Quick(10000));
  for (const Case& c : cases) {
    ScriptedHelper::Answer answer;
    answer.reply = c.reply;
    helper.Serve(answer);
    std::string reply;
    EXPECT_EQ(c.result, client.launchProcessViaHelperTool("/opt/Install", {"--mode=blessHelper"},
                                                          false, reply, {}, {}))
        << c.reply;
    // Whatever came back reaches the caller, XML or not.
    EXPECT_EQ(c.reply, reply);
    // Compares the raw text, which shows that the launch call sends what BuildActionXml produces,
    // unchanged. Reading the request also waits for this round's thread to end.
    EXPECT_EQ(Communicator::BuildActionXml("/opt/Install", {"--mode=blessHelper"}, false, {}, {}),
              helper.request());
  }
  // One client made five requests over five connections, so connections are not reused and a
  // failed reply is not retried.
  EXPECT_EQ(static_cast<int>(std::size(cases)), helper.connections());
}

TEST_F(HelperToolClientTest, NoTrustworthyHelperMeansNoConnection) {
  struct Case {
    const char* why;
    mode_t folderMode;  // 0: no socket at all
  };
  const Case cases[] = {{"no helper", 0}, {"a folder others can write", 0777},
                        {"a folder its group can write", 0775}};
  for (const Case& c : cases) {
    // Created and destroyed inside the loop, so each row starts without the previous row's socket
    // and with the folder mode restored.
    std::unique_ptr<ScriptedHelper> helper;
    if (c.folderMode != 0) {
      helper = std::make_unique<ScriptedHelper>();
      ASSERT_TRUE(helper->bound());
      // Must follow construction, because the constructor sets the folder back to 0755.
      ASSERT_EQ(0, chmod(helper->folder().c_str(), c.folderMode));
    }
    Communicator client(Quick(10000));
    // Seeded with other text to prove that the client overwrites the reply even when it never gets
    // a connection.
    std::string reply = "untouched";
    EXPECT_EQ(HelperToolCommunicator::kNoConnection,
              client.sendMessageToHelperTool(
                  Communicator::BuildActionXml("/bin/true", {}, false, {}, {}), reply,
                  HelperToolCommunicator::kHelperLabel))
        << c.why;
    EXPECT_EQ(HelperToolCommunicator::kDefaultReply, reply) << c.why;
    if (helper) {
      EXPECT_EQ(0, helper->connections()) << c.why;
    }
  }
}

// A socket in the right place, but listened on by a process that is not root's.
TEST_F(HelperToolClientTest, AHelperNotRunningAsRootIsNoConnection) {
  const auto user = velmora_test::TestUser("velmora-user");
  if (!user) GTEST_SKIP() << "needs the velmora-user account";
  const std::string socketPath = Communicator::SocketPathFor(HelperToolCommunicator::kHelperLabel);
  velmora_test::MakeFolders(socketPath.substr(0, socketPath.rfind('/')));
  unlink(socketPath.c_str());
  // The child writes one byte here once it is listening, so the parent does not connect too early.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // Bound as root in root's folder, then listening as the user: the peer the client sees.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // The order is essential. Binding needs root's write access to the folder, setgid must come
    // before setuid because it needs the privilege that setuid gives up, and listen comes last
    // because Linux records the peer credentials of a listening socket at that call.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        setgid(user->gid) != 0 || setuid(user->uid) != 0 || listen(fd, 4) != 0)
      _exit(1);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // The child stays alive until a connection arrives or ten seconds pass, and exits with 0
    // either way. It does not accept or answer.
    pollfd entry = {fd, POLLIN, 0};
    poll(&entry, 1, 10000);
    // _exit skips the exit handlers and stream flushing inherited from the test process, which
    // belong to the parent.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  Communicator client(Quick(10000));
  std::string reply;
  EXPECT_EQ(HelperToolCommunicator::kNoConnection,
            client.launchProcessViaHelperTool("/opt/Install", {}, false, reply, {}, {}));
  EXPECT_EQ(HelperToolCommunicator::kDefaultReply, reply);
  int status = 0;
  waitpid(server, &status, 0);
  // A raw wait status of 0 means a normal exit with code 0, so a failed bind or a signal would
  // show here.
  EXPECT_EQ(0, status);
  unlink(socketPath.c_str());
}

TEST_F(HelperToolClientTest, SilenceTimesOutUnlessTheRequestWaitsForItsProcess) {
  ScriptedHelper helper;
  ASSERT_TRUE(helper.bound());
  // This short limit must expire for the first request and must not apply to the second.
  Communicator client(Quick(200));

  ScriptedHelper::Answer late;
  late.reply = kSuccessReply;
  late.holdUntilReleased = true;
  helper.Serve(late);
  std::string reply;
  EXPECT_EQ(HelperToolCommunicator::kReplyTimedOut,
            client.launchProcessViaHelperTool("/opt/Install", {}, false, reply, {}, {}));
  EXPECT_EQ(HelperToolCommunicator::kDefaultReply, reply);
  // The answer that comes after the caller gave up changes nothing for the next request.
  helper.Release();
  // Joining here ends the first round before the second is scripted, so its late write cannot
  // overlap the next connection.
  helper.Finish();

  ScriptedHelper::Answer slow;
  slow.reply = kSuccessReply;
  // Three times the 200 ms limit, so success below is possible only if a waiting request is exempt
  // from it.
  slow.delayMs = 600;  // well past the reply time-out
  helper.Serve(slow);
  const std::string action = Communicator::BuildActionXml("/opt/Install", {}, true, {}, {});
  // sendMessageToHelperTool takes no wait flag, so the client has to find it in the message
  // itself. Changing it to upper case shows that this lookup ignores case.
  std::string upper = action;
  const size_t at = upper.find(">true<");
  ASSERT_NE(std::string::npos, at);
  // Six characters replace six. The request has no arguments and its path does not contain the
  // text, so the match is the waitForFinish value.
  upper.replace(at, 6, ">TRUE<");
  EXPECT_EQ(HelperToolCommunicator::kRequestSucceeded,
            client.sendMessageToHelperTool(upper, reply, HelperToolCommunicator::kHelperLabel));
  EXPECT_EQ(kSuccessReply, reply);
  EXPECT_EQ(2, helper.connections());
}

TEST_F(HelperToolClientTest, AHelperThatHangsUpIsATransportError) {
  ScriptedHelper helper;
  ASSERT_TRUE(helper.bound());
  ScriptedHelper::Answer hangUp;
  // One byte over the frame limit makes the write fail, and the helper then closes the connection
  // after reading the request. The client must report that as a transport error and not wait for
  // its ten-second limit.
  hangUp.reply = std::string(platform::kMaxAuthorityFrame + 1, 'x');  // never sent
  helper.Serve(hangUp);
  Communicator client(Quick(10000));
  std::string reply;
  EXPECT_EQ(HelperToolCommunicator::kTransportError,
            client.launchProcessViaHelperTool("/opt/Install", {}, false, reply, {}, {}));
  EXPECT_EQ(HelperToolCommunicator::kDefaultReply, reply);
}

// An authorizer that answers from a script and records what it was asked to run.
class ScriptedAuthorizer : public platform::Authorizer {
 public:
  // Keeps two outcomes apart: whether the launch itself worked, and what the launched tool
  // returned.
  struct Step {
    int32_t status;
    int32_t exitStatus;
  };
  explicit ScriptedAuthorizer(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Rights are granted unconditionally, so a scripted refusal can come only from the launch.
  int32_t CopyRights(const std::string&) override { return platform::kAuthorizationSuccess; }
  int32_t ExecuteWithPrivileges(const std::string& path, const std::vector<std::string>& arguments,
                                bool wait, int32_t* exitStatus) override {
    // Recorded before the step is chosen, so runs.size() is the one-based number of the current
    // call.
    runs.push_back({path, arguments, wait});
    // The last step repeats once the script runs out: with the single step {failed}, call 1 takes
    // index 0 and calls 2 to 6 take back(). An empty script reports an internal error.
    const Step step = steps_.empty() ? Step{platform::kAuthorizationInternal, -1}
                      : runs.size() <= steps_.size() ? steps_[runs.size() - 1]
                                                     : steps_.back();
    if (exitStatus != nullptr) *exitStatus = step.exitStatus;
    return step.status;
  }
  struct Run {
    std::string path;
    std::vector<std::string> arguments;
    bool wait;
  };
  std::vector<Run> runs;

 private:
  std::vector<Step> steps_;
};

TEST_F(HelperToolClientTest, BlessTriesSixTimesAndStopsAtAnAnswerOfNo) {
  using Step = ScriptedAuthorizer::Step;
  const Step failed{platform::kAuthorizationToolExecuteFailure, -1};
  // The launch worked but the tool exited with 1; the first row expects this to be retried like a
  // failed launch.
  const Step exitedBadly{platform::kAuthorizationSuccess, 1};
  const Step installed{platform::kAuthorizationSuccess, 0};
  struct Case {
    const char* why;
    const char* osVersion;
    std::vector<Step> steps;
    bool blessed;
    size_t tries;
    int sleeps;
    int32_t status;
  };
  // There is a pause after each failed try, the sixth included: six failures give six sleeps,
  // while five failures and a success give five. A cancel or a denial ends the loop at once
  // without a pause; the cancelled row even has a success scripted next, which must not be
  // reached.
  const Case cases[] = {
      {"five failures, then installed", "10.15.7",
       {failed, exitedBadly, failed, failed, exitedBadly, installed}, true, 6, 5,
       platform::kAuthorizationSuccess},
      {"six failures", "10.15.7", {failed}, false, 6, 6, failed.status},
      {"a cancelled prompt", "10.15.7", {{platform::kAuthorizationCanceled, -1}, installed}, false,
       1, 0, platform::kAuthorizationCanceled},
      {"a denial after a failure", "10.15.7", {failed, {platform::kAuthorizationDenied, -1}},
       false, 2, 1, platform::kAuthorizationDenied},
      {"an OS without the service", "10.7", {installed}, false, 0, 0,
       platform::kAuthorizationInternal},
  };
  for (const Case& c : cases) {
    velmora_test::ScopedSettings settings([&](platform::Settings& s) { s.osVersion = c.osVersion; });
    int sleeps = 0;
    Communicator::Options options;
    options.helperToolPath = "/bundle/Contents/Library/LaunchServices/com.zorvo.zvl.installer.v2";
    // Replacing the sleep keeps the test fast and lets it count the pauses and check their length.
    options.sleep = [&](int ms) {
      EXPECT_EQ(100, ms);
      ++sleeps;
    };
    Communicator client(options);
    ScriptedAuthorizer authorizer(c.steps);
    // An unlikely starting value shows that the status is written even when the authorizer is not
    // called, as in the 10.7 row.
    int32_t status = 12345;
    EXPECT_EQ(c.blessed, client.blessHelper(authorizer, &status)) << c.why;
    EXPECT_EQ(c.tries, authorizer.runs.size()) << c.why;
    EXPECT_EQ(c.sleeps, sleeps) << c.why;
    EXPECT_EQ(c.status, status) << c.why;
    for (const auto& run : authorizer.runs) {
      EXPECT_EQ(options.helperToolPath, run.path);
      // The installer is handed the process id of the caller, here the test itself, after the
      // install switch.
      EXPECT_EQ((std::vector<std::string>{"--install", "--grant-pid=" + std::to_string(getpid())}),
                run.arguments);
      // The exit status decides success, so the launch has to wait for the tool to end.
      EXPECT_TRUE(run.wait);
    }
  }
}

TEST_F(HelperToolClientTest, ReBlessPassesTheRequestsOwnResult) {
  // Under the test root, so the real applications folder is not touched.
  const std::string install = velmora_test::TempRoot() +
                              "/Applications/Utilities/Zorvo Velmora/Utils/Velmora Installer.app/"
                              "Contents/MacOS/Install";
  struct Case {
    const char* why;
    const char* osVersion;
    bool installed;
    const char* reply;  // null: no request expected
    int32_t result;
  };
  const Case cases[] = {
      {"no installed copy", "10.15.7", false, nullptr, HelperToolCommunicator::kServiceUnavailable},
      {"an OS without the service", "10.7", true, nullptr,
       HelperToolCommunicator::kServiceUnavailable},
      {"refused", "10.15.7", true, "<output><result>Fail</result><errCode>3</errCode></output>",
       HelperToolCommunicator::kRequestFailed},
      {"started", "10.15.7", true, kSuccessReply, HelperToolCommunicator::kRequestSucceeded},
  };
  for (const Case& c : cases) {
    velmora_test::ScopedSettings settings([&](platform::Settings& s) { s.osVersion = c.osVersion; });
    // Clears the copy made by an earlier row, so that a row without an installed copy really has
    // none.
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Applications");
    if (c.installed) {
      velmora_test::MakeFolders(install.substr(0, install.rfind('/')));
      // A placeholder is enough: the scripted helper only records the request and does not start
      // the program.
      ASSERT_TRUE(velmora_test::WriteFile(install, "#!/bin/sh\n", 0755));
    }
    ScriptedHelper helper;
    ASSERT_TRUE(helper.bound());
    if (c.reply != nullptr) {
      ScriptedHelper::Answer answer;
      answer.reply = c.reply;
      helper.Serve(answer);
    }
    Communicator client(Quick(10000));
    EXPECT_EQ(c.result, client.reBlessHelperToolUsingBTX()) << c.why;
    if (c.reply == nullptr) {
      EXPECT_EQ(0, helper.connections()) << c.why;
      continue;
    }
    // The request names the installed copy, asks it to run in its bless mode and does not wait for
    // it to finish.
    EXPECT_EQ(Communicator::BuildActionXml(install, {"--mode=blessHelper"}, false, {}, {}),
              helper.request())
        << c.why;
  }
  velmora_test::RemoveTree(velmora_test::TempRoot() + "/Applications");
}

TEST_F(HelperToolClientTest, OneInstanceForEveryThread) {
  std::vector<std::future<Communicator*>> made;
  // The async policy forces a separate thread for each call, so the eight may race to create the
  // instance.
  for (int i = 0; i < 8; ++i)
    made.push_back(std::async(std::launch::async, [] { return &Communicator::getInstance(); }));
  // A future can be read once, so the loop below starts at index 1.
  Communicator* first = made[0].get();
  for (size_t i = 1; i < made.size(); ++i) EXPECT_EQ(first, made[i].get());
}

}  // namespace
