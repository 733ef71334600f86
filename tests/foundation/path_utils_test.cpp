/*
 * Checks the FileUtils path helpers, from those that work on text alone (joining, splitting,
 * normalising) to those that consult the file system, the platform settings or the disk image
 * registry. Each test gets its own temporary folder and log capture, and most walk a table of
 * inputs and expected results. The special path tests also read the log, because the reason for a
 * verdict appears only there. Settings changes end with their ScopedSettings object, while the
 * disk image registry has to be emptied by the test that filled it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FileUtils.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "platform/Volumes.h"

namespace {

using velmora_test::ScopedSettings;

class PathUtilsTest : public ::testing::Test {
 protected:
  void Touch(const std::string& path) { velmora_test::WriteFile(path, "data"); }

  // The test name in the prefix gives each test a folder name of its own. This member must stay
  // declared before dir_, which is initialised from it.
  velmora_test::TempDir temp_{"paths-" + velmora_test::CurrentTestName()};
  const std::string dir_ = temp_.path();
  velmora_test::LogCapture log_;
};

TEST_F(PathUtilsTest, AppendPathComponent) {
  struct Case {
    const char* path;
    const char* component;
    const char* result;
    bool ok;
  };
  // Slashes meeting at the join collapse into one, so "/a/" and "/b" give "/a/b", and a component
  // of slashes alone adds just a single slash. If either side is empty the call fails and the path
  // keeps its value.
  const Case cases[] = {
      {"/a", "b", "/a/b", true},  {"/a/", "/b", "/a/b", true},
      {"/a", "///", "/a/", true}, {"/a", "//b/c", "/a/b/c", true},
      {"a", "b", "a/b", true},    {"/", "etc", "/etc", true},
      {"", "b", "", false},       {"/a", "", "/a", false},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(FileUtils::AppendPathComponent(path, c.component), c.ok)
        << c.path << " + " << c.component;
    EXPECT_EQ(path, c.result) << c.path << " + " << c.component;
  }
}

TEST_F(PathUtilsTest, ParentDirectoryFollowsDirname) {
  // Trailing slashes are dropped before the last component is removed, so "a/b/" gives "a" and not
  // "a/b". A name without a slash has the parent ".", and the root is its own parent.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a"}, {"/a", "/"},     {"a", "."},       {"/", "/"},       {"a/b/", "a"},
      {"//", "/"},    {"/a//b", "/a"}, {"/a/b//", "/a"}, {"a/b/c", "a/b"}, {".", "."},
  };
  for (const auto& [in, out] : cases) {
    std::string path = in;
    EXPECT_TRUE(FileUtils::ParentDirectory(path)) << in;
    EXPECT_EQ(path, out) << in;
  }
  // This departs from dirname, which answers "." for an empty path.
  std::string empty;
  EXPECT_FALSE(FileUtils::ParentDirectory(empty));
}

TEST_F(PathUtilsTest, GetFileName) {
  // The name is whatever follows the last slash, so "/a/b/" yields an empty name, although
  // ParentDirectory ignores that slash. An empty result still counts as success and replaces the
  // previous text.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "b"}, {"/a/b/", ""}, {"name", "name"}, {"/", ""}, {"a/b.txt", "b.txt"}, {"", ""}};
  for (const auto& [in, out] : cases) {
    std::string name = "previous";
    EXPECT_TRUE(FileUtils::GetFileName(in, name));
    EXPECT_EQ(name, out) << in;
  }
}

TEST_F(PathUtilsTest, JoinOutsidePathTakesOnlyPlainNames) {
  std::string out;
  ASSERT_TRUE(FileUtils::JoinOutsidePath(dir_, "a/b/c.txt", out));
  EXPECT_EQ(out, dir_ + "/a/b/c.txt");
  ASSERT_TRUE(FileUtils::JoinOutsidePath(dir_ + "/", "x", out));
  EXPECT_EQ(out, dir_ + "/x");
  // Only a component that is exactly "." or ".." is refused; dots inside a longer name are
  // ordinary characters.
  ASSERT_TRUE(FileUtils::JoinOutsidePath(dir_, "..x/y..", out));
  EXPECT_EQ(out, dir_ + "/..x/y..");

  // The rule is applied to each component and not to where the path ends up: "a/.." is refused
  // although it would stay inside the base. Empty components, as in "a//b" or "a/", fail too. The
  // last two entries pass explicit lengths because a string built from the bare literal would stop
  // at the zero byte and lose the case under test.
  const std::string rejected[] = {"",
                                  "/etc/passwd",
                                  "..",
                                  "../x",
                                  "a/../../x",
                                  "a/..",
                                  ".",
                                  "./a",
                                  "a/./b",
                                  "a//b",
                                  "a/",
                                  "//a",
                                  std::string("a\0b", 3),
                                  std::string("\0", 1)};
  for (const std::string& relative : rejected) {
    out = "untouched";
    EXPECT_FALSE(FileUtils::JoinOutsidePath(dir_, relative, out)) << relative;
    EXPECT_EQ(out, "untouched");
  }
  // An empty base is refused even when the relative part is a plain name.
  EXPECT_FALSE(FileUtils::JoinOutsidePath("", "a", out));
}

TEST_F(PathUtilsTest, JoinOutsidePathRefusesLinkedFoldersOnTheWay) {
  // The target lies beside dir_ and not within it, so following the link really would leave the
  // base.
  const std::string outside = dir_ + "-outside";
  std::filesystem::create_directories(outside);
  const std::string base = dir_ + "/base";
  std::filesystem::create_directories(base + "/real");
  ASSERT_EQ(symlink(outside.c_str(), (base + "/link").c_str()), 0);
  Touch(base + "/file");
  std::string out;
  // Three different obstacles: a folder that is a symbolic link, a ".." component, and a regular
  // file where a folder is needed.
  EXPECT_FALSE(FileUtils::JoinOutsidePath(base, "link/x", out));
  EXPECT_FALSE(FileUtils::JoinOutsidePath(base, "real/../link/x", out));
  EXPECT_FALSE(FileUtils::JoinOutsidePath(base, "file/x", out));
  // The last component is the caller's to open without following.
  EXPECT_TRUE(FileUtils::JoinOutsidePath(base, "link", out));
  // Folders that do not exist yet are no obstacle, so callers can join a path before creating it.
  EXPECT_TRUE(FileUtils::JoinOutsidePath(base, "real/new/deeper/x", out));
  EXPECT_EQ(out, base + "/real/new/deeper/x");
}

TEST_F(PathUtilsTest, ExistenceAndLinks) {
  const std::string file = dir_ + "/file";
  const std::string dangling = dir_ + "/dangling";
  const std::string folderLink = dir_ + "/folder-link";
  Touch(file);
  ASSERT_EQ(symlink((dir_ + "/missing").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), folderLink.c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
    bool isDir;
    bool isLink;
  };
  // Existence follows links while IsSymbolicLink looks at the entry itself. The dangling link is
  // therefore missing and a link at once, and the folder link is an existing folder as well as a
  // link.
  const Case cases[] = {{file, true, false, false},
                        {dir_, true, true, false},
                        {dangling, false, false, true},
                        {folderLink, true, true, true},
                        {dir_ + "/missing", false, false, false},
                        {"", false, false, false}};
  for (const Case& c : cases) {
    // Starting from true shows that the flag is cleared for files and for paths that do not exist.
    bool isDir = true;
    EXPECT_EQ(FileUtils::PathExists(c.path), c.exists) << c.path;
    EXPECT_EQ(FileUtils::PathExistsIsDir(c.path, isDir), c.exists) << c.path;
    EXPECT_EQ(isDir, c.isDir) << c.path;
    EXPECT_EQ(FileUtils::IsSymbolicLink(c.path), c.isLink) << c.path;
  }
}

TEST_F(PathUtilsTest, VolumeCaseSensitivityComesFromThePlatform) {
  // The start value is the opposite of the expected one, so a call that wrote nothing would be
  // noticed. Under the test settings volumes ignore case by default.
  bool caseSensitive = true;
  ASSERT_TRUE(FileUtils::IsVolumeCaseSensitive(dir_, caseSensitive));
  EXPECT_FALSE(caseSensitive);
  {
    ScopedSettings sensitive([](platform::Settings& s) { s.caseSensitiveVolumes = true; });
    ASSERT_TRUE(FileUtils::IsVolumeCaseSensitive(dir_, caseSensitive));
    EXPECT_TRUE(caseSensitive);
  }
  // A path that does not exist gives no answer, unlike GetMountPoint, which accepts one.
  EXPECT_FALSE(FileUtils::IsVolumeCaseSensitive(dir_ + "/missing", caseSensitive));
}

TEST_F(PathUtilsTest, MountPoints) {
  std::string mount;
  ASSERT_TRUE(FileUtils::GetMountPoint("/", mount));
  EXPECT_EQ(mount, "/");
  EXPECT_TRUE(FileUtils::IsMountPoint("/"));

  std::string ofFolder, ofMissing;
  ASSERT_TRUE(FileUtils::GetMountPoint(dir_, ofFolder));
  // Nothing exists below dir_ here, so the answer has to come from an existing ancestor and match
  // that of dir_.
  ASSERT_TRUE(FileUtils::GetMountPoint(dir_ + "/no/such/place", ofMissing));
  EXPECT_EQ(ofMissing, ofFolder);
  // Searching backwards from position 0 tests for a prefix. The added slash keeps a mount such as
  // "/mnt/a" from matching "/mnt/ab"; the root already ends in one.
  EXPECT_EQ(dir_.rfind(ofFolder == "/" ? "/" : ofFolder + "/", 0), 0u);
  EXPECT_FALSE(FileUtils::IsMountPoint(dir_));

  // Relative and empty paths are refused and leave the output alone.
  mount = "untouched";
  EXPECT_FALSE(FileUtils::GetMountPoint("relative/path", mount));
  EXPECT_FALSE(FileUtils::GetMountPoint("", mount));
  EXPECT_EQ(mount, "untouched");
}

TEST_F(PathUtilsTest, AttachedDiskImageFolderIsAVolumeRoot) {
  // No image is attached here: this is an ordinary folder, and the registry entry alone turns it
  // into a volume root.
  const std::string mountPoint = velmora_test::TempRoot() + "/Volumes/Velmora Image";
  std::filesystem::create_directories(mountPoint + "/inside");
  platform::AttachedImage image;
  image.imagePath = dir_ + "/image.dmg";
  image.mountPoint = mountPoint;
  std::string error;
  ASSERT_TRUE(platform::WriteDiskImageRegistry({image}, &error)) << error;
  std::string mount;
  ASSERT_TRUE(FileUtils::GetMountPoint(mountPoint + "/inside/missing", mount));
  EXPECT_EQ(mount, mountPoint);
  EXPECT_TRUE(FileUtils::IsMountPoint(mountPoint));
  EXPECT_FALSE(FileUtils::IsMountPoint(mountPoint + "/inside"));
  EXPECT_TRUE(FileUtils::IsSpecialPath(mountPoint, nullptr));
  auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, so anything logged by the earlier calls does not matter.
  EXPECT_EQ(lines.back().message, "Path " + mountPoint + " is a special path: Volume Root");
  EXPECT_FALSE(FileUtils::IsSpecialPath(mountPoint + "/inside", nullptr));
  // Writing an empty list removes the entry, which both proves that the folder loses its status
  // and keeps the image from affecting later tests.
  ASSERT_TRUE(platform::WriteDiskImageRegistry({}, &error)) << error;
  EXPECT_FALSE(FileUtils::IsMountPoint(mountPoint));
}

TEST_F(PathUtilsTest, NearestExistingAncestor) {
  EXPECT_EQ(FileUtils::GetNearestExistingAncestor(dir_), dir_);
  // The three missing levels are climbed one after another until dir_ is reached. A path that
  // exists is its own answer, even when it is a file.
  EXPECT_EQ(FileUtils::GetNearestExistingAncestor(dir_ + "/a/b/c"), dir_);
  Touch(dir_ + "/file");
  EXPECT_EQ(FileUtils::GetNearestExistingAncestor(dir_ + "/file"), dir_ + "/file");
}

TEST_F(PathUtilsTest, NormalizePathLexically) {
  // A ".." at the root has nowhere to go and vanishes, so "/../../x" becomes "/x". In a relative
  // path it is kept once nothing is left to cancel: in "a/../.." the first one removes "a" and the
  // second remains. A relative path that cancels out entirely becomes ".", but an empty one stays
  // empty.
  const std::pair<const char*, const char*> cases[] = {{"/Library/", "/Library"},
                                                       {"//Library", "/Library"},
                                                       {"/usr/../etc", "/etc"},
                                                       {"/a/./b//c/", "/a/b/c"},
                                                       {"/..", "/"},
                                                       {"/../../x", "/x"},
                                                       {"a/../..", ".."},
                                                       {"./a", "a"},
                                                       {"a/..", "."},
                                                       {"/", "/"},
                                                       {"", ""}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(FileUtils::NormalizePathLexically(in), out) << in;
  }
}

TEST_F(PathUtilsTest, SpecialPaths) {
  const std::string& root = velmora_test::TempRoot();
  struct Case {
    std::string path;
    bool special;
  };
  // Paths are matched after normalising and, by default, without regard to case. For example,
  // "/Applications/../Applications/Utilities/.." reduces to "/Applications" and is special, while
  // "/Applications/Utilities" is not: the listed folders are covered, but not everything beneath
  // them. The same names count again under the temporary root.
  std::vector<Case> cases = {
      {"/Library", true},
      {"/Library/", true},
      {"//Library", true},
      {"/library", true},
      {"/LIBRARY/Application Support/", true},
      {"/usr/../etc", true},
      {"/usr/./local/", true},
      {"/Applications/Utilities", false},
      {"/Applications/../Applications/Utilities/..", true},
      {"/home", true},
      {"/var", true},
      {"/var/velmora-no-such-folder", false},
      {"/proc", true},
      {root + "/Library", true},
      {root + "//library/", true},
      {root + "/Applications/Utilities", false},
      {root + "/Applications", true},
      {root, true},
      {root + "/Library/Application Support/Zorvo", false},
  };
  // The home folder rows need a console user, so they are left out where there is none.
  if (!velmora_test::ConsoleUserName().empty()) {
    const std::string home = root + "/Users/" + velmora_test::ConsoleUserName();
    cases.push_back({home, true});
    cases.push_back({home + "/", true});
    cases.push_back({home + "/Documents", false});
    cases.push_back({home + "/Documents/..", true});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(FileUtils::IsSpecialPath(c.path, nullptr), c.special) << c.path;
  }
}

TEST_F(PathUtilsTest, SpecialPathReasonsAreLogged) {
  const std::string& root = velmora_test::TempRoot();
  // The message quotes the path as the caller gave it: "/usr/../etc" is recognised as "/etc" but
  // logged unchanged. The root is reported as a volume root, not as a system path.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "Path / is a special path: Volume Root"},
      {"/Library", "Path /Library is a special path: System path"},
      {"/usr/../etc", "Path /usr/../etc is a special path: System path"},
  };
  for (const auto& [path, line] : cases) {
    // Clearing first makes the count below refer to this path alone.
    log_.clear();
    EXPECT_TRUE(FileUtils::IsSpecialPath(path, nullptr));
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_EQ(lines[0].level, 40u);
    EXPECT_EQ(lines[0].tag, "FileUtils");
    EXPECT_EQ(lines[0].message, line);
  }
  if (!velmora_test::ConsoleUserName().empty()) {
    const std::string home = root + "/Users/" + velmora_test::ConsoleUserName();
    log_.clear();
    EXPECT_TRUE(FileUtils::IsSpecialPath(home, nullptr));
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].message, "Path " + home + " is a special path: User home folder");
  }
  // A path that is not special must leave no line at all.
  log_.clear();
  EXPECT_FALSE(FileUtils::IsSpecialPath(root + "/Applications/Utilities", nullptr));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PathUtilsTest, SpecialPathsCompareExactlyOnCaseSensitiveVolumes) {
  // Here "/library" and "/Library" are different folders, so only the exact spelling matches. The
  // trailing slash is still ignored.
  ScopedSettings sensitive([](platform::Settings& s) { s.caseSensitiveVolumes = true; });
  EXPECT_FALSE(FileUtils::IsSpecialPath("/library", nullptr));
  EXPECT_TRUE(FileUtils::IsSpecialPath("/Library/", nullptr));
}

TEST_F(PathUtilsTest, CheckPathSafety) {
  const std::string file = dir_ + "/file";
  const std::string link = dir_ + "/link";
  const std::string hard = dir_ + "/hard";
  const std::string real = dir_ + "/real";
  const std::string linkedFolder = dir_ + "/linked";
  Touch(file);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::filesystem::create_directories(real);
  Touch(real + "/inner");
  // The leading colons are needed because the local string named link hides the system call. From
  // here on, inner and hard are two names for one file.
  ASSERT_EQ(::link((real + "/inner").c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), linkedFolder.c_str()), 0);

  struct Case {
    std::string path;
    bool parents;
    bool hardLinks;
    int32_t result;
  };
  // Result 1 means the path itself is a symbolic link, 2 that a folder above it is, 3 that the
  // file has more than one hard link, and 0 that none of the requested checks matched. The first
  // holds whatever the flags say; the other two need theirs set, so linked/inner gives 0 with both
  // off. Missing components do not end the parent check: linked/missing/deeper still gives 2.
  const Case cases[] = {
      {link, false, false, 1},
      {link, true, true, 1},
      {link, true, false, 1},
      {hard, false, false, 0},
      {hard, false, true, 3},
      {hard, true, true, 3},
      {linkedFolder + "/inner", true, false, 2},
      {linkedFolder + "/inner", false, false, 0},
      {linkedFolder + "/missing/deeper", true, false, 2},
      {file, true, true, 0},
      {dir_ + "/missing", true, false, 0},
      {"/var/velmora/no/such", true, false, 0},
      {"relative/path", true, false, 0},
      {"", true, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileUtils::CheckPathSafety(c.path, c.parents, c.hardLinks), c.result)
        << c.path << " parents=" << c.parents << " hardLinks=" << c.hardLinks;
  }
}

}  // namespace
