// The root-only lock file: made with its folder, held by one holder at a time, freed on Unlock
// and with the object, and refused whenever someone other than root could reach or swap it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ExclusiveFileLock.h"
#include "TestHelpers.h"

namespace {

using quenta::ExclusiveFileLock;
using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::TempDir;
using velmora_test::WriteFile;

// Each test gets its own TempDir. SetUp only computes folder_ and file_ beneath it and creates
// neither, so the lock has to make the whole path itself.
class ExclusiveFileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees the null
    // dir_ or the empty paths left behind. Root is needed because the tests expect uid 0 on what
    // the lock makes and give files away with lchown.
    if (geteuid() != 0) GTEST_SKIP() << "the lock file is root's";
    dir_ = std::make_unique<TempDir>("exclusive-lock");
    folder_ = dir_->path() + "/private/var/run/velmora";
    file_ = folder_ + "/installer.lock";
  }

  // Every call returns a separate object for the same folder and file name, so two results compete
  // for one lock.
  std::unique_ptr<ExclusiveFileLock> MakeLock() const {
    return std::make_unique<ExclusiveFileLock>(folder_, "installer.lock");
  }

  std::unique_ptr<TempDir> dir_;
  std::string folder_, file_;
};

TEST_F(ExclusiveFileLockTest, OneHolderAtATimeUntilUnlockOrTheEnd) {
  auto first = MakeLock();
  ASSERT_TRUE(first->TryLock());
  EXPECT_TRUE(first->IsHeld());
  EXPECT_EQ(first->GetPath(), file_);
  struct stat st;
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type but keeps the set-id and sticky bits: 040700 & 07777 gives 0700,
  // while a stray sticky bit would give 01700 and fail.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // The lock belongs to the open file: a second holder is refused even in this process.
  auto second = MakeLock();
  EXPECT_FALSE(second->TryLock());
  EXPECT_EQ(second->LastFailure(), ExclusiveFileLock::Failure::kBusy);
  EXPECT_FALSE(second->IsHeld());

  EXPECT_TRUE(first->Unlock());
  EXPECT_FALSE(first->IsHeld());
  // The first object is still alive here, so it is Unlock, not destruction, that let the second
  // one in. The refused object can simply try again.
  ASSERT_TRUE(second->TryLock());
  EXPECT_FALSE(first->TryLock());

  second.reset();  // the destructor frees it
  EXPECT_TRUE(first->TryLock());
  // This object's previous TryLock was refused, so the success must also have reset the recorded
  // failure.
  EXPECT_EQ(first->LastFailure(), ExclusiveFileLock::Failure::kNone);
  EXPECT_TRUE(Exists(file_));  // the file stays for the next holder
}

// One row of the refusal table: plant builds the obstacle, and needsIntruder marks rows that can
// run only when a second user account is available.
struct RefusedCase {
  const char* name;
  // Lays out what the lock finds: the folder's parent exists; bait is a path outside it.
  std::function<void(const std::string& folder, const std::string& file, const std::string& bait)>
      plant;
  bool needsIntruder;
};

