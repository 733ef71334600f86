/*
 * Checks YRTUtils against folders built with chosen modes under a per-test directory, so the modes
 * of the machine's own folders stay as they are. The log counts as part of the result: the fixture
 * installs a program logger and a capturing target, and the tests compare levels and messages as
 * well as return values. Most tests run a table of cases, rebuilding the folders or settings and
 * making a new YRTUtils for the case at hand. The last suite instead takes the object from the
 * default factory's workflow, to see which folders the installer itself is given.
 */
#include "YRTUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LogCallback.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "ManagerFactory.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"

namespace {

using velmora_test::FolderEntries;
using velmora_test::MakeFolders;
using velmora_test::WriteFile;

enum class Entry { Missing, Folder, File };

// Takes the installer's log lines for the test.
class YRTUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_));
    quenta::SetProgramLogger(&logger_);
  }
  // The program logger and the registry hold pointers to members of this fixture, so both are
  // withdrawn here, before the members are destroyed. The logger goes first, so nothing is sent to
  // it while its target is being removed.
  void TearDown() override {
    quenta::SetProgramLogger(nullptr);
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  // Replaces whatever an earlier case left at the path. For a missing entry the mode is ignored. A
  // failed assertion leaves only this helper, and the calling test goes on.
  void Make(const std::string& path, Entry entry, mode_t mode) {
    velmora_test::RemoveTree(path);
    if (entry == Entry::Missing) return;
    if (entry == Entry::Folder) {
      MakeFolders(path);
    } else {
      ASSERT_TRUE(WriteFile(path, "", mode));
    }
    // Set separately because the umask can strip bits at creation: with a umask of 022, a folder
    // asked for as 01777 would lack the write bits for group and others.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // The messages of the class at the level.
  std::vector<std::string> Lines(uint64_t level) const {
    std::vector<std::string> found;
    for (const velmora_test::LogLine& line : capture_.Lines()) {
      if (line.level == level && line.tag == "YRTUtils") found.push_back(line.message);
    }
    return found;
  }

  velmora_test::CapturingTarget capture_{"yrt-utils-test-log"};
  quenta::Logger logger_{"yrt-utils-test-log"};
  // The process id and test name keep parallel runs apart. Declared before the two paths below,
  // which are initialised from it in declaration order.
  velmora_test::TempDir dir_{"yrt-utils-" + std::to_string(getpid()) + "-" +
                             velmora_test::CurrentTestName()};
  const std::string tmp_ = dir_.path() + "/tmp";
  const std::string privateTmp_ = dir_.path() + "/private/tmp";
};

TEST_F(YRTUtilsTest, TmpIsAccessibleWhenAFolderCanBeMadeOrItsPermissionsAreTheUsualOnes) {
  const auto user = velmora_test::TestUser("velmora-user");
  struct Case {
    const char* name;
    Entry tmp;
    mode_t tmpMode;
    Entry privateTmp;
    mode_t privateMode;
    bool asUser;
    bool accessible;
    const char* line;  // the level-30 line of a refusal
  };
  // The modes decide only when no folder can be made: then 0755 and 01777 together still pass, and
  // any other pair is refused. Messages give modes in decimal, so 0755 reads 7*64 + 5*8 + 5 = 493
  // and 01777 reads 512 + 511 = 1023; a missing folder gives empty brackets. The cases closed by
  // mode run as an ordinary user, because root ignores write bits.
  const Case cases[] = {
      {"writable", Entry::Folder, 0755, Entry::Missing, 0, false, true, nullptr},
      {"writable for the user", Entry::Folder, 01777, Entry::Missing, 0, true, true, nullptr},
      {"closed to the user, usual permissions", Entry::Folder, 0755, Entry::Folder, 01777, true,
       true, nullptr},
      {"private folder not sticky", Entry::Folder, 0755, Entry::Folder, 0777, true, false,
       "/tmp(493) & /private/tmp(511)"},
      {"read-only", Entry::Folder, 0555, Entry::Folder, 01777, true, false,
       "/tmp(365) & /private/tmp(1023)"},
      {"no private folder", Entry::Folder, 0755, Entry::Missing, 0, true, false,
       "/tmp(493) & /private/tmp()"},
      {"a file where the folder should be", Entry::File, 0644, Entry::Folder, 01777, false, false,
       "/tmp(420) & /private/tmp(1023)"},
      {"nothing there", Entry::Missing, 0, Entry::Missing, 0, false, false,
       "/tmp() & /private/tmp()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails this case but lets those that need no other user run; going on would dereference an
    // empty user.
    if (c.asUser && !user) {
      ADD_FAILURE() << "needs root and the account velmora-user";
      continue;
    }
    Make(tmp_, c.tmp, c.tmpMode);
    Make(privateTmp_, c.privateTmp, c.privateMode);
    // The capture keeps lines from all cases, so this marks where the current one begins.
    const size_t before = capture_.Lines().size();
    YRTUtils utils(tmp_, privateTmp_);
    // Starts as the wrong answer, so the check below also fails if the call as the user does not
    // run.
    bool accessible = !c.accessible;
    if (c.asUser) {
      velmora_test::RunAsUser(*user, [&] { accessible = utils.isTmpAccessible(); });
    } else {
      accessible = utils.isTmpAccessible();
    }
    EXPECT_EQ(accessible, c.accessible);
    // Make has just emptied the folder, so anything found here is a leftover of the attempt to
    // make a folder in it.
    if (c.tmp == Entry::Folder) {
      EXPECT_EQ(FolderEntries(tmp_), std::vector<std::string>{});
    }
    std::vector<std::string> refusals;
    const std::vector<velmora_test::LogLine> lines = capture_.Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].message.find("inaccessible") != std::string::npos) {
        EXPECT_EQ(lines[i].level, 30u);
        refusals.push_back(lines[i].message);
      }
    }
    const std::vector<std::string> expected =
        c.line == nullptr ? std::vector<std::string>{}
                          : std::vector<std::string>{"Inside isTmpAccessible. " +
                                                     std::string(c.line) +
                                                     " are inaccessible on the machine"};
    EXPECT_EQ(refusals, expected);
    // Make removes only the inner folder; this takes its parent too, so the next case starts
    // without either.
    velmora_test::RemoveTree(dir_.path() + "/private");
  }
}

