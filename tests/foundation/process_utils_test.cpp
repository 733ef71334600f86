/*
 * Runs ProcessUtils against real processes and checks launching, waiting, switching to the console
 * user, killing, listing and opening applications. Tests start a small probe program, often as a
 * copy whose name holds the test's pid, then check the returned codes, the captured log lines and
 * files the probe writes. Error and status variables usually start at -7 and 77, so an output that
 * was left alone differs from one that was set. A child started through SpawnProbe stays the
 * test's to reap, with EndedByKill or EndChild.
 */
#include "ProcessUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

using velmora_test::Exists;
using velmora_test::LogLine;

// Mode, owner and group apply to the last folder of the path only. A failed ASSERT returns from
// this helper, not from the calling test, which goes on with the failure recorded.
void MakeFolder(const std::string& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  velmora_test::MakeFolders(path);
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, group)) << path;
}

// Copies the probe under another name, so tests can tell their processes apart by name.
void CopyProbe(const std::string& destination, mode_t mode = 0755) {
  ASSERT_TRUE(velmora_test::CopyFile(PROCESS_PROBE_PATH, destination, mode)) << destination;
}

// Splits each line at its first space, so "uid 0 0 0" gives "uid" the value "0 0 0". A bare key
// such as "fds" with nothing open maps to an empty string.
std::map<std::string, std::string> ReadIdentity(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(velmora_test::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return values;
}

// Returns while the probe still runs, so the caller must reap it. The EXPECT does not stop the
// test, hence callers may check the pid before using it.
pid_t SpawnProbe(const std::string& path, const std::vector<std::string>& arguments) {
  platform::SpawnRequest request;
  request.path = path;
  request.arguments = arguments;
  platform::SpawnResult result;
  EXPECT_TRUE(platform::Spawn(request, false, &result)) << path;
  return result.pid;
}

// Waits for a child of this test, reporting whether SIGKILL ended it.
bool EndedByKill(pid_t pid) {
  // A signal death is reported as 128 plus the signal number, here 137. Testing exited as well
  // keeps a program that itself returned 137 from counting. The wait reaps the child, so ask only
  // once per pid.
  platform::SpawnResult result;
  return platform::WaitForChild(pid, &result) && !result.exited && result.exitStatus == 128 + 9;
}

// Kills and reaps, so that the pid no longer exists afterwards. The pid must be a real child: kill
// treats 0 and negative values as groups of processes.
void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  platform::SpawnResult result;
  platform::WaitForChild(pid, &result);
}

// With WNOHANG, waitpid gives 0 only for a child that has not ended. If the child has ended, this
// call reaps it and a later EndedByKill would find nothing to wait for.
bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

class ProcessUtilsTest : public ::testing::Test {
 protected:
  // A tag unique to this test process, for program names that other tests cannot share.
  static std::string Unique(const std::string& stem) { return stem + std::to_string(getpid()); }

  bool HasLine(uint64_t level, const std::string& text) const {
    return log_.logged(level, text, "ProcessUtils");
  }

  velmora_test::LogCapture log_;
  // The pid and the test name keep the folders of parallel runs and of different tests apart.
  velmora_test::TempDir workDir_{"proc-" + std::to_string(getpid()) + "-" +
                                 velmora_test::CurrentTestName()};
  // Must stay declared after workDir_, because members are initialised in declaration order and
  // this one reads its path.
  const std::string work_ = workDir_.path();
};

struct ConsoleAccount {
  uid_t uid;
  gid_t gid;
  std::string home;
};

// The console user of the tests, when the process may switch to it.
bool ConsoleAccountForTest(ConsoleAccount* out) {
  // Only root can take on another identity, so a false result makes the callers skip instead of
  // fail. The home is built under the test root and is not the one in the account database.
  if (geteuid() != 0 || velmora_test::ConsoleUserName().empty()) return false;
  const struct passwd* entry = getpwnam(velmora_test::ConsoleUserName().c_str());
  if (entry == nullptr) return false;
  *out = {entry->pw_uid, entry->pw_gid,
          velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName()};
  return true;
}