TEST_F(ExclusiveFileLockTest, RefusesAFolderOrFileOthersCouldReach) {
  const auto intruder = velmora_test::TestUser("velmora-intruder");
  // Dereferences intruder, which may be empty, so only rows with needsIntruder set may call it;
  // the loop skips those when there is no such user.
  auto chownToIntruder = [&](const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), intruder->uid, intruder->gid), 0) << path;
  };
  // mkdir applies the umask, so chmod sets the exact mode afterwards. Under umask 077, a request
  // for 0701 or 0770 would otherwise yield 0700, and the row would no longer test an open folder.
  auto makeFolder = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  };
  const RefusedCase cases[] = {
      {"folderOfAnotherUser",
       [&](const std::string& folder, const std::string&, const std::string&) {
         makeFolder(folder, 0700);
         chownToIntruder(folder);
       },
       true},
      {"folderOthersCanEnter",
       [&](const std::string& folder, const std::string&, const std::string&) {
         // Execute permission alone lets others reach a file whose name they know, even though
         // they cannot list the folder.
         makeFolder(folder, 0701);
       },
       false},
      {"folderOpenToTheGroup",
       [&](const std::string& folder, const std::string&, const std::string&) {
         makeFolder(folder, 0770);
       },
       false},
      {"linkAtTheFolder",
       [&](const std::string& folder, const std::string&, const std::string& bait) {
         // The link's target is itself a root-owned 0700 folder, so the link is the only thing
         // left to object to.
         makeFolder(bait, 0700);
         ASSERT_EQ(symlink(bait.c_str(), folder.c_str()), 0);
       },
       false},
      {"fileAtTheFolder",
       [&](const std::string& folder, const std::string&, const std::string&) {
         ASSERT_TRUE(WriteFile(folder, "", 0600));
       },
       false},
      {"linkAtTheFile",
       [&](const std::string& folder, const std::string& file, const std::string& bait) {
         makeFolder(folder, 0700);
         ASSERT_TRUE(WriteFile(bait, "", 0600));  // a file that would pass every check
         ASSERT_EQ(symlink(bait.c_str(), file.c_str()), 0);
       },
       false},
      {"danglingLinkAtTheFile",
       [&](const std::string& folder, const std::string& file, const std::string& bait) {
         makeFolder(folder, 0700);
         ASSERT_EQ(symlink(bait.c_str(), file.c_str()), 0);  // must not be made
       },
       false},
      {"hardLinkedFile",
       [&](const std::string& folder, const std::string& file, const std::string& bait) {
         makeFolder(folder, 0700);
         ASSERT_TRUE(WriteFile(file, "", 0600));
         // Owner, mode and type are all right here; only the link count of 2 shows that the file
         // can also be reached by a name outside the folder.
         ASSERT_EQ(link(file.c_str(), bait.c_str()), 0);
       },
       false},
      {"fileOfAnotherUser",
       [&](const std::string& folder, const std::string& file, const std::string&) {
         makeFolder(folder, 0700);
         ASSERT_TRUE(WriteFile(file, "", 0600));
         chownToIntruder(file);
       },
       true},
      {"fileOthersCanRead",
       [&](const std::string& folder, const std::string& file, const std::string&) {
         makeFolder(folder, 0700);
         ASSERT_TRUE(WriteFile(file, "", 0644));
       },
       false},
      {"fifoAtTheFile",
       [&](const std::string& folder, const std::string& file, const std::string&) {
         makeFolder(folder, 0700);
         // Opening a FIFO for reading or writing alone normally blocks until the other end is
         // opened, so a lock that did that would hang this row rather than fail it.
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
       },
       false},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsIntruder && !intruder) continue;
    TempDir dir(std::string("exclusive-lock-") + c.name);
    const std::string folder = dir.path() + "/run/velmora";
    const std::string file = folder + "/installer.lock";
    const std::string bait = dir.path() + "/bait";
    // Only the parent is made, leaving the folder's own name free for plant to fill.
    MakeFolders(dir.path() + "/run");
    c.plant(folder, file, bait);
    // An ASSERT inside a plant lambda returns from that lambda only, so the failure is checked
    // here before a half-built layout is used.
    if (::testing::Test::HasFatalFailure()) return;

    ExclusiveFileLock lock(folder, "installer.lock");
    EXPECT_FALSE(lock.TryLock());
    EXPECT_EQ(lock.LastFailure(), ExclusiveFileLock::Failure::kRefused);
    EXPECT_FALSE(lock.IsHeld());
    // Nothing was made through a link.
    struct stat st;
    // Holds only for linkAtTheFolder, the one row where bait is a folder; a lock file inside it
    // would mean the link had been followed.
    if (lstat(bait.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EXPECT_FALSE(Exists(bait + "/installer.lock"));
    }
    if (std::string(c.name) == "danglingLinkAtTheFile") {
      EXPECT_FALSE(Exists(bait));
    }
  }
}

}  // namespace
