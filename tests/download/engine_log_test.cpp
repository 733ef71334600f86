/*
 * Checks where the download library puts its log when it runs as root, who owns it and what it may
 * contain. The fixture clears the Velmora folder under the console user's logs, and each test then
 * initializes the library, which sets up the log. Tests that read DLM.log close the library first,
 * and need its path beforehand because EngineLogPath turns empty on close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "DownloadLibrary.h"
#include "EngineLogSetup.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "platform/Users.h"

namespace {

using velmora_test::ConsoleUserName;
using velmora_test::TempRoot;

class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || ConsoleUserName().empty()) {
      // A skip in SetUp also keeps the test body from running, so the tests can rely on being root
      // and on user_ being filled.
      GTEST_SKIP() << "needs root and the test console user";
    }
    user_ = *platform::LookupUserByName(ConsoleUserName());
    logs_ = TempRoot() + "/Users/" + ConsoleUserName() + "/Library/Logs";
    velmora_test::RemoveTree(logs_ + "/Velmora");
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a library that a test left open is still closed.
    if (ref_ != nullptr) dle::closeDownloadLibrary(&ref_);
  }

  // Uses lstat, so a link to a folder does not pass for one. Mask 022 picks the write bits of
  // group and others: 0755 gives 0 and passes, 0777 gives 022 and fails. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void ExpectUsersFolder(const std::string& path) {
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    EXPECT_EQ(info.st_uid, user_.uid) << path;
    EXPECT_EQ(info.st_gid, user_.gid) << path;
    EXPECT_EQ(info.st_mode & 022, 0u) << path << " mode " << std::oct << info.st_mode;
  }

  platform::UserInfo user_;
  std::string logs_;
  dle::DownloadLibraryRef ref_ = nullptr;
};

TEST_F(EngineLogTest, WritesDlmLogInTheConsoleUsersFolders) {
  // A folder of root's that anybody may write is taken back for the user and closed.
  velmora_test::MakeFolders(logs_ + "/Velmora");
  // Set with chmod because the umask would trim a mode given at creation.
  ASSERT_EQ(chmod((logs_ + "/Velmora").c_str(), 0777), 0);

  ASSERT_EQ(dle::initializeDownloadLibrary(&ref_), 0);
  const std::string folder = logs_ + "/Velmora/ZVL/ZorvoDownload";
  EXPECT_EQ(dle::EngineLogPath(), folder + "/DLM.log");
  for (const char* sub : {"/Velmora", "/Velmora/ZVL", "/Velmora/ZVL/ZorvoDownload"}) {
    ExpectUsersFolder(logs_ + sub);
  }
  struct stat file;
  ASSERT_EQ(lstat((folder + "/DLM.log").c_str(), &file), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_uid, user_.uid);
  EXPECT_EQ(file.st_mode & 07777, 0644u);

  // Closed before the read, so that the end marker checked below is already in the file.
  ASSERT_EQ(dle::closeDownloadLibrary(&ref_), 0);
  EXPECT_EQ(dle::EngineLogPath(), "");
  const std::string log = velmora_test::ReadFile(folder + "/DLM.log");
  EXPECT_NE(log.find("start of Download"), std::string::npos) << log;
  EXPECT_NE(log.find("Varro Version is 5.7.0.13"), std::string::npos) << log;
  EXPECT_NE(log.find("*******************End****************"), std::string::npos) << log;
}

TEST_F(EngineLogTest, NoCredentialReachesTheLog) {
  ASSERT_EQ(dle::initializeDownloadLibrary(&ref_), 0);
  dle::DownloaderHandle* handle = nullptr;
  ASSERT_EQ(dle::createFileDownloader(&ref_, &handle), 0);

  dle::DownloadRequest request;
  // The token sits in the query, while the log line expected below is matched only up to f.zip.
  request.serverfullpath = "https://files.example.com/f.zip?access_token=URL-TOKEN-77";
  // Every secret has its own text, so a failure shows which field reached the log.
  request.preference.proxyPassword = "REQUEST-PROXY-PASS-11";
  ASSERT_EQ(dle::init(handle, &request), 0);
  dle::DownloadPreference preference;
  preference.proxyUserName = "proxy-user";
  preference.proxyPassword = "PROXY-PASS-42";
  preference.serverPassword = "SERVER-PASS-43";
  // Preferences arrive by two routes, inside the request and through this call, and both are
  // covered.
  ASSERT_EQ(dle::setPreference(handle, &preference), 0);
  ASSERT_EQ(dle::closeFileDownloader(&handle), 0);
  // Copied while the library is open; after the close below the path would be empty.
  const std::string path = dle::EngineLogPath();
  ASSERT_EQ(dle::closeDownloadLibrary(&ref_), 0);

  const std::string log = velmora_test::ReadFile(path);
  // The lines about the request and the preference are there, their secrets are not.
  EXPECT_NE(log.find("The file to be downloaded is https://files.example.com/f.zip"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("proxy credentials set"), std::string::npos) << log;
  for (const char* secret :
       {"URL-TOKEN-77", "REQUEST-PROXY-PASS-11", "PROXY-PASS-42", "SERVER-PASS-43"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

TEST_F(EngineLogTest, ALinkPlantedForTheLogFolderIsNotFollowed) {
  velmora_test::TempDir elsewhere("engine-log-elsewhere");
  velmora_test::MakeFolders(logs_ + "/Velmora/ZVL");
  // The parents are real folders and only the last component is a link, so the refusal has to
  // happen at that component.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (logs_ + "/Velmora/ZVL/ZorvoDownload").c_str()), 0);

  // Initialization succeeds even without a log; the empty path is what tells that none was opened.
  EXPECT_EQ(dle::initializeDownloadLibrary(&ref_), 0);
  EXPECT_EQ(dle::EngineLogPath(), "");
  EXPECT_TRUE(velmora_test::FolderEntries(elsewhere.path()).empty());
  // Nor was the folder behind the link given away or opened up.
  struct stat info;
  // The test runs as root, so the scratch folder started out as root's. An owner other than 0 or a
  // mode other than 0755 would mean the ownership repair had reached through the link.
  ASSERT_EQ(stat(elsewhere.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
