// Which folder the clean-up copy may remove (only its own "/tmp/<GUID>" copy), and the detach
// and delete of the installer's disk image, made and attached with the disk-image tool.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CleanupMode.h"
#include "DiskImage.h"
#include "StringUtils.h"
#include "TestHelpers.h"
#include "platform/Volumes.h"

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

// ---- the detach and the delete ----

class CleanupModeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clean();
    MakeFolders(volumes_);
    // The build's own tool: the calls under test hand it this process's settings.
    tool_ = HDIUTIL_TOOL_PATH;
    // The same tool, except that every detach fails.
    failingTool_ = work_ + "/hdiutil-no-detach";
    ASSERT_TRUE(WriteFile(failingTool_,
                          "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = detach ] && exit 1; done\n"
                          "exec '" + tool_ + "' \"$@\"\n",
                          0755));
    UseTool(tool_);
  }

  void TearDown() override {
    for (const auto& image : platform::AttachedImages())
      Tool({"detach", image.mountPoint, "-quiet"});
    Clean();
  }

  void Clean() {
    RemoveTree(volumes_);
  }

  void UseTool(const std::string& path) {
    settings_.Change([&](platform::Settings& s) { s.tools["hdiutil"] = path; });
  }

  int Tool(const std::vector<std::string>& arguments) {
    const velmora_test::ProgramRun run = velmora_test::RunDiskImageTool(tool_, arguments);
    return run.exited ? run.status : -1;
  }

  // An installer image, attached at <root>/Volumes/Velmora; the mount point.
  std::string AttachImage() {
    MakeFolders(work_ + "/source/Install.app/Contents");
    EXPECT_EQ(0, Tool({"create", "-srcfolder", work_ + "/source", "-volname", "Velmora", "-ov",
                       "-quiet", "--", image_}));
    const std::string mount = volumes_ + "/Velmora";
    EXPECT_EQ(0, Tool({"attach", image_, "-readonly", "-nobrowse", "-quiet", "-mountpoint", mount}));
    return mount;
  }

  // The id of a process that has ended: an installer that is gone.
  static std::string EndedProcess() {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    return std::to_string(gone);
  }

  velmora_test::ScopedSettings settings_;
  const std::string root_ = velmora_test::TempRoot();
  const std::string volumes_ = root_ + "/Volumes";
  velmora_test::TempDir workDir_{"cleanup-image"};
  const std::string work_ = workDir_.path();
  const std::string image_ = work_ + "/Velmora.dmg";
  std::string tool_;
  std::string failingTool_;
};

TEST_F(CleanupModeImageTest, ParentIdThatNamesNoProcessOnlySkipsTheWait) {
  const char* const ids[] = {"abc", "-1", "0", "", "-2147483648", "ended"};
  for (const char* id : ids) {
    SCOPED_TRACE(velmora_test::Printable(id));
    const std::string mount = AttachImage();
    ASSERT_TRUE(velmora_test::Exists(mount + "/Install.app"));
    const std::string parent = std::string(id) == "ended" ? EndedProcess() : id;
    // 1 all the same: the test binary runs from no clean-up copy of its own to remove.
    EXPECT_EQ(1, runCleanupMode(parent, mount, image_));
    EXPECT_FALSE(velmora_test::Exists(mount));
    EXPECT_TRUE(platform::AttachedImages().empty());
    EXPECT_FALSE(velmora_test::Exists(image_));
  }
}

TEST_F(CleanupModeImageTest, ImageStaysWhenItsVolumeCannotBeDetached) {
  const std::string mount = AttachImage();
  UseTool(failingTool_);
  // The image behind the volume is still known: only the detach fails.
  std::string behind;
  ASSERT_TRUE(FileUtils::FindImageForVolume(mount, behind));
  ASSERT_EQ(image_, behind);

  EXPECT_EQ(1, runCleanupMode(EndedProcess(), mount, image_));
  EXPECT_TRUE(velmora_test::Exists(mount + "/Install.app"));
  EXPECT_TRUE(velmora_test::Exists(image_));
  EXPECT_EQ(1u, platform::AttachedImages().size());
}

}  // namespace
