#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "platform/Authorizer.h"
#include "platform/ElevatingAuthorizer.h"
#include "platform/RootAuthorizer.h"
#include "platform/Settings.h"
#include "WaitUntil.h"

namespace {

using platform::Authorizer;
using platform::ElevatingAuthorizer;

// Stand-in programs, each a small script in a folder of this test's own.
class AuthorizerTest : public ::testing::Test {
 protected:
  AuthorizerTest() : folder_("authorizer-" + velmora_test::CurrentTestName()) {}

  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = folder_.path() + "/" + name;
    EXPECT_TRUE(velmora_test::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  // Records its working folder, environment and arguments (one a line) in <name>.out and ends
  // with the exit status given.
  std::string RecordingProgram(const std::string& name, int exitStatus) {
    return Script(name, "{ pwd; echo ENV; env; echo ARGS; printf '%s\\n' \"$#\" \"$@\"; } > " +
                            Out(name) + "\nexit " + std::to_string(exitStatus));
  }

  std::string Out(const std::string& name) const { return folder_.path() + "/" + name + ".out"; }

  // The arguments a recording program got, in order.
  std::vector<std::string> ArgumentsSeen(const std::string& name) {
    const std::string text = velmora_test::ReadFile(Out(name));
    const size_t start = text.find("ARGS\n");
    std::vector<std::string> lines;
    if (start == std::string::npos) return lines;
    size_t at = start + 5;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (!lines.empty()) lines.erase(lines.begin());  // the count
    return lines;
  }

  velmora_test::TempDir folder_;
};

TEST_F(AuthorizerTest, RootRunsTheProgramWithExactlyItsArgumentsAndNothingOfOurEnvironment) {
  setenv("VELMORA_AUTHORIZER_SECRET", "must-not-pass", 1);
  const std::string program = RecordingProgram("program", 7);
  const std::vector<std::string> arguments = {"plain", "two words", "", "$(id)", "; touch x",
                                              "--", "*"};
  platform::RootAuthorizer authorizer;
  EXPECT_EQ(platform::kAuthorizationSuccess, authorizer.CopyRights(platform::kAdministratorRight));
  int32_t exitStatus = -1;
  ASSERT_EQ(platform::kAuthorizationSuccess,
            authorizer.ExecuteWithPrivileges(program, arguments, true, &exitStatus));
  EXPECT_EQ(7, exitStatus);
  std::vector<std::string> handed = {"--settings-fd", "3"};
  handed.insert(handed.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(handed, ArgumentsSeen("program"));
  const std::string seen = velmora_test::ReadFile(Out("program"));
  EXPECT_EQ(0u, seen.find("/\nENV\n")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("VELMORA_AUTHORIZER_SECRET")) << seen;
  EXPECT_FALSE(velmora_test::Exists(folder_.path() + "/x"));
  unsetenv("VELMORA_AUTHORIZER_SECRET");

  EXPECT_EQ(platform::kAuthorizationToolExecuteFailure,
            authorizer.ExecuteWithPrivileges("relative/program", {}, true, &exitStatus));
  EXPECT_EQ(platform::kAuthorizationToolExecuteFailure,
            authorizer.ExecuteWithPrivileges(folder_.path() + "/missing", {}, true, &exitStatus));
}

// Root's own route is the root parent of what it runs: the program gets this process's settings
// on descriptor 3, never a file beside it that a user may have written, and what it says when
// waited for is kept for the caller's log.
TEST_F(AuthorizerTest, RootHandsItsOwnSettingsOnDescriptorThreeAndKeepsWhatTheProgramSays) {
  const std::string received = folder_.path() + "/settings.json";
  const std::string program = Script(
      "program", "[ \"$1 $2\" = '--settings-fd 3' ] || exit 9\ncat /proc/self/fd/3 > '" + received +
                     "'\necho 'said on stdout'\necho 'refused: the reason' >&2\nexit 77");
  platform::RootAuthorizer authorizer;
  int32_t exitStatus = -1;
  ASSERT_EQ(platform::kAuthorizationSuccess,
            authorizer.ExecuteWithPrivileges(program, {"--install"}, true, &exitStatus));
  EXPECT_EQ(77, exitStatus);
  EXPECT_EQ(platform::SerializeSettings(platform::GetSettings()),
            velmora_test::ReadFile(received));
  EXPECT_NE(std::string::npos, velmora_test::ReadFile(received).find(velmora_test::TempRoot()));
  EXPECT_EQ("said on stdout\nrefused: the reason\n", authorizer.LastOutput());

  // Without waiting the program gets them too; its output goes nowhere.
  unlink(received.c_str());
  ASSERT_EQ(platform::kAuthorizationSuccess,
            authorizer.ExecuteWithPrivileges(program, {"--install"}, false, nullptr));
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return velmora_test::ReadFile(received).find('}') != std::string::npos; }, 30000, 20));
  EXPECT_EQ(platform::SerializeSettings(platform::GetSettings()),
            velmora_test::ReadFile(received));
}

