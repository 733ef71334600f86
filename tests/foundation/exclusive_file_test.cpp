// Creating a new file under generated names: whatever already stands at a name is neither
// followed nor replaced, and the next name is used.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ExclusiveFile.h"
#include "TestHelpers.h"

namespace {

using velmora_test::Exists;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// A snapshot of what stands at a path, taken before and after the call to show that the entry was
// neither replaced nor changed in type, permissions or link target.
struct Entry {
  ino_t inode = 0;
  mode_t mode = 0;
  std::string link;
  bool operator==(const Entry& other) const {
    return inode == other.inode && mode == other.mode && link == other.link;
  }
};

// Uses lstat and readlink so that a link is described itself, not its target. A missing path
// yields the default Entry with inode 0, so two missing paths compare equal.
Entry EntryAt(const std::string& path) {
  Entry entry;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return entry;
  entry.inode = info.st_ino;
  entry.mode = info.st_mode;
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  // readlink adds no terminating zero, so the length comes from n. For anything but a link it
  // returns -1 and the link text stays empty.
  if (n > 0) entry.link.assign(target, static_cast<size_t>(n));
  return entry;
}

class ExclusiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::MakeFolders(folder_);
    velmora_test::MakeFolders(outside_);
    folderFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd_, 0);
  }
  // TearDown also runs after a fatal failure in SetUp, when the descriptor may still be -1.
  void TearDown() override {
    if (folderFd_ >= 0) close(folderFd_);
  }

  // ".first", ".second", ... in turn; counts the names asked for.
  std::function<std::string()> Names() {
    // The generator captures this and advances the fixture's asked_, so it must not outlive the
    // test. The index wraps: a fifth request would give 4 % 4 = 0, which is .first again.
    return [this] {
      static const char* const kNames[] = {".first", ".second", ".third", ".fourth"};
      return std::string(kNames[asked_++ % 4]);
    };
  }

  // Members are initialised in declaration order, so temp_ has to stay ahead of the two paths
  // built from it.
  velmora_test::TempDir temp_{"exclusive-" + velmora_test::CurrentTestName()};
  const std::string folder_ = temp_.path() + "/folder";
  const std::string outside_ = temp_.path() + "/outside";
  int folderFd_ = -1;
  int asked_ = 0;
};

TEST_F(ExclusiveFileTest, WhatStandsAtTheFirstNameIsLeftAndTheNextNameIsUsed) {
  const struct {
    const char* name;
    std::function<void(const std::string& at, const std::string& outside)> plant;
  } cases[] = {
      {"link to a file",
       [](const std::string& at, const std::string& outside) {
         ASSERT_TRUE(WriteFile(outside + "/target", "keep", 0600));
         ASSERT_EQ(0, symlink((outside + "/target").c_str(), at.c_str()));
       }},
      {"dangling link",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(0, symlink((outside + "/target").c_str(), at.c_str()));
       }},
      {"link to a folder",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(0, symlink(outside.c_str(), at.c_str()));
       }},
      {"hard link",
       [](const std::string& at, const std::string& outside) {
         ASSERT_TRUE(WriteFile(outside + "/target", "keep", 0600));
         ASSERT_EQ(0, link((outside + "/target").c_str(), at.c_str()));
       }},
      {"file", [](const std::string& at, const std::string&) { ASSERT_TRUE(WriteFile(at, "keep")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so leftovers and the name counter are cleared first; otherwise
    // .second from the previous row would already be taken.
    velmora_test::RemoveTree(folder_ + "/.first");
    velmora_test::RemoveTree(folder_ + "/.second");
    velmora_test::RemoveTree(outside_ + "/target");
    asked_ = 0;
    c.plant(folder_ + "/.first", outside_);
    const Entry planted = EntryAt(folder_ + "/.first");
    // False for the dangling link, the folder link and the plain file. In those rows the
    // comparison of outside_ listings catches a target that was wrongly created.
    const bool hadTarget = Exists(outside_ + "/target");
    const std::vector<std::string> outsideBefore = velmora_test::FolderEntries(outside_);

    std::string name;
    const int fd = FileUtils::CreateExclusiveFileAt(folderFd_, Names(), 4, 0600, name);
    ASSERT_GE(fd, 0);
    // The byte goes in through the descriptor and is read back by name below, which ties fd to
    // .second; written through a followed link, it would have damaged "keep".
    ASSERT_EQ(1, write(fd, "x", 1));
    close(fd);

    EXPECT_EQ(".second", name);
    // Four names were allowed but two were requested: asking stops as soon as a file is made.
    EXPECT_EQ(2, asked_);
    EXPECT_TRUE(EntryAt(folder_ + "/.first") == planted);
    EXPECT_EQ(outsideBefore, velmora_test::FolderEntries(outside_));
    if (hadTarget) {
      EXPECT_EQ("keep", ReadFile(outside_ + "/target"));
    }
    struct stat made {};
    ASSERT_EQ(0, lstat((folder_ + "/.second").c_str(), &made));
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(1u, made.st_nlink);
    EXPECT_EQ(0600u, made.st_mode & 07777);
    EXPECT_EQ("x", ReadFile(folder_ + "/.second"));
  }
}

TEST_F(ExclusiveFileTest, GivesUpWhenEveryNameIsTaken) {
  // All three links dangle towards the same absent target, so following any one of them would
  // create it and fail the check below.
  for (const char* name : {".first", ".second", ".third"})
    ASSERT_EQ(0, symlink((outside_ + "/target").c_str(), (folder_ + "/" + name).c_str()));
  // Starts non-empty so that the check for "" proves a failed call clears the name.
  std::string name = "stale";
  EXPECT_EQ(-1, FileUtils::CreateExclusiveFileAt(folderFd_, Names(), 3, 0600, name));
  EXPECT_EQ("", name);
  EXPECT_EQ(3, asked_);
  EXPECT_FALSE(Exists(outside_ + "/target"));
  EXPECT_EQ((std::vector<std::string>{".first", ".second", ".third"}),
            velmora_test::FolderEntries(folder_));
}

TEST_F(ExclusiveFileTest, NamesThatLeaveTheFolderAreRefused) {
  // The first name resolves from folder_ to a creatable path in outside_, so accepting it would
  // leave a visible file; the others name no new entry.
  for (const char* bad : {"../outside/escape", "", ".", ".."}) {
    SCOPED_TRACE(velmora_test::Printable(bad));
    std::string name;
    EXPECT_EQ(-1, FileUtils::CreateExclusiveFileAt(
                      folderFd_, [bad] { return std::string(bad); }, 2, 0600, name));
  }
  EXPECT_TRUE(velmora_test::FolderEntries(outside_).empty());
  EXPECT_TRUE(velmora_test::FolderEntries(folder_).empty());
}

}  // namespace
