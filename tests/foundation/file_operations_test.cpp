/*
 * Drives the FileUtils calls that create, delete, rename, copy, write, read and list files against
 * real folders, and checks what is left on disk together with what was logged. The fixture gives a
 * test its own temporary folder and a log capture, and the helpers inspect paths without following
 * links. Steps inside a test build on one another: a file, mode or link left by one call is the
 * starting state of the next, so reordering them changes what is proved. Checks that involve a
 * second account need root and skip themselves otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FileUtils.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "platform/Users.h"

namespace {

using velmora_test::FolderEntries;
using velmora_test::LinkTarget;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// Describes a link itself, not its target, because it uses lstat. A failed call is reported but
// does not stop the test; the zeroed struct is then returned, so later mode and owner comparisons
// see 0.
struct stat LstatOf(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Members are initialised in declaration order: dir_ reads temp_.path(), so temp_ has to stay
// above it. Destruction runs backwards, so the log capture ends before the temporary folder object
// goes.
class FileOperationsTest : public ::testing::Test {
 protected:
  // Checks the tag of each captured line, whatever its level, before picking out one level.
  // Callers compare the whole returned vector, so an extra message fails a test just as a missing
  // one does. The tests expect successes at 30, warnings at 40 and errors at 50.
  std::vector<std::string> Texts(uint64_t level) const {
    for (const velmora_test::LogLine& line : log_.lines()) EXPECT_EQ(line.tag, "FileUtils");
    return log_.messages(level);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  velmora_test::TempDir temp_{"files-" + velmora_test::CurrentTestName()};
  const std::string dir_ = temp_.path();
  velmora_test::LogCapture log_;
};

TEST_F(FileOperationsTest, CreateDirectoryHandsDownTheAncestorsOwner) {
  auto user = platform::LookupUserByName(velmora_test::ConsoleUserName());
  // Giving a folder to another account needs root, and the later check for owner 0 also relies on
  // the test running as root.
  if (!user || geteuid() != 0) GTEST_SKIP() << "needs root and the test account";
  const std::string top = dir_ + "/owned";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(chown(top.c_str(), user->uid, user->gid), 0);
  // Only top exists at this point, so a, b and c are all new. The nearest existing ancestor is
  // top, which belongs to the user, and its uid and gid must reach all three levels.
  ASSERT_TRUE(FileUtils::CreateDirectoryWithParentPermissions(top + "/a/b/c", nullptr, true));
  for (const std::string& level : {top + "/a", top + "/a/b", top + "/a/b/c"}) {
    EXPECT_EQ(LstatOf(level).st_uid, user->uid) << level;
    EXPECT_EQ(LstatOf(level).st_gid, user->gid) << level;
    // top was made with 0755, so 0775 is not copied from the parent. The mask 07777 keeps the
    // set-id and sticky bits in the comparison, so a stray one would fail it too.
    EXPECT_EQ(LstatOf(level).st_mode & 07777, 0775u) << level;
  }
  // Two messages for three new levels: the owner is reported once for the whole call, not once per
  // level.
  EXPECT_EQ(Texts(30), (std::vector<std::string>{
                           " shouldSetPermission is true, parent folder found  =  " + top + " ",
                           "shouldSetPermission is true,owner =" + std::to_string(user->uid) +
                               ",group =" + std::to_string(user->gid)}));

  // Without setPermission: the creator's folders, never writable by others.
  mode_t previous = umask(0);
  // With umask 0 the kernel removes nothing from a requested mode, so the 0755 checked below has
  // to come from the code under test and not from the environment.
  ASSERT_TRUE(FileUtils::CreateDirectory(top + "/plain/deeper", false, nullptr));
  umask(previous);
  // top still belongs to the user, yet the new level belongs to root: without the flag no owner is
  // handed down.
  EXPECT_EQ(LstatOf(top + "/plain").st_uid, 0u);
  EXPECT_EQ(LstatOf(top + "/plain/deeper").st_mode & 07777, 0755u);
  // An existing folder counts as success.
  EXPECT_TRUE(FileUtils::CreateDirectory(top + "/plain/deeper/", false, nullptr));
}

// Covers three causes of failure: the path itself is a file, a parent of the path is a file, and
// the path is empty. Each returns false and logs one error.
TEST_F(FileOperationsTest, CreateDirectoryOverAFileFails) {
  WriteFile(dir_ + "/file", "x");
  EXPECT_FALSE(FileUtils::CreateDirectoryWithParentPermissions(dir_ + "/file", nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryWithParentPermissions(dir_ + "/file/sub", nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryWithParentPermissions("", nullptr, false));
  // The message puts a space on both sides of the path, so the empty path yields two spaces in a
  // row at the end.
  EXPECT_EQ(Texts(50), (std::vector<std::string>{
                           "Failed to create directory at path ex " + dir_ + "/file ",
                           "Failed to create directory at path ex " + dir_ + "/file/sub ",
                           "Failed to create directory at path ex  "}));
}

// Works on the shared test root, not on dir_, since the protected places are judged relative to
// that root. The calls ask for recursive deletion, so a path that slipped past the check would
// lose its contents.
TEST_F(FileOperationsTest, DeleteDirectoryRefusesSpecialPaths) {
  const std::string& root = velmora_test::TempRoot();
  // The Keep folders are the witnesses: they are looked up at the end to show that nothing below
  // the protected folders was removed.
  std::filesystem::create_directories(root + "/Library/Keep");
  std::filesystem::create_directories(root + "/Applications/Keep");
  // Different spellings of protected places: a trailing slash, a doubled slash, a lower-case name
  // and the root itself. A plain string comparison would miss the first three.
  std::vector<std::string> special = {root + "/Library/", root + "//Applications",
                                      root + "/library", root};
  // With no account name the path would shrink to the Users folder itself, which is a different
  // case.
  if (!velmora_test::ConsoleUserName().empty())
    special.push_back(root + "/Users/" + velmora_test::ConsoleUserName());
  for (const std::string& path : special) {
    // Drops the previous path's warnings, so the count of two below belongs to this call alone.
    log_.clear();
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(path, true, true, nullptr, true, true)) << path;
    // The special-path check's own reason, then the skip.
    std::vector<std::string> warnings = Texts(40);
    ASSERT_EQ(warnings.size(), 2u) << path;
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the colon is left open because it differs between paths.
    EXPECT_EQ(warnings[0].rfind("Path " + path + " is a special path: ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1], "Directory to delete: " + path + " is a special path, skipping.");
  }
  EXPECT_TRUE(FileUtils::PathExists(root));
  EXPECT_TRUE(FileUtils::PathExists(root + "/Library/Keep"));
  EXPECT_TRUE(FileUtils::PathExists(root + "/Applications/Keep"));
}

// The tree holds a read-only file, a read-only folder and a link that leads outside, so one
// recursive delete meets all three. The file outside is read again after each delete that meets a
// link.
TEST_F(FileOperationsTest, DeleteDirectoryRemovesTreesWithoutFollowingLinks) {
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/precious", "keep");
  const std::string tree = dir_ + "/tree";
  std::filesystem::create_directories(tree + "/sub/deeper");
  // Written before its folder becomes read-only below; the other order would fail for a user other
  // than root.
  WriteFile(tree + "/sub/deeper/file", "x", 0444);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link-to-outside").c_str()), 0);
  // Removing an entry needs write permission on its folder, not on the entry. Mode 0555 therefore
  // stands in the way of an ordinary user, while root passes regardless.
  chmod((tree + "/sub/deeper").c_str(), 0555);

  // Not recursive: a folder with entries stays, silently.
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(tree, false, true, nullptr, true, true));
  // No warning here, in contrast to the missing path near the end of this test, which does log
  // one.
  EXPECT_TRUE(Texts(40).empty());
  EXPECT_TRUE(FileUtils::PathExists(tree + "/sub/deeper/file"));

  ASSERT_TRUE(FileUtils::DeleteDirectoryAtPath(tree, true, true, nullptr, true, true));
  EXPECT_FALSE(FileUtils::PathExists(tree));
  // Following the link during the recursive walk would have emptied the outside folder; only the
  // link itself may go.
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
  // The flag is printed as a number, so true appears as 1. The refused call before it added no
  // message at this level.
  EXPECT_EQ(Texts(30), (std::vector<std::string>{"Successfully deleted directory from path: " +
                                                 tree + ". Recursive: 1"}));

  // Not recursive: an empty folder and a plain file are removed.
  std::filesystem::create_directories(dir_ + "/empty");
  WriteFile(dir_ + "/file", "x");
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir_ + "/empty", false, true, nullptr, false, true));
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir_ + "/file", false, true, nullptr, false, true));
  EXPECT_FALSE(FileUtils::PathExists(dir_ + "/empty"));
  EXPECT_FALSE(FileUtils::PathExists(dir_ + "/file"));

  // A link to a folder is removed as a link.
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/link").c_str()), 0);
  // Recursion is switched on deliberately: treating the link as a folder would delete the contents
  // of outside.
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir_ + "/link", true, true, nullptr, false, true));
  EXPECT_FALSE(FileUtils::IsSymbolicLink(dir_ + "/link"));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");

  log_.clear();
  EXPECT_FALSE(
      FileUtils::DeleteDirectoryAtPath(dir_ + "/missing", true, true, nullptr, true, true));
  // This is the system's text for ENOENT, so a missing path counts as a failure here, whereas
  // DeleteFile reports success for one.
  EXPECT_EQ(Texts(40),
            (std::vector<std::string>{"Failed to remove file. Error: No such file or directory"}));
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("", true, true, nullptr, true, true));
}

TEST_F(FileOperationsTest, RenameDirectory) {
  std::filesystem::create_directories(dir_ + "/old/inner");
  EXPECT_TRUE(FileUtils::RenameDirectory(dir_ + "/old", dir_ + "/new", false, nullptr));
  EXPECT_TRUE(FileUtils::PathExists(dir_ + "/new/inner"));
  // The first rename already moved the folder away, so its old name no longer exists and the
  // second attempt fails with error 2.
  EXPECT_FALSE(FileUtils::RenameDirectory(dir_ + "/old", dir_ + "/other", false, nullptr));
  EXPECT_EQ(
      Texts(50),
      (std::vector<std::string>{"Failed to rename Error code (2:No such file or directory) the "
                                "directory from " +
                                dir_ + "/old to " + dir_ + "/other."}));
}

// One source tree is copied several times, with the destination altered between copies. The
// outside folder is listed after the copies that could reach it through a link, because a stray
// write would show up there.
TEST_F(FileOperationsTest, CopyWithDittoKeepsLinksAndModesAndDropsSetIdBits) {
  const std::string source = dir_ + "/source";
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(source + "/sub/deeper");
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/secret", "outside");
  WriteFile(source + "/tool", "#!/bin/sh\n", 0755);
  WriteFile(source + "/private", "p", 0640);
  WriteFile(source + "/setuid", "s", 04755);
  WriteFile(source + "/setgid", "g", 02711);
  WriteFile(source + "/open", "o", 0666);
  // The explicit length keeps the zero byte: built from the literal alone, the string would end
  // after "a". The copy is later compared over all three bytes.
  WriteFile(source + "/sub/deeper/data", std::string("a\0b", 3), 0600);
  // The set-group-id bit goes on a folder as well, so that clearing is tested for folders and not
  // just for files.
  chmod((source + "/sub").c_str(), 02750);
  ASSERT_EQ(symlink("sub/deeper/data", (source + "/relative-link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (source + "/sub/folder-link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (source + "/file-link").c_str()), 0);

  // The folder "made" does not exist yet, so the copy has to create the missing parent too.
  const std::string destination = dir_ + "/made/destination";
  ASSERT_TRUE(FileUtils::CopyWithDitto(source, destination));
  struct Expected {
    const char* name;
    mode_t mode;
  };
  // Expected modes are the source modes without set-id bits and without write access for others.
  // So 04755 becomes 0755, 02711 becomes 0711, 0666 becomes 0664 and the folder's 02750 becomes
  // 0750, while 0640 and 0600 pass unchanged.
  const Expected files[] = {{"tool", 0755},   {"private", 0640}, {"setuid", 0755},
                            {"setgid", 0711}, {"open", 0664},    {"sub/deeper/data", 0600},
                            {"sub", 0750}};
  for (const Expected& e : files) {
    struct stat info = LstatOf(destination + "/" + e.name);
    EXPECT_EQ(info.st_mode & 07777, e.mode) << e.name;
  }
  EXPECT_EQ(ReadFile(destination + "/sub/deeper/data"), std::string("a\0b", 3));
  EXPECT_EQ(ReadFile(destination + "/tool"), "#!/bin/sh\n");
  // Links are compared by their stored text: a relative one stays relative and an absolute one
  // still points at the original place, not at the copied tree.
  EXPECT_EQ(LinkTarget(destination + "/relative-link"), "sub/deeper/data");
  EXPECT_EQ(LinkTarget(destination + "/sub/folder-link"), outside);
  EXPECT_EQ(LinkTarget(destination + "/file-link"), outside + "/secret");
  EXPECT_EQ(FolderEntries(outside), (std::vector<std::string>{"secret"}));

  // Copying again merges; files and links in the way are replaced, not written through.
  const std::string victim = dir_ + "/victim";
  WriteFile(victim, "untouched");
  // The copied file makes way for a link to victim. Opening the destination for writing would then
  // overwrite victim, so the second copy has to replace the link itself.
  std::filesystem::remove(destination + "/tool");
  ASSERT_EQ(symlink(victim.c_str(), (destination + "/tool").c_str()), 0);
  ASSERT_TRUE(FileUtils::CopyWithDitto(source, destination));
  EXPECT_FALSE(FileUtils::IsSymbolicLink(destination + "/tool"));
  EXPECT_EQ(ReadFile(victim), "untouched");

  // A link where a folder should go is refused rather than followed out.
  std::filesystem::remove_all(destination + "/sub");
  // Following this link would put the copy of sub into outside. Refusing makes the whole copy
  // return false, unlike the link at a file's place above, which is simply replaced.
  ASSERT_EQ(symlink(outside.c_str(), (destination + "/sub").c_str()), 0);
  EXPECT_FALSE(FileUtils::CopyWithDitto(source, destination));
  EXPECT_EQ(FolderEntries(outside), (std::vector<std::string>{"secret"}));

  // A destination inside the source is not copied into itself.
  ASSERT_TRUE(FileUtils::CopyWithDitto(source, source + "/sub/copy"));
  // The new folder lies inside the tree being walked. If the walk entered it, the copy would find
  // its own output again, one level deeper each time.
  EXPECT_TRUE(FileUtils::PathExists(source + "/sub/copy/tool"));
  EXPECT_FALSE(FileUtils::PathExists(source + "/sub/copy/sub/copy"));

  // The source has to be an existing folder: a plain file and a missing path are both refused, and
  // the refusal creates no destination.
  EXPECT_FALSE(FileUtils::CopyWithDitto(source + "/tool", dir_ + "/x"));
  EXPECT_FALSE(FileUtils::CopyWithDitto(dir_ + "/missing", dir_ + "/y"));
  EXPECT_FALSE(FileUtils::PathExists(dir_ + "/x"));
}

// The third argument decides whether something already at the destination may be replaced. The
// same pair of paths is copied with false on a free path, false on an occupied one and then true.
TEST_F(FileOperationsTest, CopyFileReplacesOnlyWhenAsked) {
  const std::string source = dir_ + "/source";
  const std::string destination = dir_ + "/deep/er/destination";
  WriteFile(source, "new content", 04750);
  ASSERT_TRUE(FileUtils::CopyFile(source, destination, false));
  EXPECT_EQ(ReadFile(destination), "new content");
  // The source is 04750; the copy keeps the permission bits and loses set-user-id. The two parent
  // folders were missing and had to be made first.
  EXPECT_EQ(LstatOf(destination).st_mode & 07777, 0750u);

  WriteFile(source, "second");
  EXPECT_FALSE(FileUtils::CopyFile(source, destination, false));
  EXPECT_EQ(ReadFile(destination), "new content");
  EXPECT_EQ(Texts(50), (std::vector<std::string>{"Error Failed to copy src file '" + source +
                                                 "' to dst file '" + destination + "'."}));

  ASSERT_TRUE(FileUtils::CopyFile(source, destination, true));
  EXPECT_EQ(ReadFile(destination), "second");
  // The folder holds just the destination, so a helper file used while replacing it would be
  // noticed here.
  EXPECT_EQ(FolderEntries(dir_ + "/deep/er"), (std::vector<std::string>{"destination"}));

  // A link at the destination is replaced; its target keeps its bytes.
  const std::string target = dir_ + "/target";
  WriteFile(target, "target");
  const std::string linkDestination = dir_ + "/link-destination";
  ASSERT_EQ(symlink(target.c_str(), linkDestination.c_str()), 0);
  // The link itself occupies the path, so without permission to replace, the copy is refused even
  // though the link is not a regular file.
  EXPECT_FALSE(FileUtils::CopyFile(source, linkDestination, false));
  ASSERT_TRUE(FileUtils::CopyFile(source, linkDestination, true));
  EXPECT_FALSE(FileUtils::IsSymbolicLink(linkDestination));
  EXPECT_EQ(ReadFile(target), "target");

  // A link source is copied as a link.
  EXPECT_FALSE(FileUtils::CopyFile(dir_ + "/link-source-missing", dir_ + "/never", false));
  ASSERT_EQ(symlink("target", (dir_ + "/link-source").c_str()), 0);
  ASSERT_TRUE(FileUtils::CopyFile(dir_ + "/link-source", dir_ + "/link-copy", false));
  // The link text is carried over as it stands, so the copy is again a relative link to "target".
  EXPECT_EQ(LinkTarget(dir_ + "/link-copy"), "target");

  // An empty folder in the way is removed first.
  std::filesystem::create_directories(dir_ + "/folder-in-the-way");
  ASSERT_TRUE(FileUtils::CopyFile(source, dir_ + "/folder-in-the-way", true));
  EXPECT_EQ(ReadFile(dir_ + "/folder-in-the-way"), "second");
  std::filesystem::create_directories(dir_ + "/full-folder/inner");
  // Discards the errors from the refused copies above, so the expected list holds just the one
  // from the full folder.
  log_.clear();
  // Replacement removes a folder only when it is empty. The entry "inner" keeps this one in place
  // and the copy is given up.
  EXPECT_FALSE(FileUtils::CopyFile(source, dir_ + "/full-folder", true));
  EXPECT_EQ(Texts(50), (std::vector<std::string>{"Unable to delete destination file '" + dir_ +
                                                 "/full-folder'."}));
}

// A copy that fails on the way leaves the old destination exactly as it was and no leftovers.
TEST_F(FileOperationsTest, FailedCopyKeepsTheOldDestination) {
  const std::string folder = dir_ + "/out";
  std::filesystem::create_directories(folder);
  const std::string destination = folder + "/destination";
  // The length counts the zero byte: 3 for "old", 1 for the zero, 5 for "bytes" and 1 for the
  // newline make 10. Without it the string would stop after "old".
  const std::string old = std::string("old\0bytes\n", 10);
  WriteFile(destination, old, 0640);
  WriteFile(dir_ + "/source", "new");

  // Reading fails after the temporary file exists (this file cannot be read at offset 0).
  EXPECT_FALSE(FileUtils::CopyFile("/proc/self/mem", destination, true));
  // This source fails earlier than the one above: it cannot even be opened. Bytes, mode and folder
  // listing are then checked once for both failures.
  EXPECT_FALSE(FileUtils::CopyFile(dir_ + "/missing", destination, true));
  EXPECT_EQ(ReadFile(destination), old);
  EXPECT_EQ(LstatOf(destination).st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"destination"}));

  // A thread that may not write in the destination's folder, or read the source.
  auto user = platform::LookupUserByName(velmora_test::ConsoleUserName());
  // The checks above have already run when this skips, so a run without root still covers them.
  if (!user || geteuid() != 0) GTEST_SKIP() << "needs root and the test account";
  WriteFile(dir_ + "/unreadable", "secret", 0600);
  const std::string userFolder = dir_ + "/user-folder";
  std::filesystem::create_directories(userFolder);
  // Folder and old file both go to the user, so that in the second copy the unreadable source is
  // the only obstacle.
  ASSERT_EQ(chown(userFolder.c_str(), user->uid, user->gid), 0);
  WriteFile(userFolder + "/destination", old, 0644);
  ASSERT_EQ(chown((userFolder + "/destination").c_str(), user->uid, user->gid), 0);
  // The user's ids are set on a separate thread, so the main thread keeps its own. A failed ASSERT
  // inside the lambda leaves only the lambda, and the join below still takes place.
  std::thread asUser([&] {
    ASSERT_TRUE(platform::SetThreadFileIds(user->uid, user->gid));
    EXPECT_FALSE(FileUtils::CopyFile(dir_ + "/source", destination, true));
    EXPECT_FALSE(FileUtils::CopyFile(dir_ + "/unreadable", userFolder + "/destination", true));
    EXPECT_TRUE(platform::SetThreadFileIds(0, 0));
  });
  asUser.join();
  // Read back after the join, on the main thread, which can still reach both folders.
  EXPECT_EQ(ReadFile(destination), old);
  EXPECT_EQ(ReadFile(userFolder + "/destination"), old);
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"destination"}));
  EXPECT_EQ(FolderEntries(userFolder), (std::vector<std::string>{"destination"}));
}

// The result says whether the path is clear, not whether something was removed: a missing file is
// a success. A folder with entries is refused and keeps them.
TEST_F(FileOperationsTest, DeleteFile) {
  WriteFile(dir_ + "/file", "x");
  ASSERT_EQ(symlink((dir_ + "/missing").c_str(), (dir_ + "/dangling").c_str()), 0);
  std::filesystem::create_directories(dir_ + "/full/inner");
  EXPECT_TRUE(FileUtils::DeleteFile(dir_ + "/file"));
  EXPECT_FALSE(FileUtils::PathExists(dir_ + "/file"));
  EXPECT_TRUE(FileUtils::DeleteFile(dir_ + "/missing"));
  EXPECT_TRUE(FileUtils::DeleteFile(dir_ + "/dangling"));  // counts as nothing
  EXPECT_FALSE(FileUtils::DeleteFile(dir_ + "/full"));
  EXPECT_TRUE(FileUtils::PathExists(dir_ + "/full/inner"));
}

TEST_F(FileOperationsTest, CreateFileWithContentIsAtomicAndNeverWritesThroughLinks) {
  const std::string path = dir_ + "/file";
  // Length 15 is 5 for "bytes", 1 for the zero and 9 for "with zero"; it shows that content is
  // written by size, not up to the first zero.
  const std::string content = std::string("bytes\0with zero", 15);
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, content, nullptr, false));
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(LstatOf(path).st_mode & 07777, 0644u);

  // An existing file keeps its mode.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Empty content is valid and empties the file. The default 0644 is not applied again, so the
  // narrower 0600 survives the rewrite.
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, "", nullptr, false));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(LstatOf(path).st_mode & 07777, 0600u);

  // A link at the path is replaced; its target stays as it was.
  const std::string target = dir_ + "/target";
  WriteFile(target, "target");
  // The flag concerns links among the folders above the file, as the linked folder below shows. A
  // link at the final name is replaced with either value.
  for (bool skip : {false, true}) {
    // The flag prints as 0 or 1, which gives the names link-0 and link-1 in the listing at the
    // end.
    const std::string link = dir_ + "/link-" + std::to_string(skip);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(link, "mine", nullptr, skip));
    EXPECT_FALSE(FileUtils::IsSymbolicLink(link));
    EXPECT_EQ(ReadFile(link), "mine");
    EXPECT_EQ(LstatOf(link).st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(target), "target");
  }
  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  // Opening this path for creation in the usual way would follow the link and create "nowhere";
  // the checks show a regular file in the link's place and nothing at its target.
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(dangling, "d", nullptr, false));
  EXPECT_FALSE(FileUtils::IsSymbolicLink(dangling));
  EXPECT_FALSE(FileUtils::PathExists(dir_ + "/nowhere"));

  // Below a linked folder: refused unless the check is skipped.
  std::filesystem::create_directories(dir_ + "/real");
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/linked").c_str()), 0);
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir_ + "/linked/x", "x", nullptr, false));
  EXPECT_FALSE(FileUtils::PathExists(dir_ + "/real/x"));
  EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(dir_ + "/linked/x", "x", nullptr, true));
  EXPECT_EQ(ReadFile(dir_ + "/real/x"), "x");

  // The link check is skipped in these three calls, so the failures come from the path itself:
  // empty, without a parent folder, or occupied by a folder.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x", nullptr, true));
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir_ + "/no/folder", "x", nullptr, true));
  std::filesystem::create_directories(dir_ + "/a-folder");
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir_ + "/a-folder", "x", nullptr, true));
  // No temporary file is left behind.
  EXPECT_EQ(FolderEntries(dir_), (std::vector<std::string>{"a-folder", "dangling", "file", "link-0",
                                                   "link-1", "linked", "real", "target"}));
  // Just the write made with the check skipped arrived here; the refused one left nothing, not
  // even a partial file.
  EXPECT_EQ(FolderEntries(dir_ + "/real"), (std::vector<std::string>{"x"}));
}

TEST_F(FileOperationsTest, ReadTextFile) {
  // Holds sequences of two, three and four bytes, so each multi-byte length of UTF-8 is passed
  // through once.
  const std::string utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\n";
  WriteFile(dir_ + "/utf8", utf8);
  // "A€😀" in UTF-16 little- and big-endian with their byte-order marks.
  WriteFile(dir_ + "/utf16le", std::string("\xFF\xFE"
                                       "A\0"
                                       "\xAC\x20"
                                       "\x3D\xD8\x00\xDE",
                                       10));
  // The face is U+1F600, beyond 16 bits, so it needs a pair: less 0x10000 it is 0xF600, whose
  // upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00. The literals are split
  // because a hex escape takes every hex digit after it; in the little-endian text, "\xFEA" would
  // swallow the letter.
  WriteFile(dir_ + "/utf16be", std::string("\xFE\xFF"
                                       "\0A"
                                       "\x20\xAC"
                                       "\xD8\x3D\xDE\x00",
                                       10));
  // C3 announces a second byte between 80 and BF, but 28 follows, and FF does not occur in UTF-8
  // at all.
  WriteFile(dir_ + "/broken", "\xC3\x28 not text \xFF");
  // An overlong form: the two bytes carry the value 2F, a slash, which must be written as one
  // byte. A decoder that only adds up the bits would accept it.
  WriteFile(dir_ + "/overlong", "\xC0\xAF");
  std::string text;
  ASSERT_TRUE(FileUtils::ReadTextFile(dir_ + "/utf8", text));
  EXPECT_EQ(text, utf8);
  for (const char* name : {"utf16le", "utf16be"}) {
    // Cleared so that the second file cannot pass on the text left by the first.
    text.clear();
    ASSERT_TRUE(FileUtils::ReadTextFile(dir_ + "/" + name, text)) << name;
    // The byte-order mark selects the decoding and does not appear in the result.
    EXPECT_EQ(text, "A\xE2\x82\xAC\xF0\x9F\x98\x80") << name;
  }
  text = "untouched";
  EXPECT_FALSE(FileUtils::ReadTextFile(dir_ + "/broken", text));
  EXPECT_FALSE(FileUtils::ReadTextFile(dir_ + "/overlong", text));
  EXPECT_FALSE(FileUtils::ReadTextFile(dir_ + "/missing", text));
  EXPECT_FALSE(FileUtils::ReadTextFile(dir_, text));
  // None of the four failures, the folder among them, touched the caller's string.
  EXPECT_EQ(text, "untouched");
}

// Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang.
// The trap's result reports whether that happened; the refusals alone would not show it.
TEST_F(FileOperationsTest, FifoIsNeitherReadNorCopiedAndNeverBlocks) {
  const std::string fifo = Path("fifo");
  velmora_test::FifoTrap trap(fifo, 5000);
  ASSERT_TRUE(trap.made());
  std::string text = "unchanged";
  EXPECT_FALSE(FileUtils::ReadTextFile(fifo, text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(FileUtils::CopyFile(fifo, Path("copy"), true));
  EXPECT_FALSE(FileUtils::CopyRegularFile(fifo, Path("copy")));
  EXPECT_EQ(trap.Stop(), 0) << "a reader blocked on the FIFO";
  // The refusals came before any destination was created, even for the call that was allowed to
  // replace one.
  EXPECT_FALSE(velmora_test::Exists(Path("copy")));
}

// Stricter than CopyFile, which copies a link as a link: here a link as the source is refused,
// like a folder or a missing path. The other file shows whether bytes were read or written through
// a link.
TEST_F(FileOperationsTest, CopyRegularFileCopiesNothingButARegularFile) {
  ASSERT_TRUE(WriteFile(Path("code"), "signed bytes", 0755));
  ASSERT_TRUE(WriteFile(Path("other"), "another user's bytes"));
  ASSERT_EQ(symlink(Path("other").c_str(), Path("link").c_str()), 0);
  velmora_test::MakeFolders(Path("folder"));
  for (const char* refused : {"link", "folder", "missing"}) {
    EXPECT_FALSE(FileUtils::CopyRegularFile(Path(refused), Path("copy"))) << refused;
    EXPECT_FALSE(velmora_test::Exists(Path("copy"))) << refused;
  }
  // An existing destination (a link there included) is replaced, never written through.
  ASSERT_EQ(symlink(Path("other").c_str(), Path("copy").c_str()), 0);
  ASSERT_TRUE(FileUtils::CopyRegularFile(Path("code"), Path("copy")));
  EXPECT_EQ(ReadFile(Path("copy")), "signed bytes");
  EXPECT_EQ(ReadFile(Path("other")), "another user's bytes");
  struct stat info;
  // lstat is needed here: stat would follow a leftover link and also report a regular file.
  ASSERT_EQ(lstat(Path("copy").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(FileOperationsTest, SizesAndPermissions) {
  WriteFile(dir_ + "/file", std::string(1234, 'x'), 0755);
  uint64_t size = 99;
  ASSERT_TRUE(FileUtils::GetFileSize(dir_ + "/file", size));
  EXPECT_EQ(size, 1234u);
  EXPECT_FALSE(FileUtils::GetFileSize(dir_ + "/missing", size));
  // A failed size query sets the output to 0, unlike ReadTextFile, which leaves its output alone.
  EXPECT_EQ(size, 0u);
  std::string permissions;
  ASSERT_TRUE(FileUtils::GetPosixPermissions(dir_ + "/file", permissions));
  // The mode comes back as a decimal string: 0755 is 7*64 + 5*8 + 5 = 493, and 0644 below is 6*64
  // + 4*8 + 4 = 420.
  EXPECT_EQ(permissions, "493");
  chmod((dir_ + "/file").c_str(), 0644);
  ASSERT_TRUE(FileUtils::GetPosixPermissions(dir_ + "/file", permissions));
  EXPECT_EQ(permissions, "420");
  EXPECT_FALSE(FileUtils::GetPosixPermissions("", permissions));
  EXPECT_FALSE(FileUtils::GetPosixPermissions(dir_ + "/missing", permissions));
}

TEST_F(FileOperationsTest, ListFiles) {
  std::filesystem::create_directories(dir_ + "/tree/sub/deeper");
  WriteFile(dir_ + "/tree/a.txt", "");
  WriteFile(dir_ + "/tree/sub/b.txt", "");
  WriteFile(dir_ + "/tree/sub/deeper/c.log", "");
  ASSERT_EQ(symlink((dir_ + "/tree/sub").c_str(), (dir_ + "/tree/sub-link").c_str()), 0);
  const std::string t = dir_ + "/tree";

  // The entry already in the vector must survive: results are appended, so a caller that wants a
  // fresh list clears it first.
  std::vector<std::string> files = {"kept"};
  EXPECT_TRUE(FileUtils::ListFiles(t, files, true));
  // The recursive listing names folders and links as well as files. sub-link is listed but not
  // entered, or b.txt would appear a second time below it.
  EXPECT_EQ(files, (std::vector<std::string>{"kept", t + "/a.txt", t + "/sub", t + "/sub/b.txt",
                                             t + "/sub/deeper", t + "/sub/deeper/c.log",
                                             t + "/sub-link"}));
  files.clear();
  EXPECT_TRUE(FileUtils::ListFiles(t, files, false));
  // Without recursion only regular files are listed; the folder and the link to it are left out.
  EXPECT_EQ(files, (std::vector<std::string>{t + "/a.txt"}));
  files.clear();
  // A missing folder is not an error: the call succeeds and adds nothing.
  EXPECT_TRUE(FileUtils::ListFiles(dir_ + "/missing", files, true));
  EXPECT_TRUE(files.empty());
}

TEST_F(FileOperationsTest, ListFilesWithExtension) {
  const std::string t = dir_ + "/tree";
  std::filesystem::create_directories(t + "/notes.txt");  // a folder named like a file
  std::filesystem::create_directories(t + "/sub");
  WriteFile(t + "/a.txt", "");
  // Three near misses: a name that is nothing but the extension, a longer extension, and the
  // letters without a dot. None of them may match.
  WriteFile(t + "/.txt", "");
  WriteFile(t + "/b.txtx", "");
  WriteFile(t + "/ctxt", "");
  WriteFile(t + "/sub/d.txt", "");
  // The extension may be given with or without its dot, and the results are the same.
  for (const char* extension : {"txt", ".txt"}) {
    std::vector<std::string> flat, deep;
    EXPECT_TRUE(FileUtils::ListFilesWithExtension(t, extension, flat, false));
    EXPECT_TRUE(FileUtils::ListFilesWithExtension(t, extension, deep, true));
    EXPECT_EQ(flat, (std::vector<std::string>{t + "/a.txt"})) << extension;
    // As in ListFiles, the recursive form also reports folders, so the folder notes.txt matches
    // here but not in the flat list.
    EXPECT_EQ(deep, (std::vector<std::string>{t + "/a.txt", t + "/notes.txt", t + "/sub/d.txt"}))
        << extension;
  }
}

// Only a dot in the last path component starts an extension, so dots in folder names stay. The
// ending is appended as given, without adding a dot: "file." with "_new" becomes "file_new", and
// "c.tar.gz" with an empty ending loses just ".gz".
TEST_F(FileOperationsTest, ReplaceFileExtension) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/Users/john.doe/Logs/YRT", ".trace", "/Users/john.doe/Logs/YRT.trace"},
      {"/a/b.log", ".trace", "/a/b.trace"},
      {"/a.b/c.tar.gz", "", "/a.b/c.tar"},
      {"noext", ".x", "noext.x"},
      {"file.", "_new", "file_new"},
      {"", ".x", ".x"},
  };
  for (const auto& [path, ending, result] : cases) {
    EXPECT_EQ(FileUtils::ReplaceFileExtension(path, ending), result) << path;
  }
}

// New entries go to the front, so the latest comes first. The comma is written only when the list
// already had content, which is why the empty list ends up as "K:0".
TEST_F(FileOperationsTest, PrependKeyNumberEntry) {
  std::string list = "G:1";
  quenta::PrependKeyNumberEntry("P", 5, list);
  EXPECT_EQ(list, "P:5,G:1");
  quenta::PrependKeyNumberEntry("Q", -12, list);
  EXPECT_EQ(list, "Q:-12,P:5,G:1");
  std::string empty;
  quenta::PrependKeyNumberEntry("K", 0, empty);
  EXPECT_EQ(empty, "K:0");
}

}  // namespace
