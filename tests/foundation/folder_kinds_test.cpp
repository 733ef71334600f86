/*
 * Checks which path each numeric folder kind resolves to under a test root, and who owns the
 * folders that are made on the way. User folders depend on LoginUserSwitcher, which gives one
 * thread the console user's file ids for as long as the object lives; other threads must keep
 * theirs. Console user settings are overridden for a scope and return afterwards. The tests share
 * one root, so those that study creation first remove the tree in question. All of them need root
 * and the test account, and the fixture skips them otherwise.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "FileUtils.h"
#include "Semaphore.h"
#include "TestHelpers.h"
#include "platform/Users.h"

namespace {

using velmora_test::ScopedSettings;

// Despite its name it uses lstat, so a link in place of a folder would be described itself. On
// failure the zeroed struct is returned, which reads as owner 0.
struct stat StatOf(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Takes the right to change ids away from the calling thread only, so its switches really fail.
bool DropSetIdCapabilitiesOfThisThread() {
  // Process id 0 in the header means the calling thread. Version 3 splits the capability sets over
  // two structs of 32 bits each, hence the array of two.
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Both capabilities have numbers below 32 and so sit in the first struct. The current sets are
  // read first and just these two bits cleared, so the thread keeps its other rights.
  data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
  return syscall(SYS_capset, &header, data) == 0;
}

class FolderKindsTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the tests can use user_, root_ and home_
  // without checking them. The home path is put together from the test root and the account name.
  void SetUp() override {
    if (velmora_test::ConsoleUserName().empty()) GTEST_SKIP() << "test account missing";
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    auto user = platform::LookupUserByName(velmora_test::ConsoleUserName());
    ASSERT_TRUE(user.has_value());
    user_ = *user;
    root_ = velmora_test::TempRoot();
    home_ = root_ + "/Users/" + user_.name;
  }

  platform::UserInfo user_;
  std::string root_;
  std::string home_;
};

TEST_F(FolderKindsTest, UnsupportedKindsFail) {
  // Holds gaps between the supported numbers, the first two past the highest one, and the largest
  // 32-bit value. 19 and 20 are in neither this list nor the table in the next test.
  for (uint32_t kind : {1u, 4u, 5u, 6u, 7u, 8u, 12u, 15u, 46u, 47u, 1000u, 0xFFFFFFFFu}) {
    std::string path = "unchanged";
    EXPECT_FALSE(FileUtils::GetFolderPath(kind, path)) << kind;
  }
}

TEST_F(FolderKindsTest, EveryKindResolvesUnderTheRoot) {
  const std::string appSupport = root_ + "/Library/Application Support";
  const std::string userAppSupport = home_ + "/Library/Application Support";
  // Several kinds share a path, such as 2 and 3 or 21 to 23, so a path does not identify its kind.
  // Kind 17 keeps its ".." segment: paths are compared as text and are not normalised.
  const std::map<uint32_t, std::string> expected = {
      {0, root_ + "/Applications"},
      {2, appSupport},
      {3, appSupport},
      {9, home_},
      {10, home_},
      {11, home_ + "/Documents"},
      {13, userAppSupport},
      {14, root_ + "/Users/Shared"},
      {16, root_ + "/Applications/Utilities"},
      {17, appSupport + "/../LaunchAgents/"},
      {18, "/tmp"},
      {21, appSupport + "/Zorvo"},
      {22, appSupport + "/Zorvo"},
      {23, appSupport + "/Zorvo"},
      {24, userAppSupport + "/Zorvo"},
      {25, root_ + "/Users/Shared/Zorvo"},
      {26, appSupport + "/Zorvo/QUENTA"},
      {27, userAppSupport + "/Zorvo/QUENTA"},
      {28, root_ + "/Users/Shared/Zorvo/QUENTA"},
      {29, root_ + "/Applications/Utilities/Zorvo Application Manager/"},
      {30, appSupport + "/Zorvo/QUENTA/Wexel"},
      {31, userAppSupport + "/Zorvo/QUENTA/Wexel"},
      {32, appSupport + "/Zorvo/ZorvoApplicationManager/ZAMRefs"},
      {33, appSupport + "/Zorvo/ZDCRefs"},
      {34, appSupport + "/Zorvo/ZDCRefs"},
      {35, appSupport + "/Zorvo/Zorvo Desktop Common"},
      {36, appSupport + "/Zorvo/Zorvo Desktop Common"},
      {37, root_ + "/Applications/Utilities/Zorvo Velmora/"},
      {38, root_ + "/Applications/Utilities/Zorvo Velmora/"},
      {39, root_ + "/Library/Preferences"},
      {40, home_ + "/Library/Preferences"},
      {41, home_ + "/Library/Logs"},
      {42, root_ + "/Library"},
      {43, home_ + "/Library"},
      {44, home_ + "/Desktop"},
      {45, home_ + "/Downloads"},
  };
  for (const auto& [kind, path] : expected) {
    std::string got;
    ASSERT_TRUE(FileUtils::GetFolderPath(kind, got)) << kind;
    EXPECT_EQ(got, path) << kind;
    // These four kinds end in a slash and the others do not; code that appends a name to a path
    // has to allow for both.
    bool trailingSlash = kind == 17 || kind == 29 || kind == 37 || kind == 38;
    EXPECT_EQ(got.back() == '/', trailingSlash) << kind;
  }
  // Ties two names to their numbers, so an inserted or reordered kind would be noticed.
  EXPECT_EQ(FolderKind::UserHome, 9u);
  EXPECT_EQ(FolderKind::UserDownloads, 45u);
}

TEST_F(FolderKindsTest, ProgramPathIsTheBundleOrTheExecutable) {
  struct Case {
    const char* executable;
    const char* program;
  };
  // The executable is cut back to the bundle only if it lies directly in Contents/MacOS of a
  // folder ending in ".app" with something before that ending. The other rows each break one part
  // of this and come back whole.
  const Case cases[] = {
      {"/opt/x/Install.app/Contents/MacOS/Install", "/opt/x/Install.app"},
      {"/opt/x/bin/tool", "/opt/x/bin/tool"},
      {"/opt/x/Folder/Contents/MacOS/Install", "/opt/x/Folder/Contents/MacOS/Install"},
      {"/opt/x/.app/Contents/MacOS/Install", "/opt/x/.app/Contents/MacOS/Install"},
      {"/opt/x/Install.app/Contents/Resources/Install",
       "/opt/x/Install.app/Contents/Resources/Install"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileUtils::ProgramPathForExecutable(c.executable), c.program) << c.executable;
  }
  // The test binary runs outside a bundle: the program is the executable itself.
  char* resolved = realpath("/proc/self/exe", nullptr);
  // realpath allocates the result when given no buffer, so it is copied into a string and then
  // freed.
  ASSERT_NE(resolved, nullptr);
  std::string executable(resolved);
  free(resolved);
  std::string program, parent;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ProgramPath, program));
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ProgramParentDir, parent));
  EXPECT_EQ(program, executable);
  // The parent is everything before the last slash, without the slash: "/opt/x/tool" would give
  // "/opt/x".
  EXPECT_EQ(parent, executable.substr(0, executable.rfind('/')));
}

TEST_F(FolderKindsTest, ConsoleUserHomeFallsBackWhenNobodyIsLoggedIn) {
  std::string withUser;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ConsoleUserHome, withUser));
  EXPECT_EQ(withUser, home_);
  // From here to the end of the test no console user is configured.
  ScopedSettings nobody([](platform::Settings& s) { s.consoleUser.clear(); });
  // Clearing the setting does not rule out a real login on the machine; in that case the fallback
  // cannot be observed.
  if (platform::ConsoleUser()) GTEST_SKIP() << "a user is logged in at the console";
  std::string kind9, kind10;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::UserHome, kind9));
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ConsoleUserHome, kind10));
  EXPECT_EQ(kind10, kind9);
  EXPECT_EQ(kind9, root_ + "/var/root");  // the process's own home
}

// The user-domain folders are made as the console user (the switch really happened), while a
// thread that runs meanwhile keeps creating files as root.
TEST_F(FolderKindsTest, UserFoldersBelongToTheConsoleUserOnlyOnTheSwitchingThread) {
  // With Library gone, it and the folders below it must be created by the queries that follow, so
  // their owner shows which ids were in force.
  std::filesystem::remove_all(home_ + "/Library");
  for (uint32_t kind :
       {FolderKind::UserZorvoAppSupport, FolderKind::UserDocuments, FolderKind::UserLibrary,
        FolderKind::UserDesktop, FolderKind::UserDownloads, FolderKind::UserLogs}) {
    std::string path;
    ASSERT_TRUE(FileUtils::GetFolderPath(kind, path)) << kind;
    // For this kind the check moves up one level, from "Application Support/Zorvo" to "Application
    // Support".
    if (kind == FolderKind::UserZorvoAppSupport) path = path.substr(0, path.rfind('/'));
    EXPECT_EQ(StatOf(path).st_uid, user_.uid) << path;
    EXPECT_EQ(StatOf(path).st_gid, user_.gid) << path;
  }
  EXPECT_EQ(StatOf(home_ + "/Library").st_uid, user_.uid);
  // The logs folder is private to the user, unlike the 0755 expected for the user's Zorvo folder
  // in a later test.
  EXPECT_EQ(StatOf(home_ + "/Library/Logs").st_mode & 07777, 0700u);

  const std::string shared = root_ + "/switch-test";
  ASSERT_TRUE(std::filesystem::create_directories(shared));
  // The two promises fix the order: the switch happens, then the other thread writes, then this
  // thread goes on. The other file is thus created while the switch is in force.
  std::promise<void> switched, written;
  // Started before the switch: new threads inherit their creator's ids.
  std::thread other([&] {
    switched.get_future().wait();
    EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(shared + "/by-other", "x", nullptr, false));
    written.set_value();
  });
  {
    // The switch lasts until the closing brace, where the destructor restores the ids; the checks
    // after the join depend on that.
    LoginUserSwitcher switcher;
    ASSERT_TRUE(switcher.Ok());
    EXPECT_TRUE(switcher.Switched());
    EXPECT_EQ(platform::ThreadFileUserId(), user_.uid);
    switched.set_value();
    written.get_future().wait();
    EXPECT_TRUE(
        FileUtils::CreateFileWithContentAtPath(home_ + "/by-switcher", "y", nullptr, false));
    // As the user this thread may not write into root's folder.
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(shared + "/denied", "z", nullptr, false));
    LoginUserSwitcher nested;  // same thread: the lock is recursive, nothing more to switch
    EXPECT_TRUE(nested.Ok());
    // Having switched nothing, the inner object must also restore nothing. It is destroyed first,
    // while the outer switch is still active.
    EXPECT_FALSE(nested.Switched());
  }
  other.join();
  EXPECT_EQ(platform::ThreadFileUserId(), 0u);
  EXPECT_EQ(platform::ThreadFileGroupId(), 0u);
  // Owner 0 shows that the switch did not spread to the thread running beside it.
  EXPECT_EQ(StatOf(shared + "/by-other").st_uid, 0u);
  EXPECT_EQ(StatOf(home_ + "/by-switcher").st_uid, user_.uid);
  EXPECT_EQ(StatOf(home_ + "/by-switcher").st_gid, user_.gid);
}

TEST_F(FolderKindsTest, SwitchThatFailsMakesTheUserQueriesFail) {
  // The lost capabilities are not given back, so this runs on a thread of its own and they vanish
  // with it.
  std::thread worker([&] {
    ASSERT_TRUE(DropSetIdCapabilitiesOfThisThread());
    {
      LoginUserSwitcher switcher;
      EXPECT_FALSE(switcher.Ok());
      EXPECT_FALSE(switcher.Switched());
      // A half-done switch is undone at once.
      EXPECT_EQ(platform::ThreadFileUserId(), 0u);
      EXPECT_EQ(platform::ThreadFileGroupId(), 0u);
    }
    // These kinds lie in the user's domain and must fail when the switch does, not return a path
    // that was prepared with root's ids.
    for (uint32_t kind : {9u, 11u, 13u, 24u, 27u, 31u, 40u, 41u, 43u, 44u, 45u}) {
      std::string path;
      EXPECT_FALSE(FileUtils::GetFolderPath(kind, path)) << kind;
    }
    std::string local;
    // A folder outside the user's domain needs no switch and still resolves on the same thread.
    EXPECT_TRUE(FileUtils::GetFolderPath(FolderKind::LocalLibrary, local));
  });
  worker.join();

  // A console user that is configured but has no account resolves nothing either.
  ScopedSettings unknown([](platform::Settings& s) { s.consoleUser = "velmora-no-such-user"; });
  // This is the main thread, which still has its capabilities; the switch fails here because the
  // name cannot be looked up.
  LoginUserSwitcher switcher;
  EXPECT_FALSE(switcher.Ok());
  std::string path;
  EXPECT_FALSE(FileUtils::GetFolderPath(FolderKind::UserHome, path));
  EXPECT_FALSE(FileUtils::GetFolderPath(FolderKind::UserLibrary, path));
}

// Follows one path variable through several creations: each call overwrites it, and the steps
// between use its last value to remove or alter that folder.
TEST_F(FolderKindsTest, CreateFolderOfKindOwnersAndModes) {
  // A folder owned by the user above new levels hands its owner down, with mode 0775.
  const std::string shared = root_ + "/Users/Shared";
  std::filesystem::remove_all(shared);
  ASSERT_TRUE(std::filesystem::create_directories(shared));
  // The owner is set before anything exists below, since new levels take it from the nearest
  // existing ancestor.
  ASSERT_EQ(chown(shared.c_str(), user_.uid, user_.gid), 0);
  std::string path;
  ASSERT_TRUE(FileUtils::CreateFolderOfKind(FolderKind::SharedQuentaFolder, path, true));
  EXPECT_EQ(path, shared + "/Zorvo/QUENTA");
  for (const std::string& level : {shared + "/Zorvo", shared + "/Zorvo/QUENTA"}) {
    EXPECT_EQ(StatOf(level).st_uid, user_.uid) << level;
    EXPECT_EQ(StatOf(level).st_mode & 07777, 0775u) << level;
  }

  // The user's own Zorvo folder goes to the user with mode 0755.
  std::filesystem::remove_all(home_ + "/Library/Application Support/Zorvo");
  ASSERT_TRUE(FileUtils::CreateFolderOfKind(FolderKind::UserZorvoAppSupport, path, true));
  EXPECT_EQ(StatOf(path).st_uid, user_.uid);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0755u);

  // path still names the user's Zorvo folder from the call above. Removing it makes the next call
  // create two levels, and both must go to the user.
  std::filesystem::remove_all(path);
  ASSERT_TRUE(FileUtils::CreateFolderOfKind(FolderKind::UserQuentaFolder, path, true));
  EXPECT_EQ(path, home_ + "/Library/Application Support/Zorvo/QUENTA");
  for (const std::string& level : {path, path.substr(0, path.rfind('/'))}) {
    EXPECT_EQ(StatOf(level).st_uid, user_.uid) << level;
    EXPECT_EQ(StatOf(level).st_mode & 07777, 0755u) << level;
  }
  // Steps back up from QUENTA to Zorvo, so that the folder altered next is the one the following
  // call asks for.
  path = path.substr(0, path.rfind('/'));

  // An existing folder is left exactly as it is.
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  // The folder now belongs to root with mode 0700. Asking for owner and mode applies to newly made
  // folders only, so both values must still be there afterwards.
  ASSERT_TRUE(FileUtils::CreateFolderOfKind(FolderKind::UserZorvoAppSupport, path, true));
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(path).st_uid, 0u);

  // Without setOwnerAndMode the creator keeps the folder.
  ASSERT_TRUE(FileUtils::CreateFolderOfKind(FolderKind::WexelFolder, path, false));
  EXPECT_EQ(StatOf(path).st_uid, 0u);
  // The mask 0022 picks the write bits of group and others; neither may be set. The exact mode is
  // left open.
  EXPECT_EQ(StatOf(path).st_mode & 0022, 0u);

  // 12 is one of the unsupported kinds, so creation fails just as the path query does.
  EXPECT_FALSE(FileUtils::CreateFolderOfKind(12, path, true));
}

// A domain without the requested folder gives false and leaves the output alone; a supported pair
// fills it with a path under the test root.
TEST_F(FolderKindsTest, SystemDirectoryIsThePlatformQuery) {
  std::string path = "untouched";
  EXPECT_FALSE(FileUtils::GetSystemDirectory(platform::Domain::Local,
                                             platform::StandardFolder::Downloads, path));
  EXPECT_EQ(path, "untouched");
  ASSERT_TRUE(FileUtils::GetSystemDirectory(platform::Domain::Local,
                                            platform::StandardFolder::Library, path));
  EXPECT_EQ(path, root_ + "/Library");
}

// Argument 1 selects the console user's home, while 0 gives the real /tmp, which does not lie
// under the test root.
TEST_F(FolderKindsTest, SemaphoreKeyFolderOfTheConsoleUserIsItsHome) {
  EXPECT_EQ(quenta::SemaphoreKeyFolder(1), home_);
  EXPECT_EQ(quenta::SemaphoreKeyFolder(0), "/tmp");
}

}  // namespace
