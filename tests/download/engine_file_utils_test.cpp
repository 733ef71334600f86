/*
 * Runs the engine's file and folder functions on real files in scratch folders, then reads the
 * disk back to see what changed. The first test crosses planted links and foreign files with the
 * calls that open, create or resize, and the protected bytes must survive each pair. Where a call
 * fills an int64_t code, the tests hold it against an errno value or the engine's own number.
 * Cases that need root, a special account or a second file system skip themselves.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "DownloadErrorCodes.h"
#include "EngineFileUtils.h"
#include "EngineFileWriter.h"
#include "FakeDiskSpace.h"
#include "FileErrors.h"
#include "LogCapture.h"
#include "TestHelpers.h"

namespace {

using velmora_test::ReadFile;
using velmora_test::TempDir;
using velmora_test::WriteFile;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits: a regular file with st_mode 0100644 gives 0644. A path that cannot be read gives 0, the
// same answer as a file with no permissions at all.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// What an attacker may leave at a path the engine is about to use.
enum class Planted { Symlink, HardLink, OtherUsersFile };

struct PlantCase {
  const char* name;
  Planted planted;
};

// Plants the thing at path; the file it leads to is victim. False when the case cannot run here.
bool Plant(Planted planted, const std::string& path, const std::string& victim) {
  // The victim has to exist before the switch, because link() needs a real file to point at.
  if (!WriteFile(victim, "precious")) return false;
  switch (planted) {
    case Planted::Symlink:
      return symlink(victim.c_str(), path.c_str()) == 0;
    case Planted::HardLink:
      return link(victim.c_str(), path.c_str()) == 0;
    case Planted::OtherUsersFile: {
      const auto user = velmora_test::TestUser("velmora-intruder");
      if (!user) return false;
      // Here the file to protect is path itself, so the victim goes away. Giving the new file to
      // another uid normally takes root; without it chown fails and the case counts as one that
      // cannot run.
      unlink(victim.c_str());
      return WriteFile(path, "precious") && chown(path.c_str(), user->uid, user->gid) == 0;
    }
  }
  return false;
}

struct Operation {
  const char* name;
  // Returns only whether the call succeeded, so calls with different parameters fit one loop.
  std::function<bool(const std::string&)> run;
};

TEST(EngineFileUtilsTest, WhatIsPlantedAtAPathIsNeverWrittenThrough) {
  const std::vector<PlantCase> plants = {{"symbolic link", Planted::Symlink},
                                         {"hard link", Planted::HardLink},
                                         {"another user's file", Planted::OtherUsersFile}};
  const std::vector<Operation> operations = {
      {"open", [](const std::string& path) {
         dle::EngineFileWriter writer;
         return writer.open(path);
       }},
      {"createEmptyFile", [](const std::string& path) {
         int64_t error = 0;
         return dle::createEmptyFile(path, error);
       }},
      {"create resume file", [](const std::string& path) {
         int64_t error = 0;
         return dle::createEmptyFile(path, error, 0600);
       }},
      {"setFileLength", [](const std::string& path) {
         int64_t code = 0;
         // 1 MiB is far longer than the 8 bytes of "precious", so resizing through a link would
         // show up as a changed victim.
         return dle::setFileLength(path, code, 1 << 20);
       }},
  };
  for (const PlantCase& plant : plants) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(plant.name) + " / " + operation.name);
      // Each of the 12 pairs gets a fresh folder; a leftover from the pair before would make
      // symlink or link fail with EEXIST.
      TempDir dir("planted");
      const std::string path = dir.path() + "/file.zamdownload";
      const std::string victim = dir.path() + "/victim";
      if (!Plant(plant.planted, path, victim)) {
        // GTEST_SKIP leaves the whole test, not just this pair. The foreign file stands last in
        // plants, so both link cases have run by the time a missing account or missing rights end
        // the test.
        GTEST_SKIP() << "cannot plant " << plant.name << " here";
      }
      EXPECT_FALSE(operation.run(path));
      // For the links the bytes sit in victim; for the foreign file Plant removed victim and the
      // bytes are at path.
      const std::string kept = plant.planted == Planted::OtherUsersFile ? path : victim;
      EXPECT_EQ(ReadFile(kept), "precious");
    }
  }
}

TEST(EngineFileUtilsTest, CreateEmptyFileMakesOrEmptiesOwnFiles) {
  TempDir dir("create-empty");
  const std::string path = dir.path() + "/file";
  int64_t error = 0;
  // With umask 077 a plain open asking for 0644 would yield 0600, so the 0644 expected below shows
  // that the umask does not decide the mode. The umask belongs to the whole process and is
  // restored before anything else is created.
  const mode_t saved = umask(077);
  EXPECT_TRUE(dle::createEmptyFile(path, error));
  umask(saved);
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_TRUE(WriteFile(path, "old bytes", 0644));
  // An existing file loses its content and also takes the requested mode, going from 0644 to 0600.
  EXPECT_TRUE(dle::createEmptyFile(path, error, 0600));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The parent folder is not created on the way: its absence comes back as ENOENT.
  EXPECT_FALSE(dle::createEmptyFile(dir.path() + "/missing/file", error));
  EXPECT_EQ(error, ENOENT);
}

TEST(EngineFileUtilsTest, SetFileLengthExtendsWithZerosAndCuts) {
  TempDir dir("set-length");
  const std::string path = dir.path() + "/file";
  ASSERT_TRUE(WriteFile(path, "abc"));
  int64_t code = 0;
  ASSERT_TRUE(dle::setFileLength(path, code, 6));
  // The explicit length 6 matters: without it the string would end at the first zero byte and hold
  // only "abc".
  EXPECT_EQ(ReadFile(path), std::string("abc\0\0\0", 6));
  ASSERT_TRUE(dle::setFileLength(path, code, 2));
  EXPECT_EQ(ReadFile(path), "ab");
}

TEST(EngineFileUtilsTest, SetFileLengthBeyondTheDiskReportsItFullAndLeavesNothing) {
  TempDir dir("set-length-full");
  velmora_test::FakeDiskSpace disk;
  // The fake disk has 1 MiB free while the call below asks for 2^60 bytes, so the request cannot
  // fit.
  disk.freeBytes = 1 << 20;
  const std::string path = dir.path() + "/file";
  ASSERT_TRUE(WriteFile(path, ""));
  int64_t code = 0;
  EXPECT_FALSE(dle::setFileLength(path, code, UINT64_C(1) << 60));
  // A failed extension removes the file, even though it existed before the call.
  EXPECT_FALSE(velmora_test::Exists(path));
  dle::DownloadErrorStatus status;
  // The raw code is translated first, so the test fixes the status that callers see and prints the
  // raw number only on failure.
  dle::mapFileError(code, status, path);
  EXPECT_EQ(status.code, dle::ERROR_OUTPUT_DISK_FULL) << code;
}

TEST(EngineFileUtilsTest, DeleteFile) {
  TempDir dir("delete");
  int64_t code = 0;
  velmora_test::LogCapture log;
  EXPECT_FALSE(dle::deleteFile("", code));
  // An empty path yields the engine's own negative number, not an errno value.
  EXPECT_EQ(code, -80);
  EXPECT_TRUE(log.logged(40, "deleteFile : invalid filePath to delete"));
  // A file that is already gone counts as deleted, so callers need not check for it first.
  EXPECT_TRUE(dle::deleteFile(dir.path() + "/absent", code));
  const std::string victim = dir.path() + "/victim";
  const std::string link = dir.path() + "/link";
  ASSERT_TRUE(WriteFile(victim, "precious"));
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // Deletion acts on the link itself; the file it leads to keeps its bytes.
  EXPECT_TRUE(dle::deleteFile(link, code));
  EXPECT_FALSE(velmora_test::Exists(link));
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST(EngineFileUtilsTest, RenameFileNeverReplaces) {
  TempDir dir("rename");
  const std::string source = dir.path() + "/download.zamdownload";
  const std::string destination = dir.path() + "/download.zip";
  ASSERT_TRUE(WriteFile(source, "new"));
  ASSERT_TRUE(WriteFile(destination, "old"));
  int64_t code = 0;
  // The destination comes first and the source second. A taken name gives EEXIST and leaves both
  // files as they were.
  EXPECT_FALSE(dle::renameFile(destination, source, code));
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(ReadFile(destination), "old");
  EXPECT_EQ(ReadFile(source), "new");
  const std::string victim = dir.path() + "/victim";
  ASSERT_TRUE(WriteFile(victim, "precious"));
  ASSERT_EQ(unlink(destination.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), destination.c_str()), 0);  // a dangling link would do too
  EXPECT_FALSE(dle::renameFile(destination, source, code));
  EXPECT_EQ(ReadFile(victim), "precious");
  // Once the link is gone the name is free, and the same call succeeds. That also shows the source
  // outlived both refusals.
  ASSERT_EQ(unlink(destination.c_str()), 0);
  EXPECT_TRUE(dle::renameFile(destination, source, code));
  EXPECT_EQ(ReadFile(destination), "new");
  EXPECT_FALSE(velmora_test::Exists(source));
  EXPECT_FALSE(dle::renameFile("", source, code));
}

TEST(EngineFileUtilsTest, RenameFileAcrossFileSystemsCopiesWithoutReplacing) {
  TempDir dir("rename-across");
  struct stat here, there;
  const std::string other = "/dev/shm";
  // A plain rename cannot cross file systems, so the copying path is reached only when the two
  // folders have different st_dev values.
  if (stat(dir.path().c_str(), &here) != 0 || stat(other.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  // This file lies outside the TempDir, in a folder shared by all processes, so the process id
  // keeps parallel runs apart.
  const std::string source =
      other + "/velmora-rename-" + std::to_string(getpid()) + ".zamdownload";
  const std::string destination = dir.path() + "/download.zip";
  // Mode 0640 differs from the usual 0644, so finding it on the destination shows that the copy
  // carried the mode over.
  ASSERT_TRUE(WriteFile(source, "bytes", 0640));
  ASSERT_TRUE(WriteFile(destination, "old"));
  int64_t code = 0;
  EXPECT_FALSE(dle::renameFile(destination, source, code));
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(ReadFile(destination), "old");
  ASSERT_EQ(unlink(destination.c_str()), 0);
  EXPECT_TRUE(dle::renameFile(destination, source, code));
  EXPECT_EQ(ReadFile(destination), "bytes");
  EXPECT_EQ(ModeOf(destination), 0640u);
  EXPECT_FALSE(velmora_test::Exists(source));
  // The finished file must be the folder's sole entry: no partial or temporary copy stays behind.
  EXPECT_EQ(velmora_test::FolderEntries(dir.path()), std::vector<std::string>{"download.zip"});
  // TempDir does not clean up the other file system; after a successful move this finds nothing to
  // remove.
  unlink(source.c_str());
}

TEST(EngineFileUtilsTest, FoldersAndTextFiles) {
  TempDir dir("folders");
  int64_t code = 0;
  const std::string nested = dir.path() + "/a/b/c";
  EXPECT_FALSE(dle::directoryExists(nested));
  // Creates the missing parents a and a/b as well. Repeating the call on an existing folder also
  // succeeds.
  EXPECT_TRUE(dle::makeDirectory(nested, code));
  EXPECT_TRUE(dle::directoryExists(nested));
  EXPECT_TRUE(dle::makeDirectory(nested, code));
  EXPECT_FALSE(dle::writeTextFile("", "text"));
  EXPECT_TRUE(dle::writeTextFile(nested + "/note", "text"));
  EXPECT_TRUE(dle::fileExists(nested + "/note"));
  EXPECT_EQ(ReadFile(nested + "/note"), "text");
  // note is a regular file, so nothing can be created beneath it and the code is ENOTDIR.
  EXPECT_FALSE(dle::makeDirectory(nested + "/note/d", code));
  EXPECT_EQ(code, ENOTDIR);
  // Removes the whole tree, including the nested folders and the note inside them.
  EXPECT_TRUE(dle::removeDirectory(dir.path() + "/a", code));
  EXPECT_FALSE(dle::fileExists(dir.path() + "/a"));
  // The root folder and /usr are refused, whatever rights the process has.
  EXPECT_FALSE(dle::removeDirectory("/", code));
  EXPECT_FALSE(dle::removeDirectory("/usr", code));
  EXPECT_TRUE(dle::directoryExists("/usr"));
}

}  // namespace

namespace {

TEST(EngineFileUtilsTest, ConsoleUserHomeWithoutChangingIdentity) {
  if (velmora_test::ConsoleUserName().empty() || geteuid() != 0) {
    GTEST_SKIP() << "needs root and the test console user";
  }
  velmora_test::MakeConsoleUserHome(velmora_test::TempRoot());
  std::string home;
  ASSERT_TRUE(dle::getConsoleUserHomeDirectory(home));
  EXPECT_EQ(home, velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName());
  // Looking up another user's home must leave the process running as root.
  EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