// Drops this (forked) process to the account for good.
bool BecomeUser(const char* name) {
  const struct passwd* entry = getpwnam(name);
  if (entry == nullptr) return false;
  // The order matters: groups and gid have to change while the process is still root, since after
  // setresuid it no longer has the right. Setting the real, effective and saved ids together
  // leaves no id to switch back to.
  return initgroups(entry->pw_name, entry->pw_gid) == 0 &&
         setresgid(entry->pw_gid, entry->pw_gid, entry->pw_gid) == 0 &&
         setresuid(entry->pw_uid, entry->pw_uid, entry->pw_uid) == 0;
}

// Runs the body in a forked child and gives its exit status (the body's result).
int InChild(const std::function<int()>& body) {
  // Flushes first, since otherwise text still buffered at the fork could be written by both
  // processes.
  fflush(nullptr);
  const pid_t pid = fork();
  // _exit skips the exit handlers and static destructors inherited from the test process. A failed
  // EXPECT inside the body would not reach the parent, so bodies report through their result, of
  // which only the low 8 bits survive.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 100 plus its number, for example 109 for SIGKILL, which stays
  // clear of the results 0, 10 and 11 used by the bodies here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A path refused before any launch sets the error, 1 for empty and 2 for missing, but must not
// write the exit status, which therefore keeps its 77.
TEST_F(ProcessUtilsTest, RefusedPathsSetTheirCodeAndLeaveTheExitStatus) {
  struct Case {
    std::string path;
    int64_t code;
    std::string line;
  };
  const std::string missing = work_ + "/no-such-program";
  const Case cases[] = {
      {"", 1, "Inside LaunchProcess. Empty process path"},
      {missing, 2, "Inside LaunchProcess. Process does not exists at: " + missing},
  };
  for (const Case& c : cases) {
    int64_t error = -7;
    int64_t status = 77;
    EXPECT_FALSE(ProcessUtils::LaunchProcess(c.path, {}, error, true, status, false, false, nullptr));
    EXPECT_EQ(c.code, error) << c.path;
    EXPECT_EQ(77, status) << c.path;
    EXPECT_TRUE(HasLine(50, c.line)) << c.line;
  }
}

// A folder exists, so it gets past the check that yields code 2 and fails only when started.
// Either launch code, 3 or 4, is accepted. Unlike the refusals above, an attempted launch resets
// the status to 0.
TEST_F(ProcessUtilsTest, FolderPassesTheExistenceTestAndFailsAtLaunch) {
  int64_t error = -7;
  int64_t status = 77;
  EXPECT_FALSE(ProcessUtils::LaunchProcess(work_, {}, error, true, status, false, false, nullptr));
  EXPECT_TRUE(error == 3 || error == 4) << error;
  EXPECT_EQ(0, status);
}

// The probe exits with 3 both times. Only the waiting call can report that; the other returns true
// with status 0. Success leaves the error untouched at -7.
TEST_F(ProcessUtilsTest, WaitForExitReportsTheStatusAndNoWaitReportsZero) {
  int64_t error = -7;
  int64_t status = 77;
  EXPECT_TRUE(ProcessUtils::LaunchProcess(PROCESS_PROBE_PATH, {"exit", "3"}, error, true, status,
                                          false, false, nullptr));
  EXPECT_EQ(3, status);
  EXPECT_EQ(-7, error);

  // Set again so that the 0 below proves a write and is not left over from the first call.
  status = 77;
  EXPECT_TRUE(ProcessUtils::LaunchProcess(PROCESS_PROBE_PATH, {"exit", "3"}, error, false, status,
                                          false, false, nullptr));
  EXPECT_EQ(0, status);
  EXPECT_EQ(-7, error);
}

// The 60 s sleep is cut off after 200 ms: the call fails with the timeout error, and the status
// 128 + SIGKILL = 137 shows how the program ended. A bound of 0 waits without limit, so that case
// still yields the program's own status 3.
TEST_F(ProcessUtilsTest, BoundedWaitEndsAProgramThatOutlastsIt) {
  const struct {
    std::vector<std::string> arguments;
    int64_t boundMs;
    bool result;
    int64_t status, error;
  } cases[] = {
      {{"exit", "3"}, 60000, true, 3, -7},
      {{"exit", "3"}, 0, true, 3, -7},  // no bound
      {{"sleep", "60"}, 200, false, 128 + SIGKILL, ProcessUtils::kLaunchErrorTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + std::to_string(c.boundMs));
    int64_t error = -7;
    int64_t status = 77;
    EXPECT_EQ(c.result, ProcessUtils::LaunchProcessWithTimeout(PROCESS_PROBE_PATH, c.arguments,
                                                               c.boundMs, error, status, false,
                                                               nullptr));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.error, error);
  }
}

