/*
 * Checks where Mac locations and home folders land under the test run's temporary root, and that a
 * switch of file ids holds for one thread only. RootPath just maps a path, while GetStandardFolder
 * also creates the folder. The user's folder is asked for while the thread has the user's file
 * ids, so that what gets created belongs to the user. Tests that need root or the test account
 * skip themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "TestRoot.h"
#include "platform/Folders.h"
#include "platform/Users.h"

namespace {

TEST(FoldersTest, MacLocationsLiveUnderTheRoot) {
  const std::string& root = velmora_test::TempRoot();
  EXPECT_EQ(platform::RootPath("/Library/Logs"), root + "/Library/Logs");
  EXPECT_EQ(platform::RootPath("/Volumes"), root + "/Volumes");
  // /tmp and what lies below it stay where they are, unlike the other locations.
  EXPECT_EQ(platform::RootPath("/tmp"), "/tmp");
  EXPECT_EQ(platform::RootPath("/tmp/x"), "/tmp/x");
}

TEST(FoldersTest, LocalStandardFoldersAreCreated) {
  std::string path;
  ASSERT_TRUE(platform::GetStandardFolder(platform::Domain::Local,
                                          platform::StandardFolder::ApplicationSupport, &path));
  EXPECT_EQ(path, velmora_test::TempRoot() + "/Library/Application Support");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Documents belongs to a user, so asking for it in the local domain must fail.
  EXPECT_FALSE(platform::GetStandardFolder(platform::Domain::Local,
                                           platform::StandardFolder::Documents, &path));
}

TEST(UsersTest, ConsoleUserComesFromTheSettings) {
  if (velmora_test::ConsoleUserName().empty()) GTEST_SKIP() << "test account missing";
  auto user = platform::ConsoleUser();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->name, velmora_test::ConsoleUserName());
  EXPECT_NE(user->uid, 0u);
  EXPECT_EQ(platform::HomeFolderOf(*user),
            velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName());
  // Root's home is not below /Users, but it is still placed under the temporary root.
  platform::UserInfo superuser{"root", 0, 0};
  EXPECT_EQ(platform::HomeFolderOf(superuser), velmora_test::TempRoot() + "/var/root");
}

// A file-id switch stays on its thread: another thread keeps creating files as itself.
TEST(UsersTest, FileIdSwitchIsPerThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto user = platform::LookupUserByName(velmora_test::ConsoleUserName());
  if (!user) GTEST_SKIP() << "test account missing";
  // The other thread exists before the switch (new threads inherit the creator's ids).
  std::promise<void> switched;
  // Waiting for the promise makes sure the id is read after the switch. Read earlier, it would be
  // 0 even if the switch changed the whole process.
  std::future<uid_t> otherThread = std::async(std::launch::async, [&] {
    switched.get_future().wait();
    return platform::ThreadFileUserId();
  });
  ASSERT_TRUE(platform::SetThreadFileIds(user->uid, user->gid));
  EXPECT_EQ(platform::ThreadFileUserId(), user->uid);
  switched.set_value();
  EXPECT_EQ(otherThread.get(), 0u);

  std::string documents;
  ASSERT_TRUE(platform::GetStandardFolder(platform::Domain::User,
                                          platform::StandardFolder::Documents, &documents));
  EXPECT_EQ(documents, platform::HomeFolderOf(*user) + "/Documents");
  struct stat info;
  ASSERT_EQ(stat(documents.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user->uid);
  // The thread that runs this test also runs the ones after it, so it must not keep the user's
  // ids.
  ASSERT_TRUE(platform::SetThreadFileIds(0, 0));
  EXPECT_EQ(platform::ThreadFileUserId(), 0u);
}

}  // namespace
