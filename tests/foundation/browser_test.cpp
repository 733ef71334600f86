#include "Browser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "platform/Settings.h"

namespace {

// The platform keeps every settings copy it replaced (callers may hold references); keeping
// their addresses here leaves them reachable for the leak checker.
void ReplaceSettings(const platform::Settings& settings) {
  static std::vector<const platform::Settings*>* replaced =
      new std::vector<const platform::Settings*>();
  replaced->push_back(&platform::GetSettings());
  platform::InstallSettings(settings);
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Installs a fake opener that records its argument count, each argument in brackets and its user
// id, then exits with the given status.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::GetSettings();
    const std::string tag = std::to_string(getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = velmora_test::TempRoot() + "/browser-" + tag;
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0755));
    // A root test opens as the console user, who records into its own home.
    expectedUid_ = geteuid();
    std::string records = folder_;
    if (geteuid() == 0) {
      const struct passwd* user = getpwnam(velmora_test::ConsoleUserName().c_str());
      ASSERT_NE(nullptr, user) << "needs the test console user";
      expectedUid_ = user->pw_uid;
      records = velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName();
    }
    record_ = records + "/opener-" + tag;
    unlink(record_.c_str());
  }

  void TearDown() override {
    ReplaceSettings(saved_);
    unlink(record_.c_str());
  }

  void InstallOpener(int exitStatus) {
    const std::string opener = folder_ + "/opener";
    {
      std::ofstream script(opener, std::ios::trunc);
      script << "#!/bin/sh\n"
             << "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; id -u; } > '" << record_
             << "'\n"
             << "exit " << exitStatus << "\n";
    }
    ASSERT_EQ(0, chmod(opener.c_str(), 0755));
    platform::Settings settings = saved_;
    settings.tools["opener"] = opener;
    ReplaceSettings(settings);
  }

  std::string Expected(const std::string& argument) const {
    return "1\n[" + argument + "]\n" + std::to_string(expectedUid_) + "\n";
  }

  platform::Settings saved_;
  std::string folder_;
  std::string record_;
  uid_t expectedUid_ = 0;
};

TEST_F(BrowserTest, OpenerReceivesExactlyTheAddress) {
  InstallOpener(0);
  struct Case {
    std::string url;
    bool addOriginKeys;
    std::string opened;
  };
  const Case cases[] = {
      {"https://example.com/p?a=1#f", false, "https://example.com/p?a=1#f"},
      {"https://example.com/p?a=1#f", true, "https://example.com/p?a=1&mv=product&mv2=zvlc#f"},
      {"http://127.0.0.1:8080/x", true, "http://127.0.0.1:8080/x?mv=product&mv2=zvlc"},
      {"HTTPS://example.com/'$(touch)'", false, "HTTPS://example.com/'$(touch)'"},
  };
  for (const Case& c : cases) {
    unlink(record_.c_str());
    EXPECT_TRUE(quenta::OpenURLInBrowser(c.url, c.addOriginKeys)) << c.url;
    EXPECT_EQ(Expected(c.opened), ReadFile(record_)) << c.url;
  }
}

TEST_F(BrowserTest, OtherSchemesAndUnsafeTextsAreRefused) {
  InstallOpener(0);
  const char* const refused[] = {
      "",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/html,<b>x</b>",
      "ftp://example.com/",
      "https://example.com/a b",
      "https://example.com/a\nb",
      "https://example.com/a\tb",
      "https://example.com/\x7f",
      "https://example.com/\xc3\xa9",
      "http:example.com",
      "https://",
      "https:///path",
      "-https://example.com",
      " https://example.com",
  };
  for (const char* url : refused) {
    EXPECT_FALSE(quenta::OpenURLInBrowser(url, false)) << url;
    EXPECT_FALSE(quenta::OpenURLInBrowser(url, true)) << url;
  }
  EXPECT_FALSE(FileExists(record_));
}

TEST_F(BrowserTest, FailingOpenerGivesFalse) {
  InstallOpener(3);
  EXPECT_FALSE(quenta::OpenURLInBrowser("https://example.com/", false));
  EXPECT_EQ(Expected("https://example.com/"), ReadFile(record_));
}

TEST_F(BrowserTest, MissingOpenerGivesFalse) {
  platform::Settings settings = saved_;
  settings.tools["opener"] = folder_ + "/no-such-opener";
  ReplaceSettings(settings);
  EXPECT_FALSE(quenta::OpenURLInBrowser("https://example.com/", false));
}

TEST_F(BrowserTest, RootWithoutConsoleUserOpensNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  InstallOpener(0);
  platform::Settings settings = platform::GetSettings();
  settings.consoleUser = "velmora-no-such-account";
  ReplaceSettings(settings);
  EXPECT_FALSE(quenta::OpenURLInBrowser("https://example.com/", false));
  EXPECT_FALSE(FileExists(record_));
}

TEST_F(BrowserTest, LocalFileOpensAsAnEncodedFileAddress) {
  InstallOpener(0);
  const std::string page = folder_ + "/my page#1%.html";
  std::ofstream(page) << "<html></html>";
  EXPECT_TRUE(quenta::OpenFileInBrowser(page));
  EXPECT_EQ(Expected("file://" + folder_ + "/my%20page%231%25.html"), ReadFile(record_));

  unlink(record_.c_str());
  const std::string refused[] = {"", "relative/page.html", folder_, folder_ + "/missing.html",
                                 folder_ + "/bad\nname.html"};
  std::ofstream(folder_ + "/bad\nname.html") << "x";
  for (const std::string& path : refused) EXPECT_FALSE(quenta::OpenFileInBrowser(path)) << path;
  EXPECT_FALSE(FileExists(record_));
}

}  // namespace