// The front programs' answers, as the statuses callers see: pkexec's own 126 and 127 only while
// no program has started, sudo's refusal of a password-less run as a denial.
TEST_F(AuthorizerTest, FrontProgramOutcomesMapToStatuses) {
  struct Case {
    const char* name;
    ElevatingAuthorizer::Route route;
    const char* front;  // the stand-in front program's body
    int32_t copyRights;
    int32_t status;
    int32_t exitStatus;
    bool ran;
  };
  const char* kSudoGrants = "[ \"$1 $2\" = \"-n -v\" ] && exit 0\n"
                            "[ \"$1 $2\" = \"-n --\" ] || exit 99\nshift 2\nexec \"$@\"";
  const Case cases[] = {
      {"pkexec_grants", ElevatingAuthorizer::Route::Pkexec, "exec \"$@\"", 0, 0, 3, true},
      {"pkexec_dismissed", ElevatingAuthorizer::Route::Pkexec, "exit 126", 0,
       platform::kAuthorizationCanceled, 0, false},
      {"pkexec_not_authorized", ElevatingAuthorizer::Route::Pkexec, "exit 127", 0,
       platform::kAuthorizationDenied, 0, false},
      {"sudo_grants", ElevatingAuthorizer::Route::Sudo, kSudoGrants, 0, 0, 3, true},
      {"sudo_needs_password", ElevatingAuthorizer::Route::Sudo,
       "echo 'sudo: a password is required' >&2\nexit 1", platform::kAuthorizationDenied,
       platform::kAuthorizationDenied, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string front = Script(std::string(c.name) + "-front", c.front);
    const std::string program = RecordingProgram(c.name, 3);
    ElevatingAuthorizer authorizer(c.route, front);
    EXPECT_EQ(c.copyRights, authorizer.CopyRights(platform::kAdministratorRight));
    int32_t exitStatus = -1;
    EXPECT_EQ(c.status, authorizer.ExecuteWithPrivileges(program, {"--mode=blessHelper", "a b"},
                                                         true, &exitStatus));
    EXPECT_EQ(c.exitStatus, exitStatus);
    EXPECT_EQ(c.ran, velmora_test::Exists(Out(c.name)));
    if (c.ran) {
      EXPECT_EQ((std::vector<std::string>{"--mode=blessHelper", "a b"}), ArgumentsSeen(c.name));
    }
  }
}

// Without waiting, a granted pkexec returns once the program runs, not when it ends; a prompt
// left open past the limit is a cancel and is ended.
TEST_F(AuthorizerTest, PkexecWithoutWaitingReturnsOnceTheProgramRuns) {
  const std::string stop = folder_.path() + "/stop";
  const std::string ended = folder_.path() + "/ended";
  // Runs until the test lets it go (bounded, so nothing outlives a failed test for long), then
  // ends with pkexec's own "dismissed" status.
  const std::string loop = "i=0\nwhile [ ! -e " + stop +
                           " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
  const std::string program = Script("long-program", loop + "touch " + ended + "\nexit 126");
  ElevatingAuthorizer granting(ElevatingAuthorizer::Route::Pkexec,
                               Script("pkexec", "exec \"$@\""));
  int32_t exitStatus = -1;
  EXPECT_EQ(platform::kAuthorizationSuccess,
            granting.ExecuteWithPrivileges(program, {}, false, &exitStatus));
  EXPECT_FALSE(velmora_test::Exists(ended));

  ElevatingAuthorizer unanswered(ElevatingAuthorizer::Route::Pkexec,
                                 Script("endless-pkexec", loop), 300);
  EXPECT_EQ(platform::kAuthorizationCanceled,
            unanswered.ExecuteWithPrivileges(program, {}, false, &exitStatus));
  // Let the program go and see it end before its folder does.
  velmora_test::WriteFile(stop, "");
  for (int i = 0; i < 200 && !velmora_test::Exists(ended); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(velmora_test::Exists(ended));
}

// "auto" picks root, else pkexec when installed, else sudo; an authority value its client; any
// other value nothing.
TEST_F(AuthorizerTest, SettingChoosesTheRoute) {
  const std::string marks = folder_.path() + "/route";
  platform::ElevationPrograms installed;
  installed.pkexec = Script("pkexec", "echo pkexec > " + marks + "\nexec \"$@\"");
  installed.sudo = Script("sudo", "[ \"$1\" = -n ] && [ \"$2\" = -v ] && exit 0\n"
                                  "echo sudo > " + marks + "\nshift 2\nexec \"$@\"");
  struct Case {
    bool root;
    bool pkexecInstalled;
    const char* route;  // what the mark file says; "" when no front program ran
  };
  const Case cases[] = {{true, true, ""}, {false, true, "pkexec\n"}, {false, false, "sudo\n"}};
  const std::string program = RecordingProgram("program", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root ? "root" : "user") + (c.pkexecInstalled ? " with pkexec" : ""));
    platform::ElevationPrograms programs = installed;
    programs.runningAsRoot = c.root;
    if (!c.pkexecInstalled) programs.pkexec = folder_.path() + "/no-pkexec";
    velmora_test::RemoveTree(marks);
    velmora_test::RemoveTree(Out("program"));
    auto authorizer = platform::MakeAuthorizerFor("auto", programs);
    ASSERT_NE(nullptr, authorizer);
    int32_t exitStatus = -1;
    ASSERT_EQ(platform::kAuthorizationSuccess,
              authorizer->ExecuteWithPrivileges(program, {"x"}, true, &exitStatus));
    EXPECT_EQ(c.route, velmora_test::ReadFile(marks));
    // Only root's own route can hand its settings on: it is the program's parent.
    const std::vector<std::string> expected =
        c.root ? std::vector<std::string>{"--settings-fd", "3", "x"} : std::vector<std::string>{"x"};
    EXPECT_EQ(expected, ArgumentsSeen("program"));
  }

  // No authority behind the socket: an error, never a grant.
  auto authority = platform::MakeAuthorizerFor("authority:" + folder_.path() + "/none/socket",
                                               installed);
  ASSERT_NE(nullptr, authority);
  EXPECT_EQ(platform::kAuthorizationInternal, authority->CopyRights(platform::kAdministratorRight));
  EXPECT_EQ(nullptr, platform::MakeAuthorizerFor("pkexec", installed));
}

}  // namespace
