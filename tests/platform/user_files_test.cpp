// A root process reaching the console user's files as that user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "TestHelpers.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"

namespace {

class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    if (!user_ || geteuid() != 0) GTEST_SKIP() << "needs root and the velmora-user account";
    home_ = platform::HomeFolderOf(*user_);
    // Root's own: a private folder, and a file only root's group may read in an open folder.
    velmora_test::MakeFolders(dir_.path() + "/private");
    ASSERT_EQ(chmod((dir_.path() + "/private").c_str(), 0700), 0);
    ASSERT_TRUE(velmora_test::WriteFile(dir_.path() + "/private/secret", "secret", 0600));
    ASSERT_TRUE(velmora_test::WriteFile(dir_.path() + "/group-only", "group", 0640));
    ASSERT_EQ(chown((dir_.path() + "/group-only").c_str(), 0, 0), 0);
    // The user's folder with a link to each, and a file of the user's.
    folder_ = home_ + "/user-files";
    velmora_test::RemoveTree(folder_);
    velmora_test::MakeFolders(folder_);
    ASSERT_EQ(chown(folder_.c_str(), user_->uid, user_->gid), 0);
    ASSERT_EQ(symlink((dir_.path() + "/private").c_str(), (folder_ + "/linked").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), (folder_ + "/open").c_str()), 0);
    ASSERT_TRUE(velmora_test::WriteFile(folder_ + "/own", "own", 0600));
    ASSERT_EQ(chown((folder_ + "/own").c_str(), user_->uid, user_->gid), 0);
  }
  void TearDown() override {
    if (!folder_.empty()) velmora_test::RemoveTree(folder_);
  }

  velmora_test::TempDir dir_{"user-files"};
  std::optional<platform::UserInfo> user_;
  std::string home_, folder_;
};

// Through a folder link root would follow, only what the user could read is read.
TEST_F(UserFilesTest, ReadsOnlyWhatTheUserCouldRead) {
  const struct {
    std::string path;
    bool read;
  } cases[] = {
      {folder_ + "/own", true},
      {folder_ + "/linked/secret", false},  // a root-only folder on the way
      {folder_ + "/open/group-only", false},  // root's group gives the user nothing
      {folder_ + "/../user-files/linked/secret", false},
  };
  for (const auto& c : cases) {
    std::string text, error;
    EXPECT_EQ(platform::UserFiles::Read(c.path, 1024, &text, &error), c.read) << c.path;
  }
  // Outside the user's home root keeps its own access.
  std::string text, error;
  EXPECT_TRUE(platform::UserFiles::Read(dir_.path() + "/private/secret", 1024, &text, &error))
      << error;
  EXPECT_EQ(text, "secret");
}

// What root makes there is the user's; meanwhile other threads keep root's identity, and the
// thread's own comes back whole when the scope ends.
TEST_F(UserFilesTest, CreatesAsTheUserAndOnlyOnItsOwnThread) {
  const uid_t uid = platform::ThreadFileUserId();
  const gid_t gid = platform::ThreadFileGroupId();
  const int groups = getgroups(0, nullptr);
  // A thread already running (a new one would start with its creator's identity).
  std::promise<void> switched;
  std::future<uid_t> other = std::async(std::launch::async, [&] {
    switched.get_future().wait();
    return platform::ThreadFileUserId();
  });
  {
    platform::UserFiles asUser;
    EXPECT_TRUE(asUser.ok());
    EXPECT_TRUE(asUser.switched());
    EXPECT_EQ(platform::ThreadFileUserId(), user_->uid);
    EXPECT_EQ(getgroups(0, nullptr), 0);
    switched.set_value();
    EXPECT_EQ(other.get(), 0u);
  }
  EXPECT_EQ(platform::ThreadFileUserId(), uid);
  EXPECT_EQ(platform::ThreadFileGroupId(), gid);
  EXPECT_EQ(getgroups(0, nullptr), groups);

  std::string error;
  struct stat info;
  const int fd = platform::UserFiles::Open(folder_ + "/made", O_WRONLY | O_CREAT | O_EXCL, 0644,
                                           &error, &info);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  EXPECT_EQ(info.st_uid, user_->uid);
  EXPECT_EQ(info.st_gid, user_->gid);
  EXPECT_LT(platform::UserFiles::Open(folder_ + "/linked/made", O_WRONLY | O_CREAT, 0644, &error),
            0);
  EXPECT_NE(access((dir_.path() + "/private/made").c_str(), F_OK), 0);
}

// A copy holds at most the bound: the file's last bytes.
TEST_F(UserFilesTest, CopyTailKeepsAtMostTheLastBytes) {
  const std::string source = folder_ + "/sparse";
  ASSERT_TRUE(velmora_test::WriteFile(source, ""));
  ASSERT_EQ(truncate(source.c_str(), 64 << 20), 0);
  {
    const int fd = open(source.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "tail", 4), 4);
    close(fd);
  }
  const struct {
    uint64_t bound;
    off_t size;
  } cases[] = {{4096, 4096}, {(64 << 20) + 4, (64 << 20) + 4}, {uint64_t{1} << 40, (64 << 20) + 4}};
  for (const auto& c : cases) {
    const std::string copy = folder_ + "/copy";
    unlink(copy.c_str());
    const int from = open(source.c_str(), O_RDONLY);
    const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    EXPECT_TRUE(platform::UserFiles::CopyTail(from, to, c.bound));
    close(from);
    close(to);
    const std::string copied = velmora_test::ReadFile(copy);
    EXPECT_EQ(static_cast<off_t>(copied.size()), c.size) << c.bound;
    EXPECT_EQ(copied.substr(copied.size() - 4), "tail") << c.bound;
  }
}

}  // namespace
