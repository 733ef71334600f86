/*
 * Checks which folders the sign-in library finds or makes, and which helper and marker files it
 * accepts, by comparing paths, owners and modes on disk. The fixture needs root and two test
 * accounts, because files are handed to other users and ownership is compared. The library works
 * at fixed places below TempRoot, so the fixture clears both Library trees around each test, and
 * tables that plant files clear them again before each row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "signin/base/OSUtils.h"

namespace {

using namespace zorvo::tolv::internal;
using velmora_test::ScopedSettings;
using velmora_test::TempDir;

struct Owner {
  uid_t uid;
  mode_t mode;
};

// Uses lstat, so a link is described itself and not its target. A missing path gives uid -1 and
// mode 0, which match none of the expected values. The mask drops the file type, so modes compare
// directly with values such as 0700.
Owner StatOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
  return {info.st_uid, info.st_mode & 07777};
}

class SignInFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser("velmora-user");
    intruder_ = velmora_test::TestUser("velmora-intruder");
    if (!user_ || !intruder_) GTEST_SKIP() << "needs root and the test accounts";
    home_ = velmora_test::TempRoot() + "/Users/" + user_->name;
    velmora_test::RemoveTree(home_ + "/Library");
    // Ends with a slash, as GetZorvoAppSupportFolder returns it, so names are appended to it
    // directly.
    maker_ = velmora_test::TempRoot() + "/Library/Application Support/Zorvo/";
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Library");
  }
  void TearDown() override {
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Library");
    // GoogleTest calls TearDown even after SetUp skips. home_ is then still empty, and without
    // this check the path would be the machine's own /Library.
    if (!home_.empty()) velmora_test::RemoveTree(home_ + "/Library");
  }

  std::optional<platform::UserInfo> user_, intruder_;
  std::string home_, maker_;
};

TEST_F(SignInFoldersTest, LibraryFoldersTable) {
  struct Case {
    const char* label;
    std::function<int(std::string&)> get;
    std::string path;
    bool made;     // the call creates the folder
    bool private_;  // 0700 and the console user's
  };
  const std::vector<Case> cases = {
      {"logs", OSUtils::GetUserLogsFolder, home_ + "/Library/Logs", true, true},
      {"library log", OSUtils::GetLibraryLogFolder, home_ + "/Library/Logs/TOLV", true, true},
      {"data", OSUtils::GetLibraryDataFolder, home_ + "/Library/TOLV", true, true},
      {"app support", OSUtils::GetUserAppSupportFolder,
       home_ + "/Library/Application Support", false, false},
      {"maker", OSUtils::GetZorvoAppSupportFolder, maker_, false, false},
      {"configs", GetOperatingConfigsFolder, maker_ + "OperatingConfigs", false, false},
      {"temp", OSUtils::GetTempDirectory, "/tmp/", false, false},
  };
  for (const Case& c : cases) {
    std::string path = "unchanged";
    EXPECT_EQ(c.get(path), 0) << c.label;
    EXPECT_EQ(path, c.path) << c.label;
    // A created folder must belong to the console user although the process runs as root, and so
    // must the Library above it. The other lookups only return a path, so nothing may exist there
    // afterwards; /tmp/ is left out because it exists anyway.
    if (c.made) {
      for (const std::string& level : {path, home_ + "/Library"}) {
        EXPECT_EQ(StatOf(level).uid, user_->uid) << c.label << " " << level;
        EXPECT_EQ(StatOf(level).mode, 0700u) << c.label << " " << level;
      }
    } else if (c.path != "/tmp/") {
      EXPECT_FALSE(velmora_test::Exists(c.path)) << c.label;
    }
  }

  // The entry already present shows that candidates are appended, which puts the new one at index
  // 1.
  std::vector<std::string> candidates = {"first"};
  EXPECT_EQ(GetSSOFlagFileCandidates(candidates), 0);
  ASSERT_EQ(candidates.size(), 2u);
  const std::string folder = home_ + "/Library/Application Support/Zorvo";
  EXPECT_EQ(candidates[1], folder + "/.zorvoauthnotification");
  // The table above found Application Support missing, so both levels were made by this call. They
  // get 0755, not the 0700 of the log and data folders.
  for (const std::string& level : {folder, home_ + "/Library/Application Support"}) {
    EXPECT_EQ(StatOf(level).uid, user_->uid) << level;
    EXPECT_EQ(StatOf(level).mode, 0755u) << level;
  }
}

TEST_F(SignInFoldersTest, ExistingFoldersAndLinksAreLeftAlone) {
  TempDir dir("signin-tree");
  // An existing folder keeps its mode and owner.
  const std::string existing = dir.path() + "/existing";
  velmora_test::MakeFolders(existing);
  chmod(existing.c_str(), 0755);
  EXPECT_EQ(OSUtils::CreateDirectoryTree(existing), 0);
  EXPECT_EQ(StatOf(existing).mode, 0755u);
  EXPECT_EQ(StatOf(existing).uid, 0u);

  // Only the levels made get the mode.
  const std::string deep = existing + "/a/b";
  EXPECT_EQ(OSUtils::CreateDirectoryTree(deep, 0700), 0);
  EXPECT_EQ(StatOf(existing + "/a").mode, 0700u);
  EXPECT_EQ(StatOf(deep).mode, 0700u);
  EXPECT_EQ(StatOf(existing).mode, 0755u);

  // A link on the way is refused and nothing is made through it.
  const std::string real = dir.path() + "/real";
  velmora_test::MakeFolders(real);
  ASSERT_EQ(symlink(real.c_str(), (dir.path() + "/link").c_str()), 0);
  // The link is refused both as the last level and as a level on the way, although it leads to a
  // real folder.
  EXPECT_EQ(OSUtils::CreateDirectoryTree(dir.path() + "/link"), 1);
  EXPECT_EQ(OSUtils::CreateDirectoryTree(dir.path() + "/link/sub"), 1);
  EXPECT_FALSE(velmora_test::Exists(real + "/sub"));
  EXPECT_EQ(OSUtils::CreateDirectoryTree(""), 1);

  // Levels made inside the console user's home are that user's; its Library stays private.
  EXPECT_EQ(OSUtils::CreateDirectoryTree(home_ + "/Library/x/y"), 0);
  EXPECT_EQ(StatOf(home_ + "/Library/x/y").uid, user_->uid);
  // One call gives two modes: x and y are made with the default 0755, while Library, missing until
  // now, gets 0700.
  EXPECT_EQ(StatOf(home_ + "/Library/x/y").mode, 0755u);
  EXPECT_EQ(StatOf(home_ + "/Library").uid, user_->uid);
  EXPECT_EQ(StatOf(home_ + "/Library").mode, 0700u);
}

TEST_F(SignInFoldersTest, LinkedLogFolderIsRefused) {
  TempDir elsewhere("signin-elsewhere");
  // The target belongs to a third account, so the last check would show if the call had followed
  // the link and given the folder to the console user.
  chown(elsewhere.path().c_str(), intruder_->uid, intruder_->gid);
  std::string logs;
  // Makes Logs first, so that TOLV is the only level that is a link.
  ASSERT_EQ(OSUtils::GetUserLogsFolder(logs), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (logs + "/TOLV").c_str()), 0);
  std::string path = "unchanged";
  EXPECT_EQ(OSUtils::GetLibraryLogFolder(path), 1);
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(StatOf(elsewhere.path()).uid, intruder_->uid);
}

TEST_F(SignInFoldersTest, NoConsoleUserGivesTheFolderWithAFailure) {
  // Names a console user with no account, which makes the lookup fall back to root's home. The
  // folder is still made and its path returned with status 1, so here a failure does not mean that
  // there is no path.
  ScopedSettings nobody([](platform::Settings& s) { s.consoleUser = "velmora-nobody-here"; });
  const std::string rootHome = velmora_test::TempRoot() + "/var/root";
  std::string path;
  EXPECT_EQ(OSUtils::GetLibraryLogFolder(path), 1);
  EXPECT_EQ(path, rootHome + "/Library/Logs/TOLV");
  EXPECT_TRUE(OSUtils::DirectoryExists(path));
  EXPECT_EQ(OSUtils::ChownToConsoleUser(path), 1);
  // TearDown does not clear var/root, so the test does it.
  velmora_test::RemoveTree(rootHome + "/Library");
}

TEST_F(SignInFoldersTest, HelperPathCandidates) {
  const std::string tail = "zorvo_tolvu_helper.app/Contents/MacOS/zorvo_tolvu_helper";
  const std::string first = maker_ + "Zorvo Desktop Common/DWK/" + tail;
  const std::string second = maker_ + "Quenta/Wexel/R4/" + tail;
  const std::string configured = velmora_test::TempRoot() + "/opt/tolvu";
  // Plants a small script with the given mode, making the folders above it first.
  auto file = [](const std::string& path, mode_t mode) {
    velmora_test::MakeFolders(path.substr(0, path.rfind('/')));
    velmora_test::WriteFile(path, "#!/bin/sh\n", mode);
  };
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string tolvuSetting;
    std::string expected;  // empty: status 1
  };
  // The first candidate is preferred and the second is tried when the first is unusable. Write
  // access for group or others rules a file out, and so does a group-writable folder above it,
  // since the file could be replaced there. A configured path replaces the search: in the last row
  // it is refused for its mode 0757, and the good first candidate is not used instead.
  const std::vector<Case> cases = {
      {"none", [] {}, "", ""},
      {"first", [&] { file(first, 0755); file(second, 0755); }, "", first},
      {"first a folder", [&] { velmora_test::MakeFolders(first); file(second, 0755); }, "",
       second},
      {"group-writable", [&] { file(first, 0775); }, "", ""},
      {"group-writable folder",
       [&] {
         file(first, 0755);
         chmod((maker_ + "Zorvo Desktop Common").c_str(), 0775);
       },
       "", ""},
      {"another user's", [&] { file(first, 0755); chown(first.c_str(), intruder_->uid, 0); }, "",
       ""},
      {"linked",
       [&] {
         file(second, 0755);
         // Only the folder is made, so that the link can take the helper's own name.
         velmora_test::MakeFolders(first.substr(0, first.rfind('/')));
         symlink(second.c_str(), first.c_str());
         chmod(second.c_str(), 0755);
         // the link is refused; the real file behind it, at candidate 2, is still found
       },
       "", second},
      {"setting", [&] { file(first, 0755); file(configured, 0755); }, configured, configured},
      {"setting untrusted", [&] { file(first, 0755); file(configured, 0757); }, configured, ""},
  };
  for (const Case& c : cases) {
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Library");
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/opt");
    c.setup();
    // Lives for one row, so a configured path does not reach the next. Without one, the setting is
    // left alone and the candidates are searched.
    ScopedSettings tools([&](platform::Settings& s) {
      if (!c.tolvuSetting.empty()) s.tools["tolvu"] = c.tolvuSetting;
    });
    // A failed lookup empties the path, unlike GetLibraryLogFolder, which leaves it unchanged when
    // it refuses a link.
    std::string path = "stale";
    EXPECT_EQ(GetTolvuHelperPath(path), c.expected.empty() ? 1 : 0) << c.label;
    EXPECT_EQ(path, c.expected) << c.label;
  }
  velmora_test::RemoveTree(velmora_test::TempRoot() + "/opt");
}

TEST_F(SignInFoldersTest, KeychainRouteMarker) {
  const std::string marker = maker_ + "OperatingConfigs/KeychainRouteToTOLVU.CONFIG";
  struct Case {
    const char* label;
    std::function<void()> setup;
    bool expected;
  };
  // The marker works by being there: an empty file is enough. It must be a regular file that
  // others cannot write, so a folder of the same name or mode 0666 counts as no marker.
  const std::vector<Case> cases = {
      {"missing", [] {}, false},
      {"file", [&] { velmora_test::MakeFolders(maker_ + "OperatingConfigs");
                     velmora_test::WriteFile(marker, "", 0644); }, true},
      {"folder", [&] { velmora_test::MakeFolders(marker); }, false},
      {"world-writable", [&] { velmora_test::MakeFolders(maker_ + "OperatingConfigs");
                               velmora_test::WriteFile(marker, "", 0666); }, false},
  };
  for (const Case& c : cases) {
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Library");
    c.setup();
    EXPECT_EQ(GetKeychainRouteConfigPath(), c.expected) << c.label;
  }
}

}  // namespace