TEST_F(ProcessUtilsTest, ArgumentsAreLoggedWithSecretsMasked) {
  int64_t error = 0;
  int64_t status = 0;
  // In exit mode the probe reads only its first two arguments, so the extra one changes nothing
  // but the log.
  ASSERT_TRUE(ProcessUtils::LaunchProcess(PROCESS_PROBE_PATH, {"exit", "0", "--pipename=SECRET"},
                                          error, true, status, false, false, nullptr));
  EXPECT_TRUE(HasLine(20, std::string("Launch Process at path ") + PROCESS_PROBE_PATH));
  EXPECT_TRUE(HasLine(20, "Launch Process With Arg 0 : exit"));
  EXPECT_TRUE(HasLine(20, "Launch Process With Arg 1 : 0"));
  EXPECT_TRUE(HasLine(20, "Launch Process With Arg 2 : --pipename=****"));
  EXPECT_TRUE(HasLine(30, "Launch Process With Task "));
  // Goes through all captured lines, so the value may not slip out in another message than the
  // per-argument one, such as the task line.
  for (const LogLine& line : log_.lines())
    EXPECT_EQ(std::string::npos, line.message.find("SECRET"));
}

// The Front.app/Contents/MacOS layout makes the copy look like an application bundle, and the
// one-second sleep keeps it running while it is searched for. The process is found but bringing it
// forward fails with a warning, and the launch still returns true with status 0.
TEST_F(ProcessUtilsTest, BringToFrontFindsAnApplicationAndNeverChangesTheResult) {
  const std::string folder = work_ + "/Front.app/Contents/MacOS";
  MakeFolder(folder, 0755);
  CopyProbe(folder + "/Front");
  int64_t error = -7;
  int64_t status = 77;
  EXPECT_TRUE(ProcessUtils::LaunchProcess(folder + "/Front", {"sleep", "1"}, error, true, status,
                                          true, false, nullptr));
  EXPECT_EQ(0, status);
  bool found = false;
  for (const LogLine& line : log_.lines()) {
    // rfind with position 0 tests for a prefix; the pid that follows is not known to the test.
    if (line.level == 30 && line.message.rfind("Bring application with PID ", 0) == 0)
      found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(HasLine(40, "Bring to front failed"));
}

// This probe lies outside a bundle and exits at once, so no application turns up for its pid. The
// call keeps trying for at least 4 seconds, logs an error and still counts the launch as a
// success.
TEST_F(ProcessUtilsTest, BringToFrontGivesUpOnAProgramWithoutUserInterface) {
  int64_t error = -7;
  int64_t status = 77;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProcessUtils::LaunchProcess(PROCESS_PROBE_PATH, {"exit", "0"}, error, true, status,
                                          true, false, nullptr));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_EQ(-7, error);
  bool found = false;
  for (const LogLine& line : log_.lines()) {
    if (line.level == 50 && line.message.find("Cannot do bringToFront") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchRunsAsTheConsoleUser) {
  ConsoleAccount account;
  if (!ConsoleAccountForTest(&account)) GTEST_SKIP() << "needs root and the test console user";
  // The report goes into the user's home because the probe writes it with the user's rights. Any
  // old file must be removed first, as the probe opens it in exclusive mode and fails if it
  // exists.
  const std::string report = account.home + "/identity-" + std::to_string(getpid());
  unlink(report.c_str());
  // A descriptor of ours that is not close-on-exec must not reach the user's program.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int64_t error = -7;
  int64_t status = 77;
  const bool launched = ProcessUtils::LaunchProcessDeElevated(
      PROCESS_PROBE_PATH, {"identity", report}, error, true, status, false, nullptr);
  // Closed before the ASSERT, which would otherwise leave the descriptor open in later tests when
  // it fails.
  close(leaked);
  ASSERT_TRUE(launched);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(HasLine(30, std::string("Launching process in de elevated mode ") + PROCESS_PROBE_PATH));

  std::map<std::string, std::string> identity = ReadIdentity(report);
  const std::string uid = std::to_string(account.uid);
  const std::string gid = std::to_string(account.gid);
  EXPECT_EQ(uid + " " + uid + " " + uid, identity["uid"]);
  EXPECT_EQ(gid + " " + gid + " " + gid, identity["gid"]);
  // Room for 64 groups; getgrouplist returns -1 if there are more, and on success sets count to
  // the number found. The list is then sorted, as the probe sorts its own, and freed of
  // duplicates, so that both sides compare as text such as "4 27".
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  ASSERT_GE(getgrouplist(velmora_test::ConsoleUserName().c_str(), account.gid, groups.data(), &count),
            0);
  groups.resize(static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string expectedGroups;
  for (gid_t group : groups) expectedGroups += (expectedGroups.empty() ? "" : " ") + std::to_string(group);
  EXPECT_EQ(expectedGroups, identity["groups"]);
  // The environment and working folder must belong to the user instead of being inherited from
  // root, and PATH is a fixed list.
  EXPECT_EQ(account.home, identity["HOME"]);
  EXPECT_EQ(account.home, identity["cwd"]);
  EXPECT_EQ(velmora_test::ConsoleUserName(), identity["USER"]);
  EXPECT_EQ(velmora_test::ConsoleUserName(), identity["LOGNAME"]);
  EXPECT_EQ("/usr/local/bin:/usr/bin:/bin", identity["PATH"]);
  std::istringstream fds(identity["fds"]);
  for (int fd; fds >> fd;) EXPECT_LE(fd, 2) << "descriptor reached the user's program";
  unlink(report.c_str());
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchExecutesWithTheUsersRights) {
  ConsoleAccount account;
  if (!ConsoleAccountForTest(&account)) GTEST_SKIP() << "needs root and the test console user";
  // Only root may run this copy: when the exec happens as the user it must fail.
  const std::string rootOnly = work_ + "/root-only-probe";
  CopyProbe(rootOnly, 0700);
  int64_t error = -7;
  int64_t status = 77;
  EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(rootOnly, {"exit", "0"}, error, true, status,
                                                     false, nullptr));
  // Code 4 stands for a failed exec, whereas a child that stops while switching user, as in the
  // next test, gives 3.
  EXPECT_EQ(4, error);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(HasLine(50, "Launching the Process failed."));
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchStopsWhenTheSwitchCannotBeCompleted) {
  ConsoleAccount account;
  if (!ConsoleAccountForTest(&account)) GTEST_SKIP() << "needs root and the test console user";
  const std::string markers = work_ + "/markers";
  // The folder belongs to the console user, so a program started in spite of the failed switch
  // could leave its marker there.
  MakeFolder(markers, 0755, account.uid, account.gid);
  const std::string marker = markers + "/launched";
  // A home the user cannot enter: the child stops before exec.
  ASSERT_EQ(0, chmod(account.home.c_str(), 0));
  int64_t error = -7;
  int64_t status = 77;
  const bool launched = ProcessUtils::LaunchProcessDeElevated(
      PROCESS_PROBE_PATH, {"touch", marker}, error, true, status, false, nullptr);
  // Restored right after the call, before the checks, so that later tests find the home usable
  // again.
  chmod(account.home.c_str(), 0755);
  EXPECT_FALSE(launched);
  EXPECT_EQ(3, error);
  EXPECT_FALSE(Exists(marker));
  EXPECT_TRUE(HasLine(40, "Can not change the effective user ID of process."));
  EXPECT_TRUE(HasLine(50, "Launching the Process failed."));
}

// Covers an account that does not exist and "loginwindow", the name macOS shows when nobody is
// logged in. Both are refused before a launch is tried, leaving error and status untouched, and
// the missing marker shows that nothing ran as root instead.
TEST_F(ProcessUtilsTest, DeElevatedLaunchNeedsAConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string marker = work_ + "/launched";
  for (const char* console : {"velmora-no-such-account", "loginwindow"}) {
    velmora_test::ScopedSettings settings([&](platform::Settings& s) { s.consoleUser = console; });
    int64_t error = -7;
    int64_t status = 77;
    EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(PROCESS_PROBE_PATH, {"touch", marker}, error,
                                                       true, status, false, nullptr))
        << console;
    EXPECT_EQ(-7, error);
    EXPECT_EQ(77, status);
  }
  EXPECT_FALSE(Exists(marker));
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchFromAnotherUserIsRefused) {
  ConsoleAccount account;
  if (!ConsoleAccountForTest(&account)) GTEST_SKIP() << "needs root and the test console user";
  const struct passwd* intruder = getpwnam("velmora-intruder");
  if (intruder == nullptr) GTEST_SKIP() << "needs the velmora-intruder account";
  // Writable by the intruder: a launch with the intruder's identity would leave the marker.
  const std::string markers = work_ + "/markers";
  MakeFolder(markers, 0755, intruder->pw_uid, intruder->pw_gid);
  const std::string marker = markers + "/launched";
  // The switch happens in a forked child because it cannot be undone. Result 10 means the switch
  // failed, 11 that the launch wrongly succeeded and 0 that it was refused.
  const int result = InChild([&]() {
    if (!BecomeUser("velmora-intruder")) return 10;
    int64_t error = -7;
    int64_t status = 77;
    const bool launched = ProcessUtils::LaunchProcessDeElevated(
        PROCESS_PROBE_PATH, {"touch", marker}, error, true, status, false, nullptr);
    return launched ? 11 : 0;
  });
  EXPECT_EQ(0, result);
  EXPECT_FALSE(Exists(marker));
}

// When the caller already is the console user no switch is needed, and one that required root
// would fail here. The report confirms that all three uids are the user's.
TEST_F(ProcessUtilsTest, DeElevatedLaunchAsTheConsoleUserStartsDirectly) {
  ConsoleAccount account;
  if (!ConsoleAccountForTest(&account)) GTEST_SKIP() << "needs root and the test console user";
  const std::string report = account.home + "/direct-" + std::to_string(getpid());
  unlink(report.c_str());
  const int result = InChild([&]() {
    if (!BecomeUser(velmora_test::ConsoleUserName().c_str())) return 10;
    int64_t error = -7;
    int64_t status = 77;
    const bool launched = ProcessUtils::LaunchProcessDeElevated(
        PROCESS_PROBE_PATH, {"identity", report}, error, true, status, false, nullptr);
    return launched && status == 0 ? 0 : 11;
  });
  EXPECT_EQ(0, result);
  const std::string uid = std::to_string(account.uid);
  EXPECT_EQ(uid + " " + uid + " " + uid, ReadIdentity(report)["uid"]);
  unlink(report.c_str());
}

// With pid 1234 the programs are vkill1234 and vkill1234x. Asking for "vkill123" ends none and
// "vkill1234" ends only the first, so neither a shorter nor a longer name counts as a match.
TEST_F(ProcessUtilsTest, KillMatchesTheExactExecutableName) {
  const std::string name = Unique("vkill");
  CopyProbe(work_ + "/" + name);
  CopyProbe(work_ + "/" + name + "x");
  const pid_t wanted = SpawnProbe(work_ + "/" + name, {"sleep", "30"});
  const pid_t other = SpawnProbe(work_ + "/" + name + "x", {"sleep", "30"});
  ASSERT_GT(wanted, 0);
  ASSERT_GT(other, 0);

  std::string failed;
  EXPECT_EQ(0, ProcessUtils::KillMatchingProcesses(name.substr(0, name.size() - 1), failed, "",
                                                   false, std::nullopt));
  EXPECT_EQ(1, ProcessUtils::KillMatchingProcesses(name, failed, "", false, std::nullopt));
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(EndedByKill(wanted));
  EXPECT_TRUE(Alive(other));

  EXPECT_EQ(1, ProcessUtils::KillProcessByName(name + "x", work_ + "/", false, std::nullopt));
  EXPECT_TRUE(EndedByKill(other));
}

TEST_F(ProcessUtilsTest, KillByPrefixAlone) {
  const std::string name = Unique("vprefix");
  CopyProbe(work_ + "/" + name + "a");
  CopyProbe(work_ + "/" + name + "b");
  const pid_t first = SpawnProbe(work_ + "/" + name + "a", {"sleep", "30"});
  const pid_t second = SpawnProbe(work_ + "/" + name + "b", {"sleep", "30"});

  std::string failed;
  // An empty name with an empty prefix must match nothing, even with the prefix-only flag set;
  // otherwise this would select all processes, the test included.
  EXPECT_EQ(0, ProcessUtils::KillMatchingProcesses("", failed, "", true, std::nullopt));
  EXPECT_EQ(0, ProcessUtils::KillMatchingProcesses(name + "a", failed, work_ + "/elsewhere/",
                                                   false, std::nullopt));
  EXPECT_TRUE(Alive(first));
  EXPECT_TRUE(Alive(second));
  // With the flag set, the folder prefix alone selects both copies although their names differ.
  EXPECT_EQ(2, ProcessUtils::KillMatchingProcesses("", failed, work_ + "/", true, std::nullopt));
  EXPECT_TRUE(EndedByKill(first));
  EXPECT_TRUE(EndedByKill(second));
}

// Both processes run the same file, so name and prefix cannot tell them apart and only the user
// filter can.
TEST_F(ProcessUtilsTest, KillWithUserFilterSelectsByEffectiveUser) {
  ConsoleAccount account;
  if (!ConsoleAccountForTest(&account)) GTEST_SKIP() << "needs root and the test console user";
  const std::string name = Unique("vuser");
  const std::string path = work_ + "/" + name;
  CopyProbe(path);
  const pid_t asRoot = SpawnProbe(path, {"sleep", "30"});
  platform::SpawnRequest request;
  request.path = path;
  request.arguments = {"sleep", "30"};
  platform::SpawnResult spawned;
  const auto user = platform::LookupUserByName(velmora_test::ConsoleUserName());
  ASSERT_TRUE(user.has_value());
  ASSERT_TRUE(platform::SpawnAsUser(request, *user, false, &spawned));
  const pid_t asUser = spawned.pid;

  std::string failed;
  EXPECT_EQ(0, ProcessUtils::KillMatchingProcesses(name, failed, work_ + "/elsewhere/", false,
                                                   static_cast<int32_t>(account.uid)));
  EXPECT_EQ(1, ProcessUtils::KillMatchingProcesses(name, failed, work_ + "/", false,
                                                   static_cast<int32_t>(account.uid)));
  EXPECT_TRUE(EndedByKill(asUser));
  EXPECT_TRUE(Alive(asRoot));
  // Uid 0 is a real filter value meaning root; having no filter is expressed by std::nullopt.
  EXPECT_EQ(1, ProcessUtils::KillMatchingProcesses(name, failed, "", false, 0));
  EXPECT_TRUE(EndedByKill(asRoot));
}

TEST_F(ProcessUtilsTest, RunningApplicationsNameBundlesAndUncutCommandNames) {
  const std::string bundleName = Unique("VProbe");
  const std::string folder = work_ + "/" + bundleName + ".app/Contents/MacOS";
  MakeFolder(folder, 0755);
  const std::string appPath = folder + "/" + Unique("vapp");
  CopyProbe(appPath);
  // Longer than the kernel keeps as a command name.
  const std::string toolPath = work_ + "/" + Unique("velmora-long-tool-name-");
  CopyProbe(toolPath);
  const pid_t app = SpawnProbe(appPath, {"sleep", "30"});
  const pid_t tool = SpawnProbe(toolPath, {"sleep", "30"});

  std::vector<ProcessUtils::RunningAppInfo> running;
  EXPECT_TRUE(ProcessUtils::GetRunningApplications(running));
  // These point into running, which must not change while they are in use.
  const ProcessUtils::RunningAppInfo* appInfo = nullptr;
  const ProcessUtils::RunningAppInfo* toolInfo = nullptr;
  for (const auto& info : running) {
    if (info.pid == app) appInfo = &info;
    if (info.pid == tool) toolInfo = &info;
  }
  ASSERT_NE(nullptr, appInfo);
  EXPECT_EQ(bundleName, appInfo->displayName);
  EXPECT_EQ(Unique("vapp"), appInfo->executableName);
  EXPECT_EQ(appPath, appInfo->executablePath);
  ASSERT_NE(nullptr, toolInfo);
  // Linux keeps 15 characters of a command name, which would leave "velmora-long-to"; the full
  // name has to come from elsewhere.
  EXPECT_EQ(Unique("velmora-long-tool-name-"), toolInfo->executableName);
  EXPECT_EQ(toolInfo->executableName, toolInfo->displayName);
  EXPECT_EQ(toolPath, toolInfo->executablePath);

  std::string text = "stale";
  EXPECT_TRUE(ProcessUtils::GetProcessNameForPID(app, text));
  EXPECT_EQ(appPath, text);
  // The name lookup answers only for the program inside a bundle, and then gives its full path.
  // The plain tool has to be asked for through GetProcessPathForPID.
  EXPECT_FALSE(ProcessUtils::GetProcessNameForPID(tool, text));
  EXPECT_TRUE(ProcessUtils::GetProcessPathForPID(tool, text));
  EXPECT_EQ(toolPath, text);
  EndChild(app);
  EndChild(tool);
  // The tool has been killed and reaped, so its pid is gone. The failed lookup must also clear the
  // text, which still holds the old path.
  EXPECT_FALSE(ProcessUtils::GetProcessPathForPID(tool, text));
  EXPECT_TRUE(text.empty());
}

TEST_F(ProcessUtilsTest, OpenApplicationStartsTheBundleByNameOrPath) {
  const std::string name = Unique("VOpen");
  const std::string bundle = velmora_test::TempRoot() + "/Applications/" + name + ".app";
  MakeFolder(bundle + "/Contents/MacOS", 0755);
  CopyProbe(bundle + "/Contents/MacOS/" + name);

  struct Case {
    std::string application;
    std::string marker;
  };
  // Each case has its own marker, so the second cannot pass on the file left by the first.
  const Case cases[] = {{name, work_ + "/by-name"}, {bundle, work_ + "/by-path"}};
  for (const Case& c : cases) {
    EXPECT_TRUE(ProcessUtils::OpenApplication(c.application, {"touch", c.marker}, nullptr))
        << c.application;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The call does not report when the program is done, so the marker is polled every 20 ms for
    // up to 10 s.
    while (!Exists(c.marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Exists(c.marker)) << c.application;
  }
  EXPECT_TRUE(HasLine(20, "Launching App using command -  " + bundle + "/Contents/MacOS/" + name + " "));
  EXPECT_TRUE(HasLine(20, " touch"));
  EXPECT_FALSE(ProcessUtils::OpenApplication(name + "-missing", {}, nullptr));
  // A bundle path has to be absolute; a relative one is refused like an unknown name.
  EXPECT_FALSE(ProcessUtils::OpenApplication("relative/" + name + ".app", {}, nullptr));
}

}  // namespace