TEST_F(YRTUtilsTest, PermissionReadersGiveTheBitsAsDecimalText) {
  Make(tmp_, Entry::Folder, 0755);
  Make(privateTmp_, Entry::Folder, 01777);
  const std::string missing = dir_.path() + "/missing";
  struct Case {
    const char* name;
    std::string tmp;
    std::string privateTmp;
    bool privateReader;
    bool found;
    const char* permission;
    uint64_t level;
    const char* line;
  };
  // A path that was not given and a path with nothing at it are told apart by their messages. The
  // reader under test must depend on its own path alone, whatever the other one holds.
  const Case cases[] = {
      {"private folder", "", privateTmp_, true, true, "1023", 30,
       "Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is 1023"},
      {"temporary folder", tmp_, "", false, true, "493", 30,
       "Inside getTmpDirectoryPermission. Permission of /tmp is 493"},
      {"private folder missing", tmp_, missing, true, false, "", 50,
       "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission"},
      {"temporary folder missing", missing, privateTmp_, false, false, "", 50,
       "Inside getTmpDirectoryPermission. Error in fetching tmp permission"},
      {"no private path", tmp_, "", true, false, "", 50,
       "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp path"},
      {"no temporary path", "", privateTmp_, false, false, "", 50,
       "Inside getTmpDirectoryPermission. Error in fetching tmp path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = capture_.Lines().size();
    YRTUtils utils(c.tmp, c.privateTmp);
    // Starts with text no case expects, so a reader that leaves its output untouched fails the
    // comparison.
    std::string permission = "stale";
    const bool found = c.privateReader ? utils.getPrivateTmpDirectoryPermission(permission)
                                       : utils.getTmpDirectoryPermission(permission);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(permission, c.permission);
    const std::vector<velmora_test::LogLine> lines = capture_.Lines();
    // Exactly one line may come from the constructor and the call together. Stopping here also
    // keeps back() off an empty list.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().level, c.level);
    EXPECT_EQ(lines.back().tag, "YRTUtils");
    EXPECT_EQ(lines.back().message, c.line);
  }
  // The comparison is on exact text: octal spelling, a trailing space or an extra digit is
  // refused, and neither folder's value passes for the other.
  EXPECT_TRUE(YRTUtils::isExpectedPrivateTmpPermission("1023"));
  EXPECT_TRUE(YRTUtils::isExpectedTmpPermission("493"));
  for (const char* other : {"", "493", "1023 ", "01777", "511"})
    EXPECT_FALSE(YRTUtils::isExpectedPrivateTmpPermission(other)) << other;
  for (const char* other : {"", "1023", "0755", "4930"})
    EXPECT_FALSE(YRTUtils::isExpectedTmpPermission(other)) << other;
}

TEST_F(YRTUtilsTest, TaskManagerStartsAsTheConsoleUserWithoutWaiting) {
  const auto user = velmora_test::TestUser(velmora_test::ConsoleUserName());
  if (!user) GTEST_SKIP() << "needs root and the test console user";
  const std::string marker = velmora_test::TempRoot() + "/Users/" + user->name + "/task-manager-" +
                             std::to_string(getpid());
  // A marker left by an earlier run with the same process id would look like a finished start.
  unlink(marker.c_str());
  // It writes its user only after its caller has gone on: a launcher that waited would hang.
  const std::string program = dir_.path() + "/task-manager";
  // The shell creates the .part file before id has written to it; renaming it afterwards means the
  // polling loop sees the marker only once it is complete.
  ASSERT_TRUE(WriteFile(program, "#!/bin/sh\nsleep 1\nid -u > '" + marker + ".part'\nmv '" +
                                     marker + ".part' '" + marker + "'\n",
                        0755));
  struct Case {
    const char* name;
    std::string configured;
    bool started;
  };
  const Case cases[] = {
      {"configured program", program, true},
      {"missing program", dir_.path() + "/absent", false},
      {"relative path", "task-manager", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::ScopedSettings settings(
        [&](platform::Settings& s) { s.tools["taskManager"] = c.configured; });
    YRTUtils utils(tmp_, privateTmp_);
    EXPECT_EQ(utils.openActivityMonitor(), c.started);
    if (!c.started) {
      EXPECT_FALSE(Lines(40).empty());
      continue;
    }
    // The program sleeps for a second first, so a marker already present would mean the launcher
    // had waited for it.
    EXPECT_FALSE(velmora_test::Exists(marker));
    // Polls for at most 200 * 50 ms = 10 seconds and stops as soon as the marker appears.
    for (int i = 0; i < 200 && !velmora_test::Exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The test itself runs as root here, so the console user's id shows that the launcher switched
    // users.
    EXPECT_EQ(velmora_test::ReadFile(marker), std::to_string(user->uid) + "\n");
    unlink(marker.c_str());
  }
}

class YRTUtilsFactoryTest : public velmora_test::RecordingContextTest {};

// The installer's own checks read the root prefix's private folder, and the real temporary one.
TEST_F(YRTUtilsFactoryTest, WorkflowGetsChecksOfTheSystemFolders) {
  MakeContext();
  const std::string privateTmp = velmora_test::TempRoot() + "/private/tmp";
  MakeFolders(privateTmp);
  ASSERT_EQ(chmod(privateTmp.c_str(), 01777), 0);
  struct stat info;
  // The mode of the real folder depends on the machine, so the expected value is read from it
  // instead of being fixed.
  ASSERT_EQ(lstat("/tmp", &info), 0);

  const std::unique_ptr<WorkflowManager> workflow =
      DefaultManagerFactory().createWorkflowManager(*context_);
  std::string permission;
  EXPECT_TRUE(workflow->yrtUtils().getPrivateTmpDirectoryPermission(permission));
  EXPECT_EQ(permission, "1023");
  EXPECT_TRUE(workflow->yrtUtils().getTmpDirectoryPermission(permission));
  // The mask drops the file type and keeps the permission and sticky bits: 041777 becomes 01777,
  // which is 1023.
  EXPECT_EQ(permission, std::to_string(info.st_mode & 07777));
  // This folder lies under the common test root and not in a per-test directory, so it is removed
  // by hand.
  velmora_test::RemoveTree(velmora_test::TempRoot() + "/private");
}

}  // namespace
