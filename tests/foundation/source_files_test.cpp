// What a process reads from its bundle and ESD folder: as root, only what root alone can change
// (this test program is in no bundle, so nothing is vouched for by a seal here).
#include "SourceFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TestHelpers.h"

namespace {

using velmora_test::MakeFolders;
using velmora_test::WriteFile;

// The table test searches for the marker SECRET in both the returned bytes and the reason, so text
// leaked through either one fails the test.
constexpr char kText[] = "<config><packageServiceUrl>SECRET-7f3a</packageServiceUrl></config>";

// Builds three folders under one temporary directory: one that stays root's, one handed to an
// ordinary user, and one closed to everyone but root that holds the marked config.xml.
class SourceFilesTest : public ::testing::Test {
 protected:
  // Root is needed to give files to another account. A skip or a failed ASSERT here keeps the test
  // body from running, so the tests may use user_ without checking it again.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    user_ = velmora_test::TestUser("velmora-user");
    if (!user_) GTEST_SKIP() << "needs the velmora-user account";
    MakeFolders(rootOnly_);
    MakeFolders(users_);
    ASSERT_EQ(0, chown(users_.c_str(), user_->uid, user_->gid));
    MakeFolders(secret_);
    ASSERT_EQ(0, chmod(secret_.c_str(), 0700));
    ASSERT_TRUE(WriteFile(secret_ + "/config.xml", kText, 0600));
  }
  // Must stay above the three paths: members are initialised in declaration order, and each path
  // is built from work_.path().
  velmora_test::TempDir work_{"source-files"};
  const std::string rootOnly_ = work_.path() + "/esd";
  const std::string users_ = work_.path() + "/users-esd";
  const std::string secret_ = work_.path() + "/secret";
  std::optional<platform::UserInfo> user_;
};

TEST_F(SourceFilesTest, RootTakesOnlyRegularFilesThatRootAloneCanChangeWithinTheirBound) {
  std::unique_ptr<velmora_test::FifoTrap> trap;
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> make;
    size_t bound;
    bool read;
    // Set apart from a plain refusal, so that a caller can tell an absent file from one it may not
    // trust.
    bool missing;
  };
  const auto file = [](mode_t mode) {
    return [mode](const std::string& path) { ASSERT_TRUE(WriteFile(path, "<a/>", mode)); };
  };
  // The folder is the same as in the accepted case, so only the file's owner can be the ground for
  // refusal.
  const auto usersFile = [this](const std::string& path) {
    ASSERT_TRUE(WriteFile(path, "<a/>", 0644));
    ASSERT_EQ(0, chown(path.c_str(), user_->uid, user_->gid));
  };
  // The target is root's own, has mode 0600 and is shorter than the 1024 bound, so a read that
  // followed the link would succeed and return the marker.
  const auto link = [this](const std::string& path) {
    ASSERT_EQ(0, symlink((secret_ + "/config.xml").c_str(), path.c_str()));
  };
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here
  // instead of failing.
  const auto fifo = [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0644)); };
  // Extends the file to 6 GiB (6 << 30) without writing data, far above the 1 MiB bound of its
  // row. The off_t operand keeps the shift from overflowing an int.
  const auto sparse = [](const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, off_t{6} << 30));
    close(fd);
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"root's file", rootOnly_ + "/a.xml", file(0644), 1024, true, false},
      {"group-writable file", rootOnly_ + "/b.xml", file(0664), 1024, false, false},
      {"the user's file in root's folder", rootOnly_ + "/c.xml", usersFile, 1024, false, false},
      {"root's file in the user's folder", users_ + "/d.xml", file(0644), 1024, false, false},
      {"link to a root-only file", rootOnly_ + "/e.xml", link, 1024, false, false},
      {"FIFO", rootOnly_ + "/f.xml", fifo, 1024, false, false},
      {"huge sparse file", rootOnly_ + "/g.xml", sparse, 1 << 20, false, false},
      {"missing", rootOnly_ + "/h.xml", nothing, 1024, false, true},
  };
  // Each row has its own file name, so what one row creates can't disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.path);
    std::string bytes, reason;
    bool missing = false;
    EXPECT_EQ(c.read, SourceFiles::Read(c.path, c.bound, &bytes, &reason, &missing)) << reason;
    EXPECT_EQ(c.missing, missing);
    EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
    EXPECT_EQ(reason.find("SECRET"), std::string::npos);
    // A refusal has to name the path it concerns, and that holds for the missing file too.
    if (!c.read) {
      EXPECT_NE(reason.find(c.path), std::string::npos) << reason;
    }
  }
}

TEST_F(SourceFilesTest, RootUsesOnlyATreeThatRootAloneCanChange) {
  MakeFolders(rootOnly_ + "/packages/sub");
  ASSERT_TRUE(WriteFile(rootOnly_ + "/packages/sub/p.zip", "zip", 0644));
  std::string reason;
  EXPECT_TRUE(SourceFiles::MayUseFolder(rootOnly_ + "/packages", &reason)) << reason;
  // A folder that doesn't exist is no ground for refusal.
  EXPECT_TRUE(SourceFiles::MayUseFolder(rootOnly_ + "/absent", &reason)) << reason;
  EXPECT_FALSE(SourceFiles::MayUseFolder(users_, &reason));
  // One file of the user's deep below is enough to refuse the tree.
  ASSERT_EQ(0, chown((rootOnly_ + "/packages/sub/p.zip").c_str(), user_->uid, user_->gid));
  EXPECT_FALSE(SourceFiles::MayUseFolder(rootOnly_ + "/packages", &reason));
  EXPECT_NE(reason.find("p.zip"), std::string::npos) << reason;
  // Gives the file back to root, so that the link added next is the only thing left to refuse.
  ASSERT_EQ(0, chown((rootOnly_ + "/packages/sub/p.zip").c_str(), 0, 0));
  ASSERT_EQ(0, symlink(secret_.c_str(), (rootOnly_ + "/packages/sub/link").c_str()));
  EXPECT_FALSE(SourceFiles::MayUseFolder(rootOnly_ + "/packages", &reason));
  // Nor is a program copied out of a folder that is not root's alone.
  ASSERT_TRUE(WriteFile(users_ + "/tool", "#!/bin/sh\n", 0755));
  // FileToUse answers with the path to use, or with an empty string when it refuses.
  EXPECT_EQ(SourceFiles::FileToUse(users_ + "/tool", &reason), "");
  // The link beside p.zip still makes MayUseFolder refuse the tree, yet the file itself is
  // accepted: FileToUse does not judge its neighbours.
  EXPECT_EQ(SourceFiles::FileToUse(rootOnly_ + "/packages/sub/p.zip", &reason),
            rootOnly_ + "/packages/sub/p.zip");
}

}  // namespace
