// Which folder the clean-up copy may remove: only its own "/tmp/<GUID>" copy.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CleanupMode.h"
#include "StringUtils.h"
#include "TestHelpers.h"

namespace {

using velmora_test::MakeFolders;
using velmora_test::RemoveTree;
using velmora_test::WriteFile;

struct FolderCase {
  const char* name;
  // Lays out the case under the given GUID folder and returns the bundle path to check.
  std::function<std::string(const std::string& folder)> layOut;
  bool own;
};

TEST(CleanupModeTest, OnlyItsOwnTemporaryCopyIsItsToRemove) {
  const FolderCase cases[] = {
      {"ownCopy",
       [](const std::string& folder) {
         MakeFolders(folder + "/Install.app/Contents");
         return folder + "/Install.app";
       },
       true},
      {"somethingElseBesideTheBundle",
       [](const std::string& folder) {
         MakeFolders(folder + "/Install.app/Contents");
         WriteFile(folder + "/notes.txt", "mine");
         return folder + "/Install.app";
       },
       false},
      {"notUnderTmp",
       [](const std::string&) {
         const std::string folder = velmora_test::TempRoot() + "/cleanup/Install.app";
         MakeFolders(folder);
         return folder;
       },
       false},
      {"folderIsALink",
       [](const std::string& folder) {
         const std::string real = velmora_test::TempRoot() + "/cleanup-real";
         MakeFolders(real + "/Install.app");
         symlink(real.c_str(), folder.c_str());
         return folder + "/Install.app";
       },
       false},
      {"anotherUsersFolder",
       [](const std::string& folder) {
         MakeFolders(folder + "/Install.app");
         chown(folder.c_str(), 4321, 4321);
         return folder + "/Install.app";
       },
       false},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string guid;
    ASSERT_TRUE(StringUtils::CreateGUIDString(guid));
    const std::string folder = "/tmp/" + guid;
    const std::string bundle = c.layOut(folder);
    std::string found;
    EXPECT_EQ(isRelaunchFolderOf(bundle, found), c.own);
    RemoveTree(folder);
    RemoveTree(velmora_test::TempRoot() + "/cleanup");
    RemoveTree(velmora_test::TempRoot() + "/cleanup-real");
  }
}

TEST(CleanupModeTest, FolderNamesThatAreNoGuidOfOursAreRefused) {
  const char* const names[] = {"velmora-cleanup-test", "0123456789AB-CDEF-0123-4567-89ABCDEF0123",
                               "01234567-89ab-cdef-0123-456789abcdef",
                               "01234567-89AB-CDEF-0123-456789ABCDEF0"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string folder = std::string("/tmp/") + name;
    RemoveTree(folder);
    MakeFolders(folder + "/Install.app");
    std::string found;
    EXPECT_FALSE(isRelaunchFolderOf(folder + "/Install.app", found));
    RemoveTree(folder);
  }
}

}  // namespace
