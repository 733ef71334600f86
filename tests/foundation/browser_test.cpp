/*
 * Opens addresses and local pages through a shell script that takes the place of the system's
 * opener, and checks what reached it. InstallOpener writes the script and points the settings at
 * it; the script leaves a record, which is compared with Expected. A refused call must return
 * false and leave no record.
 */
#include "Browser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "TestHelpers.h"

namespace {

using velmora_test::Exists;
using velmora_test::ReadFile;

// Installs a fake opener that records its argument count, each argument in brackets and its user
// id, then exits with the given status.
class BrowserTest : public ::testing::Test {
 protected:
  // The record must lie where the opener's user can write, so for root it goes into the console
  // user's home instead of the test's own folder. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    // A root test opens as the console user, who records into its own home.
    expectedUid_ = geteuid();
    std::string records = folder_;
    if (geteuid() == 0) {
      const struct passwd* user = getpwnam(velmora_test::ConsoleUserName().c_str());
      ASSERT_NE(nullptr, user) << "needs the test console user";
      expectedUid_ = user->pw_uid;
      records = velmora_test::TempRoot() + "/Users/" + velmora_test::ConsoleUserName();
    }
    record_ = records + "/opener-" + tag_;
    unlink(record_.c_str());
  }

  void TearDown() override { unlink(record_.c_str()); }

  // Needs SetUp to have run, as the path in record_ is written into the script. The record is
  // complete before the script exits with exitStatus.
  void InstallOpener(int exitStatus) {
    const std::string opener = folder_ + "/opener";
    ASSERT_TRUE(velmora_test::WriteFile(
        opener,
        "#!/bin/sh\n"
        "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; id -u; } > '" +
            record_ + "'\nexit " + std::to_string(exitStatus) + "\n",
        0755));
    settings_.Change([&](platform::Settings& s) { s.tools["opener"] = opener; });
  }

  std::string Expected(const std::string& argument) const {
    return "1\n[" + argument + "]\n" + std::to_string(expectedUid_) + "\n";
  }

  velmora_test::ScopedSettings settings_;
  // The order of these members matters: tag_ names dir_, whose path becomes folder_. The process
  // id keeps two runs at the same time from sharing a record.
  const std::string tag_ = std::to_string(getpid()) + "-" + velmora_test::CurrentTestName();
  velmora_test::TempDir dir_{"browser-" + tag_};
  const std::string folder_ = dir_.path();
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
  // Origin keys go before the fragment, joined by & when the address has a query and by ? when it
  // has none. The last case shows quotes and $( ) arriving as plain text.
  const Case cases[] = {
      {"https://example.com/p?a=1#f", false, "https://example.com/p?a=1#f"},
      {"https://example.com/p?a=1#f", true, "https://example.com/p?a=1&mv=product&mv2=zvlc#f"},
      {"http://127.0.0.1:8080/x", true, "http://127.0.0.1:8080/x?mv=product&mv2=zvlc"},
      {"HTTPS://example.com/'$(touch)'", false, "HTTPS://example.com/'$(touch)'"},
  };
  for (const Case& c : cases) {
    // Without this, a call that opened nothing could be judged by the record of the case before.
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
  EXPECT_FALSE(Exists(record_));
}

TEST_F(BrowserTest, FailingOpenerGivesFalse) {
  InstallOpener(3);
  EXPECT_FALSE(quenta::OpenURLInBrowser("https://example.com/", false));
  // The record proves that the script ran, so the false comes from its exit status 3.
  EXPECT_EQ(Expected("https://example.com/"), ReadFile(record_));
}

TEST_F(BrowserTest, MissingOpenerGivesFalse) {
  settings_.Change([&](platform::Settings& s) { s.tools["opener"] = folder_ + "/no-such-opener"; });
  EXPECT_FALSE(quenta::OpenURLInBrowser("https://example.com/", false));
}

TEST_F(BrowserTest, RootWithoutConsoleUserOpensNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  InstallOpener(0);
  settings_.Change([](platform::Settings& s) { s.consoleUser = "velmora-no-such-account"; });
  EXPECT_FALSE(quenta::OpenURLInBrowser("https://example.com/", false));
  EXPECT_FALSE(Exists(record_));
}

TEST_F(BrowserTest, LocalFileOpensAsAnEncodedFileAddress) {
  InstallOpener(0);
  const std::string page = folder_ + "/my page#1%.html";
  velmora_test::WriteFile(page, "<html></html>");
  EXPECT_TRUE(quenta::OpenFileInBrowser(page));
  // Space, # and % become %20, %23 and %25 while slashes stay. folder_ is expected as it is, so
  // its path must hold nothing that needs encoding.
  EXPECT_EQ(Expected("file://" + folder_ + "/my%20page%231%25.html"), ReadFile(record_));

  unlink(record_.c_str());
  const std::string refused[] = {"", "relative/page.html", folder_, folder_ + "/missing.html",
                                 folder_ + "/bad\nname.html"};
  // The file exists, so its refusal is due to the line feed in the name, not to a missing file.
  velmora_test::WriteFile(folder_ + "/bad\nname.html", "x");
  for (const std::string& path : refused) EXPECT_FALSE(quenta::OpenFileInBrowser(path)) << path;
  EXPECT_FALSE(Exists(record_));
}

}  // namespace
